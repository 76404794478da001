#include "diagnostics/model/bandwidth_report.h"

#include <cmath>

#include "diagnostics/model/model_json.h"
#include "diagnostics/model/model_text.h"
#include "support/text/decimal_round.h"

namespace krv::diagnostics {
namespace {

using modeljson::Json;

bool finiteOrAbsent(const std::optional<double>& value) { return !value || std::isfinite(*value); }

}  // namespace

std::shared_ptr<BandwidthReport> BandwidthReport::fromTestResults(const BandwidthTestResult& result,
                                                                  const std::optional<std::string>& adapterPrefix) {
  auto report = std::make_shared<BandwidthReport>();
  report->memo = modeltext::trimmedText(result.comment);
  report->adapter = adapterPrefix;
  report->source = std::string(rawValue(result.source));
  report->fail = result.errorDescription;
  report->passthrough = result.passthrough;
  // Compared exactly: a value that is not a number differs and is taken over.
  if (result.sendBytesPerSecond != BandwidthTestResult::VALUE_NOT_SET) {
    report->txbytespersec = result.sendBytesPerSecond;
    report->txaccurate = result.sendIsAccurate;
  }
  if (result.receiveBytesPerSecond != BandwidthTestResult::VALUE_NOT_SET) {
    report->rxbytespersec = result.receiveBytesPerSecond;
    report->rxaccurate = result.receiveIsAccurate;
  }
  if (result.latencyMilliseconds != BandwidthTestResult::VALUE_NOT_SET) {
    report->latencyms = support::decimalRound(result.latencyMilliseconds, 1);
  }
  return report;
}

void BandwidthReport::setExecutorSource(TestExecutorSource executorSource) {
  source = std::string(rawValue(executorSource));
}

std::optional<Json> BandwidthReport::encodeJson() const {
  if (!finiteOrAbsent(txbytespersec) || !finiteOrAbsent(rxbytespersec) || !finiteOrAbsent(latencyms)) {
    return std::nullopt;
  }
  Json object = Json::object();
  auto putText = [&object](const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
  };
  putText("memo", memo);
  putText("source", source);
  putText("fail", fail);
  putText("adapter", adapter);
  object["passthrough"] = passthrough;
  if (txbytespersec) object["txbytespersec"] = modeljson::numberJson(*txbytespersec);
  if (rxbytespersec) object["rxbytespersec"] = modeljson::numberJson(*rxbytespersec);
  if (txaccurate) object["txaccurate"] = *txaccurate;
  if (rxaccurate) object["rxaccurate"] = *rxaccurate;
  if (latencyms) object["latencyms"] = modeljson::numberJson(*latencyms);
  return object;
}

std::shared_ptr<BandwidthReport> BandwidthReport::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  auto report = std::make_shared<BandwidthReport>();
  reader.optional("memo", report->memo);
  reader.optional("source", report->source);
  reader.optional("fail", report->fail);
  reader.required("passthrough", report->passthrough);
  reader.optional("adapter", report->adapter);
  reader.optional("txbytespersec", report->txbytespersec);
  reader.optional("txaccurate", report->txaccurate);
  reader.optional("rxbytespersec", report->rxbytespersec);
  reader.optional("rxaccurate", report->rxaccurate);
  reader.optional("latencyms", report->latencyms);
  if (!reader.ok()) return nullptr;
  return report;
}

std::optional<std::string> BandwidthReport::toJSONString() const {
  const auto object = encodeJson();
  if (!object) return std::nullopt;
  return modeljson::compactText(*object);
}

std::optional<std::vector<uint8_t>> BandwidthReport::encodeToJson(const BandwidthReport& report) {
  const auto text = report.toJSONString();
  if (!text) return std::nullopt;
  return std::vector<uint8_t>(text->begin(), text->end());
}

std::shared_ptr<BandwidthReport> BandwidthReport::decodeFromJSONData(std::span<const uint8_t> data) {
  const auto document = modeljson::parseJsonData(data);
  if (!document) return nullptr;
  return decodeJson(*document);
}

Json BandwidthReport::toJson(const support::JsonEncodingOptions&) const {
  auto object = encodeJson();
  return object ? std::move(*object) : Json(nullptr);
}

}  // namespace krv::diagnostics
