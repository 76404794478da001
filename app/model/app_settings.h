// KRVAppSettings: the application's single entry point to its preferences
// and to the server-pushed settings that govern what the user may do. No
// state of its own: every class operation reads or writes one value of the
// configuration store (config), which in the application lives in the
// extension and is reached over its local service, so both programs see the
// same values. Several setters also tell the running extension (KRVAppIpc),
// the application log or the login item; the device name makes the
// connection model re-apply its configuration.
//
// Scopes: global values under "krv\Settings"; the disconnect reason and the
// certificate check under the current profile's "Settings"; the
// save-password choice under the profile's current subkey. The current
// profile is the connection model's active configuration; without one the
// profile values read their defaults and their writes fail. A failed read
// gives the default; failed writes are only logged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "platform/defaults/shared_defaults.h"

namespace krv::app {

class KRVVPNConfig;

// category number (decimal text) -> enabled
using EventSourceOverrides = std::map<std::string, bool>;

class KRVAppSettings {
 public:
  KRVAppSettings() = delete;

  // --- preferences of the user ---
  static bool loadAtLogin();
  static void setLoadAtLogin(bool on);
  static bool connectAtStartup();
  static void setConnectAtStartup(bool on);
  static bool displayConnectionNotification();
  static void setDisplayConnectionNotification(bool on);
  static bool savePasswords();
  static void setSavePasswords(bool on);
  static std::optional<std::string> lastUsedProfileId();
  static void setLastUsedProfileId(const std::optional<std::string>& profileId);
  static std::optional<std::string> lastInstalledVersion();
  static void setLastInstalledVersion(const std::optional<std::string>& version);
  static void setDeviceName(const std::optional<std::string>& name);

  // --- logging controls ---
  static bool debugLogEnabled();
  static void setDebugLogEnabled(bool on);
  static bool systemLogEnabled();
  static void setSystemLogEnabled(bool on);
  static bool packetCaptureEnabled();
  static void setPacketCaptureEnabled(bool on);
  static bool debugEventsLocalControlAllowed();
  static bool debugEventsOverridePresent();
  // "EventCategorySettings": none when absent, unreadable or not a JSON
  // object; entries whose value is not a boolean are left out.
  static std::optional<EventSourceOverrides> getEventSourceListOverrides();
  static void setEventSourceListOverrides(const EventSourceOverrides& overrides);
  static void setEventCategoryEnabled(uint32_t category, bool on);
  // The parse of the stored text (also the fuzz target's entry).
  static std::optional<EventSourceOverrides> parseEventSourceOverrides(std::span<const uint8_t> text);
  // Hands the stored debug-log setting to the application log.
  static void applyDebugLogEnabledToAppLog();

  // --- permissions from the server ---
  static bool canCollectLogs();
  static bool allowApiControl();
  // Whether the server's scripted-control setting has reached this
  // configuration at all (it comes with a connection), on or off.
  static bool apiControlSettingReceived();
  static bool allowDisconnect();
  static bool allowClientConfiguration();
  static bool clientAllowedSetConnectAtStartup();
  static bool connectAtStartupServerValue();
  static std::optional<std::string> customPasswordLabel();
  static std::optional<std::string> sendLogsEmail();

  // --- profiles and the whole store ---
  static void clearLastDisconnectReason();
  static std::optional<std::string> lastDisconnectErrorDetail();
  static void clearCachedCredentialsForConfig(const KRVVPNConfig* configuration);
  // Every entry under "krv\Profiles\<id>\" (the trailing backslash keeps
  // profile "abc" from taking profile "abcd"'s keys).
  static platform::DefaultsDictionary settingsForConfig(const KRVVPNConfig* configuration);
  static bool deleteSettingsForConfiguration(const KRVVPNConfig* configuration);
  // The whole store; empty when it cannot be had.
  static platform::DefaultsDictionary asDictionary();
};

}  // namespace krv::app
