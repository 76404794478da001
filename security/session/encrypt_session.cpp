#include "security/session/encrypt_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/aes_cipher.h"
#include "crypto/chain_block_walker.h"
#include "crypto/key_derivation.h"
#include "security/session/cipher_material.h"
#include "security/session/cipher_suites.h"
#include "security/session/crypto_events.h"
#include "core/packet_queue.h"

namespace {

constexpr uint32_t kGcmWorkingBufferSize = 4096;
constexpr uint32_t kSessionNonceLength = 12;
// Type-byte bits that a received frame may not carry.
constexpr uint8_t kRefusedTypeBits = 0x80 | 0x10 | 0x02;

std::unique_ptr<Crypto::AESCipher> sessionCipher(uint32_t mode, uint32_t keyLength, const uint8_t* key,
                                                 const uint8_t* iv, uint32_t provider, uint32_t direction) {
  Crypto::AESCipher::Config config;
  std::memset(&config, 0, sizeof config);
  config.setKey(key, keyLength).setIV(iv, 16);
  config.mode = mode;
  config.provider = provider;
  std::unique_ptr<Crypto::AESCipher> cipher(Crypto::AESCipher::create(config, direction));
  if (cipher && failed(cipher->status())) cipher.reset();
  return cipher;
}

// Data bytes of a chain, or nothing when a block claims bytes it lacks.
bool sessionChainTotal(const RequestBlock* chain, uint64_t* total) {
  *total = 0;
  for (const RequestBlock* b = chain; b; b = b->nextSegment) {
    if (!b->data && b->length > 0) return false;
    *total += b->length;
  }
  return true;
}

RequestBlock* sessionLastBlock(RequestBlock* chain) {
  while (chain->nextSegment) chain = chain->nextSegment;
  return chain;
}

}  // namespace

// --- Encrypt_Session ---------------------------------------------------------------

Encrypt_Session* Encrypt_Session::create(uint32_t encryptionId, uint32_t cipherSuite, uint32_t tagLength,
                                         const c_Cipher_Material* material) {
  uint32_t keyLength;
  switch (encryptionId) {
    case 5:
      keyLength = 16;
      break;
    case 6:
      keyLength = 24;
      break;
    case 7:
      keyLength = 32;
      break;
    case 10:
      return new (std::nothrow) NULL_Encrypt_Session();
    default:
      return nullptr;
  }
  return new (std::nothrow)
      AESSession(material, authSuiteCipherModeId(cipherSuite), keyLength, tagLength, authSuiteCipherId(cipherSuite));
}

void Encrypt_Session::countUse(uint32_t length) {
  packetCount_ += 1;
  blockCount_ += length / 16 + 1;
  if (cryptoKeyUseLimitReached(packetCount_, blockCount_, 16)) rekeyNeeded_ = true;
}

void Encrypt_Session::getFrameParameters(uint32_t* trailerSize, uint32_t* constant16, uint32_t* padBlock,
                                         uint32_t* checksumLength, uint32_t* tagLength) const {
  if (trailerSize) *trailerSize = checksumLength_ + 2;
  if (constant16) *constant16 = 16;
  if (padBlock) *padBlock = padBlock_;
  if (checksumLength) *checksumLength = checksumLength_;
  if (tagLength) *tagLength = tagLength_;
}

