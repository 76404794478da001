// On-disk form of one keychain item (owned by the keychain layer). The
// encoded bytes hold the secret and come in a wiped buffer.
//
// Little-endian: magic "KRVK", u32 version (1), u8 item class (1 generic
// password), u8 accessibility, then u32 length and bytes of the service, the
// account and the data. Certificate and private-key items share the header
// with their own class and hold one block of DER bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/keychain/keychain.h"

namespace krv::platform {

WipedBytes encodeKeychainItem(const GenericPasswordItem& item);
// Fills service, account, accessibility and data of `out` (not the access
// group). kKeychainDecodeError for anything malformed; `out` is then unchanged.
KeychainStatus decodeKeychainItem(std::span<const uint8_t> bytes, GenericPasswordItem* out);

// Certificate (class 2) and private-key (class 3) items.
enum class BlobClass : uint8_t { Certificate = 2, PrivateKey = 3 };
WipedBytes encodeBlobItem(BlobClass itemClass, KeychainAccessibility accessibility, std::span<const uint8_t> data);
// kKeychainDecodeError for anything malformed or of another class; `data`
// and `accessibility` are then unchanged.
KeychainStatus decodeBlobItem(std::span<const uint8_t> bytes, BlobClass itemClass,
                              KeychainAccessibility* accessibility, std::vector<uint8_t>* data);

}  // namespace krv::platform
