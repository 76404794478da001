#include "platform/plist/old_style_text.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace krv::platform {

namespace {

constexpr int64_t kOldStyleUnixTo2001 = 978307200;  // seconds from 1970-01-01 to 2001-01-01

bool isBareCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '$': case '+': case '/': case ':': case '.': case '-':
      return true;
    default:
      return false;
  }
}

std::string oldStyleString(const std::string& text) {
  bool bare = !text.empty();
  for (unsigned char c : text) bare = bare && isBareCharacter(c);
  if (bare) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string oldStyleDate(const PlistDate& date) {
  const double seconds = std::floor(date.secondsSince2001) + static_cast<double>(kOldStyleUnixTo2001);
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  char buffer[40];
  if (std::fabs(seconds) > 1e15 || ::gmtime_r(&t, &tm) == nullptr ||
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm) == 0) {
    return "\"\"";
  }
  return oldStyleString(buffer);
}

std::string oldStyleData(const PlistValue::Data& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "<";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  out.push_back('>');
  return out;
}

void appendOldStyle(const PlistValue& value, int depth, std::string& out) {
  const std::string inner(static_cast<size_t>(depth + 1) * 4, ' ');
  const std::string outer(static_cast<size_t>(depth) * 4, ' ');
  if (const auto* dictionary = value.as<PlistValue::Dictionary>()) {
    out += "{\n";
    for (const auto& [key, entry] : *dictionary) {  // std::map: ascending keys
      out += inner + oldStyleString(key) + " = ";
      appendOldStyle(entry, depth + 1, out);
      out += ";\n";
    }
    out += outer + "}";
  } else if (const auto* array = value.as<PlistValue::Array>()) {
    out += "(\n";
    for (size_t i = 0; i < array->size(); ++i) {
      out += inner;
      appendOldStyle((*array)[i], depth + 1, out);
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    out += outer + ")";
  } else if (const auto* text = value.as<std::string>()) {
    out += oldStyleString(*text);
  } else if (const auto* flag = value.as<bool>()) {
    out += *flag ? "YES" : "NO";
  } else if (const auto* integer = value.as<int64_t>()) {
    out += std::to_string(*integer);
  } else if (const auto* real = value.as<double>()) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", *real);
    out += oldStyleString(buffer);
  } else if (const auto* date = value.as<PlistDate>()) {
    out += oldStyleDate(*date);
  } else if (const auto* data = value.as<PlistValue::Data>()) {
    out += oldStyleData(*data);
  }
}

}  // namespace

std::string plistToOldStyleText(const PlistValue& value) {
  std::string out;
  appendOldStyle(value, 0, out);
  return out;
}

}  // namespace krv::platform
