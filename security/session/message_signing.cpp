#include "security/session/message_signing.h"

#include <cstring>

#include "crypto/key_derivation.h"
#include "crypto/legacy_digest.h"
#include "crypto/random.h"
#include "security/session/crypto_events.h"
#include "crypto/session_labels.h"
#include "core/heap.h"

namespace labels = krv::session_labels;

namespace {

uint8_t* signingKeyBlock(uint32_t length) {
  return static_cast<uint8_t*>(heapAlloc(utilityHeap(), length, kHeapWipeOnFree));
}

void releaseSigningKey(uint8_t*& key, uint32_t length) {
  if (!key) return;
  cryptoScrub(key, length, false);
  heapFree(key);
  key = nullptr;
}

// MD5(first 16 seed bytes || direction text) into a new 16-byte block.
uint8_t* legacyKeyFromSeed(const void* seed, const char* directionText) {
  uint8_t* key = signingKeyBlock(16);
  if (!key) return nullptr;
  Md5Context context;
  md5Init(&context);
  md5Update(&context, seed, 16);
  md5Update(&context, directionText, labels::kLegacyDirectionTextLength);
  md5Final(key, &context);
  cryptoScrub(&context, sizeof context, true);
  return key;
}

}  // namespace

// --- legacy signer ---------------------------------------------------------------

c_LegacySigning::c_LegacySigning() {
  clientToServer_ = legacyKeyFromSeed(labels::kLegacySeedText, labels::kLegacyClientToServerText);
  serverToClient_ = legacyKeyFromSeed(labels::kLegacySeedText, labels::kLegacyServerToClientText);
}

c_LegacySigning::~c_LegacySigning() { releaseKeys(); }

void c_LegacySigning::releaseKeys() {
  releaseSigningKey(clientToServer_, keyLength_);
  releaseSigningKey(serverToClient_, keyLength_);
}

Status c_LegacySigning::resetFromSeed(const uint8_t* seed, uint32_t length) {
  if (!seed || length < 16) return kStatusFail;
  uint8_t* c2s = legacyKeyFromSeed(seed, labels::kLegacyClientToServerText);
  uint8_t* s2c = legacyKeyFromSeed(seed, labels::kLegacyServerToClientText);
  if (!c2s || !s2c) {
    releaseSigningKey(c2s, 16);
    releaseSigningKey(s2c, 16);
    return kStatusFail;
  }
  releaseKeys();
  clientToServer_ = c2s;
  serverToClient_ = s2c;
  keyLength_ = 16;
  origin_ = kOriginSeed;
  krv::evt::report(krv::ssi::EV_SSI_LEAP_SIGN_KEY, kEvtLevelDebug);
  return kStatusSuccess;
}

Status c_LegacySigning::deriveFromEapKey(const uint8_t* material, uint32_t length) {
  if (!material || length == 0) return kStatusNoMemory;
  releaseKeys();
  keyLength_ = 64;
  clientToServer_ = signingKeyBlock(64);
  serverToClient_ = signingKeyBlock(64);
  Status status = clientToServer_ && serverToClient_ ? kStatusSuccess : kStatusNoMemory;
  if (succeeded(status)) {
    status = cryptoKdfDerive(0, material, length, nullptr, 0, nullptr, 0, nullptr, 0, labels::kEapClientToServerLabel,
                             labels::kEapSigningLabelLength, labels::kLegacyEapContextText,
                             labels::kLegacyEapContextTextLength, 0, clientToServer_, 64);
  }
  if (succeeded(status)) {
    status = cryptoKdfDerive(0, material, length, nullptr, 0, nullptr, 0, nullptr, 0, labels::kEapServerToClientLabel,
                             labels::kEapSigningLabelLength, labels::kLegacyEapContextText,
                             labels::kLegacyEapContextTextLength, 0, serverToClient_, 64);
  }
  if (failed(status)) {
    krv::evt::report(krv::ssi::EV_SSI_EAP_KEY_ERROR, kEvtLevelError, status);
    releaseKeys();
    return status;
  }
  origin_ = kOriginEap;
  krv::evt::report(krv::ssi::EV_SSI_EAP_SIGN_KEY, kEvtLevelDebug);
  return kStatusSuccess;
}

