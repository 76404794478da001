// The legacy form of the numbered settings: one binary blob per kind
// ("RpcSettings", "RpcUserSettings"), little-endian: 4 bytes not read, u32
// entry count N, N entries of identifier (u32), state (i32) and data length
// (u32), then the data of every entry whose state is not negative, in entry
// order. The blob comes from the store, so every length is checked.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/status.h"

namespace krv {

// Finds the data of `id`: 0 and the data; kStatusNotFound when no entry with a
// non-negative state has the identifier; kStatusFail when the blob is
// malformed (too short, an entry table or data past the end). Entries with a
// negative state take no room in the data area.
Status legacySettingBlobFind(std::span<const uint8_t> blob, uint32_t id, std::span<const uint8_t>* data);

// A copy of the blob whose data of every entry that `secret` names (by its
// identifier) is overwritten with zero bytes, lengths and table unchanged:
// the form a copy that leaves the store (the support archive) takes, since
// the blob holds every pushed setting in clear, encrypted ones included.
// An empty copy for a malformed blob.
std::vector<uint8_t> legacySettingBlobRedacted(std::span<const uint8_t> blob,
                                               const std::function<bool(uint32_t id)>& secret);

}  // namespace krv
