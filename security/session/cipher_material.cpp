#include "security/session/cipher_material.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/ecdh_key_agreement.h"
#include "crypto/key_derivation.h"
#include "crypto/random.h"
#include "security/session/crypto_events.h"
#include "security/session/message_signing.h"
#include "crypto/session_labels.h"
#include "core/heap.h"

namespace {

constexpr uint16_t kAttributePublicValue = 19;
constexpr uint16_t kAttributeDomainParameters = 18;
constexpr uint16_t kAttributeCurveSelector = 48;
constexpr uint32_t kPublicValueHeadLength = 10;
constexpr uint32_t kDerivationNonceLength = 16;

uint8_t* materialNonceBlock(uint32_t length) {
  return static_cast<uint8_t*>(heapAlloc(utilityHeap(), length, kHeapWipeOnFree));
}

void releaseMaterialBlock(uint8_t*& block, uint32_t length) {
  if (!block) return;
  cryptoScrub(block, length, false);
  heapFree(block);
  block = nullptr;
}

int32_t messageCipherKeySize(uint32_t encryptionId) {
  switch (encryptionId) {
    case 5:
    case 10:
      return 16;
    case 6:
      return 24;
    case 7:
      return 32;
    default:
      return -1;
  }
}

uint32_t sessionKeyIndex(SessionKey key) { return static_cast<uint32_t>(key); }

}  // namespace

int32_t cipherMaterialKeyLength(uint32_t encryptionId, uint32_t realTimeCipher) {
  const int32_t message = messageCipherKeySize(encryptionId);
  if (message < 0) return -1;
  switch (realTimeCipher) {
    case 0:
    case 4:
      return message;
    case 1:
      return std::max(message, 16);
    case 2:
      return std::max(message, 24);
    case 3:
      return 32;
    default:
      return -1;
  }
}

uint32_t cipherMaterialLegacyPadding(uint32_t secretLength) { return 64 - (secretLength + 36) % 64; }

uint32_t ecdhCurveFromMessage(AuthAttributeBytes message) {
  uint32_t length = 0;
  if (const uint8_t* selector = authAttributeFind(message, kAttributeCurveSelector, &length); selector && length >= 8) {
    const uint8_t id = selector[4];
    static constexpr uint32_t kCurveOfKeyAgreement[6] = {1, 2, 3, 1, 2, 3};  // ids 3 to 8
    return id >= 3 && id <= 8 ? kCurveOfKeyAgreement[id - 3] : 0;
  }
  const uint8_t* params = authAttributeFind(message, kAttributeDomainParameters, &length);
  if (!params || length < 16) return 0;
  uint32_t sum = 16;
  for (uint32_t offset = 6; offset <= 14; offset += 2) sum += authLoadLe16(params + offset);
  if (sum != length) return 0;
  switch (authLoadLe16(params + 6)) {
    case 32:
      return 1;
    case 48:
      return 2;
    case 66:
      return 3;
    default:
      return 0;
  }
}

// --- c_Cipher_Material ----------------------------------------------------------

c_Cipher_Material::c_Cipher_Material(uint32_t curve) : curve_(curve) {}

c_Cipher_Material::~c_Cipher_Material() {
  releaseSharedSecret();
  releaseMaterialBlock(ownNonce_, nonceLength_);
  releaseMaterialBlock(peerNonce_, nonceLength_);
  scrubKeys();
}

uint32_t c_Cipher_Material::keyLength(SessionKey key) const {
  switch (key) {
    case SessionKey::QOR_ENC:
    case SessionKey::RTQOR_ENC:
    case SessionKey::SMR_ENC:
      return keyLength_ > 0 ? static_cast<uint32_t>(keyLength_) : 0;
    case SessionKey::QOR_IV:
    case SessionKey::SMR_IV:
      return 16;
    default:
      return 32;
  }
}

const uint8_t* c_Cipher_Material::clientToServer(SessionKey key) const { return keys_[sessionKeyIndex(key)][0]; }

