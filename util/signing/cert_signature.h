// Signing with the private key of a keychain identity, for certificate-based
// authentication: the session's EAP-TLS glue signs its handshake digest with
// the user's client identity, named by its persistent reference (the stored
// "ProfileCertificateRef"). The key stays inside this call: it is decoded,
// used once and freed, and every copy of its bytes is wiped.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/keychain/keychain_certificates.h"

namespace krv {

// The RSA signature of `data` with the identity's private key, or nothing.
//  - `isDigest`: `data` is an already computed digest, put in a PKCS #1 v1.5
//    signature block without a digest identifier (at most the modulus length
//    minus 11 bytes). Otherwise the bare RSA operation on `data` (exactly the
//    modulus length, its value below the modulus).
//  - Nothing, without an error text: a null or empty reference, null or empty
//    data.
//  - Nothing, with certCopyIdentity's text: no such identity.
//  - Nothing, with "System error retrieving certificate key from keychain:
//    -26275": the stored key does not decode.
//  - Nothing, with "System error using certificate key from keychain: <why>"
//    and an Error trace in category 169: a key that is not RSA, or data the
//    operation refuses.
// `error` (optional) is written only in those cases.
std::optional<std::vector<uint8_t>> zevuvCertCreateSignature(const PersistentRef* reference,
                                                             const std::vector<uint8_t>* data, bool isDigest,
                                                             KeychainErrorText* error);

}  // namespace krv
