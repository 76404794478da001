// UTF-8 / UTF-16 converters and the lengths of leading characters.
//
// The converters validate strictly: overlong UTF-8 forms, encoded surrogates,
// U+FFFE / U+FFFF, values above U+10FFFF and unpaired UTF-16 surrogates are
// invalid input (kStatusFail, count 0). A missing or short output buffer makes
// them measure: the count is the full size and the status kStatusMoreData.
// Owned by the core utilities; the secure strings, the configuration store and
// the event log build on them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

// Sequence lengths and lead-byte classes of UTF-8.
struct Utf8LeadClass {
  uint8_t length;
  uint8_t mask;
  uint8_t value;
  uint32_t smallest;  // smallest code point that needs this length
};
extern const Utf8LeadClass utf8LeadByteTable[6];

// Length of the UTF-8 sequence that `lead` starts (1..6), or 0 for a byte that
// cannot start one.
inline unsigned utf8SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return 0;
}

// Converts `byteCount` bytes into at most `capacity` units of `output` (null
// measures). `count` (optional) receives the units needed, the terminator
// included when `terminate` is set.
Status utf8ToUtf16(const char* bytes, size_t byteCount, char16_t* output, size_t capacity, size_t* count,
                   bool terminate);
// Converts `unitCount` units into at most `capacity` bytes of `output`.
Status utf16ToUtf8(const char16_t* units, size_t unitCount, char* output, size_t capacity, size_t* count,
                   bool terminate);

bool isValidUtf8(const char* bytes, size_t byteCount);
bool isValidUtf16(const char16_t* units, size_t unitCount);

// Bytes taken by the first n characters (all of them when fewer); 0 when a
// lead byte is invalid or the last counted sequence runs past the end.
size_t utf8PrefixLength(const char* bytes, size_t byteCount, size_t n);
// The byte count when `budget` covers it, else the largest character start not
// beyond the budget; 0 when an invalid lead byte comes before that point.
size_t utf8FitLength(const char* bytes, size_t byteCount, size_t budget);
// Units taken by the first n characters (a surrogate pair is one character);
// 0 at a high surrogate without its low surrogate.
size_t utf16PrefixLength(const char16_t* units, size_t unitCount, size_t n);
