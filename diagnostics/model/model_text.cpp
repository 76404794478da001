#include "diagnostics/model/model_text.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "platform/bundle/bundle.h"

namespace krv::diagnostics::modeltext {
namespace {

bool isContinuationByte(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The white space and line ends of Unicode (White_Space) other than ASCII,
// in UTF-8.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
    "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool isAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character at the start of `text`, 0 when
// there is none.
size_t whiteSpaceAtStart(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiWhiteSpace(text.front())) return 1;
  for (std::string_view space : kWideWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t whiteSpaceAtEnd(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiWhiteSpace(text.back())) return 1;
  for (std::string_view space : kWideWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string diagnosticSummaryString(const std::string& key) {
  return platform::Bundle::main()->localizedString(key, key, kDiagnosticSummaryTable);
}

std::optional<std::string> trimmedText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (size_t n = whiteSpaceAtStart(rest)) rest.remove_prefix(n);
  while (size_t n = whiteSpaceAtEnd(rest)) rest.remove_suffix(n);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

size_t codePointCount(std::string_view text) {
  size_t count = 0;
  for (unsigned char byte : text) count += !isContinuationByte(byte);
  return count;
}

std::optional<int64_t> truncatedToInt64(double value) {
  // 2^63 is exact as a double; every finite double inside (-2^63 - 1, 2^63)
  // truncates to a value that fits.
  constexpr double kTwoToThe63 = 9223372036854775808.0;
  if (!std::isfinite(value) || value < -kTwoToThe63 || value >= kTwoToThe63) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::string codePointPrefix(std::string_view text, size_t count) {
  size_t end = 0;
  size_t taken = 0;
  while (end < text.size()) {
    if (!isContinuationByte(static_cast<unsigned char>(text[end]))) {
      if (taken == count) break;
      ++taken;
    }
    ++end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace krv::diagnostics::modeltext
