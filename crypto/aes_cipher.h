// AES cipher objects of session security: CBC without padding (mode 1), CTR
// with a big-endian 128-bit counter (mode 2) and GCM (mode 3), with 16-, 24-
// or 32-byte keys. Callers fill a Config or use createUnkeyed, then drive the
// object through its virtual operations; the platform provider behind it is
// OpenSSL's EVP (see aes_cipher_impl.h).
//
// Calling order: create (or createUnkeyed, setKey, setIv), optionally setAad
// and setTagLength or setTag, init, then process. A later setIv + init
// restarts the cipher with the new IV and keeps its key schedule; CBC and CTR
// state carries over from one process call to the next until then.
//
// One owner uses a cipher from one thread at a time.
#pragma once

#include <cstdint>

#include "crypto/wiped_buffer.h"
#include "core/status.h"

namespace Crypto {

class AESCipher {
 public:
  static constexpr uint32_t kModeCbc = 1;
  static constexpr uint32_t kModeCtr = 2;
  static constexpr uint32_t kModeGcm = 3;
  static constexpr uint32_t kDecrypt = 0;
  static constexpr uint32_t kEncrypt = 1;
  static constexpr uint32_t kMaxIvLength = 16;
  static constexpr uint32_t kMaxTagLength = 16;
  static constexpr uint32_t kMaxKeyLength = 32;

  // The creation request. Zero it, set mode directly and use the setters.
  struct Config {
    uint32_t keySizeCode;  // 1, 2 or 3 for a 16-, 24- or 32-byte key; 0 invalid
    uint32_t mode;         // kModeCbc, kModeCtr or kModeGcm; 0 invalid
    const uint8_t* iv;
    uint64_t ivLength;
    const uint8_t* key;
    uint64_t keyLength;
    uint32_t provider;  // 0: the default provider

    // A 16-, 24- or 32-byte key stores its size code with the pointer and
    // length; any other length sets keySizeCode 0 and stores nothing else.
    Config& setKey(const uint8_t* bytes, uint64_t length);
    Config& setIV(const uint8_t* bytes, uint64_t length);
    bool isValid() const;
  };

  // A cipher that has received the key, the IV (when ivLength is not 0) and
  // one init; status() tells whether the init succeeded. Null when the key is
  // missing, keySizeCode or mode is 0, the provider is refused or memory runs
  // out. The caller owns (deletes) the object.
  static AESCipher* create(const Config& config, uint32_t direction);
  // A bare cipher (no key, no IV, no init), or null when the provider is refused.
  static AESCipher* createUnkeyed(uint32_t keySizeCode, uint32_t mode, uint32_t direction, uint32_t provider);

  // 16, 24 or 32 for key-size code 1, 2 or 3; else 0.
  static uint32_t keyLengthOfCode(uint32_t keySizeCode);

  AESCipher(const AESCipher&) = delete;
  AESCipher& operator=(const AESCipher&) = delete;
  virtual ~AESCipher() = default;

  virtual uint32_t keyLength() const { return keyLengthOfCode(keySizeCode_); }
  virtual uint32_t blockLength() const { return 16; }
  // Ignored when length > 16; else copies length bytes (bytes beyond keep their values).
  virtual AESCipher& setIv(const uint8_t* bytes, uint32_t length);
  // The expected tag of a decryption; ignored when length > 16.
  virtual AESCipher& setTag(const uint8_t* bytes, uint32_t length);
  // Ignored when length > 16; growing zero-fills the new bytes.
  virtual AESCipher& setTagLength(uint32_t length);
  virtual uint32_t tagLength() const { return static_cast<uint32_t>(tag_.length); }
  // The stored tag and the smaller of `requested` and its length.
  virtual const uint8_t* tag(uint32_t requested, uint32_t* length) const;
  // Replaces the associated data (a failed growth keeps the old data).
  virtual AESCipher& setAad(const uint8_t* bytes, uint32_t length);
  virtual Status init() = 0;
  virtual Status begin() { return kStatusNotSupported; }
  // Transforms the buffer in place.
  virtual Status process(uint8_t* buffer, uint32_t length) = 0;
  virtual Status finish() { return kStatusNotSupported; }
  virtual bool isAuthenticated() const { return authenticated_; }
  // Copies the smaller of keyLength() and length; ignored when that exceeds 32.
  virtual AESCipher& setKey(const uint8_t* bytes, uint32_t length);

  Status status() const { return status_; }
  uint32_t direction() const { return direction_; }
  uint32_t mode() const { return mode_; }
  uint32_t keySizeCode() const { return keySizeCode_; }
  uint32_t ivLength() const { return static_cast<uint32_t>(iv_.length); }

 protected:
  AESCipher(uint32_t direction, uint32_t mode, uint32_t keySizeCode, bool authenticated);

  const uint32_t direction_;
  const uint32_t mode_;
  const uint32_t keySizeCode_;
  FixedSecret<kMaxTagLength> tag_;
  FixedSecret<kMaxIvLength> iv_;
  FixedSecret<kMaxKeyLength> key_;
  GrowableSecret<uint8_t, 32> aad_;
  Status status_ = kStatusNotInitialized;
  const bool authenticated_;
  // Set by setKey: the implementation must load the key again at its next init.
  bool keyChanged_ = false;
};

}  // namespace Crypto
