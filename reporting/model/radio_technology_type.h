// RadioTechnologyType: the radio access technology of a cellular link as the
// network monitor names it ("NR"). Its JSON form is its raw value, a string;
// reading matches the raw value exactly (case-sensitive), so any other text
// has no value. Nothing on this system fills it (no WWAN technology is read);
// it exists so the values the server knows have one spelling here.
//
// Owned by reporting (the network monitor), beside NetworkTechnologyType.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace krv::reporting {

enum class RadioTechnologyType {
  NR,
};

// "NR".
std::string_view rawValue(RadioTechnologyType type);
// The case whose raw value is exactly `text`; nothing for any other text.
std::optional<RadioTechnologyType> radioTechnologyTypeFromRawValue(std::string_view text);

// JSON: the raw value. Reading anything else throws the JSON library's type
// error.
void to_json(nlohmann::json& j, RadioTechnologyType type);
void from_json(const nlohmann::json& j, RadioTechnologyType& type);

}  // namespace krv::reporting

template <>
struct std::hash<krv::reporting::RadioTechnologyType> {
  size_t operator()(krv::reporting::RadioTechnologyType type) const noexcept {
    return std::hash<std::string_view>()(krv::reporting::rawValue(type));
  }
};
