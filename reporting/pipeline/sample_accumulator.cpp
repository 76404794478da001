// The accumulator's state, its two intake operations and the operations of
// each source except the adapters.
#include "reporting/pipeline/sample_accumulator.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "diagnostics/model/bandwidth_report.h"
#include "diagnostics/model/diagnostic_report.h"
#include "reporting/model/continuous_fields.h"
#include "reporting/model/discrete_fields.h"
#include "support/logging/logger.h"
#include "support/text/krv_date_formatter.h"

namespace krv::reporting {
namespace {

using support::AnyCodable;
using support::Date;
using support::ErrorMessage;
using support::Logger;

// True when the value is a floating number without a JSON form.
bool isNonFiniteNumber(const AnyCodable::Value& value) {
  if (const auto* d = std::get_if<double>(&value)) return !std::isfinite(*d);
  if (const auto* f = std::get_if<float>(&value)) return !std::isfinite(*f);
  if (const auto* decimal = std::get_if<support::Decimal>(&value)) return !std::isfinite(decimal->value);
  return false;
}

// Replaces every floating value without a JSON form (NaN, an infinity) by
// null, with a warning, so that one bad value cannot make the whole sample
// unwritable.
void nullNonFiniteValues(FieldsDictionary& fields, const std::string& keyPrefix = {}) {
  for (auto& [key, entry] : fields) {
    if (isNonFiniteNumber(entry.value)) {
      Logger::warning("Value of " + keyPrefix + key + " is not a finite number; reported as null.");
      entry = AnyCodable();
    } else if (auto* dictionary = std::get_if<AnyCodable::Dictionary>(&entry.value)) {
      nullNonFiniteValues(*dictionary, keyPrefix + key + ".");
    } else if (auto* list = std::get_if<AnyCodable::DictionaryList>(&entry.value)) {
      for (auto& item : *list) nullNonFiniteValues(item, keyPrefix + key + ".");
    }
  }
}

// Whole seconds since 1970, truncated toward zero.
double wholeUnixSeconds(Date date) { return std::trunc(date.timeIntervalSince1970()); }

}  // namespace

// --- TimestampedValue --------------------------------------------------------------------

nlohmann::json TimestampedValue::toJson() const {
  nlohmann::json object = nlohmann::json::object();
  object["time"] = support::KRVDateFormatter().stringFrom(timestamp);
  object["anyCodable"] = anyCodable.toJson({support::JsonDateEncoding::KRVDateFormat});
  return object;
}

std::optional<TimestampedValue> TimestampedValue::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto time = json.find("time");
  const auto value = json.find("anyCodable");
  if (time == json.end() || !time->is_string() || value == json.end()) return std::nullopt;
  const auto date = support::KRVDateFormatter().dateFrom(time->get_ref<const std::string&>());
  auto codable = AnyCodable::fromJson(*value);
  if (!date || !codable) return std::nullopt;
  return TimestampedValue{*date, std::move(*codable)};
}

// --- chains -----------------------------------------------------------------------------

SampleAccumulator::SampleAccumulator() = default;
SampleAccumulator::~SampleAccumulator() = default;

void SampleAccumulator::resetSample() {
  runningBaseline_.clear();
  currentSample_ = ReportingSample();
}

void SampleAccumulator::finishSample() {
  completeSample(Date::now().addSeconds(1));
  continuousEventList_.clear();
  discreteEventList_.clear();
  flowEventList_.clear();
}

void SampleAccumulator::restartSample(const TessaruClientState& state) {
  continuousEventList_.clear();
  discreteEventList_.clear();
  flowEventList_.clear();
  runningBaseline_.clear();
  currentSample_ = ReportingSample();
  updateClientState(state);
}

bool SampleAccumulator::isBeforeSampleStart(Date time) const {
  return currentSample_ && time.isLessThanDate(currentSample_->startTime);
}

// --- intake ----------------------------------------------------------------------------------

void SampleAccumulator::addContinuousFields(const SampleFieldsBase& fields, std::optional<Date> time,
                                            const std::optional<std::string>& prefix) {
  if (!currentSample_) {
    Logger::warning(ErrorMessage::EV_DATAPIPE_SAMPLE_IS_NIL);
    return;
  }
  const Date start = currentSample_->startTime;
  const Date eventTime = time && time->isGreaterThanOrEqualToDate(start) ? *time : Date::now();
  if (wholeUnixSeconds(eventTime) < wholeUnixSeconds(start)) {
    Logger::warning(ErrorMessage::EV_DATAPIPE_SAMPLE_BAD_TIMESTAMP, eventTime, start);
    return;
  }
  FieldsDictionary converted = fields.toDictionary(std::nullopt, false);
  if (prefix) {
    FieldsDictionary prefixed;
    for (auto& [key, value] : converted) prefixed.emplace(*prefix + "." + key, std::move(value));
    converted = std::move(prefixed);
  }
  nullNonFiniteValues(converted);
  continuousEventList_.push_back(std::make_shared<ReportingEvent>(std::move(converted), eventTime));
}

