#include "extension/xpc/interface/xpc_values.h"

#include <cmath>

namespace krv {

namespace x = platform::xpc;
using x::Value;

Value configToXpcValue(const platform::DefaultsValue& object) {
  if (const auto* flag = std::get_if<bool>(&object)) return *flag;
  if (const auto* number = std::get_if<int64_t>(&object)) return *number;
  if (const auto* text = std::get_if<std::string>(&object)) return *text;
  const auto& data = std::get<platform::DefaultsData>(object);
  return Value::binary(Value::binary_t::container_type(data.begin(), data.end()));
}

std::optional<platform::DefaultsValue> xpcValueToConfig(const Value& value) {
  if (value.is_boolean()) return platform::DefaultsValue{value.get<bool>()};
  if (value.is_number_integer()) return platform::DefaultsValue{value.get<int64_t>()};
  if (value.is_number_unsigned()) return platform::DefaultsValue{static_cast<int64_t>(value.get<uint64_t>())};
  if (value.is_string()) return platform::DefaultsValue{value.get<std::string>()};
  if (x::valueClass(value) == x::kClassData) {
    const auto& bytes = value.get_binary();
    return platform::DefaultsValue{platform::DefaultsData(bytes.begin(), bytes.end())};
  }
  return std::nullopt;
}

Value plistToXpcValue(const platform::PlistValue& value) {
  if (const auto* text = value.as<std::string>()) return *text;
  if (const auto* number = value.as<int64_t>()) return *number;
  if (const auto* real = value.as<double>()) return *real;
  if (const auto* flag = value.as<bool>()) return *flag;
  if (const auto* data = value.as<platform::PlistValue::Data>())
    return Value::binary(Value::binary_t::container_type(data->begin(), data->end()));
  if (const auto* date = value.as<platform::PlistDate>()) return date->secondsSince2001;
  if (const auto* array = value.as<platform::PlistValue::Array>()) {
    Value out = Value::array();
    for (const auto& element : *array) out.push_back(plistToXpcValue(element));
    return out;
  }
  Value out = Value::object();
  for (const auto& [key, element] : *value.as<platform::PlistValue::Dictionary>()) out[key] = plistToXpcValue(element);
  return out;
}

std::optional<platform::PlistValue> xpcValueToPlist(const Value& value) {
  if (value.is_string()) return platform::PlistValue(value.get<std::string>());
  if (value.is_boolean()) return platform::PlistValue(value.get<bool>());
  if (value.is_number_integer()) return platform::PlistValue(value.get<int64_t>());
  if (value.is_number_unsigned()) return platform::PlistValue(static_cast<int64_t>(value.get<uint64_t>()));
  if (value.is_number_float()) return platform::PlistValue(value.get<double>());
  if (x::valueClass(value) == x::kClassData) {
    const auto& bytes = value.get_binary();
    return platform::PlistValue(platform::PlistValue::Data(bytes.begin(), bytes.end()));
  }
  if (value.is_array()) {
    platform::PlistValue::Array out;
    for (const auto& element : value) {
      auto converted = xpcValueToPlist(element);
      if (!converted) return std::nullopt;
      out.push_back(std::move(*converted));
    }
    return platform::PlistValue(std::move(out));
  }
  if (value.is_object()) {
    platform::PlistValue::Dictionary out;
    for (const auto& [key, element] : value.items()) {
      auto converted = xpcValueToPlist(element);
      if (!converted) return std::nullopt;
      out.emplace(key, std::move(*converted));
    }
    return platform::PlistValue(std::move(out));
  }
  return std::nullopt;
}

namespace {

constexpr const char* kLocationFields[] = {"latitude", "longitude", "altitude",
                                           "horizontalAccuracy", "verticalAccuracy", "timestamp"};

double* locationField(XpcLocation& location, size_t index) {
  double* fields[] = {&location.latitude, &location.longitude, &location.altitude,
                      &location.horizontalAccuracy, &location.verticalAccuracy, &location.timestamp};
  return fields[index];
}

}  // namespace

Value locationToXpcValue(const XpcLocation& location) {
  XpcLocation copy = location;
  Value out = Value::object();
  for (size_t i = 0; i < std::size(kLocationFields); ++i) out[kLocationFields[i]] = *locationField(copy, i);
  return out;
}

std::optional<XpcLocation> xpcValueToLocation(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  XpcLocation location;
  for (size_t i = 0; i < std::size(kLocationFields); ++i) {
    const auto it = value.find(kLocationFields[i]);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    const double number = it->get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    *locationField(location, i) = number;
  }
  return location;
}

Value locationsToXpcValue(const std::vector<XpcLocation>& locations) {
  Value out = Value::array();
  for (const XpcLocation& location : locations) out.push_back(locationToXpcValue(location));
  return out;
}

Value locationErrorToXpcValue(const std::string& domain, int64_t code, const std::string& description) {
  return Value{{"domain", domain}, {"code", code}, {"description", description}};
}

}  // namespace krv
