#include "reporting/model/radio_technology_type.h"

#include <nlohmann/json.hpp>
#include <string>

namespace krv::reporting {

std::string_view rawValue(RadioTechnologyType type) {
  switch (type) {
    case RadioTechnologyType::NR:
      return "NR";
  }
  return "";
}

std::optional<RadioTechnologyType> radioTechnologyTypeFromRawValue(std::string_view text) {
  if (text == "NR") return RadioTechnologyType::NR;
  return std::nullopt;
}

void to_json(nlohmann::json& j, RadioTechnologyType type) { j = std::string(rawValue(type)); }

void from_json(const nlohmann::json& j, RadioTechnologyType& type) {
  std::optional<RadioTechnologyType> decoded;
  if (const auto* text = j.get_ptr<const std::string*>()) decoded = radioTechnologyTypeFromRawValue(*text);
  if (!decoded) {
    const std::string shown = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    throw nlohmann::json::type_error::create(302, "not a RadioTechnologyType raw value: " + shown, &j);
  }
  type = *decoded;
}

}  // namespace krv::reporting
