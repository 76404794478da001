// The platform provider's key agreement, on OpenSSL EVP_PKEY keys. Only
// ECDHKeyAgreement::create constructs it.
#pragma once

#include <cstdint>

#include "crypto/ecdh_key_agreement.h"

struct evp_pkey_st;

namespace Crypto::Provider::CoreCrypto {

class ECDHKeyAgreementSecurityImpl final : public ECDHKeyAgreement {
 public:
  explicit ECDHKeyAgreementSecurityImpl(uint32_t curve);
  ~ECDHKeyAgreementSecurityImpl() override;

  Status generateKeyPair() override;
  Status computeSharedSecret(const uint8_t* x, uint32_t xLength, const uint8_t* y, uint32_t yLength) override;

 private:
  // Test programs install published private keys through this friend; it is
  // defined only in test code.
  friend struct ECDHTestAccess;

  // Takes ownership of `key` as the own key pair and stores its coordinates.
  Status adoptKeyPair(evp_pkey_st* key);

  evp_pkey_st* privateKey_ = nullptr;
};

// The OpenSSL group name of a curve code ("P-256" ...), or null.
const char* ecdhGroupName(uint32_t curve);

}  // namespace Crypto::Provider::CoreCrypto
