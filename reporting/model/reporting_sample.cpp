// JSON of samples and events over nlohmann-json. Writing builds one document
// and prints it compactly; reading parses once and checks each member before
// it takes it, so a damaged stored file is refused with a reason, never
// half-read.
#include "reporting/model/reporting_sample.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "support/logging/logger.h"
#include "support/text/krv_date_formatter.h"

namespace krv::reporting {
namespace {

using nlohmann::json;
using support::AnyCodable;
using support::Date;
using support::ErrorMessage;
using support::KRVDateFormatter;
using support::Logger;

constexpr const char* kNotInCorrectFormat = "The data couldn't be read because it isn't in the correct format.";

const support::JsonEncodingOptions kSampleEncoding{support::JsonDateEncoding::KRVDateFormat};

uint32_t randomSequence() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, 4294967294u)(engine);
}

// The key path of the first floating value without a JSON form, or nothing.
std::optional<std::string> nonFiniteKey(const FieldsDictionary& fields);

bool isNonFinite(const AnyCodable::Value& value, std::string& path) {
  if (const auto* d = std::get_if<double>(&value)) return !std::isfinite(*d);
  if (const auto* f = std::get_if<float>(&value)) return !std::isfinite(*f);
  if (const auto* dec = std::get_if<support::Decimal>(&value)) return !std::isfinite(dec->value);
  if (const auto* dictionary = std::get_if<AnyCodable::Dictionary>(&value)) {
    if (auto key = nonFiniteKey(*dictionary)) {
      path += "." + *key;
      return true;
    }
    return false;
  }
  if (const auto* list = std::get_if<AnyCodable::DictionaryList>(&value)) {
    for (const auto& dictionary : *list) {
      if (auto key = nonFiniteKey(dictionary)) {
        path += "." + *key;
        return true;
      }
    }
    return false;
  }
  if (const auto* elements = std::get_if<AnyCodable::ElementList>(&value)) {
    for (const AnyCodable& element : *elements) {
      if (isNonFinite(element.value, path)) return true;
    }
  }
  return false;
}

