// Elliptic-curve Diffie-Hellman on the NIST curves: curve code 1 P-256,
// 2 P-384, 3 P-521. Public coordinates and the shared secret are
// fixed-length big-endian (32, 48 or 66 bytes, left-padded). A peer point is
// accepted only when it lies on the curve and passes the provider's public
// key check. One owner (the authentication thread) uses an object at a time.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace Crypto {

class ECDHKeyAgreement {
 public:
  static constexpr uint32_t kCurveP256 = 1;
  static constexpr uint32_t kCurveP384 = 2;
  static constexpr uint32_t kCurveP521 = 3;

  // A key agreement without a key pair, or null when the provider is refused
  // or memory runs out.
  static ECDHKeyAgreement* create(uint32_t curve, uint32_t provider);
  // Coordinate and secret length of a curve code (0 for an unknown code).
  static uint32_t coordinateLength(uint32_t curve);

  ECDHKeyAgreement(const ECDHKeyAgreement&) = delete;
  ECDHKeyAgreement& operator=(const ECDHKeyAgreement&) = delete;
  virtual ~ECDHKeyAgreement();

  // Clears everything, then makes a fresh key pair and stores its coordinates.
  virtual Status generateKeyPair() = 0;
  virtual const uint8_t* publicKeyX(uint32_t* length) const;
  virtual const uint8_t* publicKeyY(uint32_t* length) const;
  // 0x80000006 for a missing or empty coordinate or lengths that differ;
  // 0x80000000 for a point the curve does not accept or a failed agreement.
  virtual Status computeSharedSecret(const uint8_t* x, uint32_t xLength, const uint8_t* y, uint32_t yLength) = 0;
  virtual const uint8_t* sharedSecret(uint32_t* length) const;
  virtual void clearSharedSecret();
  virtual void clear();

  uint32_t curve() const { return curve_; }

 protected:
  explicit ECDHKeyAgreement(uint32_t curve) : curve_(curve) {}

  // Replace the buffers with copies: 0x80000006 for a null pointer or zero
  // length, 0x80000001 when memory runs out (X is then already replaced when
  // only Y failed).
  Status setPublicKey(const uint8_t* x, uint32_t xLength, const uint8_t* y, uint32_t yLength);
  Status setSharedSecret(const uint8_t* bytes, uint32_t length);

  struct SecretBlock {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
  };
  static Status replaceBlock(SecretBlock& block, const uint8_t* bytes, uint32_t length);
  static void releaseBlock(SecretBlock& block);

  const uint32_t curve_;
  SecretBlock x_;
  SecretBlock y_;
  SecretBlock secret_;
};

}  // namespace Crypto
