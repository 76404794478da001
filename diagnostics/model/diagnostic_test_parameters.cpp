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
  return modeltext::enumText(kTestTypeTexts, static_cast<int64_t>(type));
}

DiagnosticTestType diagnosticTestTypeFromRawValue(std::string_view text) {
  return static_cast<DiagnosticTestType>(modeltext::enumValueOfText(kTestTypeTexts, text).value_or(0));
}

std::string_view rawValue(TestExecutorSource source) {
  return modeltext::enumText(kExecutorSourceTexts, static_cast<int64_t>(source));
}

TestExecutorSource testExecutorSourceFromRawValue(std::string_view text) {
  return static_cast<TestExecutorSource>(modeltext::enumValueOfText(kExecutorSourceTexts, text).value_or(0));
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
