#include "reporting/model/network_technology_type.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace krv::reporting {
namespace {

constexpr std::array<std::pair<NetworkTechnologyType, std::string_view>, 14> kTechnologyTexts = {{
    {NetworkTechnologyType::NoService, "No Service"},
    {NetworkTechnologyType::CDMA_1XRTT, "1xRTT"},
    {NetworkTechnologyType::EVDO_REV0, "EV-DO Rev. 0"},
    {NetworkTechnologyType::EVDO_REVA, "EV-DO Rev. A"},
    {NetworkTechnologyType::EVDO_REVB, "EV-DO Rev. B"},
    {NetworkTechnologyType::GPRS, "GPRS"},
    {NetworkTechnologyType::EDGE, "EDGE"},
    {NetworkTechnologyType::UMTS, "UMTS"},
    {NetworkTechnologyType::HSDPA, "HSDPA"},
    {NetworkTechnologyType::HSUPA, "HSUPA"},
    {NetworkTechnologyType::eHRPD, "EV-DO Rev. A eHRPD"},
    {NetworkTechnologyType::LTE, "LTE"},
    {NetworkTechnologyType::NRNSA, "NR NSA"},
    {NetworkTechnologyType::NR, "NR SA"},
}};

}  // namespace

std::string_view rawValue(NetworkTechnologyType type) {
  for (const auto& [candidate, text] : kTechnologyTexts) {
    if (candidate == type) return text;
  }
  return "";
}

std::optional<NetworkTechnologyType> networkTechnologyTypeFromRawValue(std::string_view text) {
  for (const auto& [type, candidate] : kTechnologyTexts) {
    if (candidate == text) return type;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& j, NetworkTechnologyType type) { j = std::string(rawValue(type)); }

void from_json(const nlohmann::json& j, NetworkTechnologyType& type) {
  std::optional<NetworkTechnologyType> decoded;
  if (const auto* text = j.get_ptr<const std::string*>()) decoded = networkTechnologyTypeFromRawValue(*text);
  if (!decoded) {
    const std::string shown = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    throw nlohmann::json::type_error::create(302, "not a NetworkTechnologyType raw value: " + shown, &j);
  }
  type = *decoded;
}

}  // namespace krv::reporting
