// KRVLocalizedSessionDetails: the display form of the extension's session
// details (the reply of IPC message 10): eleven ready-to-show texts with the
// defaults, units and names that the status tab and the scripting command
// for the session details show. A new record is built from each reply; the
// reply is outside input and any shape of it gives a record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace krv::app {

class KRVLocalizedSessionDetails {
 public:
  // The record's creation time (the process clock's wall time).
  KRVLocalizedSessionDetails();

  std::chrono::system_clock::time_point timestamp;
  std::optional<std::string> localAddress;
  std::optional<std::string> virtualAddress;
  std::optional<std::string> virtualAddressIPv6;
  std::optional<std::string> serverAddress;
  std::optional<std::string> networkType;
  std::optional<std::string> networkName;
  std::optional<std::string> interfaceSpeed;
  std::optional<std::string> policy;
  std::optional<std::string> compressionState;
  std::optional<std::string> encryptionType;

  // Null (or not an object) gives a record with every field but the time none.
  static KRVLocalizedSessionDetails sessionDetailsFromIpcDict(const nlohmann::json& reply);
  // "<n> Mbps", "<n> kbps" or "<n> bps" (integer division); "Unknown" without
  // a number.
  static std::string interfaceSpeedFormatted(const nlohmann::json* value);
  // Only the presence of the three compression keys counts.
  static std::string compressionFromStatusDict(const nlohmann::json& reply);
  static std::string encryptionTypeFromSecurityClass(const nlohmann::json* value);
};

}  // namespace krv::app
