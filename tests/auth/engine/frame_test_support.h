// Protections for the frame handler tests whose work is easy to see: a
// message session that XORs with its key byte and tags with it, and a
// real-time protection that accepts only records whose first payload byte
// is its key and marks the records it seals with it.
#pragma once

#include <cstring>
#include <vector>

#include "security/session/encrypt_session.h"
#include "security/session/rt_record_protection.h"
#include "core/packet_queue.h"

namespace frame_test_support {

class XorSession final : public Encrypt_Session {
 public:
  explicit XorSession(uint8_t key, uint32_t tagLength = 4, uint32_t padBlock = 1) : key_(key) {
    state_ = kStateReady;
    tagLength_ = tagLength;
    padBlock_ = padBlock;
    checksumLength_ = 0;
  }
  uint8_t key() const { return key_; }
  void setRecordCount(uint64_t n) { packetCount_ = n; }

 protected:
  bool encryptFrameData(RequestBlock* chain, uint32_t, const uint8_t*, uint32_t, uint8_t* tag, uint32_t n) override {
    for (RequestBlock* b = chain; b; b = b->nextSegment) xorBytes(b->data, b->length);
    if (tag) std::memset(tag, key_, n);
    return true;
  }
  bool decryptFrameData(RequestBlock* block, uint32_t, const uint8_t*, uint32_t, const uint8_t* tag,
                        uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i)
      if (tag[i] != key_) return false;
    xorBytes(block->data, block->length);
    return true;
  }
  bool encryptMessageData(uint8_t* buffer, uint32_t length, uint32_t, uint8_t* tag) override {
    xorBytes(buffer, length);
    if (tag) std::memset(tag, key_, tagLength_);
    return true;
  }
  bool decryptMessageData(uint8_t* buffer, uint32_t length, uint32_t, const uint8_t* tag) override {
    for (uint32_t i = 0; tag && i < tagLength_; ++i)
      if (tag[i] != key_) return false;
    xorBytes(buffer, length);
    return true;
  }

 private:
  void xorBytes(uint8_t* p, uint32_t n) const {
    for (uint32_t i = 0; i < n; ++i) p[i] ^= key_;
  }
  const uint8_t key_;
};

class MarkRtSec final : public cRtSec {
 public:
  explicit MarkRtSec(uint8_t key) : cRtSec(4), key_(key) { ready_ = true; }
  Status init(uint32_t, uint32_t, const uint8_t*, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*,
              uint32_t, uint32_t) override {
    return 0;
  }
  Status prepareOutgoing(RequestBlock*, uint32_t, const uint64_t*) override { return 0; }
  Status sealOutgoing(RequestBlock* frame) override {
    frame->data[0] = key_;
    return 0;
  }
  Status openIncoming(uint8_t* record, uint32_t total, uint32_t header, uint32_t* tagLength, uint32_t,
                      const uint64_t*) override {
    if (total <= header || record[header] != key_) {
      record[header] = 0xEE;  // a failed open leaves the record altered
      return kStatusTagMismatch;
    }
    *tagLength = 4;
    return 0;
  }

 protected:
  void configure(uint32_t, uint32_t, uint32_t) override {}

 private:
  const uint8_t key_;
};

// One contiguous block over a byte vector.
struct Block {
  explicit Block(std::vector<uint8_t> b) : bytes(std::move(b)) {
    rb.data = bytes.data();
    rb.length = static_cast<uint32_t>(bytes.size());
  }
  std::vector<uint8_t> bytes;
  RequestBlock rb{};
};

}  // namespace frame_test_support
