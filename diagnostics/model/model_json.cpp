#include "diagnostics/model/model_json.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace krv::diagnostics::modeljson {
namespace {

// A JSON number as an integer of type T: an integer token, or a floating one
// with a whole value, inside T's range.
template <class T>
std::optional<T> integerOf(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return std::nullopt;
    }
    return static_cast<T>(i);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bounds are exact powers of two (the top one exclusive), so the
    // comparisons hold for every double.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double highExclusive = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (!std::isfinite(d) || d != std::trunc(d) || d < low || d >= highExclusive) return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

template <class T>
std::optional<T> valueOf(const Json& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* text = value.get_ptr<const std::string*>()) return *text;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_boolean()) return value.get<bool>();
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, double>) {
    // A number beyond the double range (1e400) reads as infinite: no value.
    if (value.is_number() && std::isfinite(value.get<double>())) return value.get<double>();
    return std::nullopt;
  } else {
    return integerOf<T>(value);
  }
}

}  // namespace

std::optional<Json> parseJsonText(std::string_view text) {
  bool tooDeep = false;
  const Json::parser_callback_t limitDepth = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      tooDeep = true;
      return false;  // the deep value is not kept
    }
    return true;
  };
  Json document = Json::parse(text.begin(), text.end(), limitDepth, /*allow_exceptions=*/false);
  if (tooDeep || document.is_discarded()) return std::nullopt;
  return document;
}

std::string compactText(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json numberJson(double value) {
  if (value == std::trunc(value) && std::fabs(value) < 9.2e18) return static_cast<int64_t>(value);
  return value;
}

const Json* JsonObjectReader::member(const char* key) const {
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
void JsonObjectReader::readOptional(const char* key, std::optional<T>& out) {
  const Json* value = member(key);
  if (!ok_ || !value) return;
  auto read = valueOf<T>(*value);
  if (!read) {
    ok_ = false;
    return;
  }
  out = std::move(*read);
}

template <class T>
void JsonObjectReader::readRequired(const char* key, T& out) {
  const Json* value = member(key);
  if (!ok_) return;
  auto read = value ? valueOf<T>(*value) : std::nullopt;
  if (!read) {
    ok_ = false;
    return;
  }
  out = std::move(*read);
}

void JsonObjectReader::optional(const char* key, std::optional<std::string>& out) { readOptional(key, out); }
void JsonObjectReader::optional(const char* key, std::optional<bool>& out) { readOptional(key, out); }
void JsonObjectReader::optional(const char* key, std::optional<int64_t>& out) { readOptional(key, out); }
void JsonObjectReader::optional(const char* key, std::optional<int32_t>& out) { readOptional(key, out); }
void JsonObjectReader::optional(const char* key, std::optional<uint32_t>& out) { readOptional(key, out); }
void JsonObjectReader::optional(const char* key, std::optional<double>& out) { readOptional(key, out); }

void JsonObjectReader::defaulted(const char* key, bool& out) {
  std::optional<bool> read;
  readOptional(key, read);
  if (read) out = *read;
}

void JsonObjectReader::defaulted(const char* key, int64_t& out) {
  std::optional<int64_t> read;
  readOptional(key, read);
  if (read) out = *read;
}

void JsonObjectReader::required(const char* key, std::string& out) { readRequired(key, out); }
void JsonObjectReader::required(const char* key, bool& out) { readRequired(key, out); }
void JsonObjectReader::required(const char* key, int64_t& out) { readRequired(key, out); }
void JsonObjectReader::required(const char* key, double& out) { readRequired(key, out); }

const Json* JsonObjectReader::requiredArray(const char* key) {
  const Json* value = member(key);
  if (!ok_) return nullptr;
  if (!value || !value->is_array()) {
    ok_ = false;
    return nullptr;
  }
  return value;
}

}  // namespace krv::diagnostics::modeljson
