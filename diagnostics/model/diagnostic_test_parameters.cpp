#include "diagnostics/model/diagnostic_test_parameters.h"

#include <array>

#include "diagnostics/model/model_json.h"
#include "diagnostics/model/model_text.h"

namespace krv::diagnostics {
namespace {

using modeljson::Json;

constexpr std::array<std::string_view, 10> kTestTypeTexts = {
    "unknown",     "local-networking-status", "ping",           "traceroute",  "http",
    "tcp-connect", "resolve-name",            "captive-portal", "web-resource", "tessaru-vpn",
};

constexpr std::array<std::string_view, 4> kExecutorSourceTexts = {"unknown", "button", "policy", "scheduled"};

}  // namespace

std::string_view rawValue(DiagnosticTestType type) {
  const auto value = static_cast<int64_t>(type);
  if (value < 1 || value >= static_cast<int64_t>(kTestTypeTexts.size())) return kTestTypeTexts[0];
  return kTestTypeTexts[static_cast<size_t>(value)];
}

DiagnosticTestType diagnosticTestTypeFromRawValue(std::string_view text) {
  for (size_t i = 1; i < kTestTypeTexts.size(); ++i) {
    if (kTestTypeTexts[i] == text) return static_cast<DiagnosticTestType>(i);
  }
  return DiagnosticTestType::unknown;
}

std::string_view rawValue(TestExecutorSource source) {
  const auto value = static_cast<int64_t>(source);
  if (value < 1 || value >= static_cast<int64_t>(kExecutorSourceTexts.size())) return kExecutorSourceTexts[0];
  return kExecutorSourceTexts[static_cast<size_t>(value)];
}

TestExecutorSource testExecutorSourceFromRawValue(std::string_view text) {
  for (size_t i = 1; i < kExecutorSourceTexts.size(); ++i) {
    if (kExecutorSourceTexts[i] == text) return static_cast<TestExecutorSource>(i);
  }
  return TestExecutorSource::unknown;
}

std::optional<std::string> DiagnosticTestParameters::localizedName() const {
  if (descriptionCode) return modeltext::diagnosticSummaryString(*descriptionCode);
  return name;
}

Json DiagnosticTestParameters::encodeJson() const {
  Json object = Json::object();
  auto put = [&object](const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
  };
  put("description", name);
  put("description-code", descriptionCode);
  put("category", category);
  object["test"] = std::string(rawValue(type));
  put("host", host);
  put("url", url);
  put("url2", url2);
  if (port) object["port"] = *port;
  put("http-content-contains", captivePortalContent);
  if (enabled) object["enabled"] = *enabled;
  if (forceBypass) object["force-bypass"] = *forceBypass;
  return object;
}

std::optional<DiagnosticTestParameters> DiagnosticTestParameters::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  DiagnosticTestParameters parameters;
  std::string test;
  reader.optional("description", parameters.name);
  reader.optional("description-code", parameters.descriptionCode);
  reader.optional("category", parameters.category);
  reader.required("test", test);
  reader.optional("host", parameters.host);
  reader.optional("url", parameters.url);
  reader.optional("url2", parameters.url2);
  reader.optional("port", parameters.port);
  reader.optional("http-content-contains", parameters.captivePortalContent);
  reader.optional("enabled", parameters.enabled);
  reader.optional("force-bypass", parameters.forceBypass);
  if (!reader.ok()) return std::nullopt;
  parameters.type = diagnosticTestTypeFromRawValue(test);
  return parameters;
}

}  // namespace krv::diagnostics
