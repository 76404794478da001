// UTF-8 / UTF-16 converters: valid input converts both ways and back to
// itself; the measuring forms agree with the converting ones; the prefix
// lengths stay within the input.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text/secure_string.h"
#include "base/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t count = 0;
  const Status measured = utf8ToUtf16(bytes, size, nullptr, 0, &count, false);
  if (succeeded(measured) || measured == kStatusMoreData) {
    std::vector<char16_t> units(count + 1);
    size_t written = 0;
    if (utf8ToUtf16(bytes, size, units.data(), units.size(), &written, true) != kStatusSuccess) abort();
    if (written != count + 1) abort();
    std::vector<char> back(size + 1);
    size_t backCount = 0;
    if (utf16ToUtf8(units.data(), count, back.data(), back.size(), &backCount, false) != kStatusSuccess) abort();
    if (backCount != size || std::memcmp(back.data(), bytes, size) != 0) abort();
  } else if (count != 0) {
    abort();
  }
  if (utf8PrefixLength(bytes, size, data[0] % 8 + 1) > size) abort();
  if (utf8FitLength(bytes, size, size / 2) > size) abort();

  const size_t unitCount = size / 2;
  std::vector<char16_t> units(unitCount + 1);
  std::memcpy(units.data(), data, unitCount * 2);
  Status s = 0;
  SecureString narrow = secureStringFromUtf16(units.data(), unitCount, &s);
  if (failed(s) && !narrow.empty()) abort();
  if (utf16PrefixLength(units.data(), unitCount, 3) > unitCount) abort();
  return 0;
}