bool SampleAccumulator::takesDiscreteEventAt(Date time) const {
  if (!currentSample_) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_NO_CURRENT_SAMPLE);
    return false;
  }
  if (time.isLessThanDate(currentSample_->startTime)) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_EVENT_TIME_BEFORE_START_TIME);
    return false;
  }
  return true;
}

void SampleAccumulator::addDiscreteEvent(FieldsDictionary fields, Date time) {
  if (!takesDiscreteEventAt(time) || fields.empty()) return;
  nullNonFiniteValues(fields);
  discreteEventList_.push_back(std::make_shared<ReportingEvent>(std::move(fields), time));
}

// --- continuous sources ------------------------------------------------------------------------

std::optional<std::string> SampleAccumulator::adapterStatePrefix(const std::optional<uint32_t>& interfaceIndex) const {
  if (!interfaceIndex) return std::nullopt;
  const auto it = adapterStates_.find(*interfaceIndex);
  if (it == adapterStates_.end()) return std::nullopt;
  return it->second.prefix;
}

void SampleAccumulator::updateClientState(const TessaruClientState& state, std::optional<Date> time) {
  const ContinuousTessaruFields fields(state, adapterStatePrefix(state.tessaruInterfaceIndex),
                                       adapterStatePrefix(state.activeAdapterIndex));
  addContinuousFields(fields, time, std::nullopt);
}

void SampleAccumulator::updateLocation(const LocationState& location, std::optional<Date> time) {
  addContinuousFields(ContinuousLocationFields(location), time, std::nullopt);
}

void SampleAccumulator::setBandwidthTestInProgress(bool inProgress) {
  addContinuousFields(ContinuousBandwidthFields(inProgress), Date::now(), std::nullopt);
}

void SampleAccumulator::updateConnectorGroup(const std::optional<std::string>& identifier,
                                             const std::optional<std::string>& name, int32_t index, Date time) {
  ContinuousConnectorGroupFields fields;
  fields.name = name;
  fields.id = identifier;
  addContinuousFields(fields, time, connectorGroupPrefix(index));
}

void SampleAccumulator::addAppOpenEvent(const std::string& imageId, int64_t processId,
                                        const std::optional<std::string>& name,
                                        const std::optional<std::string>& friendlyName,
                                        const std::optional<std::string>& path,
                                        const std::optional<std::string>& version, Date time) {
  const AppProperties properties = appList_.addApp(imageId, processId, name, friendlyName, path, version);
  ContinuousAppEventFields fields;
  fields.name = properties.name;
  if (properties.friendlyName) fields.friendly = properties.friendlyName;
  if (properties.path) fields.path = properties.path;
  if (properties.version) fields.version = properties.version;
  addContinuousFields(fields, time, properties.prefix);
}

// --- discrete sources --------------------------------------------------------------------------

void SampleAccumulator::addFlow(const KRVFlow& flow, Date time) {
  if (!takesDiscreteEventAt(time)) return;
  const std::string appPrefix = appList_.prefixForProcessId(flow.processId);
  const std::optional<std::string> link =
      flow.isPassthrough ? adapterStatePrefix(flow.interfaceIndex) : std::nullopt;
  FieldsDictionary record = DiscreteFlowEventFields(flow, link).toDictionary(std::nullopt, false);
  FieldsDictionary fields;
  fields.emplace(appPrefix + ".flows", AnyCodable(AnyCodable::DictionaryList{std::move(record)}));
  flowEventList_.push_back(std::make_shared<ReportingEvent>(std::move(fields), time));
  ++flowEventCount_;
}

void SampleAccumulator::addSessionStats(const KRVSessionStats& stats, Date time) {
  // Statistics that are not taken leave the previous ones in place.
  if (!takesDiscreteEventAt(time)) return;
  const KRVSessionStats difference = prevSessionStats_.deltas(stats);
  addDiscreteEvent(DiscreteSessionFields(difference).toDictionary(std::nullopt, false), time);
  prevSessionStats_ = stats;
}

void SampleAccumulator::addDiagnosticsTestReport(const std::shared_ptr<const diagnostics::DiagnosticReport>& report,
                                                 Date time) {
  FieldsDictionary fields;
  fields.emplace("report", AnyCodable(AnyCodable::Report(report), support::CodableType::DiagnosticReport));
  addDiscreteEvent(std::move(fields), time);
}

void SampleAccumulator::addBandwidthTestResult(const diagnostics::BandwidthTestResult& result, Date time) {
  const std::optional<std::string> prefix = adapterStatePrefix(result.adapterIndex);
  std::shared_ptr<const diagnostics::BandwidthReport> report = diagnostics::BandwidthReport::fromTestResults(result, prefix);
  FieldsDictionary fields;
  fields.emplace("bandwidthResult", AnyCodable(AnyCodable::Report(report), support::CodableType::BandwidthReport));
  addDiscreteEvent(std::move(fields), time);
}

}  // namespace krv::reporting
