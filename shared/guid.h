// 128-bit identifiers (Guid) and their text form 8-4-4-4-12.
//
// The bytes are kept in the order of the hex digits in the text; no field is
// byte-swapped. The all-zero value means "no identifier"; malformed text gives
// it too. Owned by the shared foundation; the policy parser, its traces and
// the diagnostics bridge use it.
#pragma once

#include <cstdint>

struct Guid {
  uint8_t bytes[16];

  friend bool operator==(const Guid& a, const Guid& b) {
    for (int i = 0; i < 16; ++i) {
      if (a.bytes[i] != b.bytes[i]) return false;
    }
    return true;
  }
  bool isNull() const { return *this == Guid{}; }
};
static_assert(sizeof(Guid) == 16);

constexpr Guid kNullGuid{};
// "29d3f72c-d37f-4b02-8fd9-b50b7ff1c123": the first-hop connector group.
constexpr Guid kFirstHopConnectorGroupId{{0x29, 0xd3, 0xf7, 0x2c, 0xd3, 0x7f, 0x4b, 0x02, 0x8f, 0xd9, 0xb5, 0x0b,
                                          0x7f, 0xf1, 0xc1, 0x23}};

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", optionally in braces; the
// zero value for anything else. `text` is NUL-terminated (null counts as empty).
Guid guidFromString(const char* text);

// Writes the 36 lower-case characters and a NUL into buffer and returns it;
// an empty text when size is below 37; a static empty text for a null buffer
// or size 0.
const char* guidToString(const Guid& guid, char* buffer, uint32_t size);
