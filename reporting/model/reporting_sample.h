// ReportingSample and ReportingEvent: one reporting period of the analytics
// pipeline and one observation within it, in the JSON form that the
// reporting server receives and that unsent samples keep on disk.
//
// A sample carries its sequence number in its chain, the start and end of
// its period, the baseline (the values in force at its start), the deltas
// (changes of continuous values) and the discrete events of the period. An
// event is a time stamp and a map from field key to AnyCodable value; one
// event object may be held by the accumulator and a sample at once, so
// events are shared (ReportingEventPtr) and changed only on the pipeline's
// serial queue.
//
// Dates are whole UTC seconds in the service form of KRVDateFormatter
// ("2024-03-05T14:07:09Z"); reading accepts exactly that form. Stored samples
// are read back from disk, so decode treats its bytes as outside input: it
// checks every member and never throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/codable/any_codable.h"
#include "support/text/date.h"

namespace krv::reporting {

// The named values of an event.
using FieldsDictionary = support::AnyCodable::Dictionary;

class ReportingEvent {
 public:
  // No fields, stamped now (the process clock).
  ReportingEvent();
  ReportingEvent(FieldsDictionary fields, support::Date time);

  FieldsDictionary fieldsDictionary;
  support::Date timestamp;

  // The time stamp cut down to its whole second.
  support::Date truncatedTimestamp() const { return timestamp.roundFloorToSecond(); }

  // {"time": date string, "fields": {...}}.
  nlohmann::json toJson() const;
  // Nothing, with the reason in `error`, unless `json` is an object with a
  // "time" in the service date form and a "fields" object whose members all
  // read as AnyCodable values.
  static std::shared_ptr<ReportingEvent> fromJson(const nlohmann::json& json, std::string* error = nullptr);
};

using ReportingEventPtr = std::shared_ptr<ReportingEvent>;
using ReportingEventList = std::vector<ReportingEventPtr>;

class ReportingSample {
 public:
  // The first sample of a new chain: a random sequence number below
  // 2^32 - 1, started now, an empty (present) baseline.
  ReportingSample();
  // The next sample of a chain: sequence previousSequence + 1 (4294967295 is
  // followed by 0), the given start and baseline.
  ReportingSample(uint32_t previousSequence, support::Date startTime, ReportingEventList baseline);

  uint32_t sequence = 0;
  support::Date startTime;
  std::optional<support::Date> endTime;
  // Absent when a sample was read back without one or its owner dropped it;
  // present and empty is written as [].
  std::optional<ReportingEventList> baseline;
  ReportingEventList deltas;
  ReportingEventList discreteEvents;

  // The JSON bytes of the sample; nothing (after EV_DATAPIPE_CANNOT_ENCODE_SAMPLE
  // at error level with the reason) when a field holds a number that has no
  // JSON form (NaN, an infinity). The sample is not changed.
  static std::optional<std::vector<uint8_t>> encode(const ReportingSample& toJson);
  // The sample of JSON bytes; nothing (after EV_DATAPIPE_CANNOT_DECODE_SAMPLE
  // at error level with the reason) for bytes that are not JSON, a required
  // member that is missing or of another JSON type, a sequence that is not a
  // whole number from 0 to 4294967295, a date not in the service form, or an
  // event without "time" or "fields". Unknown members are ignored; a null
  // "endTime" or "baseline" reads as absent.
  static std::optional<ReportingSample> decode(std::span<const uint8_t> fromJSONData);
};

}  // namespace krv::reporting
