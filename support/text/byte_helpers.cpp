// Byte-buffer operations of the service code.
#include "support/text/byte_helpers.h"

#include <algorithm>

namespace krv::support {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when
// it is not one (Unicode's table of well-formed sequences: no overlong form,
// no surrogate, nothing above U+10FFFF). `*subpart` receives the length of
// the maximal subpart to skip when it is not (at least 1).
size_t wellFormedSequence(std::span<const uint8_t> bytes, size_t* subpart) {
  const uint8_t lead = bytes[0];
  *subpart = 1;
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return 0;
    const uint8_t b = bytes[i];
    const bool fits = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return 0;
    *subpart = i + 1;
  }
  return length;
}

}  // namespace

SplitBytes splitOnFirstInstanceOf(std::span<const uint8_t> data, std::span<const uint8_t> separator) {
  if (separator.empty()) return {};
  const auto at = std::search(data.begin(), data.end(), separator.begin(), separator.end());
  if (at == data.end()) return {};
  return {std::vector<uint8_t>(data.begin(), at), std::vector<uint8_t>(at + separator.size(), data.end())};
}

std::string hexEncodedString(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(data.size() * 2);
  for (const uint8_t b : data) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

bool isWellFormedUtf8(std::span<const uint8_t> data) {
  size_t at = 0;
  while (at < data.size()) {
    size_t subpart = 1;
    const size_t length = wellFormedSequence(data.subspan(at), &subpart);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string asUtf8String(std::span<const uint8_t> data, size_t maxBytes) {
  const auto bytes = data.first(std::min(maxBytes, data.size()));
  std::string text;
  text.reserve(bytes.size());
  size_t at = 0;
  while (at < bytes.size()) {
    size_t subpart = 1;
    const size_t length = wellFormedSequence(bytes.subspan(at), &subpart);
    if (length == 0) {
      at += subpart;  // what the decoder turns into one U+FFFD, dropped
      continue;
    }
    const bool replacementCharacter = length == 3 && bytes[at] == 0xEF && bytes[at + 1] == 0xBF && bytes[at + 2] == 0xBD;
    if (!replacementCharacter) text.append(reinterpret_cast<const char*>(bytes.data()) + at, length);
    at += length;
  }
  return text;
}

}  // namespace krv::support
