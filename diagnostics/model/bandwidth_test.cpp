#include "diagnostics/model/bandwidth_test.h"

#include <cmath>

#include "diagnostics/model/model_json.h"

namespace krv::diagnostics {

using modeljson::Json;

// --- settings ------------------------------------------------------------------------

std::optional<BandwidthTestSettings> BandwidthTestSettings::fromJson(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto document = modeljson::parseJsonText(*text);
  if (!document) return std::nullopt;
  return decodeJson(*document);
}

bool BandwidthTestSettings::downloadTestEnabled() const { return maxReceiveMB >= 1 && maxReceiveSeconds > 0; }
bool BandwidthTestSettings::uploadTestEnabled() const { return maxSendMB >= 1 && maxSendSeconds > 0; }
bool BandwidthTestSettings::latencyTestEnabled() const { return latencyIterations > 0; }

bool BandwidthTestSettings::testsEnabled() const {
  return downloadTestEnabled() || uploadTestEnabled() || latencyTestEnabled();
}

Json BandwidthTestSettings::encodeJson() const {
  Json object = Json::object();
  if (serverURL) object["serverURL"] = *serverURL;
  if (token) object["token"] = *token;
  object["requireTrustedCert"] = requireTrustedCert;
  object["passthrough"] = passthrough;
  object["maxSendMB"] = maxSendMB;
  object["maxSendSeconds"] = maxSendSeconds;
  object["maxReceiveMB"] = maxReceiveMB;
  object["maxReceiveSeconds"] = maxReceiveSeconds;
  object["latencyIterations"] = latencyIterations;
  return object;
}

std::optional<BandwidthTestSettings> BandwidthTestSettings::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  BandwidthTestSettings settings;
  reader.optional("serverURL", settings.serverURL);
  reader.optional("token", settings.token);
  reader.defaulted("requireTrustedCert", settings.requireTrustedCert);
  reader.defaulted("passthrough", settings.passthrough);
  reader.defaulted("maxSendMB", settings.maxSendMB);
  reader.defaulted("maxSendSeconds", settings.maxSendSeconds);
  reader.defaulted("maxReceiveMB", settings.maxReceiveMB);
  reader.defaulted("maxReceiveSeconds", settings.maxReceiveSeconds);
  reader.defaulted("latencyIterations", settings.latencyIterations);
  if (!reader.ok()) return std::nullopt;
  return settings;
}

// --- result --------------------------------------------------------------------------

std::optional<Json> BandwidthTestResult::encodeJson() const {
  if (!std::isfinite(sendBytesPerSecond) || !std::isfinite(receiveBytesPerSecond) ||
      !std::isfinite(latencyMilliseconds) || (endTime && !std::isfinite(endTime->timeIntervalSinceReferenceDate))) {
    return std::nullopt;
  }
  Json object = Json::object();
  object["currentTestIndex"] = currentTestIndex;
  object["sendBytesPerSecond"] = modeljson::numberJson(sendBytesPerSecond);
  object["receiveBytesPerSecond"] = modeljson::numberJson(receiveBytesPerSecond);
  object["latencyMilliseconds"] = modeljson::numberJson(latencyMilliseconds);
  object["sendIsAccurate"] = sendIsAccurate;
  object["receiveIsAccurate"] = receiveIsAccurate;
  if (endTime) object["endTime"] = modeljson::numberJson(endTime->timeIntervalSinceReferenceDate);
  if (errorDescription) object["errorDescription"] = *errorDescription;
  if (comment) object["comment"] = *comment;
  object["source"] = std::string(rawValue(source));
  object["passthrough"] = passthrough;
  object["testTimedOut"] = testTimedOut;
  object["isLatencyTestEnabled"] = isLatencyTestEnabled;
  object["isDownloadTestEnabled"] = isDownloadTestEnabled;
  object["isUploadTestEnabled"] = isUploadTestEnabled;
  if (adapterIndex) object["adapterIndex"] = *adapterIndex;
  return object;
}

std::optional<BandwidthTestResult> BandwidthTestResult::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  BandwidthTestResult result;
  std::optional<double> endSeconds;
  std::string sourceText;
  reader.required("currentTestIndex", result.currentTestIndex);
  reader.required("sendBytesPerSecond", result.sendBytesPerSecond);
  reader.required("receiveBytesPerSecond", result.receiveBytesPerSecond);
  reader.required("latencyMilliseconds", result.latencyMilliseconds);
  reader.required("sendIsAccurate", result.sendIsAccurate);
  reader.required("receiveIsAccurate", result.receiveIsAccurate);
  reader.optional("endTime", endSeconds);
  reader.optional("errorDescription", result.errorDescription);
  reader.optional("comment", result.comment);
  reader.required("source", sourceText);
  reader.required("passthrough", result.passthrough);
  reader.required("testTimedOut", result.testTimedOut);
  reader.required("isLatencyTestEnabled", result.isLatencyTestEnabled);
  reader.required("isDownloadTestEnabled", result.isDownloadTestEnabled);
  reader.required("isUploadTestEnabled", result.isUploadTestEnabled);
  reader.optional("adapterIndex", result.adapterIndex);
  if (!reader.ok()) return std::nullopt;
  if (endSeconds) result.endTime = support::Date{*endSeconds};
  result.source = testExecutorSourceFromRawValue(sourceText);
  return result;
}

std::optional<std::string> BandwidthTestResult::toJson() const {
  const auto object = encodeJson();
  if (!object) return std::nullopt;
  return modeljson::compactText(*object);
}

std::optional<BandwidthTestResult> BandwidthTestResult::fromJson(std::string_view text) {
  const auto document = modeljson::parseJsonText(text);
  if (!document) return std::nullopt;
  return decodeJson(*document);
}

}  // namespace krv::diagnostics