std::optional<std::string> nonFiniteKey(const FieldsDictionary& fields) {
  for (const auto& [key, value] : fields) {
    std::string path = key;
    if (isNonFinite(value.value, path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> nonFiniteKeyOf(const ReportingEventList& events) {
  for (const auto& event : events) {
    if (event) {
      if (auto key = nonFiniteKey(event->fieldsDictionary)) return key;
    }
  }
  return std::nullopt;
}

json eventsJson(const ReportingEventList& events) {
  json array = json::array();
  auto& items = array.get_ref<json::array_t&>();
  items.reserve(events.size());
  for (const auto& event : events) items.push_back(event ? event->toJson() : json(nullptr));
  return array;
}

// --- reading -------------------------------------------------------------------------

struct SampleReader {
  std::string error;

  bool fail(std::string reason) {
    error = std::move(reason);
    return false;
  }

  bool readDate(const json& object, const char* key, Date* out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fail(std::string("No value for key \"") + key + "\".");
    if (!it->is_string()) return fail(std::string(kNotInCorrectFormat) + " (\"" + key + "\" is not a date string)");
    const auto date = KRVDateFormatter().dateFrom(it->get_ref<const std::string&>());
    if (!date) {
      return fail(std::string(kNotInCorrectFormat) + " (\"" + key + "\" is not in the form " +
                  std::string(KRVDateFormatter::krvDateFormat) + ")");
    }
    *out = *date;
    return true;
  }

  bool readEvents(const json& array, const char* key, ReportingEventList* out) {
    if (!array.is_array()) return fail(std::string(kNotInCorrectFormat) + " (\"" + key + "\" is not an array)");
    out->reserve(array.size());
    for (const json& item : array) {
      std::string why;
      auto event = ReportingEvent::fromJson(item, &why);
      if (!event) return fail(std::string(kNotInCorrectFormat) + " (\"" + key + "\": " + why + ")");
      out->push_back(std::move(event));
    }
    return true;
  }

  bool readRequiredEvents(const json& object, const char* key, ReportingEventList* out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fail(std::string("No value for key \"") + key + "\".");
    return readEvents(*it, key, out);
  }

  std::optional<ReportingSample> read(const json& document) {
    if (!document.is_object()) {
      fail(std::string(kNotInCorrectFormat) + " (the document is not an object)");
      return std::nullopt;
    }
    ReportingSample sample(0, Date{}, {});
    const auto sequence = document.find("sequence");
    if (sequence == document.end() || sequence->is_null()) {
      fail("No value for key \"sequence\".");
      return std::nullopt;
    }
    // Only integer syntax; a fraction, a sign or a value beyond 32 bits is refused.
    if (!sequence->is_number_unsigned() || sequence->get<uint64_t>() > 4294967295u) {
      fail(std::string(kNotInCorrectFormat) + " (\"sequence\" is not a whole number from 0 to 4294967295)");
      return std::nullopt;
    }
    sample.sequence = static_cast<uint32_t>(sequence->get<uint64_t>());
    if (!readDate(document, "startTime", &sample.startTime)) return std::nullopt;
    if (const auto end = document.find("endTime"); end != document.end() && !end->is_null()) {
      Date endTime;
      if (!readDate(document, "endTime", &endTime)) return std::nullopt;
      sample.endTime = endTime;
    }
    sample.baseline.reset();
    if (const auto baseline = document.find("baseline"); baseline != document.end() && !baseline->is_null()) {
      ReportingEventList events;
      if (!readEvents(*baseline, "baseline", &events)) return std::nullopt;
      sample.baseline = std::move(events);
    }
    if (!readRequiredEvents(document, "deltas", &sample.deltas)) return std::nullopt;
    if (!readRequiredEvents(document, "discreteEvents", &sample.discreteEvents)) return std::nullopt;
    return sample;
  }
};

}  // namespace

// --- events --------------------------------------------------------------------------

ReportingEvent::ReportingEvent() : timestamp(Date::now()) {}

ReportingEvent::ReportingEvent(FieldsDictionary fields, Date time)
    : fieldsDictionary(std::move(fields)), timestamp(time) {}

json ReportingEvent::toJson() const {
  json fields = json::object();
  auto& members = fields.get_ref<json::object_t&>();
  for (const auto& [key, value] : fieldsDictionary) members.emplace_hint(members.end(), key, value.toJson(kSampleEncoding));
  json event = json::object();
  event["time"] = KRVDateFormatter().stringFrom(timestamp);
  event["fields"] = std::move(fields);
  return event;
}

std::shared_ptr<ReportingEvent> ReportingEvent::fromJson(const json& object, std::string* error) {
  const auto failWith = [&](std::string reason) -> std::shared_ptr<ReportingEvent> {
    if (error) *error = std::move(reason);
    return nullptr;
  };
  if (!object.is_object()) return failWith("an event is not an object");
  const auto time = object.find("time");
  if (time == object.end() || !time->is_string()) return failWith("an event has no \"time\" date string");
  const auto date = KRVDateFormatter().dateFrom(time->get_ref<const std::string&>());
  if (!date) return failWith("an event's \"time\" is not in the service date form");
  const auto fields = object.find("fields");
  if (fields == object.end() || !fields->is_object()) return failWith("an event has no \"fields\" object");
  FieldsDictionary dictionary;
  for (const auto& [key, member] : fields->items()) {
    std::string why;
    auto value = AnyCodable::fromJson(member, &why);
    if (!value) return failWith("field \"" + key + "\": " + why);
    dictionary.emplace_hint(dictionary.end(), key, std::move(*value));
  }
  return std::make_shared<ReportingEvent>(std::move(dictionary), *date);
}

// --- samples -------------------------------------------------------------------------

ReportingSample::ReportingSample() : sequence(randomSequence()), startTime(Date::now()), baseline(ReportingEventList{}) {}

ReportingSample::ReportingSample(uint32_t previousSequence, Date start, ReportingEventList baselineEvents)
    : sequence(previousSequence + 1u), startTime(start), baseline(std::move(baselineEvents)) {}

std::optional<std::vector<uint8_t>> ReportingSample::encode(const ReportingSample& sample) {
  std::optional<std::string> bad = nonFiniteKeyOf(sample.deltas);
  if (!bad) bad = nonFiniteKeyOf(sample.discreteEvents);
  if (!bad && sample.baseline) bad = nonFiniteKeyOf(*sample.baseline);
  if (bad) {
    Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_ENCODE_SAMPLE,
                  "The data couldn't be written because it isn't in the correct format. (the floating-point value of "
                  "\"" + *bad + "\" is not a finite number)");
    return std::nullopt;
  }
  try {
    json document = json::object();
    document["sequence"] = sample.sequence;
    document["startTime"] = KRVDateFormatter().stringFrom(sample.startTime);
    if (sample.endTime) document["endTime"] = KRVDateFormatter().stringFrom(*sample.endTime);
    if (sample.baseline) document["baseline"] = eventsJson(*sample.baseline);
    document["deltas"] = eventsJson(sample.deltas);
    document["discreteEvents"] = eventsJson(sample.discreteEvents);
    // A text that is not UTF-8 (one the engine handed over) is written with
    // U+FFFD in place of its bad bytes rather than losing the whole sample.
    const std::string text = document.dump(-1, ' ', false, json::error_handler_t::replace);
    return std::vector<uint8_t>(text.begin(), text.end());
  } catch (const std::exception& e) {
    Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_ENCODE_SAMPLE, std::string(e.what()));
    return std::nullopt;
  }
}

std::optional<ReportingSample> ReportingSample::decode(std::span<const uint8_t> data) {
  SampleReader reader;
  std::optional<ReportingSample> sample;
  try {
    const json document = json::parse(data.begin(), data.end(), nullptr, false);
    if (document.is_discarded()) {
      reader.error = "The data couldn't be read because it isn't in the correct format. (not JSON text)";
    } else {
      sample = reader.read(document);
    }
  } catch (const std::exception& e) {
    reader.error = e.what();
    sample.reset();
  }
  if (!sample) Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SAMPLE, reader.error);
  return sample;
}

}  // namespace krv::reporting