uint32_t Encrypt_Session::protectFrame(RequestBlock* chain, uint32_t payloadLength, uint32_t counter,
                                       const uint8_t* aad, uint32_t aadLength, const uint8_t* checksum,
                                       uint8_t typeByte) {
  uint64_t total = 0;
  if (!chain || !sessionChainTotal(chain, &total) || total < tagLength_) return 0;
  countUse(static_cast<uint32_t>(total - tagLength_));
  RequestBlock* last = sessionLastBlock(chain);
  const uint32_t tail = checksumLength_ + 2 + tagLength_;
  if (!last->data || last->length < tail) return 0;
  const uint32_t pad = (padBlock_ - (uint64_t{payloadLength} + checksumLength_ + 2) % padBlock_) % padBlock_;
  const uint32_t overhead = pad + checksumLength_ + 2;
  // The chain must hold exactly this frame, or the receiver would cut it elsewhere.
  if (total != uint64_t{payloadLength} + overhead + tagLength_) return 0;
  uint8_t* trailer = last->data + last->length - tail;
  trailer[0] = typeByte;
  trailer[1] = static_cast<uint8_t>(overhead);
  if (checksum && checksumLength_ > 0) std::memcpy(trailer + 2, checksum, checksumLength_);
  uint8_t* tag = tagLength_ > 0 ? last->data + last->length - tagLength_ : nullptr;
  last->length -= tagLength_;
  const bool ok = encryptFrameData(chain, counter, aad, aadLength, tag, tagLength_);
  last->length += tagLength_;
  return ok ? static_cast<uint32_t>(total) : 0;
}

uint32_t Encrypt_Session::unprotectFrame(RequestBlock* chain, uint32_t counter, const uint8_t* aad,
                                         uint32_t aadLength, uint8_t** checksum, uint8_t* typeByte) {
  // A received frame is one contiguous block.
  if (!chain || chain->nextSegment || !chain->data || chain->length < tagLength_) return 0;
  const uint32_t decrypted = chain->length - tagLength_;
  const uint8_t* tag = chain->data + decrypted;
  countUse(decrypted);
  chain->length = decrypted;
  const bool ok = decryptFrameData(chain, counter, aad, aadLength, tag, tagLength_);
  chain->length += tagLength_;
  if (!ok || decrypted < checksumLength_ + 2) return 0;
  const uint8_t type = chain->data[decrypted - checksumLength_ - 2];
  const uint32_t overhead = chain->data[decrypted - checksumLength_ - 1];
  if (typeByte) *typeByte = type;
  if (checksum && checksumLength_ > 0) *checksum = chain->data + decrypted - checksumLength_;
  if (decrypted <= overhead || overhead >= padBlock_ + checksumLength_ + 2 || overhead < checksumLength_ + 2 ||
      (type & kRefusedTypeBits) != 0) {
    return 0;
  }
  return decrypted - overhead;
}

uint32_t Encrypt_Session::protectMessage(uint8_t* buffer, uint32_t length, uint32_t counter) {
  if (!buffer || length < tagLength_) return 0;
  const uint32_t body = length - tagLength_;
  countUse(body);
  return encryptMessageData(buffer, body, counter, tagLength_ > 0 ? buffer + body : nullptr) ? length : 0;
}

uint32_t Encrypt_Session::unprotectMessage(uint8_t* buffer, uint32_t length, uint32_t counter) {
  if (!buffer || length < tagLength_) return 0;
  const uint32_t body = length - tagLength_;
  countUse(body);
  return decryptMessageData(buffer, body, counter, tagLength_ > 0 ? buffer + body : nullptr) ? body : 0;
}

// --- AESSession --------------------------------------------------------------------

