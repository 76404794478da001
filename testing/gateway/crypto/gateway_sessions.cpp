#ifndef KRV_TESTING_ONLY
#error "the test gateway is built only into test programs"
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "testing/gateway/crypto/gateway_crypto.h"

namespace krv::gateway {

namespace {

const EVP_CIPHER* gwAes(const char* mode, size_t keyLength) {
  const int k = keyLength == 16 ? 0 : keyLength == 24 ? 1 : 2;
  if (std::strcmp(mode, "CBC") == 0) {
    const EVP_CIPHER* const kCbc[3] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    return kCbc[k];
  }
  if (std::strcmp(mode, "CTR") == 0) {
    const EVP_CIPHER* const kCtr[3] = {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()};
    return kCtr[k];
  }
  const EVP_CIPHER* const kGcm[3] = {EVP_aes_128_gcm(), EVP_aes_192_gcm(), EVP_aes_256_gcm()};
  return kGcm[k];
}

// A CBC context without padding, started once from the key and IV.
EVP_CIPHER_CTX* gwCbcContext(const Bytes& key, size_t keyLength, const Bytes& iv, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes k(key.begin(), key.begin() + std::min(keyLength, key.size()));
  k.resize(keyLength, 0);
  if (!ctx || EVP_CipherInit_ex(ctx, gwAes("CBC", keyLength), nullptr, k.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool gwCbcRun(EVP_CIPHER_CTX* ctx, uint8_t* data, size_t length) {
  int out = 0;
  return ctx && length % 16 == 0 && (length == 0 || EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(length)) == 1);
}

Bytes gwKeyOf(const Bytes& key, size_t length) {
  Bytes k(key.begin(), key.begin() + std::min(length, key.size()));
  k.resize(length, 0);
  return k;
}

// A GCM context for one key and direction, with a 12-byte nonce; null when
// it cannot be made.
EVP_CIPHER_CTX* gwGcmContext(bool encrypt, const Bytes& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, gwAes("GCM", key.size()), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// One GCM operation on a keyed context: only the nonce is set.
bool gwGcmKeyed(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t nonce[12], std::span<const uint8_t> aad,
                uint8_t* data, size_t length, uint8_t* tag, size_t tagLength) {
  int out = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
            (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &out, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (length == 0 || EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(length)) == 1);
  if (ok && !encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength), tag) == 1;
  }
  uint8_t scratch[16];
  ok = ok && EVP_CipherFinal_ex(ctx, scratch, &out) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  return ok;
}

// One GCM operation with a context made for it (records that are not on a
// hot path).
bool gwGcm(bool encrypt, const Bytes& key, const uint8_t nonce[12], std::span<const uint8_t> aad, uint8_t* data,
           size_t length, uint8_t* tag, size_t tagLength) {
  EVP_CIPHER_CTX* ctx = gwGcmContext(encrypt, key);
  const bool ok = ctx && gwGcmKeyed(ctx, encrypt, nonce, aad, data, length, tag, tagLength);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void gwRecordNonce(uint8_t block[16], uint32_t connectionValue, uint64_t sequence) {
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(connectionValue >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) block[4 + i] = static_cast<uint8_t>(sequence >> (8 * i));
  block[12] = block[13] = block[14] = 0;
  block[15] = 1;
}

}  // namespace

// --- message sessions -------------------------------------------------------------

GatewayMessageSession::GatewayMessageSession(uint32_t mode, uint32_t keyLength, uint32_t tagLength,
                                             const GatewaySessionKeys& keys)
    : mode_(mode), keyLength_(keyLength), keys_(keys) {
  if (gcm()) {
    tagLength_ = std::clamp<uint32_t>(tagLength, 4, 16);
    checksumLength_ = 0;
    padBlock_ = 1;
    return;
  }
  if (mode == 0) return;
  frameSend_ = gwCbcContext(keys.serverToClient[kGwQorEnc], keyLength, keys.serverToClient[kGwQorIv], true);
  frameReceive_ = gwCbcContext(keys.clientToServer[kGwQorEnc], keyLength, keys.clientToServer[kGwQorIv], false);
  messageSend_ = gwCbcContext(keys.serverToClient[kGwSmrEnc], keyLength, keys.serverToClient[kGwSmrIv], true);
  messageReceive_ = gwCbcContext(keys.clientToServer[kGwSmrEnc], keyLength, keys.clientToServer[kGwSmrIv], false);
}

GatewayMessageSession::~GatewayMessageSession() {
  EVP_CIPHER_CTX_free(frameSend_);
  EVP_CIPHER_CTX_free(frameReceive_);
  EVP_CIPHER_CTX_free(messageSend_);
  EVP_CIPHER_CTX_free(messageReceive_);
  EVP_CIPHER_CTX_free(gcmFrameSend_);
  EVP_CIPHER_CTX_free(gcmFrameReceive_);
  EVP_CIPHER_CTX_free(gcmMessageSend_);
  EVP_CIPHER_CTX_free(gcmMessageReceive_);
}

bool GatewayMessageSession::runGcm(bool encrypt, EVP_CIPHER_CTX** context, const Bytes& key, const Bytes& ivKey,
                                   uint32_t counter, std::span<const uint8_t> aad, uint8_t* data, size_t length,
                                   uint8_t* tag) {
  if (!*context) *context = gwGcmContext(encrypt, gwKeyOf(key, keyLength_));
  if (!*context) return false;
  uint8_t nonce[12];
  std::memcpy(nonce, ivKey.data(), 8);
  for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
  return gwGcmKeyed(*context, encrypt, nonce, aad, data, length, tag, tagLength_);
}

Bytes GatewayMessageSession::protectFrame(std::span<const uint8_t> payload, uint32_t counter,
                                          std::span<const uint8_t> aad, std::span<const uint8_t> checksum,
                                          uint8_t type) {
  const size_t pad = (padBlock_ - (payload.size() + checksumLength_ + 2) % padBlock_) % padBlock_;
  Bytes frame(payload.begin(), payload.end());
  frame.resize(frame.size() + pad, 0);
  frame.push_back(type);
  frame.push_back(static_cast<uint8_t>(pad + checksumLength_ + 2));
  for (uint32_t i = 0; i < checksumLength_; ++i) frame.push_back(i < checksum.size() ? checksum[i] : 0);
  if (mode_ == 0) return frame;
  if (!gcm()) return gwCbcRun(frameSend_, frame.data(), frame.size()) ? frame : Bytes{};
  uint8_t tag[16];
  if (!runGcm(true, &gcmFrameSend_, keys_.serverToClient[kGwQorEnc], keys_.serverToClient[kGwQorIv], counter, aad,
              frame.data(), frame.size(), tag)) {
    return {};
  }
  frame.insert(frame.end(), tag, tag + tagLength_);
  return frame;
}

std::optional<GatewayFrame> GatewayMessageSession::unprotectFrame(std::span<const uint8_t> bytes, uint32_t counter,
                                                                  std::span<const uint8_t> aad) {
  if (bytes.size() < tagLength_) return std::nullopt;
  Bytes frame(bytes.begin(), bytes.end() - tagLength_);
  if (gcm()) {
    Bytes tag(bytes.end() - tagLength_, bytes.end());
    if (!runGcm(false, &gcmFrameReceive_, keys_.clientToServer[kGwQorEnc], keys_.clientToServer[kGwQorIv], counter,
                aad, frame.data(), frame.size(), tag.data())) {
      return std::nullopt;
    }
  } else if (mode_ != 0 && !gwCbcRun(frameReceive_, frame.data(), frame.size())) {
    return std::nullopt;
  }
  if (frame.size() < checksumLength_ + 2) return std::nullopt;
  const size_t end = frame.size() - checksumLength_;
  const uint8_t type = frame[end - 2];
  const size_t overhead = frame[end - 1];
  if (overhead < checksumLength_ + 2 || overhead >= padBlock_ + checksumLength_ + 2 || frame.size() <= overhead ||
      (type & 0x92) != 0) {
    return std::nullopt;
  }
  GatewayFrame out;
  out.type = type;
  out.checksum.assign(frame.begin() + end, frame.end());
  out.payload.assign(frame.begin(), frame.end() - overhead);
  return out;
}

Bytes GatewayMessageSession::protectMessage(std::span<const uint8_t> body, uint32_t counter) {
  Bytes message(body.begin(), body.end());
  if (mode_ == 0) return message;
  if (!gcm()) return gwCbcRun(messageSend_, message.data(), message.size()) ? message : Bytes{};
  uint8_t tag[16];
  if (!runGcm(true, &gcmMessageSend_, keys_.serverToClient[kGwSmrEnc], keys_.serverToClient[kGwSmrIv], counter, {},
              message.data(), message.size(), tag)) {
    return {};
  }
  message.insert(message.end(), tag, tag + tagLength_);
  return message;
}

std::optional<Bytes> GatewayMessageSession::unprotectMessage(std::span<const uint8_t> bytes, uint32_t counter) {
  if (bytes.size() < tagLength_) return std::nullopt;
  Bytes body(bytes.begin(), bytes.end() - tagLength_);
  if (gcm()) {
    Bytes tag(bytes.end() - tagLength_, bytes.end());
    if (!runGcm(false, &gcmMessageReceive_, keys_.clientToServer[kGwSmrEnc], keys_.clientToServer[kGwSmrIv],
                counter, {}, body.data(), body.size(), tag.data())) {
      return std::nullopt;
    }
    return body;
  }
  if (mode_ != 0 && !gwCbcRun(messageReceive_, body.data(), body.size())) return std::nullopt;
  return body;
}

// --- record protection --------------------------------------------------------------

GatewayRecordProtection::GatewayRecordProtection(uint32_t mode, uint32_t realTimeCipher, uint32_t tagLength,
                                                 const GatewaySessionKeys& keys)
    : mode_(mode),
      nullCipher_(realTimeCipher == 0),
      // Choice 4 ("same as QOR") is the message cipher's length, L.
      keyLength_(realTimeCipher == 4  ? keys.cipherKeyLength
                 : realTimeCipher <= 1 ? 16
                 : realTimeCipher == 2 ? 24
                                       : 32) {
  if (mode == 2) {
    tagLength_ = tagLength < 4 ? 12 : std::min<uint32_t>(tagLength, 20);
  } else {
    tagLength_ = std::clamp<uint32_t>(tagLength, 12, 16);
  }
  sendKey_ = gwKeyOf(keys.serverToClient[kGwRtqorEnc], keyLength_);
  receiveKey_ = gwKeyOf(keys.clientToServer[kGwRtqorEnc], keyLength_);
  sendMacKey_ = gwKeyOf(keys.serverToClient[kGwRtqorMac], 20);
  receiveMacKey_ = gwKeyOf(keys.clientToServer[kGwRtqorMac], 20);
}

Bytes GatewayRecordProtection::seal(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                                    uint32_t connectionValue, uint64_t sequence) {
  Bytes record(header.begin(), header.end());
  record.insert(record.end(), payload.begin(), payload.end());
  uint8_t* body = record.data() + header.size();
  uint8_t block[16];
  gwRecordNonce(block, connectionValue, sequence);
  if (mode_ == 2) {
    if (!nullCipher_) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int out = 0;
      const bool ok = EVP_EncryptInit_ex(ctx, gwAes("CTR", keyLength_), nullptr, sendKey_.data(), block) == 1 &&
                      (payload.empty() || EVP_EncryptUpdate(ctx, body, &out, body, static_cast<int>(payload.size())) == 1);
      EVP_CIPHER_CTX_free(ctx);
      if (!ok) return {};
    }
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), sendMacKey_.data(), static_cast<int>(sendMacKey_.size()), record.data(), record.size(), mac,
         &macLength);
    record.insert(record.end(), mac, mac + tagLength_);
    return record;
  }
  uint8_t tag[32];
  if (nullCipher_) {
    unsigned int length = 0;
    EVP_Digest(record.data(), record.size(), tag, &length, EVP_sha256(), nullptr);
  } else if (!gwGcm(true, sendKey_, block, header, body, payload.size(), tag, 16)) {
    return {};
  }
  record.insert(record.end(), tag, tag + tagLength_);
  return record;
}

