#include "shared/settings/datapipe_settings.h"

#include <ctime>

#include "shared/settings/stored_text.h"
#include "shared/string_utils.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/settings_encryption.h"
#include "base/text/secure_string.h"
#include "base/text/utf.h"

namespace krv {

namespace {

constexpr char kLastConfiguredServer[] = "LastConfiguredServer";
constexpr char kPid[] = "PID";
constexpr char kReportingStatus[] = "ReportingStatus";
constexpr char kReportingLastUpdate[] = "ReportingLastUpdate";
constexpr char kLastDisconnectReason[] = "LastDisconnectReason";
constexpr char kLocationStatus[] = "LocationStatus";
constexpr char kLocationLastUpdate[] = "LocationLastUpdate";

uint32_t numberOr(uint32_t id, uint32_t fallback) {
  uint32_t value = fallback;
  configGetDwordSetting(id, &value);
  return value;
}

bool flag(uint32_t id) { return numberOr(id, 0) != 0; }

std::optional<DatapipeTime> readTime(const char* name) {
  const auto text = readStoredText(name, ConfigScope::ProfileSettings);
  if (!text) return std::nullopt;
  return KRVDatapipeSettings::parseTimestamp(*text);
}

void writeTime(const char* name, const std::optional<DatapipeTime>& when) {
  if (!when) return;
  writeStoredText(name, ConfigScope::ProfileSettings, KRVDatapipeSettings::formatTimestamp(*when));
}

}  // namespace

std::optional<std::string> KRVDatapipeSettings::zancfgSettingToNSString(uint32_t id) {
  SecureString text;
  if (failed(configGetSecretUtf8(id, text))) return std::nullopt;
  return std::string(text.data(), text.size());
}

std::optional<uint32_t> KRVDatapipeSettings::zancfgSettingToNSNumber(uint32_t id) {
  uint32_t value = 0;
  if (failed(configGetDwordSetting(id, &value))) return std::nullopt;
  return value;
}

std::optional<std::string> KRVDatapipeSettings::getReportingServerAddress() { return zancfgSettingToNSString(24876); }
std::optional<std::string> KRVDatapipeSettings::getReportingServerThumbprint() {
  return zancfgSettingToNSString(24877);
}
std::optional<std::string> KRVDatapipeSettings::getReportingAuthToken() { return zancfgSettingToNSString(24875); }
bool KRVDatapipeSettings::locationReportingEnabled() { return flag(24870); }

uint64_t KRVDatapipeSettings::getReportingInterval() {
  uint32_t minutes = 0;
  if (failed(configGetDwordSetting(24832, &minutes))) return 7200;
  return uint64_t{minutes} * 60;
}

std::optional<std::string> KRVDatapipeSettings::user() { return zancfgSettingToNSString(1190); }
std::optional<std::string> KRVDatapipeSettings::userGroup() { return zancfgSettingToNSString(8194); }
std::optional<std::string> KRVDatapipeSettings::deviceGroup() { return zancfgSettingToNSString(6146); }
std::optional<std::string> KRVDatapipeSettings::korvalisServicesId() { return zancfgSettingToNSString(1200); }
std::optional<std::string> KRVDatapipeSettings::seComplianceInfo() { return zancfgSettingToNSString(1323); }
std::optional<uint32_t> KRVDatapipeSettings::getLocationAccuracyThreshold() { return zancfgSettingToNSNumber(25884); }
bool KRVDatapipeSettings::forceReportThroughTunnel() { return flag(28678); }
std::optional<std::string> KRVDatapipeSettings::getZipLogURL() { return zancfgSettingToNSString(24881); }
uint32_t KRVDatapipeSettings::getZipLogMaxFileRetention() { return numberOr(1325, 3); }
std::optional<std::string> KRVDatapipeSettings::builtInDiagnosticTestSettingsJson() {
  return zancfgSettingToNSString(24863);
}
std::optional<std::string> KRVDatapipeSettings::customDiagnosticTestSettingsJson() {
  return zancfgSettingToNSString(24851);
}
bool KRVDatapipeSettings::allowManualDiagnosticTest() { return flag(24850); }
uint32_t KRVDatapipeSettings::diagnosticsPingTimeout() { return numberOr(24864, 2000); }
std::optional<std::string> KRVDatapipeSettings::diagnosticsTestScheduleJson() { return zancfgSettingToNSString(24835); }
std::optional<std::string> KRVDatapipeSettings::bandwidthTestSettingsJson() { return zancfgSettingToNSString(24833); }
bool KRVDatapipeSettings::allowManualBandwidthTest() { return flag(24872); }
std::optional<std::string> KRVDatapipeSettings::bandwidthTestScheduleJson() { return zancfgSettingToNSString(24834); }

bool KRVDatapipeSettings::reportingIsConfigured() {
  const auto address = getReportingServerAddress();
  const auto thumbprint = getReportingServerThumbprint();
  return address && !address->empty() && thumbprint && !thumbprint->empty();
}

std::optional<std::string> KRVDatapipeSettings::lastConfiguredServer() {
  return readStoredText(kLastConfiguredServer, ConfigScope::Global);
}

void KRVDatapipeSettings::setLastConfiguredServer(const std::optional<std::string>& server) {
  writeStoredText(kLastConfiguredServer, ConfigScope::Global, server);
}

std::optional<std::string> KRVDatapipeSettings::getPid() {
  // The session core stores the identifier encrypted (its persistent-
  // identifier unit); a plain value is read as it stands.
  std::optional<std::vector<uint8_t>> bytes;
  uint8_t decrypted[64];
  uint32_t size = sizeof decrypted;
  if (succeeded(configGetEncryptedBinary(decrypted, &size, kPid, nullptr, ConfigScope::Global, kProtectSetting))) {
    bytes.emplace(decrypted, decrypted + size);
    secureWipe(decrypted, sizeof decrypted);
  } else {
    bytes = configCopyBinary(kPid, nullptr, ConfigScope::Global);
  }
  if (!bytes) return std::nullopt;
  const char* p = reinterpret_cast<const char*>(bytes->data());
  if (!isValidUtf8(p, bytes->size())) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < bytes->size(); ++i) {
    if (p[i] != '\0') text.push_back(p[i]);
  }
  return text;
}

