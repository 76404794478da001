#include "security/session/rt_record_protection.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/aes_cipher.h"
#include "crypto/digest.h"
#include "crypto/key_derivation.h"
#include "security/session/cipher_suites.h"
#include "security/session/crypto_events.h"
#include "core/heap.h"
#include "core/packet_queue.h"

namespace {

constexpr uint32_t kRtHmacLength = 20;
constexpr uint32_t kRtNullDigestLength = 32;
constexpr uint32_t kRtNonceLength = 12;

std::unique_ptr<Crypto::AESCipher> rtCipher(uint32_t mode, uint32_t keyLength, const uint8_t* key, uint32_t provider,
                                            uint32_t direction) {
  Crypto::AESCipher::Config config;
  std::memset(&config, 0, sizeof config);
  config.setKey(key, keyLength);
  config.mode = mode;
  config.provider = provider;
  return std::unique_ptr<Crypto::AESCipher>(Crypto::AESCipher::create(config, direction));
}

// The chain's last segment.
RequestBlock* rtLastSegment(RequestBlock* frame) {
  while (frame->nextSegment) frame = frame->nextSegment;
  return frame;
}

}  // namespace

void rtSecCounterBlock(uint8_t block[16], uint32_t connectionValue, uint64_t sequence) {
  block[0] = static_cast<uint8_t>(connectionValue >> 24);
  block[1] = static_cast<uint8_t>(connectionValue >> 16);
  block[2] = static_cast<uint8_t>(connectionValue >> 8);
  block[3] = static_cast<uint8_t>(connectionValue);
  for (int i = 0; i < 8; ++i) block[4 + i] = static_cast<uint8_t>(sequence >> (8 * i));
  block[12] = 0;
  block[13] = 0;
  block[14] = 0;
  block[15] = 1;
}

// --- cRtSec ----------------------------------------------------------------------

cRtSec::~cRtSec() {
  ready_ = false;
  keyLength_ = 0;
  macKeyLength_ = 0;
}

void cRtSec::configureKeys(uint32_t keySizeCode, uint32_t keyLength) {
  nullCipher_ = keySizeCode == 0;
  if (keySizeCode == 4) {
    // "Same as QOR": the message cipher's length, which RTQOR_ENC has; a
    // length that is no AES key size leaves 0, which init refuses.
    keyLength_ = keyLength == 16 || keyLength == 24 || keyLength == 32 ? keyLength : 0;
  } else {
    keyLength_ = keySizeCode <= 1 ? 16 : keySizeCode == 2 ? 24 : 32;
  }
  blockSize_ = 16;
}

void cRtSec::countUse(uint32_t length) {
  packetCount_ += 1;
  blockCount_ += length / blockSize_ + 1;
  if (cryptoKeyUseLimitReached(packetCount_, blockCount_, blockSize_)) rekeyNeeded_ = true;
}

Status cRtSec::checkSendSequence(const uint64_t* sequence) const {
  if (!sequence) return kStatusInvalidArg;
  return *sequence > lastSent_ ? kStatusSuccess : kStatusSequenceNotAbove;
}

Status cRtSec::checkReceiveSequence(const uint64_t* sequence) const {
  if (!sequence) return kStatusInvalidArg;
  return *sequence > lastReceived_ ? kStatusSuccess : kStatusSequenceNotAbove;
}

RequestBlock* cRtSec::newTagBlock(uint32_t room) const {
  auto* block = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + room, 0));
  if (!block) return nullptr;
  block->data = reinterpret_cast<uint8_t*>(block + 1);
  block->length = tagLength_;
  return block;
}

// --- counter mode with HMAC-SHA-1 --------------------------------------------------

cRtSecCtr::cRtSecCtr(uint32_t implementation) : cRtSec(implementation) {}

cRtSecCtr::~cRtSecCtr() = default;

void cRtSecCtr::configure(uint32_t keySizeCode, uint32_t tagLength, uint32_t keyLength) {
  configureKeys(keySizeCode, keyLength);
  macKeyLength_ = kRtHmacLength;
  tagLength_ = tagLength < 4 ? 12 : std::min(tagLength, kRtHmacLength);
}

