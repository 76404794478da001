// Record protection of real-time frames with a binding's RTQOR keys.
// cRtSecCtr: AES in counter mode, then HMAC-SHA-1 over header and
// ciphertext, cut to the tag length. cRtSecGcm: AES-GCM with the header as
// associated data and a tag of 12 to 16 bytes. Both offer a null cipher
// (real-time cipher choice 0) in which the payload stays in clear and only
// the tag protects the record: an HMAC-SHA-1 in counter mode, an unkeyed
// SHA-256 digest in GCM (kept for the peers that expect it; it authenticates
// nothing, and its creation is reported as a warning).
//
// Record on the wire: header || payload || tag; the header is never
// encrypted. Outgoing frames are request-block chains (header block, payload
// block); sealing appends the tag as one more block from the fast data heap,
// which the frame's owner frees with the chain. Incoming records are one
// contiguous buffer.
//
// Sequence numbers: an outgoing record must carry a sequence above the last
// one sent and an incoming one a sequence above the last one accepted
// (0x80070025 otherwise), so no counter block or nonce is used twice and a
// replayed record is refused.
//
// The secured connection creates one protection per key exchange; the frame
// work items use it one at a time (no lock); holders share it through the
// atomic reference count.
#pragma once

#include <cstdint>
#include <memory>

#include "crypto/ref_counted.h"
#include "core/status.h"

struct RequestBlock;
namespace Crypto {
class AESCipher;
class Digest;
class HMAC;
}  // namespace Crypto

class cRtSec : public RefCountedObj<cRtSec> {
 public:
  virtual ~cRtSec();

  // keySizeCode is the real-time cipher choice (0 null cipher, 1 to 3 AES
  // with 16, 24, 32-byte keys, 4 "same as QOR": AES with the message
  // cipher's key length, which the derivation gave RTQOR_ENC, so keyLength
  // must be 16, 24 or 32). Keys are the client-to-server (send) and
  // server-to-client (receive) RTQOR_ENC and RTQOR_MAC keys with the lengths
  // given; 0x80000006 for a missing key or one shorter than needed.
  virtual Status init(uint32_t keySizeCode, uint32_t tagLength, const uint8_t* sendKey, const uint8_t* receiveKey,
                      uint32_t keyLength, const uint8_t* sendMacKey, const uint8_t* receiveMacKey,
                      uint32_t macKeyLength, uint32_t sequenceBase) = 0;
  // First send step; sealOutgoing follows when it returns 0.
  virtual Status prepareOutgoing(RequestBlock* frame, uint32_t connectionValue, const uint64_t* sequence) = 0;
  // Second send step: appends the tag block.
  virtual Status sealOutgoing(RequestBlock* frame) = 0;
  // Checks and decrypts a received record in place; on success the tag
  // length that the caller strips.
  virtual Status openIncoming(uint8_t* record, uint32_t total, uint32_t header, uint32_t* tagLength,
                              uint32_t connectionValue, const uint64_t* sequence) = 0;

  bool ready() const { return ready_; }
  uint32_t keyLength() const { return keyLength_; }
  uint32_t blockSize() const { return blockSize_; }
  uint32_t macKeyLength() const { return macKeyLength_; }
  uint32_t tagLength() const { return tagLength_; }
  bool nullCipher() const { return nullCipher_; }
  uint32_t sequenceBase() const { return sequenceBase_; }
  uint64_t lastReceived() const { return lastReceived_; }
  uint64_t lastSent() const { return lastSent_; }
  bool rekeyNeeded() const { return rekeyNeeded_; }
  uint64_t packetCount() const { return packetCount_; }
  uint64_t blockCount() const { return blockCount_; }

  // One record of `length` bytes protected or opened with these keys; sets
  // rekeyNeeded at the key-use limit.
  void countUse(uint32_t length);

 protected:
  explicit cRtSec(uint32_t implementation) : implementation_(implementation) {}
  // Key length and null cipher from the key-size code and the length of the
  // keys given; the tag length rule is the subclass's.
  virtual void configure(uint32_t keySizeCode, uint32_t tagLength, uint32_t keyLength) = 0;
  void configureKeys(uint32_t keySizeCode, uint32_t keyLength);
  Status checkSendSequence(const uint64_t* sequence) const;
  Status checkReceiveSequence(const uint64_t* sequence) const;
  // A tag block of tagLength bytes (of `room` bytes of data) from the fast
  // data heap, not yet linked; null without memory.
  RequestBlock* newTagBlock(uint32_t room) const;

