// The legacy form of the numbered settings: one binary blob per kind
// ("RpcSettings", "RpcUserSettings"), little-endian: 4 bytes not read, u32
// entry count N, N entries of identifier (u32), state (i32) and data length
// (u32), then the data of every entry whose state is not negative, in entry
// order. The blob comes from the store, so every length is checked.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/core/status.h"

namespace krv {

// Finds the data of `id`: 0 and the data; kStatusNotFound when no entry with a
// non-negative state has the identifier; kStatusFail when the blob is
// malformed (too short, an entry table or data past the end). Entries with a
// negative state take no room in the data area.
Status legacySettingBlobFind(std::span<const uint8_t> blob, uint32_t id, std::span<const uint8_t>* data);

}  // namespace krv
