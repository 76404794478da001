// The JSON rules of the test model, one place for every record of both
// programs: absent values are left out (never null); keys a record does not
// know are ignored; a value of the wrong JSON type, or a required key that is
// absent or null, fails the whole decode, as does a number beyond the range
// of a double; whole floating values are written
// without a fraction ("-1", "60"); text is written compact, with U+FFFD in
// place of bytes that are not UTF-8. Private to diagnostics/model.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace krv::diagnostics::modeljson {

using Json = nlohmann::json;

// Deepest nesting a decoded document may have: what the other program or a
// server sends is outside input.
inline constexpr int kMaxJsonDepth = 64;

// The document of `text`; nothing for a syntax error, text that is not UTF-8,
// or nesting deeper than kMaxJsonDepth.
std::optional<Json> parseJsonText(std::string_view text);

// The same for JSON bytes (the reports' decodeFromJSONData).
inline std::optional<Json> parseJsonData(std::span<const uint8_t> data) {
  return parseJsonText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Compact text of a document.
std::string compactText(const Json& document);

// A finite number: a whole value within 64 bits as an integer, else as
// a double (its shortest form).
Json numberJson(double value);

// Reads the members of one JSON object into a record. The first failure
// sticks: ok() is false once the value was no object, a member had the wrong
// type, or a required member was missing.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const Json& value) : object_(value), ok_(value.is_object()) {}

  bool ok() const { return ok_; }

  // Optional members: absent or null leaves `out` absent.
  void optional(const char* key, std::optional<std::string>& out);
  void optional(const char* key, std::optional<bool>& out);
  void optional(const char* key, std::optional<int64_t>& out);
  void optional(const char* key, std::optional<int32_t>& out);
  void optional(const char* key, std::optional<uint32_t>& out);
  void optional(const char* key, std::optional<double>& out);

  // Members with a default: absent or null keeps `out`.
  void defaulted(const char* key, bool& out);
  void defaulted(const char* key, int64_t& out);

  // Required members: absent or null fails.
  void required(const char* key, std::string& out);
  void required(const char* key, bool& out);
  void required(const char* key, int64_t& out);
  void required(const char* key, double& out);
  // The required array member; null (and failing) when it is absent, null
  // or no array.
  const Json* requiredArray(const char* key);

  // The member, when present and not null (no type check).
  const Json* member(const char* key) const;
  void fail() { ok_ = false; }

 private:
  template <class T>
  void readOptional(const char* key, std::optional<T>& out);
  template <class T>
  void readRequired(const char* key, T& out);

  const Json& object_;
  bool ok_;
};

}  // namespace krv::diagnostics::modeljson
