// The content filter's configuration as the system keeps it for the
// application's filter manager: one record, "FilterConfiguration.json" (0600,
// replaced atomically) in the app group's container beside the folder of the
// VPN configurations. It holds the manager's localized description, whether
// the filter is enabled, and the provider configuration: which flows it
// filters (sockets, packets), the filter data provider's bundle identifier,
// the vendor configuration and the server, user and organization texts.
//
// The provider host reads and writes it for the control socket's
// filter-load and filter-save; the file is outside input, so every read
// validates the whole record.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "platform/plist/property_list.h"
#include "core/status.h"

namespace krv::netext {

inline constexpr char kFilterConfigurationFileName[] = "FilterConfiguration.json";
inline constexpr size_t kMaxFilterConfigurationBytes = 64 * 1024;
inline constexpr size_t kMaxFilterTextBytes = 256;

struct FilterProviderConfiguration {
  bool filterSockets = false;
  bool filterPackets = false;
  std::string filterDataProviderBundleIdentifier;
  std::optional<platform::PlistValue::Dictionary> vendorConfiguration;
  std::optional<std::string> serverAddress;
  std::optional<std::string> username;
  std::optional<std::string> organization;
  bool operator==(const FilterProviderConfiguration&) const = default;
};

struct FilterConfigurationRecord {
  std::optional<std::string> localizedDescription;
  bool enabled = false;
  std::optional<FilterProviderConfiguration> providerConfiguration;  // none: the manager has none
  bool operator==(const FilterConfigurationRecord&) const = default;
};

// The record's JSON; the record must be valid.
std::string filterConfigurationToJson(const FilterConfigurationRecord& record);
// Reads a record: kStatusInvalidArg (and `out` unchanged) for anything that is
// not a complete, valid record (unknown keys, texts over kMaxFilterTextBytes,
// a bundle identifier that is empty or not printable ASCII).
Status parseFilterConfiguration(std::span<const uint8_t> bytes, FilterConfigurationRecord* out);

// Where the record lives for the VPN configurations in `configurationFolder`:
// beside that folder, so that no profile name can stand for it.
std::string filterConfigurationPathFor(const std::string& configurationFolder);

// kStatusNotFound when there is no record; kStatusInvalidArg for a bad one.
Status loadFilterConfiguration(const std::string& path, FilterConfigurationRecord* out);
// Refuses (kStatusInvalidArg, nothing written) a record that does not read
// back valid; the folder is made 0700 when missing.
Status saveFilterConfiguration(const std::string& path, const FilterConfigurationRecord& record);

}  // namespace krv::netext
