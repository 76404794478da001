// The attribute area of an authentication message as raw bytes: attributes
// {u16 type, u16 total length (head included), value}, little-endian, one
// after another, at most 18, type 0 ending the list. Session security reads
// the server's key-exchange attributes (18, 19, 48) through this and writes
// its own attribute 19 here; the message codec hands the bytes over.
#pragma once

#include <cstdint>

struct AuthAttributeBytes {
  const uint8_t* data;
  uint32_t length;
};

constexpr uint32_t kAuthAttributeHeadLength = 4;
constexpr uint32_t kAuthMaxAttributes = 18;

// The first attribute of the type (its head included) and its total length,
// or null when it is absent or when the list before it, or the attribute
// itself, is malformed: a length below 4 or beyond the bytes, more than 18
// attributes, or bytes left that cannot hold a head.
const uint8_t* authAttributeFind(AuthAttributeBytes area, uint16_t type, uint32_t* totalLength);

inline uint16_t authLoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void authStoreLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
