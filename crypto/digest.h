// SHA digests and their HMAC, the digest and MAC objects of session
// security. Algorithm ids: 1 SHA-1, 2 SHA-256, 3 SHA-384, 4 SHA-512. An
// object is reusable: every init starts a new computation. One owner uses an
// object from one thread at a time.
#pragma once

#include <cstdint>

#include "crypto/wiped_buffer.h"
#include "core/status.h"

namespace Crypto {

class Digest {
 public:
  static constexpr uint32_t kSha1 = 1;
  static constexpr uint32_t kSha256 = 2;
  static constexpr uint32_t kSha384 = 3;
  static constexpr uint32_t kSha512 = 4;
  static constexpr uint32_t kMaxOutputSize = 64;

  // A new digest for ids 1 to 4, or null when the id is unknown, the
  // provider is refused or memory runs out.
  static Digest* create(uint32_t algorithm, uint32_t provider);
  // Digest and block lengths of an id (0 outside 1 to 4).
  static uint32_t outputSize(uint32_t algorithm);
  static uint32_t blockSize(uint32_t algorithm);
  // One-shot digest: the first failure, or the result of final.
  static Status compute(uint32_t algorithm, const void* data, uint32_t length, uint8_t* output, uint32_t capacity,
                        uint64_t* outLength, uint32_t provider);

  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  virtual ~Digest() = default;

  virtual uint32_t blockLength() const { return blockSize(algorithm_); }
  virtual uint32_t digestLength() const { return outputSize(algorithm_); }
  virtual Status init() = 0;
  virtual Status update(const void* bytes, uint32_t length) = 0;
  // Writes digestLength() bytes; 0xd0000008 (nothing written) when capacity
  // is smaller. outLength, when given, receives the digest length.
  virtual Status final(uint8_t* output, uint32_t capacity, uint64_t* outLength) = 0;

  uint32_t algorithm() const { return algorithm_; }

 protected:
  explicit Digest(uint32_t algorithm) : algorithm_(algorithm) {}

  const uint32_t algorithm_;
};

// HMAC (RFC 2104) over the object's digest.
class HMAC : public Digest {
 public:
  static HMAC* create(uint32_t algorithm, uint32_t provider);
  static Status compute(uint32_t algorithm, const void* key, uint32_t keyLength, const void* data, uint32_t length,
                        uint8_t* output, uint32_t capacity, uint64_t* outLength, uint32_t provider);

  // Replaces the key when both are non-zero; a key that cannot be stored
  // keeps the old one.
  virtual HMAC& setKey(const void* bytes, uint32_t length);

 protected:
  explicit HMAC(uint32_t algorithm) : Digest(algorithm) {}

  GrowableSecret<uint8_t, 64> key_;
  bool keyChanged_ = true;
};

}  // namespace Crypto
