// The JSON forms that the records of this folder share: a property-list
// dictionary as a JSON object (strings, integers, booleans, arrays and
// dictionaries, at most kMaxRecordDictionaryDepth deep) and a reference's
// bytes as hexadecimal text. Only the sources of system_vpn include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/property_list.h"

namespace krv::netext {

inline constexpr size_t kMaxRecordDictionaryDepth = 8;
inline constexpr size_t kMaxReferenceBytes = 1024;

std::string toHex(const std::vector<uint8_t>& bytes);
// Nothing for odd lengths, other characters or more than kMaxReferenceBytes.
std::optional<std::vector<uint8_t>> fromHex(const std::string& text);

nlohmann::json valueToJson(const platform::PlistValue& value);
nlohmann::json dictionaryToJson(const platform::PlistValue::Dictionary& dictionary);
// False (and `out` unusable) for null, floating-point values or nesting
// beyond kMaxRecordDictionaryDepth.
bool jsonToValue(const nlohmann::json& j, size_t depth, platform::PlistValue* out);
// A JSON object as a dictionary; nothing when it is not an object of the
// values above.
std::optional<platform::PlistValue::Dictionary> jsonToDictionary(const nlohmann::json& j);

}  // namespace krv::netext
