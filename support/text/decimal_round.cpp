// Decimal rounding on the shortest decimal digits of a double: the digits
// are rounded as text and read back.
#include "support/text/decimal_round.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace krv::support {

double decimalRound(double value, int places) {
  if (!std::isfinite(value) || value == 0) return value;
  // d.ddddde±X: the shortest digits that read back as `value`.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific).ptr;
  const std::string text(buffer, end);
  const size_t e = text.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  const long exponent = std::strtol(text.c_str() + e + 1, nullptr, 10);
  // Digit i weighs 10^(exponent - i); keep those weighing at least 10^-places.
  const long keep = exponent + places + 1;
  if (keep >= static_cast<long>(digits.size())) return value;
  std::string kept;
  if (keep > 0) kept = digits.substr(0, static_cast<size_t>(keep));
  const bool up = keep >= 0 && digits[static_cast<size_t>(keep)] >= '5';
  if (kept.empty()) kept = "0";
  if (up) {
    size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  // The last kept digit weighs 10^-places.
  const std::string rounded = kept + "e" + std::to_string(-static_cast<long>(places));
  const double magnitude = std::strtod(rounded.c_str(), nullptr);
  return value < 0 ? -magnitude : magnitude;
}

}  // namespace krv::support