AESSession::AESSession(const c_Cipher_Material* material, uint32_t suiteMode, uint32_t keyLength, uint32_t tagLength,
                       uint32_t implementation)
    : mode_(suiteMode) {
  const uint32_t cipherMode = suiteMode == 1   ? Crypto::AESCipher::kModeCbc
                              : suiteMode == 3 ? Crypto::AESCipher::kModeGcm
                                               : 0;
  if (!material || !material->isDerived() || keyLength > material->keyLength(SessionKey::QOR_ENC)) {
    state_ = kStateFailed;
    return;
  }
  if (cipherMode == Crypto::AESCipher::kModeGcm) {
    const auto setNonce = [](Nonce& nonce, const uint8_t* ivKey) {
      std::memcpy(nonce.bytes, ivKey, 16);
      std::memset(nonce.bytes + 8, 0, 4);
      nonce.length = kSessionNonceLength;
    };
    setNonce(dataSendNonce_, material->clientToServer(SessionKey::QOR_IV));
    setNonce(dataReceiveNonce_, material->serverToClient(SessionKey::QOR_IV));
    setNonce(messageSendNonce_, material->clientToServer(SessionKey::SMR_IV));
    setNonce(messageReceiveNonce_, material->serverToClient(SessionKey::SMR_IV));
    checksumLength_ = 0;
    // The server chooses the tag length, as short as 4 bytes; the peers
    // rely on every length from 4 to 16, so it is kept, not raised.
    tagLength_ = std::clamp<uint32_t>(tagLength, 4, 16);
    padBlock_ = 1;
  }
  // CBC (suites 7 and 10) is kept as the servers speak it, deliberately:
  // each direction's cipher chains across its frames or messages (the IV of
  // one is the previous ciphertext) and nothing but the Adler-32 checksum
  // guards a frame. The "AllowUnprotectedSessions" setting does not touch
  // it; the servers that choose CBC know no other form.
  const uint32_t provider = cryptoProviderCode(implementation);
  const uint32_t enc = Crypto::AESCipher::kEncrypt, dec = Crypto::AESCipher::kDecrypt;
  dataSendCipher_ = sessionCipher(cipherMode, keyLength, material->clientToServer(SessionKey::QOR_ENC),
                                  material->clientToServer(SessionKey::QOR_IV), provider, enc);
  dataReceiveCipher_ = sessionCipher(cipherMode, keyLength, material->serverToClient(SessionKey::QOR_ENC),
                                     material->serverToClient(SessionKey::QOR_IV), provider, dec);
  messageSendCipher_ = sessionCipher(cipherMode, keyLength, material->clientToServer(SessionKey::SMR_ENC),
                                     material->clientToServer(SessionKey::SMR_IV), provider, enc);
  messageReceiveCipher_ = sessionCipher(cipherMode, keyLength, material->serverToClient(SessionKey::SMR_ENC),
                                        material->serverToClient(SessionKey::SMR_IV), provider, dec);
  state_ = dataSendCipher_ && dataReceiveCipher_ && messageSendCipher_ && messageReceiveCipher_ ? kStateReady
                                                                                                : kStateFailed;
}

AESSession::~AESSession() {
  OPENSSL_cleanse(&dataSendNonce_, sizeof dataSendNonce_);
  OPENSSL_cleanse(&dataReceiveNonce_, sizeof dataReceiveNonce_);
  OPENSSL_cleanse(&messageSendNonce_, sizeof messageSendNonce_);
  OPENSSL_cleanse(&messageReceiveNonce_, sizeof messageReceiveNonce_);
  messageReceiveCipher_.reset();
  messageSendCipher_.reset();
  dataReceiveCipher_.reset();
  dataSendCipher_.reset();
  state_ = 0;
}

bool AESSession::isGcm() const { return mode_ == 3; }

void AESSession::startGcm(Crypto::AESCipher& cipher, Nonce& nonce, uint32_t counter, const uint8_t* aad,
                            uint32_t aadLength) {
  nonce.bytes[8] = static_cast<uint8_t>(counter >> 24);
  nonce.bytes[9] = static_cast<uint8_t>(counter >> 16);
  nonce.bytes[10] = static_cast<uint8_t>(counter >> 8);
  nonce.bytes[11] = static_cast<uint8_t>(counter);
  cipher.setIv(nonce.bytes, nonce.length).setAad(aad, aad ? aadLength : 0);
}

bool AESSession::reportFailure(const char* what, Status status) const {
  krv::evt::report(krv::ssi::EV_SSI_CRYPTO_FAIL, kEvtLevelError, what, status);
  return false;
}

bool AESSession::encryptChainCbc(RequestBlock* chain) {
  ChainBlockWalker walker;
  chainWalkerInit(&walker, chain);
  ChainBlockView* view = chainWalkerBegin(&walker, 16);
  Status status = view ? kStatusSuccess : kStatusFail;
  while (view && view->available && succeeded(status)) {
    status = dataSendCipher_->process(view->data, view->available);
    if (succeeded(status)) chainWalkerAdvance(view, view->available);
  }
  chainWalkerEnd(&walker);
  chainWalkerDestroy(&walker);
  return succeeded(status) || reportFailure("AES Encrypt", status);
}

