#include "shared/settings/network_test_settings.h"

#include "platform/plist/property_list.h"
#include "shared/settings/stored_text.h"
#include "config/config_store.h"

namespace krv {

namespace {

constexpr char kTestList[] = "DiagsCurTestList";
constexpr char kTestSettings[] = "DiagsCurTestSettings";
constexpr char kTestSettingsCustom[] = "DiagsCurTestSettingsCustom";
constexpr char kTestIndex[] = "DiagsCurTestIndex";
constexpr char kTestResults[] = "DiagsCurTestResults";
constexpr char kBandwidthResults[] = "BandwidthTestResults";

std::optional<std::string> readText(const char* name) { return readStoredText(name, ConfigScope::Global); }

void writeText(const char* name, const std::optional<std::string>& text) {
  writeStoredText(name, ConfigScope::Global, text);
}

}  // namespace

std::optional<std::vector<std::string>> KRVNetworkTestSettings::diagnosticTestList() {
  const auto bytes = configCopyBinary(kTestList, nullptr, ConfigScope::Global);
  if (!bytes) return std::nullopt;
  platform::PlistValue value;
  if (failed(platform::plistFromBytes(*bytes, &value))) return std::nullopt;
  const auto* array = value.as<platform::PlistValue::Array>();
  if (!array) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& item : *array) {
    const auto* text = item.as<std::string>();
    if (!text) return std::nullopt;
    list.push_back(*text);
  }
  return list;
}

bool KRVNetworkTestSettings::setDiagnosticTestList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return false;
  platform::PlistValue::Array array(list->begin(), list->end());
  std::vector<uint8_t> bytes;
  if (failed(platform::plistToBinary(platform::PlistValue(std::move(array)), &bytes))) return false;
  return succeeded(configSetBinary(bytes.data(), static_cast<uint32_t>(bytes.size()), kTestList, nullptr,
                                   ConfigScope::Global));
}

void KRVNetworkTestSettings::setCurBuiltInDiagnosticTestSettings(const std::optional<std::string>& json) {
  writeText(kTestSettings, json);
}

void KRVNetworkTestSettings::setCurCustomDiagnosticTestSettings(const std::optional<std::string>& json) {
  writeText(kTestSettingsCustom, json);
}

uint32_t KRVNetworkTestSettings::diagnosticTestIndex() {
  uint32_t index = 0;
  configGetDword(&index, kTestIndex, nullptr, ConfigScope::Global);
  return index;
}

void KRVNetworkTestSettings::setDiagnosticTestIndex(uint32_t index) {
  configSetDword(index, kTestIndex, nullptr, ConfigScope::Global);
}

std::optional<std::string> KRVNetworkTestSettings::diagnosticTestResultsJson() { return readText(kTestResults); }

void KRVNetworkTestSettings::setDiagnosticTestResultsJson(const std::optional<std::string>& json) {
  writeText(kTestResults, json);
}

void KRVNetworkTestSettings::clearDiagnosticsTestResults() {
  configDeleteValue(kTestResults, nullptr, ConfigScope::Global);
}

std::optional<std::string> KRVNetworkTestSettings::bandwidthTestResultsJson() { return readText(kBandwidthResults); }

void KRVNetworkTestSettings::setBandwidthTestResultsJson(const std::optional<std::string>& json) {
  writeText(kBandwidthResults, json);
}

void KRVNetworkTestSettings::clearBandwidthTestResults() {
  configDeleteValue(kBandwidthResults, nullptr, ConfigScope::Global);
}

}  // namespace krv
