// SampleAccumulator: turns what the event dispatcher learns about the client
// into the events of the current reporting sample, closes samples and starts
// the next of the chain.
//
// Continuous events (client state, location, adapters, connector groups,
// application starts, the bandwidth-test flag) hold a value until it
// changes; at completion they become the sample's deltas, stripped of values
// equal to the running baseline, and they update the baseline the next
// sample carries. Discrete events (byte counts, session counters, reports)
// happened once; flow events are discrete events with one flow list per
// application, kept apart because those of one second are joined.
//
// The dispatcher owns one accumulator and calls it only on its serial queue
// ("tessaru.datapipe.events"): it has no lock, and its callers never overlap.
// Times come from the process clock; completion stores samples through
// PersistentStorage. A sample that cannot be stored because the disk is full
// stays in memory (at most kMaxUnsavedSamples or kMaxUnsavedBytes of JSON,
// the oldest dropped beyond that) and is saved, oldest first, before the next
// sample and before each delivery (saveUnsavedSamples).
//
// Adapter reporting (updateAdapters, updateAdapterByteCounts) is in
// adapter_reporting.cpp, completion and the baseline in sample_completion.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reporting/model/adapter_info.h"
#include "reporting/model/client_state.h"
#include "reporting/model/reporting_records.h"
#include "reporting/model/reporting_sample.h"
#include "reporting/model/sample_fields_base.h"
#include "reporting/pipeline/adapter_state.h"
#include "reporting/pipeline/app_list.h"

namespace krv::diagnostics {
class BandwidthTestResult;
class DiagnosticReport;
}  // namespace krv::diagnostics

namespace krv::reporting {

// One value with the time it was set.
struct TimestampedValue {
  support::Date timestamp;
  support::AnyCodable anyCodable;

  // {"time": date string, "anyCodable": value}.
  nlohmann::json toJson() const;
  // Nothing unless both members are there and readable.
  static std::optional<TimestampedValue> fromJson(const nlohmann::json& json);
};

// A named group of adapters reported under one prefix ("wifi.office").
class AdapterGroup {
 public:
  using IncludeFunction = std::function<bool(const KRVAdapterInfo&)>;
  AdapterGroup(std::string groupName, IncludeFunction include)
      : name(std::move(groupName)), includeFunction(std::move(include)) {}

  bool shouldInclude(const KRVAdapterInfo& adapter) const { return includeFunction && includeFunction(adapter); }

  const std::string name;
  IncludeFunction includeFunction;
};

// The adapters reported under one prefix in one update.
struct ReportedAdapter {
  std::optional<std::string> groupName;
  std::vector<KRVAdapterInfo> adapterInfos;
};

// Bytes sent and received under one prefix in one reading. The sums are
// kept in 64 bits: several 32-bit differences under one prefix (a group)
// never wrap.
struct ByteCounts {
  uint64_t tx = 0;
  uint64_t rx = 0;
};

class SampleAccumulator {
 public:
  // Completed samples kept in memory while the disk is full.
  static constexpr size_t kMaxUnsavedSamples = 16;
  static constexpr size_t kMaxUnsavedBytes = 8u << 20;
  // The flow-event count at which the dispatcher closes a sample early.
  static constexpr int64_t kEarlyCompletionFlowCount = 200;

  SampleAccumulator();
  // The dispatcher's tests stand a recording double in (the entry points the
  // dispatcher calls are virtual for it).
  virtual ~SampleAccumulator();
  SampleAccumulator(const SampleAccumulator&) = delete;
  SampleAccumulator& operator=(const SampleAccumulator&) = delete;

  // --- chains -------------------------------------------------------------------------
  // Empties the running baseline; the current sample becomes a new chain.
  // Pending events, adapters, applications and statistics stay.
  virtual void resetSample();
  // Completes the current sample at now + 1 s, then empties the three event
  // lists.
  virtual void finishSample();
  // Empties the event lists and the running baseline, starts a new chain and
  // records the client state.
  virtual void restartSample(const TessaruClientState& state);

  // --- sources (continuous) --------------------------------------------------------------
  virtual void updateLocation(const LocationState& location, std::optional<support::Date> time = std::nullopt);
  virtual void updateClientState(const TessaruClientState& state, std::optional<support::Date> time = std::nullopt);
  virtual void addAppOpenEvent(const std::string& imageId, int64_t processId, const std::optional<std::string>& name,
                       const std::optional<std::string>& friendlyName, const std::optional<std::string>& path,
                       const std::optional<std::string>& version, support::Date time);
  virtual void updateConnectorGroup(const std::optional<std::string>& identifier, const std::optional<std::string>& name,
                            int32_t index, support::Date time);
  virtual void setBandwidthTestInProgress(bool inProgress);