Status cRtSecCtr::initObjects(const uint8_t* sendKey, const uint8_t* receiveKey, const uint8_t* sendMacKey,
                              const uint8_t* receiveMacKey) {
  // The HMAC digest follows the MAC key length, always 20 here: SHA-1.
  sendMac_.reset(Crypto::HMAC::create(Crypto::Digest::kSha1, 0));
  receiveMac_.reset(Crypto::HMAC::create(Crypto::Digest::kSha1, 0));
  if (!sendMac_ || !receiveMac_) return kStatusNoMemory;
  sendMac_->setKey(sendMacKey, macKeyLength_);
  receiveMac_->setKey(receiveMacKey, macKeyLength_);
  if (!nullCipher_) {
    const uint32_t provider = cryptoProviderCode(implementation_);
    sendCipher_ = rtCipher(Crypto::AESCipher::kModeCtr, keyLength_, sendKey, provider, Crypto::AESCipher::kEncrypt);
    receiveCipher_ =
        rtCipher(Crypto::AESCipher::kModeCtr, keyLength_, receiveKey, provider, Crypto::AESCipher::kDecrypt);
    if (!sendCipher_ || !receiveCipher_) return kStatusNoMemory;
  }
  ready_ = true;
  return kStatusSuccess;
}

Status cRtSecCtr::init(uint32_t keySizeCode, uint32_t tagLength, const uint8_t* sendKey, const uint8_t* receiveKey,
                       uint32_t keyLength, const uint8_t* sendMacKey, const uint8_t* receiveMacKey,
                       uint32_t macKeyLength, uint32_t sequenceBase) {
  sequenceBase_ = sequenceBase;
  if (!sendKey || !receiveKey || !sendMacKey || !receiveMacKey) return kStatusInvalidArg;
  configure(keySizeCode, tagLength, keyLength);
  if (keyLength_ == 0 || keyLength < keyLength_ || macKeyLength < macKeyLength_) return kStatusInvalidArg;
  const Status status = initObjects(sendKey, receiveKey, sendMacKey, receiveMacKey);
  krv::evt::report(krv::ssi::EV_SSI_CTR_RTQORINIT_STATUS, kEvtLevelDebug, status);
  return status;
}

Status cRtSecCtr::prepareOutgoing(RequestBlock* frame, uint32_t connectionValue, const uint64_t* sequence) {
  const Status order = checkSendSequence(sequence);
  if (failed(order)) return order;
  if (!ready_) return kStatusNotInitialized;
  if (nullCipher_) {
    lastSent_ = *sequence;
    return kStatusSuccess;
  }
  RequestBlock* payload = frame ? frame->nextSegment : nullptr;
  if (!payload || (!payload->data && payload->length > 0)) return kStatusSecUnusable;
  uint8_t counter[16];
  rtSecCounterBlock(counter, connectionValue, *sequence);
  sendCipher_->setIv(counter, sizeof counter);
  Status status = sendCipher_->init();
  if (succeeded(status)) status = sendCipher_->process(payload->data, payload->length);
  OPENSSL_cleanse(counter, sizeof counter);
  if (failed(status)) return status;
  countUse(payload->length);
  lastSent_ = *sequence;
  return kStatusSuccess;
}

Status cRtSecCtr::sealOutgoing(RequestBlock* frame) {
  if (!frame) return kStatusSecUnusable;
  if (!ready_) return kStatusNotInitialized;
  RequestBlock* tag = newTagBlock(kRtHmacLength);
  if (!tag) return kStatusSecUnusable;
  Status status = sendMac_->init();
  for (RequestBlock* b = frame; b && succeeded(status); b = b->nextSegment) status = sendMac_->update(b->data, b->length);
  if (succeeded(status)) status = sendMac_->final(tag->data, kRtHmacLength, nullptr);
  if (failed(status)) {
    heapFree(tag);
    return status;
  }
  rtLastSegment(frame)->nextSegment = tag;
  return kStatusSuccess;
}

