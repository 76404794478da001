// On-disk form of one keychain item (owned by the keychain layer).
//
// Little-endian: magic "KRVK", u32 version (1), u8 item class (1 generic
// password), u8 accessibility, then u32 length and bytes of the service, the
// account and the data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/keychain/keychain.h"

namespace krv::platform {

std::vector<uint8_t> encodeKeychainItem(const GenericPasswordItem& item);
// Fills service, account, accessibility and data of `out` (not the access
// group). kKeychainDecodeError for anything malformed; `out` is then unchanged.
KeychainStatus decodeKeychainItem(std::span<const uint8_t> bytes, GenericPasswordItem* out);

}  // namespace krv::platform
