// Reads of big-endian packet fields, shared by the packet utilities so each
// file does not carry its own copy.
#pragma once

#include <cstdint>

namespace krv::packetbytes {

inline const uint8_t* bytesOf(const void* p) { return static_cast<const uint8_t*>(p); }
inline uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace krv::packetbytes