Status cRtSecCtr::openIncoming(uint8_t* record, uint32_t total, uint32_t header, uint32_t* tagLength,
                               uint32_t connectionValue, const uint64_t* sequence) {
  const Status order = checkReceiveSequence(sequence);
  if (failed(order)) return order;
  if (!record || total <= header || total - header <= tagLength_) return kStatusSecBadRecord;
  if (!ready_) return kStatusNotInitialized;
  uint8_t mac[kRtHmacLength];
  Status status = receiveMac_->init();
  if (succeeded(status)) status = receiveMac_->update(record, total - tagLength_);
  if (succeeded(status)) status = receiveMac_->final(mac, sizeof mac, nullptr);
  if (failed(status)) return status;
  if (CRYPTO_memcmp(mac, record + total - tagLength_, tagLength_) != 0) return kStatusTagMismatch;
  if (!nullCipher_) {
    const uint32_t payload = total - header - tagLength_;
    countUse(payload);
    uint8_t counter[16];
    rtSecCounterBlock(counter, connectionValue, *sequence);
    receiveCipher_->setIv(counter, sizeof counter);
    status = receiveCipher_->init();
    if (succeeded(status)) status = receiveCipher_->process(record + header, payload);
    OPENSSL_cleanse(counter, sizeof counter);
    if (failed(status)) return status;
  }
  if (tagLength) *tagLength = tagLength_;
  lastReceived_ = *sequence;
  return kStatusSuccess;
}

// --- GCM -------------------------------------------------------------------------

cRtSecGcm::cRtSecGcm(uint32_t implementation) : cRtSec(implementation) {}

cRtSecGcm::~cRtSecGcm() { OPENSSL_cleanse(nonce_, sizeof nonce_); }

void cRtSecGcm::configure(uint32_t keySizeCode, uint32_t tagLength, uint32_t keyLength) {
  configureKeys(keySizeCode, keyLength);
  macKeyLength_ = 16;
  tagLength_ = std::clamp<uint32_t>(tagLength, 12, 16);
}

Status cRtSecGcm::initObjects(const uint8_t* sendKey, const uint8_t* receiveKey) {
  if (nullCipher_) {
    nullDigest_.reset(Crypto::Digest::create(Crypto::Digest::kSha256, 0));
    if (!nullDigest_) return kStatusFail;
    krv::evt::report(krv::ssi::EV_SSI_RTQOR_NULL_CIPHER, kEvtLevelWarning);
  } else {
    const uint32_t provider = cryptoProviderCode(implementation_);
    sendCipher_ = rtCipher(Crypto::AESCipher::kModeGcm, keyLength_, sendKey, provider, Crypto::AESCipher::kEncrypt);
    receiveCipher_ =
        rtCipher(Crypto::AESCipher::kModeGcm, keyLength_, receiveKey, provider, Crypto::AESCipher::kDecrypt);
    if (!sendCipher_ || !receiveCipher_) return kStatusFail;
    sendCipher_->setTagLength(tagLength_);
  }
  ready_ = true;
  return kStatusSuccess;
}

Status cRtSecGcm::init(uint32_t keySizeCode, uint32_t tagLength, const uint8_t* sendKey, const uint8_t* receiveKey,
                       uint32_t keyLength, const uint8_t*, const uint8_t*, uint32_t, uint32_t sequenceBase) {
  sequenceBase_ = sequenceBase;
  if (!sendKey || !receiveKey) return kStatusInvalidArg;
  configure(keySizeCode, tagLength, keyLength);
  if (keyLength_ == 0 || keyLength < keyLength_) return kStatusInvalidArg;
  const Status status = initObjects(sendKey, receiveKey);
  krv::evt::report(krv::ssi::EV_SSI_GCM_RTQORINIT_STATUS, kEvtLevelDebug, status);
  return status;
}