const uint8_t* c_Cipher_Material::serverToClient(SessionKey key) const { return keys_[sessionKeyIndex(key)][1]; }

void c_Cipher_Material::releaseSharedSecret() {
  if (agreement_) agreement_->clearSharedSecret();
}

void c_Cipher_Material::scrubKeys() {
  cryptoScrub(keys_, sizeof keys_, false);
  derived_ = false;
}

Status c_Cipher_Material::installSigningKeys(c_CompoundMacSigning& signer) const {
  const char* label = krv::session_labels::kSessionKeysSigningLabel;
  const Status s = signer.update(label, clientToServer(SessionKey::SMR_MAC), kSessionKeyBufferSize, 1);
  if (failed(s)) return s;
  return signer.update(label, serverToClient(SessionKey::SMR_MAC), kSessionKeyBufferSize, 2);
}

// --- c_Cipher_Material_ECDH -----------------------------------------------------

c_Cipher_Material_ECDH* c_Cipher_Material_ECDH::create(uint32_t curve) {
  return new (std::nothrow) c_Cipher_Material_ECDH(curve);
}

c_Cipher_Material_ECDH::c_Cipher_Material_ECDH(uint32_t curve) : c_Cipher_Material(curve) {
  agreement_.reset(Crypto::ECDHKeyAgreement::create(curve, 0));
  if (!agreement_) return;
  status_ = agreement_->generateKeyPair();
  if (failed(status_)) return;
  nonceLength_ = Crypto::ECDHKeyAgreement::coordinateLength(curve);
  if (nonceLength_ != 0) {
    ownNonce_ = materialNonceBlock(nonceLength_);
    if (!ownNonce_ || failed(cryptoRandomFill(ownNonce_, nonceLength_, true))) {
      status_ = kStatusSecUnusable;
      return;
    }
  }
  ready_ = true;
  status_ = kStatusSuccess;
}

c_Cipher_Material_ECDH::~c_Cipher_Material_ECDH() = default;

Status c_Cipher_Material_ECDH::getPublicValueLength(uint32_t* length) const {
  if (!ready_ || !agreement_ || !length) return kStatusFail;
  uint32_t x = 0, y = 0;
  agreement_->publicKeyX(&x);
  agreement_->publicKeyY(&y);
  *length = x + y;
  return kStatusSuccess;
}

Status c_Cipher_Material_ECDH::addPublicValueAttribute(uint8_t* buffer, uint32_t capacity, uint32_t* written) {
  if (written) *written = 0;
  if (!ready_ || !agreement_) return kStatusFail;
  uint32_t xLength = 0, yLength = 0;
  const uint8_t* x = agreement_->publicKeyX(&xLength);
  const uint8_t* y = agreement_->publicKeyY(&yLength);
  const uint32_t total = kPublicValueHeadLength + xLength + yLength + nonceLength_;
  if (!buffer || capacity < total) return kStatusBufferTooSmall;
  authStoreLe16(buffer, kAttributePublicValue);
  authStoreLe16(buffer + 2, total);
  authStoreLe16(buffer + 4, xLength);
  authStoreLe16(buffer + 6, yLength);
  authStoreLe16(buffer + 8, nonceLength_);
  uint8_t* p = buffer + kPublicValueHeadLength;
  std::memcpy(p, x, xLength);
  std::memcpy(p + xLength, y, yLength);
  std::memcpy(p + xLength + yLength, ownNonce_, nonceLength_);
  publicValueSent_ = true;
  if (written) *written = total;
  return kStatusSuccess;
}