  // --- adapters (adapter_reporting.cpp) -------------------------------------------------
  virtual void updateAdapters(const std::vector<KRVAdapterInfo>& adapters, const std::vector<KRVAdapterByteCounts>& counts);
  virtual void updateAdapterByteCounts(const std::vector<KRVAdapterByteCounts>& counts);
  // "wifi.n5" (type text, ".n", index), or "wifi.office" for the last group
  // that includes the adapter.
  std::string adapterPrefix(const KRVAdapterInfo& adapter) const;

  // --- sources (discrete) ----------------------------------------------------------------
  virtual void addFlow(const KRVFlow& flow, support::Date time);
  virtual void addSessionStats(const KRVSessionStats& stats, support::Date time);
  virtual void addDiagnosticsTestReport(const std::shared_ptr<const diagnostics::DiagnosticReport>& report,
                                support::Date time);
  virtual void addBandwidthTestResult(const diagnostics::BandwidthTestResult& result, support::Date time);

  // --- intake -------------------------------------------------------------------------------
  // One continuous event of the field set, converted without prefix or nulls;
  // with `prefix` every key becomes prefix + "." + key. A time before the
  // sample's start is replaced by now; an event whose second lies before the
  // start second (the clock was set back) is dropped.
  void addContinuousFields(const SampleFieldsBase& fields, std::optional<support::Date> time,
                           const std::optional<std::string>& prefix);
  // One discrete event; an empty map or a time before the start records
  // nothing.
  void addDiscreteEvent(FieldsDictionary fields, support::Date time);

  // True when there is a current sample and `time` lies before its start.
  virtual bool isBeforeSampleStart(support::Date time) const;

  // --- completion (sample_completion.cpp) -------------------------------------------------
  // Closes the current sample at the whole second of `endTime`, stores it
  // when it holds events, and makes the next sample of the chain.
  virtual void completeSample(support::Date endTime);
  // Saves the samples kept in memory, oldest first, until one fails for a
  // full disk. The dispatcher calls it before each delivery.
  virtual void saveUnsavedSamples();
  ReportingEventList filterDeltas(const ReportingEventList& events);
  ReportingSample makeNextSample(const ReportingSample& completed);
  ReportingEventList makeBaseline(const ReportingSample& completed, support::Date nextStart) const;
  static std::map<std::string, ReportingEventPtr> mergeEventsBySecond(const ReportingEventList& events, bool flows);
  static std::map<std::string, ReportingEventPtr> mergeContinuousEventsBySecond(const ReportingEventList& events);
  static ReportingEventList sortedEvents(const std::map<std::string, ReportingEventPtr>& events);

  // --- state ----------------------------------------------------------------------------------
  const std::map<std::string, TimestampedValue>& runningBaseline() const { return runningBaseline_; }
  const std::optional<ReportingSample>& currentSample() const { return currentSample_; }
  const std::map<uint32_t, AdapterState>& adapterStates() const { return adapterStates_; }
  std::vector<AdapterGroup>& adapterGroups() { return adapterGroups_; }
  const AppList& appList() const { return appList_; }
  const KRVSessionStats& prevSessionStats() const { return prevSessionStats_; }
  virtual int64_t flowEventCount() const { return flowEventCount_; }
  const ReportingEventList& continuousEventList() const { return continuousEventList_; }
  const ReportingEventList& discreteEventList() const { return discreteEventList_; }
  const ReportingEventList& flowEventList() const { return flowEventList_; }
  const std::set<uint32_t>& interfaceIndexList() const { return interfaceIndexList_; }
  size_t unsavedSampleCount() const { return unsavedSamples_.size(); }

 private:
  struct UnsavedSample {
    ReportingSample sample;
    size_t bytes;
  };

  // False, logged, without a current sample or for a time before its start.
  bool takesDiscreteEventAt(support::Date time) const;
  std::optional<std::string> adapterStatePrefix(const std::optional<uint32_t>& interfaceIndex) const;
  const AdapterGroup* groupFor(const KRVAdapterInfo& adapter) const;
  // Stores a completed sample, or keeps it in memory when the disk is full.
  void storeSample(const ReportingSample& sample);
  void keepUnsaved(const ReportingSample& sample);

  std::map<std::string, TimestampedValue> runningBaseline_;
  std::optional<ReportingSample> currentSample_;
  std::map<uint32_t, AdapterState> adapterStates_;
  std::vector<AdapterGroup> adapterGroups_;
  AppList appList_;
  KRVSessionStats prevSessionStats_;
  int64_t flowEventCount_ = 0;
  ReportingEventList continuousEventList_;
  ReportingEventList discreteEventList_;
  ReportingEventList flowEventList_;
  std::set<uint32_t> interfaceIndexList_;
  std::deque<UnsavedSample> unsavedSamples_;
  size_t unsavedBytes_ = 0;
};

}  // namespace krv::reporting