  const uint32_t implementation_;
  bool ready_ = false;
  uint32_t keyLength_ = 0;
  uint32_t blockSize_ = 0;
  uint32_t macKeyLength_ = 0;
  uint32_t tagLength_ = 0;
  bool nullCipher_ = false;
  uint32_t sequenceBase_ = 0;
  uint64_t lastReceived_ = 0;
  uint64_t lastSent_ = 0;
  bool rekeyNeeded_ = false;
  uint64_t packetCount_ = 0;
  uint64_t blockCount_ = 0;
};

class cRtSecCtr final : public cRtSec {
 public:
  explicit cRtSecCtr(uint32_t implementation);
  ~cRtSecCtr() override;

  Status init(uint32_t keySizeCode, uint32_t tagLength, const uint8_t* sendKey, const uint8_t* receiveKey,
              uint32_t keyLength, const uint8_t* sendMacKey, const uint8_t* receiveMacKey, uint32_t macKeyLength,
              uint32_t sequenceBase) override;
  Status prepareOutgoing(RequestBlock* frame, uint32_t connectionValue, const uint64_t* sequence) override;
  Status sealOutgoing(RequestBlock* frame) override;
  Status openIncoming(uint8_t* record, uint32_t total, uint32_t header, uint32_t* tagLength,
                      uint32_t connectionValue, const uint64_t* sequence) override;

 protected:
  void configure(uint32_t keySizeCode, uint32_t tagLength, uint32_t keyLength) override;

 private:
  Status initObjects(const uint8_t* sendKey, const uint8_t* receiveKey, const uint8_t* sendMacKey,
                     const uint8_t* receiveMacKey);

  std::unique_ptr<Crypto::AESCipher> sendCipher_;
  std::unique_ptr<Crypto::AESCipher> receiveCipher_;
  std::unique_ptr<Crypto::HMAC> sendMac_;
  std::unique_ptr<Crypto::HMAC> receiveMac_;
};

class cRtSecGcm final : public cRtSec {
 public:
  explicit cRtSecGcm(uint32_t implementation);
  ~cRtSecGcm() override;

  Status init(uint32_t keySizeCode, uint32_t tagLength, const uint8_t* sendKey, const uint8_t* receiveKey,
              uint32_t keyLength, const uint8_t* sendMacKey, const uint8_t* receiveMacKey, uint32_t macKeyLength,
              uint32_t sequenceBase) override;
  Status prepareOutgoing(RequestBlock* frame, uint32_t connectionValue, const uint64_t* sequence) override;
  // 0x80000005 unless the frame is exactly header block + payload block;
  // 0x80000008 without a prepareOutgoing since the last seal (the nonce
  // would repeat).
  Status sealOutgoing(RequestBlock* frame) override;
  Status openIncoming(uint8_t* record, uint32_t total, uint32_t header, uint32_t* tagLength,
                      uint32_t connectionValue, const uint64_t* sequence) override;

 protected:
  void configure(uint32_t keySizeCode, uint32_t tagLength, uint32_t keyLength) override;

 private:
  Status initObjects(const uint8_t* sendKey, const uint8_t* receiveKey);
  Status seal(RequestBlock* frame);

  std::unique_ptr<Crypto::AESCipher> sendCipher_;
  std::unique_ptr<Crypto::AESCipher> receiveCipher_;
  std::unique_ptr<Crypto::Digest> nullDigest_;
  uint8_t nonce_[16] = {};  // the next outgoing record's 12-byte nonce, then 00 00 00 01
  uint32_t nonceLength_ = 0;
  bool noncePrepared_ = false;
};

// The 16-byte counter block of cRtSecCtr (its first 12 bytes are cRtSecGcm's
// nonce): BE32(connectionValue) || LE64(sequence) || 00 00 00 01.
void rtSecCounterBlock(uint8_t block[16], uint32_t connectionValue, uint64_t sequence);
