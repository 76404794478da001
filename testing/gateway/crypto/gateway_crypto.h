// The test gateway's half of session security: the server's key agreement,
// session-key derivation, message sessions and real-time record protection,
// written directly on OpenSSL from the wire formats, so that a fault shared
// with the client's classes cannot pass both ends. The gateway sends with the
// server-to-client keys and checks with the client-to-server keys. It shares
// only the fixed texts (crypto/session_labels.h) with the client.
//
// Test programs and tools only; its sources refuse to build elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct evp_pkey_st;
struct evp_cipher_ctx_st;

namespace krv::gateway {

using Bytes = std::vector<uint8_t>;

// --- key derivation ----------------------------------------------------------------

// OpenSSL's single-step KDF (digest form) and the ANSI X9.63 KDF.
Bytes gwSskdf(const char* digest, std::span<const uint8_t> secret, std::span<const uint8_t> fixedInfo,
              size_t length);
Bytes gwX963Kdf(const char* digest, std::span<const uint8_t> secret, std::span<const uint8_t> sharedInfo,
                size_t length);

enum GwKey : uint32_t { kGwQorEnc, kGwQorIv, kGwRtqorMac, kGwRtqorEnc, kGwSmrEnc, kGwSmrIv, kGwSmrMac, kGwKeyCount };

// The seven session keys as the server holds them; each vector has the
// bytes the derivation gave that key (the legacy form's RTQOR_ENC has 16,
// its SMR_MAC none).
struct GatewaySessionKeys {
  Bytes clientToServer[kGwKeyCount];
  Bytes serverToClient[kGwKeyCount];
  uint32_t cipherKeyLength = 0;  // L
};

// L for the encryption id and the real-time cipher choice, 0 when invalid.
uint32_t gwCipherKeyLength(uint32_t encryptionId, uint32_t realTimeCipher);

// Form 1: SSKDF with the digest of the id (3 SHA-384 in use) over the
// labelled fields; form 0: X9.63 with SHA-1 and zero padding. Nonces are the
// first 16 bytes of each side's.
std::optional<GatewaySessionKeys> gwDeriveSessionKeys(uint32_t form, uint32_t digestAlgorithm,
                                                      std::span<const uint8_t> secret,
                                                      std::span<const uint8_t> clientNonce,
                                                      std::span<const uint8_t> serverNonce, uint32_t encryptionId,
                                                      uint32_t realTimeCipher);

// --- key agreement -------------------------------------------------------------------

class GatewayEcdh {
 public:
  // A fresh key pair and random nonce on curve 1, 2 or 3 (P-256/384/521).
  explicit GatewayEcdh(uint32_t curve);
  ~GatewayEcdh();
  GatewayEcdh(const GatewayEcdh&) = delete;
  GatewayEcdh& operator=(const GatewayEcdh&) = delete;

  bool valid() const { return key_ != nullptr; }
  // The server's attribute 19: type, total length, X/Y/nonce lengths, X, Y, nonce.
  Bytes publicValueAttribute() const;
  // Takes the client's attribute 19 and computes the shared secret.
  bool takeClientValue(std::span<const uint8_t> attribute);
  const Bytes& sharedSecret() const { return secret_; }
  const Bytes& clientNonce() const { return clientNonce_; }
  const Bytes& serverNonce() const { return nonce_; }

 private:
  uint32_t curve_;
  uint32_t length_;
  evp_pkey_st* key_ = nullptr;
  Bytes x_, y_, nonce_, secret_, clientNonce_;
};

// --- message sessions -------------------------------------------------------------

struct GatewayFrame {
  Bytes payload;
  uint8_t type = 0;
  Bytes checksum;
};

class GatewayMessageSession {
 public:
  // mode 1 CBC (checksum 4, padding to 16), 3 GCM (no checksum, tag
  // clamped to 4 ... 16) or 0 the null session (the CBC layout in clear);
  // keyLength 16, 24 or 32.
  GatewayMessageSession(uint32_t mode, uint32_t keyLength, uint32_t tagLength, const GatewaySessionKeys& keys);
  ~GatewayMessageSession();
  GatewayMessageSession(const GatewayMessageSession&) = delete;
  GatewayMessageSession& operator=(const GatewayMessageSession&) = delete;

  uint32_t tagLength() const { return tagLength_; }
  uint32_t checksumLength() const { return checksumLength_; }
  // Frame bytes as the server sends them (server-to-client QOR keys).
  Bytes protectFrame(std::span<const uint8_t> payload, uint32_t counter, std::span<const uint8_t> aad,
                     std::span<const uint8_t> checksum, uint8_t type);
  // A client frame checked and opened (client-to-server QOR keys).
  std::optional<GatewayFrame> unprotectFrame(std::span<const uint8_t> frame, uint32_t counter,
                                             std::span<const uint8_t> aad);
  // Message body || tag (server-to-client SMR keys); CBC bodies are whole blocks.
  Bytes protectMessage(std::span<const uint8_t> body, uint32_t counter);
  std::optional<Bytes> unprotectMessage(std::span<const uint8_t> message, uint32_t counter);

 private:
  bool gcm() const { return mode_ == 3; }
  bool runGcm(bool encrypt, evp_cipher_ctx_st** context, const Bytes& key, const Bytes& ivKey, uint32_t counter,
              std::span<const uint8_t> aad, uint8_t* data, size_t length, uint8_t* tag);

  uint32_t mode_;
  uint32_t keyLength_;
  uint32_t tagLength_ = 0;
  uint32_t checksumLength_ = 4;
  uint32_t padBlock_ = 16;
  GatewaySessionKeys keys_;
  // CBC chains, one per direction and kind, started once from the IV keys.
  evp_cipher_ctx_st* frameSend_ = nullptr;
  evp_cipher_ctx_st* frameReceive_ = nullptr;
  evp_cipher_ctx_st* messageSend_ = nullptr;
  evp_cipher_ctx_st* messageReceive_ = nullptr;
  // GCM contexts, one per direction and kind, keyed once (each operation
  // only sets its nonce).
  evp_cipher_ctx_st* gcmFrameSend_ = nullptr;
  evp_cipher_ctx_st* gcmFrameReceive_ = nullptr;
  evp_cipher_ctx_st* gcmMessageSend_ = nullptr;
  evp_cipher_ctx_st* gcmMessageReceive_ = nullptr;
};

// --- real-time record protection ---------------------------------------------------

class GatewayRecordProtection {
 public:
  // mode 2 CTR + HMAC-SHA-1 or 3 GCM; realTimeCipher 0 is the null cipher,
  // 1 to 3 AES-128/192/256, 4 AES with the message cipher's key length.
  GatewayRecordProtection(uint32_t mode, uint32_t realTimeCipher, uint32_t tagLength, const GatewaySessionKeys& keys);

  uint32_t tagLength() const { return tagLength_; }
  // header || payload || tag, sealed with the server-to-client RTQOR keys.
  Bytes seal(std::span<const uint8_t> header, std::span<const uint8_t> payload, uint32_t connectionValue,
             uint64_t sequence);
  // The payload of a client record, or nothing when it does not check.
  std::optional<Bytes> open(std::span<const uint8_t> record, uint32_t headerLength, uint32_t connectionValue,
                            uint64_t sequence);

 private:
  uint32_t mode_;
  bool nullCipher_;
  uint32_t keyLength_;
  uint32_t tagLength_;
  Bytes sendKey_, receiveKey_, sendMacKey_, receiveMacKey_;
};

}  // namespace krv::gateway
