#include "crypto/ecdh_key_agreement.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <new>

#include "crypto/crypto_provider.h"
#include "crypto/ecdh_key_agreement_impl.h"
#include "crypto/wiped_buffer.h"
#include "core/heap.h"

namespace Crypto {

namespace {

constexpr uint32_t kMaxCoordinateLength = 66;

}  // namespace

uint32_t ECDHKeyAgreement::coordinateLength(uint32_t curve) {
  switch (curve) {
    case kCurveP256:
      return 32;
    case kCurveP384:
      return 48;
    case kCurveP521:
      return kMaxCoordinateLength;
    default:
      return 0;
  }
}

ECDHKeyAgreement* ECDHKeyAgreement::create(uint32_t curve, uint32_t provider) {
  if (!cryptoProviderServes(provider)) return nullptr;
  return new (std::nothrow) Provider::CoreCrypto::ECDHKeyAgreementSecurityImpl(curve);
}

ECDHKeyAgreement::~ECDHKeyAgreement() { clear(); }

Status ECDHKeyAgreement::replaceBlock(SecretBlock& block, const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) return kStatusInvalidArg;
  auto* copy = static_cast<uint8_t*>(heapAlloc(utilityHeap(), length, kHeapWipeOnFree | kHeapNoZero));
  if (!copy) return kStatusNoMemory;
  std::memcpy(copy, bytes, length);
  releaseBlock(block);
  block.bytes = copy;
  block.length = length;
  return kStatusSuccess;
}

void ECDHKeyAgreement::releaseBlock(SecretBlock& block) {
  if (!block.bytes) return;
  wipeBytes(block.bytes, block.length);
  heapFree(block.bytes);
  block.bytes = nullptr;
  block.length = 0;
}

Status ECDHKeyAgreement::setPublicKey(const uint8_t* x, uint32_t xLength, const uint8_t* y, uint32_t yLength) {
  if (!x || xLength == 0 || !y || yLength == 0) return kStatusInvalidArg;
  const Status s = replaceBlock(x_, x, xLength);
  return failed(s) ? s : replaceBlock(y_, y, yLength);
}

Status ECDHKeyAgreement::setSharedSecret(const uint8_t* bytes, uint32_t length) {
  return replaceBlock(secret_, bytes, length);
}

const uint8_t* ECDHKeyAgreement::publicKeyX(uint32_t* length) const {
  if (length) *length = x_.length;
  return x_.bytes;
}

const uint8_t* ECDHKeyAgreement::publicKeyY(uint32_t* length) const {
  if (length) *length = y_.length;
  return y_.bytes;
}

const uint8_t* ECDHKeyAgreement::sharedSecret(uint32_t* length) const {
  if (length) *length = secret_.length;
  return secret_.bytes;
}

void ECDHKeyAgreement::clearSharedSecret() { releaseBlock(secret_); }

void ECDHKeyAgreement::clear() {
  clearSharedSecret();
  releaseBlock(x_);
  releaseBlock(y_);
}

// --- platform implementation ----------------------------------------------------

namespace Provider::CoreCrypto {

const char* ecdhGroupName(uint32_t curve) {
  switch (curve) {
    case ECDHKeyAgreement::kCurveP256:
      return "P-256";
    case ECDHKeyAgreement::kCurveP384:
      return "P-384";
    case ECDHKeyAgreement::kCurveP521:
      return "P-521";
    default:
      return nullptr;
  }
}

ECDHKeyAgreementSecurityImpl::ECDHKeyAgreementSecurityImpl(uint32_t curve) : ECDHKeyAgreement(curve) {}

ECDHKeyAgreementSecurityImpl::~ECDHKeyAgreementSecurityImpl() { EVP_PKEY_free(privateKey_); }

Status ECDHKeyAgreementSecurityImpl::adoptKeyPair(evp_pkey_st* key) {
  const uint32_t n = coordinateLength(curve_);
  uint8_t point[1 + 2 * kMaxCoordinateLength];
  size_t length = 0;
  if (!key || n == 0 ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1 ||
      length != 1 + 2 * n || point[0] != 0x04) {
    EVP_PKEY_free(key);
    return kStatusFail;
  }
  const Status s = setPublicKey(point + 1, n, point + 1 + n, n);
  if (failed(s)) {
    EVP_PKEY_free(key);
    return s;
  }
  EVP_PKEY_free(privateKey_);
  privateKey_ = key;
  return kStatusSuccess;
}

Status ECDHKeyAgreementSecurityImpl::generateKeyPair() {
  clear();
  EVP_PKEY_free(privateKey_);
  privateKey_ = nullptr;
  const char* group = ecdhGroupName(curve_);
  if (!group) return kStatusFail;
  return adoptKeyPair(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
}

namespace {

// The peer's point as a public key of the group, or null when the bytes do
// not make a valid point of it.
EVP_PKEY* ecdhPeerKey(const char* group, const uint8_t* point, size_t length) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* peer = nullptr;
  OSSL_PARAM params[3] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point), length),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &peer, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    peer = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  if (!peer) return nullptr;
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr);
  const bool valid = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!valid) {
    EVP_PKEY_free(peer);
    return nullptr;
  }
  return peer;
}

}  // namespace

Status ECDHKeyAgreementSecurityImpl::computeSharedSecret(const uint8_t* x, uint32_t xLength, const uint8_t* y,
                                                         uint32_t yLength) {
  if (!x || !y || xLength == 0 || yLength == 0 || xLength != yLength) return kStatusInvalidArg;
  const uint32_t n = coordinateLength(curve_);
  if (!privateKey_ || xLength != n) return kStatusFail;
  uint8_t point[1 + 2 * kMaxCoordinateLength];
  point[0] = 0x04;
  std::memcpy(point + 1, x, n);
  std::memcpy(point + 1 + n, y, n);
  EVP_PKEY* peer = ecdhPeerKey(ecdhGroupName(curve_), point, 1 + 2 * n);
  if (!peer) return kStatusFail;

  uint8_t raw[kMaxCoordinateLength];
  size_t rawLength = sizeof raw;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey_, nullptr);
  const bool derived = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                       EVP_PKEY_derive(ctx, raw, &rawLength) == 1 && rawLength <= n;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!derived) {
    wipeBytes(raw, sizeof raw);
    return kStatusFail;
  }
  // The shared X coordinate as a fixed-length big-endian number.
  uint8_t secret[kMaxCoordinateLength] = {};
  std::memcpy(secret + (n - rawLength), raw, rawLength);
  const Status s = setSharedSecret(secret, n);
  wipeBytes(raw, sizeof raw);
  wipeBytes(secret, sizeof secret);
  return s;
}

}  // namespace Provider::CoreCrypto

}  // namespace Crypto