Status cRtSecGcm::prepareOutgoing(RequestBlock*, uint32_t connectionValue, const uint64_t* sequence) {
  const Status order = checkSendSequence(sequence);
  if (failed(order)) return order;
  rtSecCounterBlock(nonce_, connectionValue, *sequence);
  nonceLength_ = kRtNonceLength;
  noncePrepared_ = true;
  lastSent_ = *sequence;
  return kStatusSuccess;
}

Status cRtSecGcm::seal(RequestBlock* frame) {
  if (!frame || !frame->nextSegment || frame->nextSegment->nextSegment) return kStatusBadFrameLayout;
  if (!ready_) return kStatusNotInitialized;
  if (!noncePrepared_) return kStatusInvalidState;
  RequestBlock* payload = frame->nextSegment;
  if ((!frame->data && frame->length > 0) || (!payload->data && payload->length > 0)) return kStatusSecUnusable;
  RequestBlock* tag = newTagBlock(16);
  if (!tag) return kStatusNoMemory;
  Status status = kStatusSuccess;
  if (nullCipher_) {
    uint8_t digest[kRtNullDigestLength];
    status = nullDigest_->init();
    if (succeeded(status)) status = nullDigest_->update(frame->data, frame->length);
    if (succeeded(status)) status = nullDigest_->update(payload->data, payload->length);
    if (succeeded(status)) status = nullDigest_->final(digest, sizeof digest, nullptr);
    if (succeeded(status)) std::memcpy(tag->data, digest, tagLength_);
  } else {
    countUse(payload->length);
    sendCipher_->setIv(nonce_, nonceLength_).setAad(frame->data, frame->length);
    status = sendCipher_->init();
    if (succeeded(status)) status = sendCipher_->process(payload->data, payload->length);
    if (succeeded(status)) {
      uint32_t length = 0;
      const uint8_t* produced = sendCipher_->tag(tagLength_, &length);
      std::memcpy(tag->data, produced, length);
    }
  }
  noncePrepared_ = false;
  OPENSSL_cleanse(nonce_, sizeof nonce_);
  if (failed(status)) {
    heapFree(tag);
    return status;
  }
  payload->nextSegment = tag;
  return kStatusSuccess;
}

Status cRtSecGcm::sealOutgoing(RequestBlock* frame) {
  const Status status = seal(frame);
  if (failed(status)) krv::evt::report(krv::ssi::EV_SSI_GCM_RTQORFINISHENCRYPT_STATUS, kEvtLevelDebug, status);
  return status;
}

Status cRtSecGcm::openIncoming(uint8_t* record, uint32_t total, uint32_t header, uint32_t* tagLength,
                               uint32_t connectionValue, const uint64_t* sequence) {
  const Status order = checkReceiveSequence(sequence);
  if (failed(order)) return order;
  if (!record || total <= header || total - header <= tagLength_) return kStatusSecBadRecord;
  if (!ready_) return kStatusNotInitialized;
  const uint8_t* receivedTag = record + total - tagLength_;
  if (nullCipher_) {
    uint8_t digest[kRtNullDigestLength];
    Status status = nullDigest_->init();
    if (succeeded(status)) status = nullDigest_->update(record, total - tagLength_);
    if (succeeded(status)) status = nullDigest_->final(digest, sizeof digest, nullptr);
    if (failed(status)) return status;
    if (CRYPTO_memcmp(digest, receivedTag, tagLength_) != 0) return kStatusTagMismatch;
  } else {
    const uint32_t payload = total - header - tagLength_;
    countUse(payload);
    uint8_t nonce[16];
    rtSecCounterBlock(nonce, connectionValue, *sequence);
    receiveCipher_->setIv(nonce, kRtNonceLength).setAad(record, header).setTag(receivedTag, tagLength_);
    Status status = receiveCipher_->init();
    if (succeeded(status)) status = receiveCipher_->process(record + header, payload);
    OPENSSL_cleanse(nonce, sizeof nonce);
    if (failed(status)) return status;
  }
  if (tagLength) *tagLength = tagLength_;
  lastReceived_ = *sequence;
  return kStatusSuccess;
}
