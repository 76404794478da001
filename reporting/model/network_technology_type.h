// NetworkTechnologyType: the cellular radio technology of a WWAN interface,
// as the network monitor reports it and as the diagnostic test model shows it
// in the interface summary. Its JSON form is its raw value, a string; reading
// matches the raw values exactly (case-sensitive), so an unknown text has no
// value.
//
// Owned by reporting (the network monitor); the diagnostic test model links it.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace krv::reporting {

enum class NetworkTechnologyType {
  NoService,
  CDMA_1XRTT,
  EVDO_REV0,
  EVDO_REVA,
  EVDO_REVB,
  GPRS,
  EDGE,
  UMTS,
  HSDPA,
  HSUPA,
  eHRPD,
  LTE,
  NRNSA,
  NR,
};

// "No Service", "1xRTT", ... "NR SA".
std::string_view rawValue(NetworkTechnologyType type);
// The case whose raw value is exactly `text`; nothing for any other text.
std::optional<NetworkTechnologyType> networkTechnologyTypeFromRawValue(std::string_view text);

// JSON: the raw value. Reading anything but one of the raw values throws the
// JSON library's type error.
void to_json(nlohmann::json& j, NetworkTechnologyType type);
void from_json(const nlohmann::json& j, NetworkTechnologyType& type);

}  // namespace krv::reporting

template <>
struct std::hash<krv::reporting::NetworkTechnologyType> {
  size_t operator()(krv::reporting::NetworkTechnologyType type) const noexcept {
    return std::hash<std::string_view>()(krv::reporting::rawValue(type));
  }
};
