// The one place that knows where the reporting ("datapipe") settings live in
// the configuration store: the numbered server settings for reporting,
// location, log upload and diagnostic tests; the status texts and update
// times that the extension records for the application; the VPN server seen
// last; the device's persistent identifier; the last disconnect reason. Store
// failures never reach the caller: getters give nothing, false, 0 or the
// defaults, setters drop the failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace krv {

using DatapipeTime = std::chrono::sys_seconds;

class KRVDatapipeSettings {
 public:
  KRVDatapipeSettings() = delete;

  // A numbered text setting as UTF-8, or nothing when it cannot be read.
  static std::optional<std::string> zancfgSettingToNSString(uint32_t id);
  // A numbered 32-bit setting, or nothing when it cannot be read.
  static std::optional<uint32_t> zancfgSettingToNSNumber(uint32_t id);

  static std::optional<std::string> getReportingServerAddress();
  static std::optional<std::string> getReportingServerThumbprint();
  static std::optional<std::string> getReportingAuthToken();
  static bool locationReportingEnabled();
  // Seconds: the setting (minutes) times 60, or 7200 when unreadable.
  static uint64_t getReportingInterval();
  static std::optional<std::string> user();
  static std::optional<std::string> userGroup();
  static std::optional<std::string> deviceGroup();
  static std::optional<std::string> korvalisServicesId();
  static std::optional<std::string> seComplianceInfo();
  static std::optional<uint32_t> getLocationAccuracyThreshold();
  static bool forceReportThroughTunnel();
  static std::optional<std::string> getZipLogURL();
  static uint32_t getZipLogMaxFileRetention();
  static std::optional<std::string> builtInDiagnosticTestSettingsJson();
  static std::optional<std::string> customDiagnosticTestSettingsJson();
  static bool allowManualDiagnosticTest();
  static uint32_t diagnosticsPingTimeout();
  static std::optional<std::string> diagnosticsTestScheduleJson();
  static std::optional<std::string> bandwidthTestSettingsJson();
  static bool allowManualBandwidthTest();
  static std::optional<std::string> bandwidthTestScheduleJson();

  // True when the reporting address and thumbprint are both non-empty.
  static bool reportingIsConfigured();

  static std::optional<std::string> lastConfiguredServer();
  static void setLastConfiguredServer(const std::optional<std::string>& server);
  // "PID" decoded as UTF-8 without its NUL characters; nothing when absent.
  static std::optional<std::string> getPid();

  static std::optional<std::string> localizedReportingStatus();
  static void setLocalizedReportingStatus(const std::optional<std::string>& status);
  static std::optional<std::string> localizedLocationStatus();
  static void setLocalizedLocationStatus(const std::optional<std::string>& status);

  static std::optional<DatapipeTime> reportingLastUpdate();
  static void setReportingLastUpdate(const std::optional<DatapipeTime>& when);
  static void clearReportingLastUpdate();
  static std::optional<DatapipeTime> locationLastUpdate();
  static void setLocationLastUpdate(const std::optional<DatapipeTime>& when);
  static void clearLocationLastUpdate();
  static std::optional<std::string> localizedReportingLastUpdate();
  static std::optional<std::string> localizedLocationLastUpdate();
  // The time in the device's medium date and time style; nothing for nothing.
  static std::optional<std::string> localizedStringForDate(const std::optional<DatapipeTime>& when);

  // The shared timestamp form, in the local time zone: four-digit calendar
  // year, "YYYY-MM-DD hh:mm:ss" (24-hour clock).
  static std::string formatTimestamp(DatapipeTime when);
  static std::optional<DatapipeTime> parseTimestamp(const std::string& text);

  // "LastDisconnectReason" of the current profile; 0 when absent.
  static uint32_t lastDisconnectReason();
  // Nothing for 0; otherwise the localized disconnect message.
  static std::optional<std::string> formattedDisconnectError(uint32_t reason);
  // True for the reasons 0, 35, 40, 50, 51, 112 and 126.
  static bool wasGracefulDisconnect(uint32_t reason);
};

}  // namespace krv
