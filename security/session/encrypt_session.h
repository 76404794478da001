// Message encryption sessions: everything a binding exchanges with the
// server except real-time frames is protected by one, the authentication
// messages with the SMR_ENC/SMR_IV keys and the tunnel's data frames with
// QOR_ENC/QOR_IV. AESSession runs AES in CBC mode (no IV on the wire: each
// direction's cipher chains across every frame or message of its kind) or
// in GCM mode (nonce = first 8 bytes of the direction's IV key || BE32 of the
// caller's counter, tag of 4 to 16 bytes). NULL_Encrypt_Session protects
// nothing but keeps the frame layout.
//
// A protected frame is payload || padding || type byte || overhead ||
// checksum || tag. Everything before the tag is encrypted; overhead = pad +
// checksumLength + 2, and in CBC the encrypted part is a whole number of
// 16-byte blocks. The frame builder reserves overhead + tagLength bytes.
//
// The secured connection keeps sessions by reference (atomic count); frame
// operations run in "toss-crypto" work items and message operations on the
// authentication thread, one at a time per cipher.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/ref_counted.h"
#include "core/status.h"

struct RequestBlock;
class c_Cipher_Material;
namespace Crypto {
class AESCipher;
}

class Encrypt_Session : public RefCountedObj<Encrypt_Session> {
 public:
  static constexpr uint32_t kStateBuilding = 1;
  static constexpr uint32_t kStateReady = 2;
  static constexpr uint32_t kStateFailed = 4;

  // A session for the encryption id (5, 6, 7: AES with 16, 24, 32-byte keys;
  // 10: none) with the class-1 suite's mode and implementation, or null. The
  // caller keeps it only when state() is 2.
  static Encrypt_Session* create(uint32_t encryptionId, uint32_t cipherSuite, uint32_t tagLength,
                                 const c_Cipher_Material* material);

  virtual ~Encrypt_Session() = default;

  // Fills the trailer after `payloadLength` bytes and encrypts the frame in
  // place. The chain must hold exactly payload + overhead + tagLength bytes,
  // the trailer and the tag in its last block. Returns the chain's total
  // length, or 0 on failure.
  uint32_t protectFrame(RequestBlock* chain, uint32_t payloadLength, uint32_t counter, const uint8_t* aad,
                        uint32_t aadLength, const uint8_t* checksum, uint8_t typeByte);
  // Decrypts a received frame (one block) and checks its trailer; returns the
  // payload length, or 0 on failure. The type byte and, when asked and the
  // session has checksums, the address of the checksum come back.
  uint32_t unprotectFrame(RequestBlock* chain, uint32_t counter, const uint8_t* aad, uint32_t aadLength,
                          uint8_t** checksum, uint8_t* typeByte);
  // Encrypts a message body in place, its last tagLength bytes receiving the
  // tag; returns length, or 0 (nothing touched when shorter than the tag).
  uint32_t protectMessage(uint8_t* buffer, uint32_t length, uint32_t counter);
  // Decrypts a received message body in place; returns the length without
  // the tag, or 0.
  uint32_t unprotectMessage(uint8_t* buffer, uint32_t length, uint32_t counter);
  // Trailer size (checksumLength + 2), the constant 16, padBlock,
  // checksumLength and tagLength.
  void getFrameParameters(uint32_t* trailerSize, uint32_t* constant16, uint32_t* padBlock, uint32_t* checksumLength,
                          uint32_t* tagLength) const;
  void countUse(uint32_t length);

  uint32_t state() const { return state_; }
  bool rekeyNeeded() const { return rekeyNeeded_; }
  uint64_t packetCount() const { return packetCount_; }
  uint64_t blockCount() const { return blockCount_; }
  uint32_t checksumLength() const { return checksumLength_; }
  uint32_t tagLength() const { return tagLength_; }
  uint32_t padBlock() const { return padBlock_; }

 protected:
  Encrypt_Session() = default;

  // Each returns true on success.
  virtual bool encryptFrameData(RequestBlock* chain, uint32_t counter, const uint8_t* aad, uint32_t aadLength,
                                uint8_t* tag, uint32_t tagLength) = 0;
  virtual bool decryptFrameData(RequestBlock* block, uint32_t counter, const uint8_t* aad, uint32_t aadLength,
                                const uint8_t* tag, uint32_t tagLength) = 0;
  virtual bool encryptMessageData(uint8_t* buffer, uint32_t length, uint32_t counter, uint8_t* tag) = 0;
  virtual bool decryptMessageData(uint8_t* buffer, uint32_t length, uint32_t counter, const uint8_t* tag) = 0;

  uint32_t state_ = kStateBuilding;
  bool rekeyNeeded_ = false;
  uint64_t packetCount_ = 0;
  uint64_t blockCount_ = 0;
  uint32_t checksumLength_ = 4;
  uint32_t tagLength_ = 0;
  uint32_t padBlock_ = 16;
};

class AESSession final : public Encrypt_Session {
 public:
  // suiteMode 1 CBC or 3 GCM (any other mode leaves the session failed);
  // keyLength 16, 24 or 32; tagLength clamped to 4 ... 16 in GCM.
  AESSession(const c_Cipher_Material* material, uint32_t suiteMode, uint32_t keyLength, uint32_t tagLength,
             uint32_t implementation);
  ~AESSession() override;

  uint32_t mode() const { return mode_; }

 protected:
  bool encryptFrameData(RequestBlock* chain, uint32_t counter, const uint8_t* aad, uint32_t aadLength, uint8_t* tag,
                        uint32_t tagLength) override;
  bool decryptFrameData(RequestBlock* block, uint32_t counter, const uint8_t* aad, uint32_t aadLength,
                        const uint8_t* tag, uint32_t tagLength) override;
  bool encryptMessageData(uint8_t* buffer, uint32_t length, uint32_t counter, uint8_t* tag) override;
  bool decryptMessageData(uint8_t* buffer, uint32_t length, uint32_t counter, const uint8_t* tag) override;

 private:
  struct Nonce {
    uint8_t bytes[16] = {};
    uint32_t length = 0;
  };

  bool isGcm() const;
  // Gives a GCM cipher the nonce for this counter and the associated data.
  void startGcm(Crypto::AESCipher& cipher, Nonce& nonce, uint32_t counter, const uint8_t* aad, uint32_t aadLength);
  bool encryptChainCbc(RequestBlock* chain);
  bool encryptChainGcm(RequestBlock* chain);
  bool reportFailure(const char* what, Status status) const;

  const uint32_t mode_;
  std::unique_ptr<Crypto::AESCipher> dataSendCipher_;
  std::unique_ptr<Crypto::AESCipher> dataReceiveCipher_;
  std::unique_ptr<Crypto::AESCipher> messageSendCipher_;
  std::unique_ptr<Crypto::AESCipher> messageReceiveCipher_;
  Nonce dataSendNonce_;
  Nonce dataReceiveNonce_;
  Nonce messageSendNonce_;
  Nonce messageReceiveNonce_;
};

class NULL_Encrypt_Session final : public Encrypt_Session {
 public:
  NULL_Encrypt_Session() { state_ = kStateReady; }

 protected:
  bool encryptFrameData(RequestBlock*, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t) override {
    return true;
  }
  bool decryptFrameData(RequestBlock*, uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
    return true;
  }
  bool encryptMessageData(uint8_t*, uint32_t, uint32_t, uint8_t*) override { return true; }
  bool decryptMessageData(uint8_t*, uint32_t, uint32_t, const uint8_t*) override { return true; }
};