// --- compound signer -------------------------------------------------------------

c_CompoundMacSigning::c_CompoundMacSigning() { init(3, 32); }

c_CompoundMacSigning::~c_CompoundMacSigning() { releaseKeys(); }

void c_CompoundMacSigning::releaseKeys() {
  releaseSigningKey(clientToServer_, keyLength_);
  releaseSigningKey(serverToClient_, keyLength_);
}

Status c_CompoundMacSigning::init(uint32_t digestAlgorithm, uint32_t keyLength) {
  if (digestAlgorithm == 0 || keyLength == 0) return kStatusInvalidArg;
  releaseKeys();
  clientToServerUpdates_ = 0;
  serverToClientUpdates_ = 0;
  compounded_ = false;
  digestAlgorithm_ = digestAlgorithm;
  keyLength_ = keyLength;
  clientToServer_ = signingKeyBlock(keyLength);
  serverToClient_ = signingKeyBlock(keyLength);
  if (!clientToServer_ || !serverToClient_) {
    releaseKeys();
    return kStatusNoMemory;
  }
  const char* scheme = labels::compoundSchemeLabel(digestAlgorithm);
  const auto schemeLength = static_cast<uint32_t>(std::strlen(scheme));
  Status s = cryptoKdfDerive(digestAlgorithm, nullptr, 0, scheme, schemeLength, nullptr, 0, nullptr, 0,
                             labels::kCompoundContextText, labels::kCompoundContextTextLength,
                             labels::kCompoundClientToServerLabel, labels::kCompoundDirectionLabelLength, 0,
                             clientToServer_, keyLength);
  if (succeeded(s)) {
    s = cryptoKdfDerive(digestAlgorithm, nullptr, 0, scheme, schemeLength, nullptr, 0, nullptr, 0,
                        labels::kCompoundContextText, labels::kCompoundContextTextLength,
                        labels::kCompoundServerToClientLabel, labels::kCompoundDirectionLabelLength, 0,
                        serverToClient_, keyLength);
  }
  // Keys that were never derived must not pass for keys.
  if (failed(s)) releaseKeys();
  return s;
}

uint32_t c_CompoundMacSigning::keyLength() const {
  return digestAlgorithm_ != 0 && clientToServer_ && serverToClient_ ? keyLength_ : 0;
}

const uint8_t* c_CompoundMacSigning::key(uint32_t direction) const {
  return direction == 0 ? clientToServer_ : serverToClient_;
}

Status c_CompoundMacSigning::updateKey(uint8_t* key, uint32_t& count, const char* label, const uint8_t* data,
                                       uint32_t length) {
  const uint32_t n = count++;
  const uint8_t counter[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  const char* scheme = labels::compoundSchemeLabel(digestAlgorithm_);
  return cryptoKdfDerive(digestAlgorithm_, key, keyLength_, scheme, static_cast<uint32_t>(std::strlen(scheme)),
                         counter, sizeof counter, nullptr, 0, label,
                         label ? static_cast<uint32_t>(std::strlen(label)) : 0, data, length, 0, key, keyLength_);
}

Status c_CompoundMacSigning::update(const char* label, const uint8_t* data, uint32_t length, uint32_t selector) {
  if (keyLength() == 0) return kStatusInvalidState;
  if (selector > 2) return kStatusSuccess;
  if (selector != 2) {
    const Status s = updateKey(clientToServer_, clientToServerUpdates_, label, data, length);
    if (failed(s)) return s;
  }
  if (selector != 1) return updateKey(serverToClient_, serverToClientUpdates_, label, data, length);
  return kStatusSuccess;
}

Status c_CompoundMacSigning::compound(const char* label, const uint8_t* data, uint32_t length, uint32_t selector) {
  if (length == 0) return kStatusInvalidArg;
  const Status s = update(label, data, length, selector);
  // Only material that reached a key counts as compounded.
  if (succeeded(s) && selector <= 2) compounded_ = true;
  return s;
}
