// Opaque 32-bit frame fields, copied exactly as stored. Big-endian fields are
// read and written at byte offsets with base/packet/byte_reads.h; between the
// two, no field is read through a misaligned pointer and none is swapped by
// accident.
#pragma once

#include <cstdint>
#include <cstring>

// Connection ids and the Sync field at offset 48 travel in their sender's own
// order: they are copied, never converted.
inline uint32_t hvxGetOpaque32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void hvxPutOpaque32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
