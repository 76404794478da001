// JSON writing and reading of AnyCodable values, over nlohmann-json.
#include "support/codable/any_codable.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/text/krv_date_formatter.h"

namespace krv::support {
namespace {

using nlohmann::json;

constexpr const char* kCannotDecode = "AnyCodable value cannot be decoded";

// --- writing ---------------------------------------------------------------------------

// A floating value: whole values within 64 bits as integers ("60", not
// "60.0"), others in their shortest form. Not-a-number and the infinities
// have no JSON form and are written as null.
json numberJson(double value) {
  if (!std::isfinite(value)) return nullptr;
  if (value == std::trunc(value) && std::fabs(value) < 9.2e18) return static_cast<int64_t>(value);
  return value;
}

// A float by its own shortest digits (7.1f is "7.1", not 7.099999904632568).
json floatJson(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer - 1, value).ptr;
  *end = '\0';
  return numberJson(std::strtod(buffer, nullptr));
}

template <class T>
constexpr bool isIntegerValue = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The carried value as a number, when it is one.
std::optional<double> asDouble(const AnyCodable::Value& value) {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (isIntegerValue<T> || std::is_floating_point_v<T>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, Decimal>) {
          return v.value;
        } else {
          return std::nullopt;
        }
      },
      value);
}

// The carried integer written as an integer type of [low, high]; null when
// the value is no integer or does not fit.
json integerJson(const AnyCodable::Value& value, int64_t low, uint64_t high) {
  return std::visit(
      [&](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (isIntegerValue<T>) {
          if constexpr (std::is_signed_v<T>) {
            if (static_cast<int64_t>(v) < low) return nullptr;
            if (v >= 0 && static_cast<uint64_t>(v) > high) return nullptr;
            return static_cast<int64_t>(v);
          } else {
            if (static_cast<uint64_t>(v) > high) return nullptr;
            return static_cast<uint64_t>(v);
          }
        } else {
          return nullptr;
        }
      },
      value);
}

