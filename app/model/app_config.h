// KRVAppConfig: the managed application configuration that an administrator
// pushes, copied into the configuration store where the extension reads it
// (serial number, device name, user name, password, domain, the two blocking
// switches, debug logging and the virtual adapter's instant configuration).
// The connection model copies it whenever the extension posts "appconfig".
//
// On this platform the managed configuration is a root-owned JSON object in
// /etc/krv/managed.json ($KRV_MANAGED_CONFIG names another file, for tests).
// It is read only when it is a regular file owned by root that neither group
// nor others may write; otherwise, as when it does not parse, there is none
// and one warning is logged. Texts are taken as given, numbers and booleans
// by their text form ("true", "false", decimal), other kinds are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace krv::app {

using ManagedConfig = std::map<std::string, std::string>;

inline constexpr size_t kMaxManagedConfigBytes = 64 * 1024;

class KRVAppConfig {
 public:
  KRVAppConfig() = delete;

  // The managed configuration, or none.
  static std::optional<ManagedConfig> getAppConfig();
  // Copies the values into the store (none counts as empty). Failures reach
  // only the application log.
  static void updateStoredConfig(const std::optional<ManagedConfig>& configuration);
  // A copy whose "password", when present, is the empty text.
  static ManagedConfig filterSensitiveInformation(const ManagedConfig& configuration);

  // $KRV_MANAGED_CONFIG, else /etc/krv/managed.json.
  static std::string managedConfigPath();
  // The JSON object's entries as texts; none for anything else.
  static std::optional<ManagedConfig> parseManagedConfig(std::span<const uint8_t> bytes);
};

}  // namespace krv::app
