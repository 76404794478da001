#include "app/model/app_settings.h"

#include <nlohmann/json.hpp>

#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/login/login_item.h"
#include "app/model/vpn_config.h"
#include "app/model/vpn_connection.h"
#include "app/xpc/xpc_client.h"
#include "shared/device_info.h"
#include "shared/resource_strings.h"
#include "shared/string_utils.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"

namespace krv::app {

namespace {

constexpr uint32_t kSettingFollowDebugEvents = 20495;  // A_FollowEvents_ZAN_DebugEvents
constexpr uint32_t kSettingCanGatherLogs = 1041;       // A_ZAN_CanGatherLogs
constexpr uint32_t kSettingEnableBypassIoctl = 1113;   // A_ZANEnableBypassIoctl
constexpr uint32_t kSettingEnableTrayMenu = 1037;      // A_ZANEnableTrayMenu
constexpr uint32_t kSettingEnableControlPanel = 1038;  // A_ZANEnableControlPanel
constexpr uint32_t kSettingClientSetsPassthru = 1061;  // A_ClientSetsDefaultPassthruMode
constexpr uint32_t kSettingDefaultPassthru = 1059;     // A_DefaultPassthruMode
constexpr uint32_t kSettingCustomLogonPrompt = 1179;   // A_ZAN_CustomLogonPrompt
constexpr uint32_t kSettingSendLogsEmail = 1210;       // A_ZAN_SendLogsEmailAddress

bool readFlag(const char* name, bool preset, ConfigScope scope = ConfigScope::Global) {
  bool value = preset;
  (void)configGetBool(&value, name, scope);
  return value;
}

bool writeFlag(const char* name, bool on, ConfigScope scope = ConfigScope::Global) {
  return succeeded(configSetDword(on ? 1 : 0, name, nullptr, scope));
}

uint32_t numbered(uint32_t id, uint32_t preset) {
  uint32_t value = preset;
  (void)configGetDwordSetting(id, &value);
  return value;
}

std::optional<std::string> readText(const char* name) {
  SecureString text;
  if (failed(configGetUtf8String(text, name, nullptr, ConfigScope::Global))) return std::nullopt;
  return std::string(text.c_str(), text.size());
}

bool writeText(const char* name, const std::optional<std::string>& text) {
  if (!text) return succeeded(configDeleteValue(name, nullptr, ConfigScope::Global));
  return succeeded(configSetUtf8String(text->c_str(), static_cast<uint32_t>(text->size()), name, nullptr,
                                       ConfigScope::Global));
}

std::optional<std::string> numberedText(uint32_t id) {
  SecureWideString wide;
  if (failed(configGetUserStringAlloc(id, wide))) return std::nullopt;
  SecureString utf8;
  if (failed(configMoveToUtf8(wide, utf8))) return std::nullopt;
  return std::string(utf8.c_str(), utf8.size());
}

void debugLine(const std::string& text) { KRVEventLog::instance().debug(text); }

}  // namespace

// --- preferences of the user ----------------------------------------------------------------

bool KRVAppSettings::loadAtLogin() {
  if (!clientAllowedSetConnectAtStartup()) return connectAtStartupServerValue();
  return readFlag("LoadClientAtLoginOSX", false);
}

void KRVAppSettings::setLoadAtLogin(bool on) {
  if (writeFlag("LoadClientAtLoginOSX", on)) {
    KRVLoginItemHelper::enable(on);
  } else {
    debugLine("Failed to change value of load client at login setting");
  }
}

bool KRVAppSettings::connectAtStartup() {
  if (!clientAllowedSetConnectAtStartup()) return connectAtStartupServerValue();
  return readFlag("ConnectAtStartupOSX", true);
}

void KRVAppSettings::setConnectAtStartup(bool on) {
  if (!writeFlag("ConnectAtStartupOSX", on)) debugLine("Failed to change value of connect at startup setting");
}

bool KRVAppSettings::displayConnectionNotification() { return readFlag("DisplayNotificationOSX", false); }

void KRVAppSettings::setDisplayConnectionNotification(bool on) {
  if (!writeFlag("DisplayNotificationOSX", on)) debugLine("Failed to change value of display notification setting");
}

bool KRVAppSettings::savePasswords() { return readFlag("SavePassword", false, ConfigScope::ProfileCurrentSubkey); }

void KRVAppSettings::setSavePasswords(bool on) {
  (void)writeFlag("SavePassword", on, ConfigScope::ProfileCurrentSubkey);
  if (!on) (void)configDeleteValue("seed", nullptr, ConfigScope::ProfileCurrentSubkey);
}

std::optional<std::string> KRVAppSettings::lastUsedProfileId() { return readText("LastSelectedProfile"); }

void KRVAppSettings::setLastUsedProfileId(const std::optional<std::string>& profileId) {
  if (!writeText("LastSelectedProfile", profileId)) {
    debugLine(std::string("Failed to ") + (profileId ? "update" : "clear") + " last used profile setting");
  }
}

std::optional<std::string> KRVAppSettings::lastInstalledVersion() { return readText("LastInstalledVersion"); }

void KRVAppSettings::setLastInstalledVersion(const std::optional<std::string>& version) {
  if (!writeText("LastInstalledVersion", version)) {
    debugLine(std::string("Failed to ") + (version ? "update" : "clear") + " last installed version setting");
  }
}

void KRVAppSettings::setDeviceName(const std::optional<std::string>& name) {
  const std::string hostName = copyComputerName().value_or(std::string());
  std::string newName = hostName;
  if (name) {
    if (!writeText("ComputerName", name)) KRVEventLog::instance().error("Failed to save app config device name");
    newName = *name;
  } else {
    (void)writeText("ComputerName", std::nullopt);
  }
  if (newName == hostName) return;
  KRVEventLog::instance().info("New device name: " + newName + ", replacing old device name " + hostName);
  KRVVPNConnection::instance()->useSelectedConfigurationWithCompletionHander([](const netext::OptionalError&) {
    if (KRVVPNConnection::instance()->isConnectionActive()) (void)KRVAppIpc::updateDeviceName();
  });
}

// --- logging controls -----------------------------------------------------------------------

bool KRVAppSettings::debugLogEnabled() { return readFlag("EnableDebugEvents", false); }

void KRVAppSettings::setDebugLogEnabled(bool on) {
  if (!on) debugLine("Disabling debug event logging");
  if (!debugEventsLocalControlAllowed()) {
    debugLine("Cannot change value of debug log setting because user control is not allowed by the Tessaru "
              "administrator");
    return;
  }
  if (writeFlag("EnableDebugEvents", on)) {
    (void)KRVAppIpc::setDebugLogEnabled(on);
  } else {
    debugLine("Failed to change value of debug log setting");
  }
  KRVEventLog::instance().setDebugLoggingEnabled(on);
}

bool KRVAppSettings::systemLogEnabled() { return readFlag("EnableLogcat", false); }

void KRVAppSettings::setSystemLogEnabled(bool on) {
  if (writeFlag("EnableLogcat", on)) {
    (void)KRVAppIpc::setConsoleLogEnabled(on);
  } else {
    debugLine("Failed to change value of console log setting");
  }
}

bool KRVAppSettings::packetCaptureEnabled() { return readFlag("EnablePacketCapture", false); }

void KRVAppSettings::setPacketCaptureEnabled(bool on) {
  if (!on) debugLine("Disabling packet capture");
  if (writeFlag("EnablePacketCapture", on)) {
    (void)KRVAppIpc::setPacketCaptureEnabled(on);
  } else {
    debugLine("Failed to change value of packet capture setting");
  }
}

bool KRVAppSettings::debugEventsLocalControlAllowed() { return numbered(kSettingFollowDebugEvents, 2) == 2; }

bool KRVAppSettings::debugEventsOverridePresent() {
  bool present = false;
  (void)configGetBool(&present, "DebugEventsVendorOverride", ConfigScope::Global);
  (void)configGetBool(&present, "DebugEventsAppConfigOverride", ConfigScope::Global);
  return present;
}

std::optional<EventSourceOverrides> KRVAppSettings::parseEventSourceOverrides(std::span<const uint8_t> text) {
  const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  EventSourceOverrides out;
  for (const auto& item : parsed.items()) {
    if (item.value().is_boolean()) out[item.key()] = item.value().get<bool>();
  }
  return out;
}

std::optional<EventSourceOverrides> KRVAppSettings::getEventSourceListOverrides() {
  const std::optional<std::string> text = readText("EventCategorySettings");
  if (!text) return std::nullopt;
  return parseEventSourceOverrides({reinterpret_cast<const uint8_t*>(text->data()), text->size()});
}

void KRVAppSettings::setEventSourceListOverrides(const EventSourceOverrides& overrides) {
  std::string text;
  try {
    text = nlohmann::json(overrides).dump();
  } catch (const nlohmann::json::exception& e) {
    debugLine(std::string("Failed to serialize event source overrides to JSON: ") + e.what());
    return;
  }
  if (!writeText("EventCategorySettings", text)) debugLine("Failed to save event source overrides");
}

void KRVAppSettings::setEventCategoryEnabled(uint32_t category, bool on) {
  debugLine(KRVStringUtils::stringValueForEventCategory(category, false).value_or("(null)") +
            " event category, ID: " + std::to_string(category) + " has been " + (on ? "enabled" : "disabled"));
  EventSourceOverrides overrides = getEventSourceListOverrides().value_or(EventSourceOverrides{});
  overrides[std::to_string(category)] = on;
  setEventSourceListOverrides(overrides);
  (void)KRVAppIpc::setEventCategoryEnabled(on, category);
}

void KRVAppSettings::applyDebugLogEnabledToAppLog() {
  KRVEventLog::instance().setDebugLoggingEnabled(debugLogEnabled());
}

// --- permissions from the server ------------------------------------------------------------

bool KRVAppSettings::canCollectLogs() { return numbered(kSettingCanGatherLogs, 1) == 1; }
bool KRVAppSettings::allowApiControl() { return numbered(kSettingEnableBypassIoctl, 0) == 1; }

bool KRVAppSettings::apiControlSettingReceived() {
  uint32_t value = 0;
  return succeeded(configGetDwordSetting(kSettingEnableBypassIoctl, &value));
}
bool KRVAppSettings::allowDisconnect() { return numbered(kSettingEnableTrayMenu, 1) == 1; }
bool KRVAppSettings::allowClientConfiguration() { return numbered(kSettingEnableControlPanel, 1) == 1; }
bool KRVAppSettings::clientAllowedSetConnectAtStartup() {
  return (numbered(kSettingClientSetsPassthru, 1) & 0xFF) != 0;
}
bool KRVAppSettings::connectAtStartupServerValue() { return numbered(kSettingDefaultPassthru, 0) == 0; }
std::optional<std::string> KRVAppSettings::customPasswordLabel() { return numberedText(kSettingCustomLogonPrompt); }

std::optional<std::string> KRVAppSettings::sendLogsEmail() {
  std::optional<std::string> text = numberedText(kSettingSendLogsEmail);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// --- profiles and the whole store -------------------------------------------------------------

void KRVAppSettings::clearLastDisconnectReason() {
  for (const char* name :
       {"LastDisconnectReason", "LastDisconnectBiometricsError", "LastDisconnectBiometricsErrorCode"}) {
    (void)configDeleteValue(name, nullptr, ConfigScope::ProfileSettings);
  }
}

std::optional<std::string> KRVAppSettings::lastDisconnectErrorDetail() {
  uint32_t code = 0;
  if (failed(configGetDword(&code, "LastDisconnectBiometricsErrorCode", nullptr, ConfigScope::ProfileSettings))) {
    return std::nullopt;
  }
  return ResourceStrings::stringForLAError(static_cast<int32_t>(code));
}

void KRVAppSettings::clearCachedCredentialsForConfig(const KRVVPNConfig*) {
  const auto proxy = KRVXPCClient::sharedInstance().getAsyncRemoteClient([](const XpcProxyError& error) {
    KRVEventLog::instance().debug("ClearCredentials failed. Failed to communicate with system extension module. " +
                                  error.localizedDescription());
  });
  if (proxy) proxy->ClearCredentials();
}

platform::DefaultsDictionary KRVAppSettings::settingsForConfig(const KRVVPNConfig* configuration) {
  platform::DefaultsDictionary out;
  const std::optional<std::string> id =
      configuration ? std::optional<std::string>(configuration->zancfgProfileId()) : std::nullopt;
  if (KRVStringUtils::isNullOrEmptyString(id)) return out;
  const std::string prefix = "krv\\Profiles\\" + *id + "\\";
  for (auto& [key, value] : asDictionary()) {
    if (key.compare(0, prefix.size(), prefix) == 0) out.emplace(key, value);
  }
  return out;
}

bool KRVAppSettings::deleteSettingsForConfiguration(const KRVVPNConfig* configuration) {
  const std::optional<std::string> id =
      configuration ? std::optional<std::string>(configuration->zancfgProfileId()) : std::nullopt;
  if (KRVStringUtils::isNullOrEmptyString(id)) return false;
  return succeeded(configDeleteProfile(id->c_str()));
}

platform::DefaultsDictionary KRVAppSettings::asDictionary() {
  return configCopyAll().value_or(platform::DefaultsDictionary{});
}

}  // namespace krv::app
