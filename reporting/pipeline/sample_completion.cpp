// Completion of a sample: the period closes at a whole second, the pending
// events stamped before it move into the sample, events of one second are
// merged, continuous events are reduced to real changes against the running
// baseline, the sample is stored and the next sample of the chain starts
// with the previous baseline plus the previous deltas.
#include <algorithm>
#include <cmath>
#include <functional>

#include "reporting/model/discrete_fields.h"
#include "reporting/pipeline/persistent_storage.h"
#include "reporting/pipeline/sample_accumulator.h"
#include "support/logging/logger.h"
#include "support/text/krv_date_formatter.h"

namespace krv::reporting {
namespace {

using support::AnyCodable;
using support::Date;
using support::ErrorMessage;
using support::Logger;

// The key of an event's second: its truncated time in the service form.
std::string secondKey(Date time) { return support::KRVDateFormatter().stringFrom(time); }

double unixSecondsOf(Date date) { return date.timeIntervalSince1970(); }

// Moves the events of `pending` whose second lies before `cutOff` (whole
// seconds since 1970) to the end of `into`; the rest stay in order.
void moveEventsBefore(ReportingEventList& pending, double cutOff, ReportingEventList& into) {
  ReportingEventList staying;
  for (ReportingEventPtr& event : pending) {
    if (unixSecondsOf(event->truncatedTimestamp()) < cutOff) {
      into.push_back(std::move(event));
    } else {
      staying.push_back(std::move(event));
    }
  }
  pending = std::move(staying);
}

void sortByTime(ReportingEventList& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const ReportingEventPtr& a, const ReportingEventPtr& b) { return a->timestamp < b->timestamp; });
}

// One new event per second, stamped with the second, holding a copy of the
// fields of the second's first event with those of the later ones merged in.
std::map<std::string, ReportingEventPtr> mergeBySecond(
    const ReportingEventList& events, const std::function<void(FieldsDictionary&, const FieldsDictionary&)>& merge) {
  std::map<std::string, ReportingEventPtr> merged;
  for (const ReportingEventPtr& event : events) {
    const Date second = event->truncatedTimestamp();
    const auto [it, inserted] = merged.try_emplace(secondKey(second));
    if (inserted) {
      it->second = std::make_shared<ReportingEvent>(event->fieldsDictionary, second);
    } else {
      merge(it->second->fieldsDictionary, event->fieldsDictionary);
    }
  }
  return merged;
}

void logStayingEvents(const ReportingEventList& events, ErrorMessage message) {
  for (const ReportingEventPtr& event : events) {
    Logger::debug(message, event->timestamp);
    for (const auto& [key, value] : event->fieldsDictionary) Logger::debug(ErrorMessage::EV_DATAPIPE_SAMPLE_MOVE_VALUE, key);
  }
}

}  // namespace

void SampleAccumulator::completeSample(Date endTime) {
  if (!currentSample_) {
    currentSample_ = ReportingSample();
    return;
  }
  ReportingSample sample = *currentSample_;
  if (sample.startTime.isSameSecond(endTime)) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_SAMPLE_START_EQUALS_END);
    return;
  }
  if (!endTime.isGreaterThanDate(sample.startTime)) {
    Logger::warning(ErrorMessage::EV_DATAPIPE_CLOCK_CHANGED);
    return;
  }
  const Date end = endTime.roundFloorToSecond();
  sample.endTime = end;
  Logger::debug(ErrorMessage::EV_DATAPIPE_SAMPLE_COMPLETE, sample.sequence, sample.startTime, end);
  const double cutOff = unixSecondsOf(end);

  moveEventsBefore(continuousEventList_, cutOff, sample.deltas);
  flowEventList_ = sortedEvents(mergeEventsBySecond(flowEventList_, true));
  moveEventsBefore(flowEventList_, cutOff, sample.discreteEvents);
  moveEventsBefore(discreteEventList_, cutOff, sample.discreteEvents);

  logStayingEvents(continuousEventList_, ErrorMessage::EV_DATAPIPE_SAMPLE_MOVE_DELTAS);
  logStayingEvents(flowEventList_, ErrorMessage::EV_DATAPIPE_SAMPLE_MOVE_DISCRETE);
  logStayingEvents(discreteEventList_, ErrorMessage::EV_DATAPIPE_SAMPLE_MOVE_DISCRETE);

  if (sample.deltas.empty() && sample.discreteEvents.empty()) {
    currentSample_->startTime = Date::now();
    Logger::debug(ErrorMessage::EV_DATAPIPE_SAMPLE_NO_EVENTS);
    return;
  }
  sortByTime(sample.discreteEvents);
  sortByTime(sample.deltas);
  sample.discreteEvents = sortedEvents(mergeEventsBySecond(sample.discreteEvents, false));
  sample.deltas = filterDeltas(sortedEvents(mergeContinuousEventsBySecond(sample.deltas)));

  storeSample(sample);
  currentSample_ = makeNextSample(sample);
  flowEventCount_ = static_cast<int64_t>(flowEventList_.size());
}

// --- storage of completed samples --------------------------------------------------------------

void SampleAccumulator::storeSample(const ReportingSample& sample) {
  saveUnsavedSamples();
  if (!unsavedSamples_.empty()) {
    // Older samples wait for room: this one waits behind them.
    keepUnsaved(sample);
    return;
  }
  int error = 0;
  if (!PersistentStorage::saveSample(sample, &error) && PersistentStorage::isDiskFull(error)) keepUnsaved(sample);
}