template <class Int>
json integerJsonOf(const AnyCodable::Value& value) {
  return integerJson(value, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
}

json dateJson(Date date, const JsonEncodingOptions& options) {
  if (options.dates == JsonDateEncoding::KRVDateFormat) return KRVDateFormatter().stringFrom(date);
  return numberJson(date.timeIntervalSinceReferenceDate);
}

json dictionaryJson(const AnyCodable::Dictionary& dictionary, const JsonEncodingOptions& options) {
  json object = json::object();
  auto& members = object.get_ref<json::object_t&>();
  // Both maps sort their keys the same way: each member goes at the end.
  for (const auto& [key, entry] : dictionary) members.emplace_hint(members.end(), key, entry.toJson(options));
  return object;
}

// Writing by the recorded type; nothing when the type is not a scalar one.
std::optional<json> jsonByType(const AnyCodable& codable, const JsonEncodingOptions& options) {
  const AnyCodable::Value& value = codable.value;
  switch (*codable.type) {
    case CodableType::Int:
    case CodableType::Int64: return integerJsonOf<int64_t>(value);
    case CodableType::Int8: return integerJsonOf<int8_t>(value);
    case CodableType::Int16: return integerJsonOf<int16_t>(value);
    case CodableType::Int32: return integerJsonOf<int32_t>(value);
    case CodableType::UInt:
    case CodableType::UInt64: return integerJsonOf<uint64_t>(value);
    case CodableType::UInt8: return integerJsonOf<uint8_t>(value);
    case CodableType::UInt16: return integerJsonOf<uint16_t>(value);
    case CodableType::UInt32: return integerJsonOf<uint32_t>(value);
    case CodableType::Decimal:
    case CodableType::Double: {
      const auto number = asDouble(value);
      return number ? numberJson(*number) : json(nullptr);
    }
    case CodableType::Float: {
      const auto number = asDouble(value);
      return number ? floatJson(static_cast<float>(*number)) : json(nullptr);
    }
    case CodableType::Bool: {
      const bool* b = std::get_if<bool>(&value);
      return b ? json(*b) : json(nullptr);
    }
    case CodableType::String: {
      const std::string* s = std::get_if<std::string>(&value);
      return s ? json(*s) : json(nullptr);
    }
    case CodableType::Date: {
      const Date* d = std::get_if<Date>(&value);
      return d ? dateJson(*d, options) : json(nullptr);
    }
    case CodableType::Int32Array: {
      const auto* a = std::get_if<std::vector<int32_t>>(&value);
      return a ? json(*a) : json(nullptr);
    }
    case CodableType::OptionalValueArray:
    case CodableType::Dictionary:
    case CodableType::DiagnosticReport:
    case CodableType::BandwidthReport: return std::nullopt;
  }
  return std::nullopt;
}

// Writing by the value, for a value without a scalar recorded type.
json jsonByValue(const AnyCodable::Value& value, const JsonEncodingOptions& options) {
  if (const auto* list = std::get_if<AnyCodable::DictionaryList>(&value)) {
    json array = json::array();
    array.get_ref<json::array_t&>().reserve(list->size());
    for (const auto& dictionary : *list) array.push_back(dictionaryJson(dictionary, options));
    return array;
  }
  if (const auto* elements = std::get_if<AnyCodable::ElementList>(&value)) {
    // A decoded element list is an array of dictionaries only when every
    // element is one; otherwise it has no JSON form but null.
    json array = json::array();
    for (const AnyCodable& element : *elements) {
      const auto* dictionary = std::get_if<AnyCodable::Dictionary>(&element.value);
      if (!dictionary) return nullptr;
      array.push_back(dictionaryJson(*dictionary, options));
    }
    return array;
  }
  if (const auto* dictionary = std::get_if<AnyCodable::Dictionary>(&value)) return dictionaryJson(*dictionary, options);
  if (const auto* report = std::get_if<AnyCodable::Report>(&value)) {
    return *report ? (*report)->toJson(options) : json(nullptr);
  }
  return nullptr;
}

// --- reading ---------------------------------------------------------------------------

struct Reader {
  std::string* error;

  std::optional<AnyCodable> fail(const char* reason) {
    if (error) *error = reason;
    return std::nullopt;
  }

  std::optional<AnyCodable> read(const json& j, int depth) {
    using Type = json::value_t;
    switch (j.type()) {
      case Type::null: return AnyCodable();                                                    // 1
      case Type::number_integer: return AnyCodable(j.get<int64_t>(), CodableType::Int64);     // 2
      case Type::number_unsigned: {
        const uint64_t u = j.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return AnyCodable(static_cast<int64_t>(u), CodableType::Int64);                    // 2
        }
        return AnyCodable(u, CodableType::UInt64);                                             // 3
      }
      case Type::number_float: {
        const double d = j.get<double>();
        if (!std::isfinite(d)) return fail(kCannotDecode);
        return AnyCodable(Decimal{d}, CodableType::Decimal);                                   // 4
      }
      case Type::boolean: return AnyCodable(j.get<bool>(), CodableType::Bool);                // 5
      case Type::string: return AnyCodable(j.get<std::string>(), CodableType::String);        // 6
      case Type::array: {
        if (depth >= AnyCodable::kMaxDecodeDepth) return fail("AnyCodable value nested deeper than 64 levels");
        if (auto numbers = int32Array(j)) return AnyCodable(std::move(*numbers), CodableType::Int32Array);  // 7
        AnyCodable::ElementList elements;                                                      // 8
        elements.reserve(j.size());
        for (const json& element : j) {
          auto decoded = read(element, depth + 1);
          if (!decoded) return std::nullopt;
          elements.emplace_back(std::move(decoded->value));
        }
        return AnyCodable(std::move(elements), CodableType::OptionalValueArray);
      }
      case Type::object: {
        if (depth >= AnyCodable::kMaxDecodeDepth) return fail("AnyCodable value nested deeper than 64 levels");
        AnyCodable::Dictionary dictionary;                                                     // 9
        for (const auto& [key, member] : j.items()) {
          auto decoded = read(member, depth + 1);
          if (!decoded) return std::nullopt;
          dictionary.emplace_hint(dictionary.end(), key, std::move(*decoded));
        }
        // The report kinds (steps 10 and 11 of the reading order) come after
        // the dictionary, which takes every object: no object reaches them.
        return AnyCodable(std::move(dictionary), CodableType::Dictionary);
      }
      case Type::binary:
      case Type::discarded: break;
    }
    return fail(kCannotDecode);
  }

  // Every element a whole number within 32 bits (an empty array too).
  static std::optional<std::vector<int32_t>> int32Array(const json& j) {
    std::vector<int32_t> numbers;
    numbers.reserve(j.size());
    for (const json& element : j) {
      if (element.is_number_integer() && !element.is_number_unsigned()) {
        const int64_t v = element.get<int64_t>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
        numbers.push_back(static_cast<int32_t>(v));
      } else if (element.is_number_unsigned()) {
        const uint64_t v = element.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        numbers.push_back(static_cast<int32_t>(v));
      } else {
        return std::nullopt;
      }
    }
    return numbers;
  }
};


