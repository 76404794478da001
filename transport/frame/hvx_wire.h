// Byte-level access to tunnel frames: big-endian fields read and written at
// byte offsets, and opaque 32-bit values copied exactly as stored. Every
// reader of the frame codec goes through these, so no field is read through a
// misaligned pointer and none is swapped by accident.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t hvxGetBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t hvxGetBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

inline uint64_t hvxGetBe64(const uint8_t* p) {
  return static_cast<uint64_t>(hvxGetBe32(p)) << 32 | hvxGetBe32(p + 4);
}

inline void hvxPutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void hvxPutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void hvxPutBe64(uint8_t* p, uint64_t v) {
  hvxPutBe32(p, static_cast<uint32_t>(v >> 32));
  hvxPutBe32(p + 4, static_cast<uint32_t>(v));
}

// Connection ids and the Sync field at offset 48 travel in their sender's own
// order: they are copied, never converted.
inline uint32_t hvxGetOpaque32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void hvxPutOpaque32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