bool AESSession::encryptChainGcm(RequestBlock* chain) {
  if (!chain->nextSegment) {
    const Status status = dataSendCipher_->process(chain->data, chain->length);
    return succeeded(status) || reportFailure("AES Encrypt", status);
  }
  uint64_t total = 0;
  sessionChainTotal(chain, &total);
  if (total > kGcmWorkingBufferSize) return false;
  uint8_t working[kGcmWorkingBufferSize];
  uint32_t at = 0;
  for (const RequestBlock* b = chain; b; b = b->nextSegment) {
    if (b->length > 0) std::memcpy(working + at, b->data, b->length);
    at += b->length;
  }
  const Status status = dataSendCipher_->process(working, at);
  if (succeeded(status)) {
    at = 0;
    for (RequestBlock* b = chain; b; b = b->nextSegment) {
      if (b->length > 0) std::memcpy(b->data, working + at, b->length);
      at += b->length;
    }
  }
  OPENSSL_cleanse(working, at);
  return succeeded(status) || reportFailure("AES Encrypt", status);
}

bool AESSession::encryptFrameData(RequestBlock* chain, uint32_t counter, const uint8_t* aad, uint32_t aadLength,
                                  uint8_t* tag, uint32_t tagLength) {
  if (!isGcm()) return encryptChainCbc(chain);
  startGcm(*dataSendCipher_, dataSendNonce_, counter, aad, aadLength);
  dataSendCipher_->setTagLength(tagLength);
  const Status status = dataSendCipher_->init();
  if (failed(status)) return reportFailure("AES Encrypt", status);
  if (!encryptChainGcm(chain)) return false;
  uint32_t length = 0;
  const uint8_t* produced = dataSendCipher_->tag(tagLength, &length);
  if (tag && length > 0) std::memcpy(tag, produced, length);
  return true;
}

bool AESSession::decryptFrameData(RequestBlock* block, uint32_t counter, const uint8_t* aad, uint32_t aadLength,
                                  const uint8_t* tag, uint32_t tagLength) {
  Status status = kStatusSuccess;
  if (isGcm()) {
    startGcm(*dataReceiveCipher_, dataReceiveNonce_, counter, aad, aadLength);
    dataReceiveCipher_->setTag(tag, tagLength);
    status = dataReceiveCipher_->init();
  }
  if (succeeded(status)) status = dataReceiveCipher_->process(block->data, block->length);
  return succeeded(status) || reportFailure("AES Decrypt", status);
}

bool AESSession::encryptMessageData(uint8_t* buffer, uint32_t length, uint32_t counter, uint8_t* tag) {
  Status status = kStatusSuccess;
  if (isGcm()) {
    startGcm(*messageSendCipher_, messageSendNonce_, counter, nullptr, 0);
    messageSendCipher_->setTagLength(tagLength_);
    status = messageSendCipher_->init();
  }
  if (succeeded(status)) status = messageSendCipher_->process(buffer, length);
  if (failed(status)) return reportFailure("Encrypt SMR: ", status);
  if (tag && tagLength_ > 0) {
    uint32_t produced = 0;
    const uint8_t* bytes = messageSendCipher_->tag(tagLength_, &produced);
    std::memcpy(tag, bytes, produced);
  }
  return true;
}

bool AESSession::decryptMessageData(uint8_t* buffer, uint32_t length, uint32_t counter, const uint8_t* tag) {
  Status status = kStatusSuccess;
  if (isGcm()) {
    startGcm(*messageReceiveCipher_, messageReceiveNonce_, counter, nullptr, 0);
    messageReceiveCipher_->setTag(tag, tagLength_);
    status = messageReceiveCipher_->init();
  }
  if (succeeded(status)) status = messageReceiveCipher_->process(buffer, length);
  return succeeded(status) || reportFailure("Decrypt SMR: ", status);
}