// Reading JSON text straight into values, without a document in between:
// the same kinds in the same order as Reader, with the nesting limit applied
// while parsing, so a deep document is refused before it is built.
class TextReader {
 public:
  explicit TextReader(std::string* error) : error_(error) {}

  std::optional<AnyCodable> take() { return std::move(result_); }

  bool null() { return put(AnyCodable()); }
  bool boolean(bool b) { return put(AnyCodable(b, CodableType::Bool)); }
  bool number_integer(json::number_integer_t i) { return put(AnyCodable(int64_t{i}, CodableType::Int64)); }
  bool number_unsigned(json::number_unsigned_t u) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return put(AnyCodable(static_cast<int64_t>(u), CodableType::Int64));
    }
    return put(AnyCodable(uint64_t{u}, CodableType::UInt64));
  }
  bool number_float(json::number_float_t d, const json::string_t&) {
    if (!std::isfinite(d)) return fail(kCannotDecode);
    return put(AnyCodable(Decimal{d}, CodableType::Decimal));
  }
  bool string(json::string_t& s) { return put(AnyCodable(std::move(s), CodableType::String)); }
  bool binary(json::binary_t&) { return fail(kCannotDecode); }
  bool start_object(std::size_t) {
    if (!deeper()) return false;
    frames_.push_back(Frame{true});
    return true;
  }
  bool key(json::string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return put(AnyCodable(std::move(frame.dictionary), CodableType::Dictionary));
  }
  bool start_array(std::size_t) {
    if (!deeper()) return false;
    frames_.push_back(Frame{false});
    return true;
  }
  bool end_array() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.allInt32) {
      std::vector<int32_t> numbers;
      numbers.reserve(frame.elements.size());
      for (const AnyCodable& element : frame.elements) numbers.push_back(static_cast<int32_t>(std::get<int64_t>(element.value)));
      return put(AnyCodable(std::move(numbers), CodableType::Int32Array));
    }
    return put(AnyCodable(std::move(frame.elements), CodableType::OptionalValueArray));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    if (!failed_) fail("not JSON text");
    return false;
  }

 private:
  struct Frame {
    bool object;
    AnyCodable::Dictionary dictionary{};
    std::string key{};
    AnyCodable::ElementList elements{};
    bool allInt32 = true;  // every element so far a whole number within 32 bits
  };

  bool fail(const char* reason) {
    failed_ = true;
    if (error_) *error_ = reason;
    return false;
  }

  bool deeper() {
    if (frames_.size() < static_cast<size_t>(AnyCodable::kMaxDecodeDepth)) return true;
    return fail("AnyCodable value nested deeper than 64 levels");
  }

  bool put(AnyCodable value) {
    if (frames_.empty()) {
      result_ = std::move(value);
      return true;
    }
    Frame& top = frames_.back();
    if (top.object) {
      top.dictionary.insert_or_assign(std::move(top.key), std::move(value));
      return true;
    }
    const auto* i = std::get_if<int64_t>(&value.value);
    top.allInt32 = top.allInt32 && i && *i >= std::numeric_limits<int32_t>::min() &&
                   *i <= std::numeric_limits<int32_t>::max();
    top.elements.emplace_back(std::move(value.value));  // the element's value; its type is not kept
    return true;
  }

  std::string* error_;
  std::vector<Frame> frames_;
  std::optional<AnyCodable> result_;
  bool failed_ = false;
};

}  // namespace

json AnyCodable::toJson(const JsonEncodingOptions& options) const {
  if (type) {
    if (auto written = jsonByType(*this, options)) return std::move(*written);
  }
  return jsonByValue(value, options);
}

std::string AnyCodable::encode(const JsonEncodingOptions& options) const {
  // A text that is not UTF-8 (one a caller built) is written with U+FFFD in
  // place of its bad bytes rather than failing the whole document.
  return toJson(options).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<AnyCodable> AnyCodable::fromJson(const json& j, std::string* error) { return Reader{error}.read(j, 0); }

std::optional<AnyCodable> AnyCodable::decode(std::string_view text, std::string* error) {
  TextReader reader(error);
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.take();
}

bool operator==(const AnyCodable& a, const AnyCodable& b) {
  if (a.value.index() != b.value.index()) return false;
  // Same kind: dictionaries compare by key, lists element by element,
  // reports by identity, everything else by value.
  return std::visit([&](const auto& left) { return left == std::get<std::decay_t<decltype(left)>>(b.value); }, a.value);
}

}  // namespace krv::support
