// Pieces that both keychains share for certificate and identity items: the
// digest that names a certificate inside its group, the persistent reference
// format, the check that a private key belongs to its certificate, and the
// on-disk form of certificate and key items. Owned by the keychain layer.
//
// A persistent reference is "KRVR", u8 version (1), u8 kind (2 certificate,
// 3 identity), u32 length and bytes of the access group, and the 32-byte
// SHA-256 digest of the certificate's DER bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace krv::platform {

using CertificateDigest = std::array<uint8_t, 32>;

enum class KeychainItemKind : uint8_t { Certificate = 2, Identity = 3 };

CertificateDigest certificateDigest(std::span<const uint8_t> der);
// Lower-case hexadecimal text of the digest (a file-name-safe item name).
std::string digestName(const CertificateDigest& digest);

PersistentRef encodePersistentRef(KeychainItemKind kind, const std::string& accessGroup,
                                  const CertificateDigest& digest);
struct DecodedRef {
  KeychainItemKind kind = KeychainItemKind::Certificate;
  std::string accessGroup;
  CertificateDigest digest{};
};
// False for anything that is not a reference of this format.
bool decodePersistentRef(std::span<const uint8_t> reference, DecodedRef* out);

// True when the certificate decodes as X.509 DER (all of the bytes).
bool isCertificateDer(std::span<const uint8_t> der);
// True when the key decodes as PKCS#8 and belongs to the certificate.
bool identityKeyMatches(const KeychainIdentity& identity);

}  // namespace krv::platform
