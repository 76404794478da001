// The OpenSSL algorithm objects of the platform provider, fetched once per
// process and kept (fetching on every use costs more than the use). Only the
// crypto library's own sources include this header.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

namespace Crypto::Provider::CoreCrypto {

// AES of the cipher mode (1 CBC, 2 CTR, 3 GCM) and key-size code (1 to 3);
// null for anything else.
const EVP_CIPHER* evpAes(uint32_t mode, uint32_t keySizeCode);
// SHA-1, SHA-256, SHA-384 or SHA-512 for digest ids 1 to 4; null otherwise.
const EVP_MD* evpDigest(uint32_t algorithm);
// The OpenSSL name of a digest id ("SHA1" ...), or null.
const char* evpDigestName(uint32_t algorithm);
const EVP_MD* evpMd5();
EVP_MAC* evpHmac();

}  // namespace Crypto::Provider::CoreCrypto
