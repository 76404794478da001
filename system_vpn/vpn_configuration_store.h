// The VPN configuration store: one record per VPN profile, kept as a JSON
// file (0600, replaced atomically) in a 0700 folder of the app group. The
// record names the profile, its server and user, refers to the password (a
// keychain item; the password itself is never in the record) and to the
// client identity, and carries the provider configuration dictionary, the
// routing method and the per-app and include-all-networks flags, and the
// content filter's configuration (vendor dictionary, identity reference), and
// what the application shows of it: the profile's description and whether it
// is enabled (both optional, so records written before them read back
// unchanged). Files are outside input: every read validates the whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/plist/property_list.h"
#include "core/status.h"

namespace krv::netext {

inline constexpr size_t kMaxVpnConfigurationBytes = 64 * 1024;
inline constexpr size_t kMaxProfileNameLength = 64;
inline constexpr size_t kMaxServerAddressLength = 255;
inline constexpr uint32_t kMaxRoutingMethod = 2;
inline constexpr size_t kMaxLocalizedDescriptionBytes = 256;

struct VpnConfiguration {
  std::string name;
  std::string serverAddress;
  std::optional<std::string> username;
  std::optional<std::vector<uint8_t>> passwordReference;  // the keychain item's reference
  std::optional<std::vector<uint8_t>> identityReference;
  platform::PlistValue::Dictionary providerConfiguration;
  uint32_t routingMethod = 0;
  bool perApp = false;
  bool includeAllNetworks = false;
  // The content filter's configuration: its vendor dictionary and a
  // reference to a client identity.
  std::optional<platform::PlistValue::Dictionary> filterVendorConfiguration;
  std::optional<std::vector<uint8_t>> filterIdentityReference;
  // The profile's name as the application shows it (free text, at most
  // kMaxLocalizedDescriptionBytes); none: the record's name.
  std::optional<std::string> localizedDescription;
  // Absent in a record means enabled, so profiles that krv-vpnctl adds stay
  // usable; written only when false.
  bool enabled = true;
  bool operator==(const VpnConfiguration&) const = default;
};

// A profile name that can name a record: 1 to 64 of A-Z a-z 0-9 . _ - and
// not starting with '.'.
bool isValidProfileName(const std::string& name);

// What the application shows as the profile's name: the description, else
// the record's name.
std::string displayName(const VpnConfiguration& configuration);

// The record's JSON; the configuration must be valid.
std::string vpnConfigurationToJson(const VpnConfiguration& configuration);
// Reads a record: kStatusInvalidArg (and `out` unchanged) for anything that
// is not a complete, valid record.
Status parseVpnConfiguration(std::span<const uint8_t> bytes, VpnConfiguration* out);

class VpnConfigurationStore {
 public:
  // Records live in `folder` (created 0700 on first save).
  explicit VpnConfigurationStore(std::string folder);
  // The store of the app group's container ("<container>/VPNConfigurations").
  static std::optional<VpnConfigurationStore> forAppGroup(const std::string& group);

  Status save(const VpnConfiguration& configuration);
  // kStatusNotFound when there is no record; kStatusInvalidArg for a bad one
  // or a bad name.
  Status load(const std::string& name, VpnConfiguration* out) const;
  Status remove(const std::string& name);
  // The names of the records that read back valid, sorted.
  std::vector<std::string> names() const;
  // The names of every record file named by a valid profile name, whether it
  // reads back valid or not, sorted.
  std::vector<std::string> recordNames() const;
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

// The keychain item that holds a profile's password: service
// "com.korvalis.Tessaru.VPNPassword", account = the profile name; the record's
// reference is the account's bytes.
inline constexpr char kVpnPasswordService[] = "com.korvalis.Tessaru.VPNPassword";

}  // namespace krv::netext
