// AES cipher objects of session security. Only what the settings encryption
// needs exists so far: AES in CBC mode without padding (mode 1), with 16-,
// 24- or 32-byte keys, through the platform cipher (OpenSSL EVP).
#pragma once

#include <cstdint>

#include "runtime/core/status.h"

namespace Crypto {

class AESCipher {
 public:
  static constexpr uint32_t kModeCbcNoPadding = 1;
  static constexpr uint32_t kDecrypt = 0;
  static constexpr uint32_t kEncrypt = 1;

  // Fields in this order; zero it before use.
  struct Config {
    uint32_t keySize;  // 1, 2 or 3 for a key of 16, 24 or 32 bytes; 0 otherwise
    uint32_t mode;     // 1: CBC without padding
    const uint8_t* iv;
    uint32_t ivLength;
    const uint8_t* key;
    uint32_t keyLength;
    uint32_t provider;  // 0: the default provider

    // Stores the key and sets keySize from its length.
    static Config& setKey(Config& config, const uint8_t* key, uint32_t length);
    static Config& setIV(Config& config, const uint8_t* iv, uint32_t length);
  };

  // A new cipher owned by the caller, initialised with the key and IV (copied),
  // or null when the key or IV is missing, keySize or mode is 0, or the
  // platform cannot make the cipher.
  static AESCipher* create(const Config& config, uint32_t direction);

  virtual ~AESCipher() = default;
  // Transforms the bytes in place (for CBC a multiple of 16 bytes). Returns 0,
  // 0x80000006 when the cipher holds no key, or 0x80000000 on failure.
  virtual Status process(uint8_t* buffer, uint32_t length) = 0;
};

}  // namespace Crypto