void SampleAccumulator::keepUnsaved(const ReportingSample& sample) {
  const auto bytes = ReportingSample::encode(sample);
  if (!bytes) return;  // never storable; the encoder logged why
  unsavedSamples_.push_back({sample, bytes->size()});
  unsavedBytes_ += bytes->size();
  while (!unsavedSamples_.empty() &&
         (unsavedSamples_.size() > kMaxUnsavedSamples || unsavedBytes_ > kMaxUnsavedBytes)) {
    const UnsavedSample& oldest = unsavedSamples_.front();
    Logger::warning(ErrorMessage::EV_DATAPIPE_PURGE_SAMPLE_BY_SIZE, oldest.sample.sequence, oldest.sample.startTime);
    unsavedBytes_ -= oldest.bytes;
    unsavedSamples_.pop_front();
  }
}

void SampleAccumulator::saveUnsavedSamples() {
  while (!unsavedSamples_.empty()) {
    const UnsavedSample& oldest = unsavedSamples_.front();
    int error = 0;
    if (!PersistentStorage::saveSample(oldest.sample, &error) && PersistentStorage::isDiskFull(error)) return;
    // Saved, or failed for good (logged by the storage): it leaves memory.
    unsavedBytes_ -= oldest.bytes;
    unsavedSamples_.pop_front();
  }
}

// --- merging, filtering and the baseline ---------------------------------------------------------

std::map<std::string, ReportingEventPtr> SampleAccumulator::mergeEventsBySecond(const ReportingEventList& events,
                                                                                bool flows) {
  return mergeBySecond(events, flows ? mergeFlows : mergeDiscrete);
}

std::map<std::string, ReportingEventPtr> SampleAccumulator::mergeContinuousEventsBySecond(
    const ReportingEventList& events) {
  // A later event of the second writes each of its keys over the earlier.
  return mergeBySecond(events, [](FieldsDictionary& fields, const FieldsDictionary& later) {
    for (const auto& [key, value] : later) fields.insert_or_assign(key, value);
  });
}

ReportingEventList SampleAccumulator::sortedEvents(const std::map<std::string, ReportingEventPtr>& events) {
  ReportingEventList list;
  list.reserve(events.size());
  for (const auto& [key, event] : events) list.push_back(event);
  sortByTime(list);
  return list;
}

ReportingEventList SampleAccumulator::filterDeltas(const ReportingEventList& events) {
  ReportingEventList result;
  for (const ReportingEventPtr& event : events) {
    FieldsDictionary changed;
    for (const auto& [key, value] : event->fieldsDictionary) {
      const auto known = runningBaseline_.find(key);
      if (known != runningBaseline_.end() && known->second.anyCodable == value) continue;
      if (known == runningBaseline_.end() && value.isUnit()) continue;
      changed.emplace(key, value);
      if (value.isUnit()) {
        runningBaseline_.erase(known);
      } else {
        runningBaseline_.insert_or_assign(key, TimestampedValue{event->timestamp, value});
      }
    }
    if (!changed.empty()) result.push_back(std::make_shared<ReportingEvent>(std::move(changed), event->truncatedTimestamp()));
  }
  return result;
}

ReportingSample SampleAccumulator::makeNextSample(const ReportingSample& completed) {
  const Date start = completed.endTime.value_or(Date::now());
  return ReportingSample(completed.sequence, start, makeBaseline(completed, start));
}

ReportingEventList SampleAccumulator::makeBaseline(const ReportingSample& completed, Date nextStart) const {
  std::map<std::string, TimestampedValue> values;
  if (completed.baseline) {
    for (const ReportingEventPtr& event : *completed.baseline) {
      for (const auto& [key, value] : event->fieldsDictionary) {
        values.insert_or_assign(key, TimestampedValue{event->timestamp, value});
      }
    }
  }
  for (const ReportingEventPtr& delta : completed.deltas) {
    if (!(std::trunc(unixSecondsOf(delta->timestamp)) < std::trunc(unixSecondsOf(nextStart)))) {
      for (const auto& [key, value] : delta->fieldsDictionary) {
        Logger::debug(ErrorMessage::EV_DATAPIPE_SKIP_BASELINE_DELTA, key, delta->timestamp);
      }
      continue;
    }
    for (const auto& [key, value] : delta->fieldsDictionary) {
      if (value.isUnit()) {
        if (values.erase(key)) Logger::debug(ErrorMessage::EV_DATAPIPE_REMOVE_NULL_BASELINE_DELTA, key);
        continue;
      }
      values.insert_or_assign(key, TimestampedValue{delta->timestamp, value});
    }
  }
  std::map<std::string, ReportingEventPtr> bySecond;
  for (const auto& [key, entry] : values) {
    if (!entry.timestamp.isLessThanDate(nextStart)) continue;
    auto& event = bySecond[secondKey(entry.timestamp)];
    if (!event) event = std::make_shared<ReportingEvent>(FieldsDictionary{}, entry.timestamp);
    event->fieldsDictionary.insert_or_assign(key, entry.anyCodable);
  }
  return sortedEvents(bySecond);
}

}  // namespace krv::reporting
