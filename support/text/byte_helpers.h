// Byte-buffer operations of the service code: splitting a received buffer at
// a separator (the HTTP tasks split header from body at CR LF CR LF and chunk
// lines at CR LF), lower-case hex text, and a bounded UTF-8 reading that
// leaves out whatever does not decode (a character cut by the bound, invalid
// bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krv::support {

struct SplitBytes {
  std::optional<std::vector<uint8_t>> first;   // the bytes before the separator
  std::optional<std::vector<uint8_t>> second;  // the bytes after it
};

// Splits at the first occurrence of `separator`: copies of the bytes before
// it and after it (either possibly empty); both absent when it does not occur
// (an empty separator never occurs).
SplitBytes splitOnFirstInstanceOf(std::span<const uint8_t> data, std::span<const uint8_t> separator);

// Two lower-case hex digits per byte, in order ("00ab10").
std::string hexEncodedString(std::span<const uint8_t> data);

// True when the bytes are well-formed UTF-8 (no overlong form, surrogate or
// value above U+10FFFF; noncharacters are text like any other).
bool isWellFormedUtf8(std::span<const uint8_t> data);

// The text of at most the first `maxBytes` bytes, decoded as UTF-8 with every
// invalid or incomplete sequence (each maximal subpart) left out, and every
// U+FFFD left out as well (61 FF 62 gives "ab", E2 82 41 gives "A").
std::string asUtf8String(std::span<const uint8_t> data, size_t maxBytes);

}  // namespace krv::support
