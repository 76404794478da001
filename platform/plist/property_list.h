// Property lists: the typed tree (dictionary, array, string, data, integer,
// real, boolean, date) that the keychain dictionary, the resource files and
// some stored settings use, in its XML form (version 1.0) and its binary form
// ("bplist00"). Both readers check every length and reference and refuse
// trees deeper than kPlistMaxDepth or larger than kPlistMaxNodes, so damaged
// or hostile input gives an error, never a crash or an unbounded expansion.
//
// Data values may be secrets (the settings key lives in one): they are held
// in wiped buffers, and the XML reader and writer wipe every copy they make
// of a property list's bytes, the XML text included.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/files/wiped_bytes.h"
#include "core/status.h"

namespace krv::platform {

constexpr int kPlistMaxDepth = 64;
constexpr size_t kPlistMaxNodes = 100000;

struct PlistDate {
  double secondsSince2001 = 0;  // seconds since 2001-01-01 00:00:00 UTC
  bool operator==(const PlistDate&) const = default;
};

class PlistValue {
 public:
  using Data = WipedBytes;
  using Array = std::vector<PlistValue>;
  using Dictionary = std::map<std::string, PlistValue>;
  using Storage = std::variant<bool, int64_t, double, PlistDate, std::string, Data, Array, Dictionary>;

  PlistValue() : v_(Dictionary{}) {}
  PlistValue(bool v) : v_(v) {}
  PlistValue(int64_t v) : v_(v) {}
  PlistValue(int v) : v_(static_cast<int64_t>(v)) {}
  PlistValue(double v) : v_(v) {}
  PlistValue(PlistDate v) : v_(v) {}
  PlistValue(std::string v) : v_(std::move(v)) {}
  PlistValue(const char* v) : v_(std::string(v)) {}
  PlistValue(Data v) : v_(std::move(v)) {}
  PlistValue(Array v) : v_(std::move(v)) {}
  PlistValue(Dictionary v) : v_(std::move(v)) {}

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* as() { return std::get_if<T>(&v_); }

  const Storage& storage() const { return v_; }
  bool operator==(const PlistValue& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

// Reads a property list in either form (told apart by the "bplist00" header).
// On failure returns kStatusFail, leaves `out` unchanged and, when `error` is
// given, describes the fault.
Status plistFromBytes(std::span<const uint8_t> bytes, PlistValue* out, std::string* error = nullptr);

// Writes the XML form.
WipedBytes plistToXml(const PlistValue& value);
// Writes the binary form; kStatusFail for a string that is not valid UTF-8.
Status plistToBinary(const PlistValue& value, std::vector<uint8_t>* out);

}  // namespace krv::platform
