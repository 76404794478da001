// The platform provider's AES implementations, on OpenSSL EVP. Only the
// factories of AESCipher construct them.
//
// AESCipherCoreCryptoImpl (CBC and CTR): one EVP context per cipher, padding
// off; process transforms in place and never finalises, so a CBC chain or a
// CTR keystream continues across process calls until the next init. An init
// after setIv only reloads the IV; the key schedule is reused unless setKey
// changed the key.
//
// AESCipherCryptoKitCryptoImpl (GCM): in place on one EVP context. A
// decryption checks the stored tag at its length (4 to 16 bytes); on a
// mismatch the ciphertext is restored and 0x80070023 returned. begin,
// process and finish let a caller hand over a message in several segments.
#pragma once

#include <cstdint>

#include "crypto/aes_cipher.h"

struct evp_cipher_ctx_st;

namespace Crypto::Provider::CoreCrypto {

class AESCipherCoreCryptoImpl final : public AESCipher {
 public:
  AESCipherCoreCryptoImpl(uint32_t direction, uint32_t mode, uint32_t keySizeCode);
  ~AESCipherCoreCryptoImpl() override;

  Status init() override;
  Status begin() override { return kStatusSuccess; }
  Status process(uint8_t* buffer, uint32_t length) override;
  Status finish() override { return kStatusSuccess; }

 private:
  evp_cipher_ctx_st* cryptor_ = nullptr;
};

class AESCipherCryptoKitCryptoImpl final : public AESCipher {
 public:
  AESCipherCryptoKitCryptoImpl(uint32_t direction, uint32_t keySizeCode);
  ~AESCipherCryptoKitCryptoImpl() override;

  Status init() override;
  Status begin() override;
  Status process(uint8_t* buffer, uint32_t length) override;
  Status finish() override;

 private:
  struct Segment {
    uint8_t* address;
    uint32_t length;
  };

  Status ready() const;
  // Runs one GCM operation over the segments, in place.
  Status run(const Segment* segments, uint64_t count);
  // Restarts the context with the current IV (and the key when it changed).
  bool restart();

  evp_cipher_ctx_st* engine_ = nullptr;
  uint32_t engineIvLength_ = 0;  // the IV length the context is set for
  bool inProgress_ = false;
  GrowableSecret<Segment, 8, false> segments_;  // the caller's buffers: not secret
};

}  // namespace Crypto::Provider::CoreCrypto