Status c_Cipher_Material_ECDH::takePeerPublicValue(CipherMaterialBinding& binding, AuthAttributeBytes message) {
  if (!ready_ || !agreement_) return kStatusSecUnusable;
  uint32_t total = 0;
  const uint8_t* attribute = authAttributeFind(message, kAttributePublicValue, &total);
  if (!attribute || total < kPublicValueHeadLength) return kStatusSecUnusable;
  const uint32_t xLength = authLoadLe16(attribute + 4);
  const uint32_t yLength = authLoadLe16(attribute + 6);
  const uint32_t nonceLength = authLoadLe16(attribute + 8);
  if (total != kPublicValueHeadLength + xLength + yLength + nonceLength || nonceLength != nonceLength_) {
    return kStatusSecUnusable;
  }
  const uint8_t* body = attribute + kPublicValueHeadLength;
  const Status s = agreement_->computeSharedSecret(body, xLength, body + xLength, yLength);
  if (failed(s)) return s;
  binding.serverPublicValue.assign(body, attribute + total);
  releaseMaterialBlock(peerNonce_, nonceLength_);
  peerNonce_ = materialNonceBlock(nonceLength_);
  if (!peerNonce_) {
    peerValueTaken_ = false;
    return kStatusNoMemory;
  }
  std::memcpy(peerNonce_, body + xLength + yLength, nonceLength_);
  peerValueTaken_ = true;
  return kStatusSuccess;
}

Status c_Cipher_Material_ECDH::deriveKeys(const CipherMaterialBinding& binding, uint32_t digestAlgorithm,
                                          uint32_t form) {
  if (!peerValueTaken_ || !agreement_) return kStatusSecUnusable;
  uint32_t secretLength = 0;
  const uint8_t* secret = agreement_->sharedSecret(&secretLength);
  const int32_t L = cipherMaterialKeyLength(binding.encryptionId, binding.realTimeCipher);
  Status result = kStatusSecUnusable;
  if (form != kDerivationLabelled && form != kDerivationLegacy) {
    result = kStatusInvalidArg;
  } else if (L > 0 && secret && nonceLength_ >= kDerivationNonceLength) {
    const bool labelled = form == kDerivationLabelled;
    const uint32_t l = static_cast<uint32_t>(L);
    const uint32_t outputLength = labelled ? 6 * l + 192 : 4 * l + 160;
    const uint32_t padding = labelled ? 0 : cipherMaterialLegacyPadding(secretLength);
    if (!labelled) {
      krv::evt::report(krv::ssi::EV_SSI_MODULO, kEvtLevelDebug, padding, secretLength + 36,
                       padding + secretLength + 36, binding.bindingId);
    }
    uint8_t* output = materialNonceBlock(outputLength);
    if (output) {
      const Status s = cryptoKdfDerive(
          digestAlgorithm, secret, secretLength, labelled ? krv::session_labels::kKeyDerivationLabel : nullptr,
          labelled ? krv::session_labels::kKeyDerivationLabelLength : 0, ownNonce_, kDerivationNonceLength,
          peerNonce_, kDerivationNonceLength, nullptr, 0, nullptr, 0, padding, output, outputLength);
      if (succeeded(s)) {
        // Split in table order, each key's client-to-server part first. The
        // legacy form gives RTQOR_ENC 16 bytes and no SMR_MAC; what it does
        // not fill stays zero. Deliberate, not a slip: servers of 5.15 and
        // older key their real-time records the same way, so a 32-byte
        // RTQOR_ENC there is 16 derived bytes and 16 zero bytes even where
        // the events name "AES 256". Padding it with more derived bytes
        // would lose every real-time record to those servers.
        std::memset(keys_, 0, sizeof keys_);
        const uint32_t parts[kSessionKeyCount] = {l, 16, 32, labelled ? l : 16, l, 16, labelled ? 32u : 0u};
        uint32_t at = 0;
        for (uint32_t k = 0; k < kSessionKeyCount; ++k) {
          for (uint32_t direction = 0; direction < 2; ++direction) {
            std::memcpy(keys_[k][direction], output + at, parts[k]);
            at += parts[k];
          }
        }
        if (at == outputLength) {
          derivationForm_ = form;
          keyLength_ = L;
          result = kStatusSuccess;
        }
      }
      releaseMaterialBlock(output, outputLength);
    }
  }
  releaseSharedSecret();
  if (succeeded(result)) derived_ = true;
  krv::evt::report(krv::ssi::EV_SSI_NIST_DERIVE_KEY, kEvtLevelDebug, result, binding.bindingId);
  return result;
}
