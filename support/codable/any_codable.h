// AnyCodable: one value of any kind, with the type it was recorded with,
// carried through JSON. The reporting pipeline builds its samples from it
// (every field of an event, every baseline, delta and discrete entry is a
// text key mapped to an AnyCodable; merged flow lists are arrays of such
// dictionaries; the diagnostic and bandwidth reports ride as values). Samples
// are stored, uploaded and read back, so values pass through JSON often.
//
// Writing goes by the recorded type when it is a scalar one (integers of
// every width, decimal, float, double, bool, text, date, [Int32]); otherwise
// by the value: null for the unit marker, an object for a dictionary, an
// array of objects for a list of dictionaries, the report's own object for a
// report, and null for anything else. Reading tries null, signed 64-bit,
// unsigned 64-bit, decimal, bool, text, [Int32], the element list, the
// dictionary, in that order, and records the kind that succeeded.
//
// A decimal is a double here. Whole floating values are written without a
// fraction (60, -1), as the platform's encoder writes them. Reading refuses
// values nested deeper than 64 levels: samples read back from disk are
// outside input.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/text/date.h"

namespace krv::support {

// The value that carries no data; JSON null.
struct CodableUnit {
  bool operator==(const CodableUnit&) const = default;
};

// A decimal number (kept as a double).
struct Decimal {
  double value = 0;
  bool operator==(const Decimal&) const = default;
};

// How dates are written: the platform encoder's default (seconds since the
// reference date, a number), or the service form of KRVDateFormatter (the
// reporting pipeline's encoders).
enum class JsonDateEncoding { SecondsSinceReferenceDate, KRVDateFormat };

struct JsonEncodingOptions {
  JsonDateEncoding dates = JsonDateEncoding::SecondsSinceReferenceDate;
};

// A report that rides in an AnyCodable and writes its own JSON object: the
// diagnostic report and the bandwidth report of the test model.
class CodableReport {
 public:
  virtual ~CodableReport() = default;
  virtual nlohmann::json toJson(const JsonEncodingOptions& options) const = 0;
};

// The recorded type of a value. Int and UInt are the platform's 64-bit
// integers; OptionalValueArray is the type of a decoded element list.
enum class CodableType {
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Decimal,
  Float,
  Double,
  Bool,
  String,
  Date,
  Int32Array,
  OptionalValueArray,
  Dictionary,
  DiagnosticReport,
  BandwidthReport,
};

class AnyCodable {
 public:
  using Dictionary = std::map<std::string, AnyCodable>;
  using DictionaryList = std::vector<Dictionary>;
  // A decoded array of mixed elements: each element's value, its type not kept.
  using ElementList = std::vector<AnyCodable>;
  using Report = std::shared_ptr<const CodableReport>;
  using Value = std::variant<CodableUnit, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
                             Decimal, float, double, bool, std::string, Date, std::vector<int32_t>, ElementList,
                             Dictionary, DictionaryList, Report>;

  // The unit marker, no type: what an absent optional becomes.
  AnyCodable() = default;
  AnyCodable(std::nullopt_t, std::optional<CodableType> type = std::nullopt) : type(type) {}
  AnyCodable(Value value, std::optional<CodableType> type = std::nullopt) : value(std::move(value)), type(type) {}
  // A present value is stored as it is, an absent one as the unit marker.
  template <class T>
  AnyCodable(const std::optional<T>& optional, std::optional<CodableType> type)
      : value(optional ? Value(*optional) : Value(CodableUnit{})), type(type) {}

  Value value;
  std::optional<CodableType> type;

  bool isUnit() const { return std::holds_alternative<CodableUnit>(value); }

  // The JSON value (never a wrapper of its own).
  nlohmann::json toJson(const JsonEncodingOptions& options = {}) const;
  std::string encode(const JsonEncodingOptions& options = {}) const;

  // The value of one JSON value; nothing when it cannot be read, with the
  // reason in `error` ("AnyCodable value cannot be decoded", or the depth).
  static std::optional<AnyCodable> fromJson(const nlohmann::json& json, std::string* error = nullptr);
  // The same from JSON text (a syntax error is a failure too).
  static std::optional<AnyCodable> decode(std::string_view text, std::string* error = nullptr);

  // Deepest nesting that reading accepts.
  static constexpr int kMaxDecodeDepth = 64;

  // Equal when both are the unit marker, or both hold the same kind with
  // equal contents (dictionaries by keys whatever their order, lists element
  // by element, reports by identity). The recorded type plays no part;
  // values of different kinds (1 and "1") are unequal.
  friend bool operator==(const AnyCodable& a, const AnyCodable& b);
};

}  // namespace krv::support