std::optional<std::string> KRVDatapipeSettings::localizedReportingStatus() {
  return readStoredText(kReportingStatus, ConfigScope::ProfileSettings);
}
void KRVDatapipeSettings::setLocalizedReportingStatus(const std::optional<std::string>& status) {
  writeStoredText(kReportingStatus, ConfigScope::ProfileSettings, status);
}
std::optional<std::string> KRVDatapipeSettings::localizedLocationStatus() {
  return readStoredText(kLocationStatus, ConfigScope::ProfileSettings);
}
void KRVDatapipeSettings::setLocalizedLocationStatus(const std::optional<std::string>& status) {
  writeStoredText(kLocationStatus, ConfigScope::ProfileSettings, status);
}

std::optional<DatapipeTime> KRVDatapipeSettings::reportingLastUpdate() { return readTime(kReportingLastUpdate); }
void KRVDatapipeSettings::setReportingLastUpdate(const std::optional<DatapipeTime>& when) {
  writeTime(kReportingLastUpdate, when);
}
void KRVDatapipeSettings::clearReportingLastUpdate() {
  configDeleteValue(kReportingLastUpdate, nullptr, ConfigScope::ProfileSettings);
}
std::optional<DatapipeTime> KRVDatapipeSettings::locationLastUpdate() { return readTime(kLocationLastUpdate); }
void KRVDatapipeSettings::setLocationLastUpdate(const std::optional<DatapipeTime>& when) {
  writeTime(kLocationLastUpdate, when);
}
void KRVDatapipeSettings::clearLocationLastUpdate() {
  configDeleteValue(kLocationLastUpdate, nullptr, ConfigScope::ProfileSettings);
}

std::optional<std::string> KRVDatapipeSettings::localizedReportingLastUpdate() {
  return localizedStringForDate(reportingLastUpdate());
}
std::optional<std::string> KRVDatapipeSettings::localizedLocationLastUpdate() {
  return localizedStringForDate(locationLastUpdate());
}

std::optional<std::string> KRVDatapipeSettings::localizedStringForDate(const std::optional<DatapipeTime>& when) {
  if (!when) return std::nullopt;
  const time_t t = static_cast<time_t>(when->time_since_epoch().count());
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  char buf[64];
  // Medium date and time: abbreviated month, day, calendar year, and time.
  if (std::strftime(buf, sizeof buf, "%b %-d, %Y, %H:%M:%S", &tm) == 0) return std::nullopt;
  return std::string(buf);
}

std::string KRVDatapipeSettings::formatTimestamp(DatapipeTime when) {
  const time_t t = static_cast<time_t>(when.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  // %Y is the calendar year; the week-based year (%G) differs around New Year.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<DatapipeTime> KRVDatapipeSettings::parseTimestamp(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return DatapipeTime(std::chrono::seconds(t));
}

uint32_t KRVDatapipeSettings::lastDisconnectReason() {
  uint32_t reason = 0;
  configGetDword(&reason, kLastDisconnectReason, nullptr, ConfigScope::ProfileSettings);
  return reason;
}

std::optional<std::string> KRVDatapipeSettings::formattedDisconnectError(uint32_t reason) {
  if (reason == 0) return std::nullopt;
  return KRVStringUtils::formattedDisconnectError(static_cast<int32_t>(reason));
}

bool KRVDatapipeSettings::wasGracefulDisconnect(uint32_t reason) {
  switch (reason) {
    case 0: case 35: case 40: case 50: case 51: case 112: case 126: return true;
    default: return false;
  }
}

}  // namespace krv
