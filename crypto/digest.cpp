#include "crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <new>

#include "crypto/evp_algorithms.h"

namespace Crypto {

namespace Provider::CoreCrypto {

// SHA digest on an EVP digest context.
class DigestImpl final : public Digest {
 public:
  DigestImpl(uint32_t algorithm, EVP_MD_CTX* context) : Digest(algorithm), context_(context) {}
  ~DigestImpl() override { EVP_MD_CTX_free(context_); }

  Status init() override {
    return EVP_DigestInit_ex(context_, evpDigest(algorithm_), nullptr) == 1 ? kStatusSuccess : kStatusFail;
  }
  Status update(const void* bytes, uint32_t length) override {
    if (length == 0) return kStatusSuccess;
    if (!bytes) return kStatusInvalidArg;
    return EVP_DigestUpdate(context_, bytes, length) == 1 ? kStatusSuccess : kStatusFail;
  }
  Status final(uint8_t* output, uint32_t capacity, uint64_t* outLength) override {
    const uint32_t size = digestLength();
    if (capacity < size || !output) return kStatusBufferTooSmall;
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context_, output, &written) != 1 || written != size) return kStatusFail;
    if (outLength) *outLength = size;
    return kStatusSuccess;
  }

 private:
  EVP_MD_CTX* const context_;
};

// HMAC on an EVP MAC context. The key is loaded into the context only when
// it changed; later inits reuse the prepared key.
class HMACImpl final : public HMAC {
 public:
  HMACImpl(uint32_t algorithm, EVP_MAC_CTX* context) : HMAC(algorithm), context_(context) {}
  ~HMACImpl() override { EVP_MAC_CTX_free(context_); }

  Status init() override {
    if (!keyChanged_) return EVP_MAC_init(context_, nullptr, 0, nullptr) == 1 ? kStatusSuccess : kStatusFail;
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(evpDigestName(algorithm_)), 0),
        OSSL_PARAM_construct_end()};
    static const unsigned char kEmptyKey[1] = {0};
    const unsigned char* key = key_.size() > 0 ? key_.data() : kEmptyKey;
    if (EVP_MAC_init(context_, key, key_.size(), params) != 1) return kStatusFail;
    keyChanged_ = false;
    return kStatusSuccess;
  }
  Status update(const void* bytes, uint32_t length) override {
    if (length == 0) return kStatusSuccess;
    if (!bytes) return kStatusInvalidArg;
    return EVP_MAC_update(context_, static_cast<const unsigned char*>(bytes), length) == 1 ? kStatusSuccess
                                                                                           : kStatusFail;
  }
  Status final(uint8_t* output, uint32_t capacity, uint64_t* outLength) override {
    const uint32_t size = digestLength();
    if (capacity < size || !output) return kStatusBufferTooSmall;
    size_t written = 0;
    if (EVP_MAC_final(context_, output, &written, capacity) != 1 || written != size) return kStatusFail;
    if (outLength) *outLength = size;
    return kStatusSuccess;
  }

 private:
  EVP_MAC_CTX* const context_;
};

}  // namespace Provider::CoreCrypto

uint32_t Digest::outputSize(uint32_t algorithm) {
  switch (algorithm) {
    case kSha1:
      return 20;
    case kSha256:
      return 32;
    case kSha384:
      return 48;
    case kSha512:
      return 64;
    default:
      return 0;
  }
}

uint32_t Digest::blockSize(uint32_t algorithm) {
  switch (algorithm) {
    case kSha1:
    case kSha256:
      return 64;
    case kSha384:
    case kSha512:
      return 128;
    default:
      return 0;
  }
}

Digest* Digest::create(uint32_t algorithm, uint32_t provider) {
  if (!cryptoProviderServes(provider) || !Provider::CoreCrypto::evpDigest(algorithm)) return nullptr;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return nullptr;
  auto* digest = new (std::nothrow) Provider::CoreCrypto::DigestImpl(algorithm, context);
  if (!digest) EVP_MD_CTX_free(context);
  return digest;
}

Status Digest::compute(uint32_t algorithm, const void* data, uint32_t length, uint8_t* output, uint32_t capacity,
                       uint64_t* outLength, uint32_t provider) {
  if (!cryptoProviderServes(provider)) return kStatusFail;
  std::unique_ptr<Digest> digest(create(algorithm, provider));
  if (!digest) return kStatusFail;
  Status s = digest->init();
  if (succeeded(s)) s = digest->update(data, length);
  if (succeeded(s)) s = digest->final(output, capacity, outLength);
  return s;
}

HMAC& HMAC::setKey(const void* bytes, uint32_t length) {
  if (!bytes || length == 0) return *this;
  if (key_.assign(static_cast<const uint8_t*>(bytes), length)) keyChanged_ = true;
  return *this;
}

HMAC* HMAC::create(uint32_t algorithm, uint32_t provider) {
  if (!cryptoProviderServes(provider) || !Provider::CoreCrypto::evpDigest(algorithm)) return nullptr;
  EVP_MAC* mac = Provider::CoreCrypto::evpHmac();
  EVP_MAC_CTX* context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (!context) return nullptr;
  auto* hmac = new (std::nothrow) Provider::CoreCrypto::HMACImpl(algorithm, context);
  if (!hmac) EVP_MAC_CTX_free(context);
  return hmac;
}

Status HMAC::compute(uint32_t algorithm, const void* key, uint32_t keyLength, const void* data, uint32_t length,
                     uint8_t* output, uint32_t capacity, uint64_t* outLength, uint32_t provider) {
  if (!cryptoProviderServes(provider)) return kStatusFail;
  std::unique_ptr<HMAC> hmac(create(algorithm, provider));
  if (!hmac) return kStatusFail;
  hmac->setKey(key, keyLength);
  Status s = hmac->init();
  if (succeeded(s)) s = hmac->update(data, length);
  if (succeeded(s)) s = hmac->final(output, capacity, outLength);
  return s;
}

}  // namespace Crypto
