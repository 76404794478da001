// On-disk form of one defaults suite (owned by the defaults layer).
//
// Little-endian: magic "KRVD", u32 version (1), u32 entry count, then per
// entry: u8 type (0 boolean, 1 integer, 2 string, 3 data), u32 key length,
// key bytes, u32 value length, value bytes (boolean: one byte 0/1; integer:
// eight bytes; string: UTF-8; data: the bytes). Keys are unique and ascending.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/defaults/shared_defaults.h"

namespace krv::platform {

std::vector<uint8_t> encodeDefaultsFile(const DefaultsDictionary& values);

// Decodes a suite file. kStatusFail for anything malformed (bad magic or
// version, lengths past the end, unknown type, bad boolean or integer size,
// duplicate or unordered keys, trailing bytes); `out` is then left unchanged.
Status decodeDefaultsFile(std::span<const uint8_t> bytes, DefaultsDictionary* out);

}  // namespace krv::platform
