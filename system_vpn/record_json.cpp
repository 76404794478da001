#include "system_vpn/record_json.h"

namespace krv::netext {

using nlohmann::json;

std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::optional<std::vector<uint8_t>> fromHex(const std::string& text) {
  if (text.size() % 2 != 0 || text.size() / 2 > kMaxReferenceBytes) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

json dictionaryToJson(const platform::PlistValue::Dictionary& d) {
  json o = json::object();
  for (const auto& [k, v] : d) o[k] = valueToJson(v);
  return o;
}

// Strings, integers, booleans, arrays and dictionaries; anything else is
// written as null (and refused when read back).
json valueToJson(const platform::PlistValue& v) {
  if (const auto* s = v.as<std::string>()) return *s;
  if (const auto* i = v.as<int64_t>()) return *i;
  if (const auto* b = v.as<bool>()) return *b;
  if (const auto* d = v.as<platform::PlistValue::Dictionary>()) return dictionaryToJson(*d);
  if (const auto* a = v.as<platform::PlistValue::Array>()) {
    json arr = json::array();
    for (const auto& e : *a) arr.push_back(valueToJson(e));
    return arr;
  }
  return nullptr;
}

bool jsonToValue(const json& j, size_t depth, platform::PlistValue* out) {
  if (depth > kMaxRecordDictionaryDepth) return false;
  if (j.is_string()) {
    *out = platform::PlistValue(j.get<std::string>());
  } else if (j.is_boolean()) {
    *out = platform::PlistValue(j.get<bool>());
  } else if (j.is_number_integer()) {
    *out = platform::PlistValue(j.get<int64_t>());
  } else if (j.is_array()) {
    platform::PlistValue::Array a;
    for (const json& e : j) {
      platform::PlistValue v;
      if (!jsonToValue(e, depth + 1, &v)) return false;
      a.push_back(std::move(v));
    }
    *out = platform::PlistValue(std::move(a));
  } else if (j.is_object()) {
    platform::PlistValue::Dictionary d;
    for (const auto& [k, e] : j.items()) {
      platform::PlistValue v;
      if (!jsonToValue(e, depth + 1, &v)) return false;
      d.emplace(k, std::move(v));
    }
    *out = platform::PlistValue(std::move(d));
  } else {
    return false;
  }
  return true;
}

std::optional<platform::PlistValue::Dictionary> jsonToDictionary(const json& j) {
  platform::PlistValue v;
  if (!j.is_object() || !jsonToValue(j, 0, &v)) return std::nullopt;
  return *v.as<platform::PlistValue::Dictionary>();
}

}  // namespace krv::netext