std::optional<Bytes> GatewayRecordProtection::open(std::span<const uint8_t> record, uint32_t headerLength,
                                                   uint32_t connectionValue, uint64_t sequence) {
  if (record.size() <= headerLength || record.size() - headerLength <= tagLength_) return std::nullopt;
  const size_t signedLength = record.size() - tagLength_;
  Bytes payload(record.begin() + headerLength, record.begin() + signedLength);
  Bytes tag(record.begin() + signedLength, record.end());
  uint8_t block[16];
  gwRecordNonce(block, connectionValue, sequence);
  if (mode_ == 2) {
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), receiveMacKey_.data(), static_cast<int>(receiveMacKey_.size()), record.data(), signedLength, mac,
         &macLength);
    if (CRYPTO_memcmp(mac, tag.data(), tagLength_) != 0) return std::nullopt;
    if (!nullCipher_) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int out = 0;
      const bool ok = EVP_DecryptInit_ex(ctx, gwAes("CTR", keyLength_), nullptr, receiveKey_.data(), block) == 1 &&
                      (payload.empty() ||
                       EVP_DecryptUpdate(ctx, payload.data(), &out, payload.data(), static_cast<int>(payload.size())) == 1);
      EVP_CIPHER_CTX_free(ctx);
      if (!ok) return std::nullopt;
    }
    return payload;
  }
  if (nullCipher_) {
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(record.data(), signedLength, digest, &length, EVP_sha256(), nullptr);
    if (CRYPTO_memcmp(digest, tag.data(), tagLength_) != 0) return std::nullopt;
    return payload;
  }
  if (!gwGcm(false, receiveKey_, block, record.first(headerLength), payload.data(), payload.size(), tag.data(),
             tagLength_)) {
    return std::nullopt;
  }
  return payload;
}

}  // namespace krv::gateway
