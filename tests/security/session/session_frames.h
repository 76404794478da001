// Frames of the message sessions as request-block chains, for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "security/session/encrypt_session.h"
#include "core/packet_queue.h"

namespace krv::crypto_test {

// Drops a session reference (for std::unique_ptr).
struct SessionRelease {
  void operator()(Encrypt_Session* session) const { session->release(); }
};

// A frame split over up to four blocks at the given lengths, each block in
// its own buffer (4-byte aligned unless `offset` says otherwise).
struct FrameChain {
  std::vector<std::vector<uint8_t>> buffers;
  RequestBlock blocks[4] = {};
  uint32_t offset;

  FrameChain(const std::vector<uint8_t>& bytes, std::vector<uint32_t> lengths, uint32_t offset = 0)
      : offset(offset) {
    size_t at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      buffers.emplace_back(lengths[i] + offset + 4);
      std::memcpy(buffers[i].data() + offset, bytes.data() + at, lengths[i]);
      at += lengths[i];
    }
    for (size_t i = 0; i < lengths.size(); ++i) {
      blocks[i].data = buffers[i].data() + offset;
      blocks[i].length = lengths[i];
      blocks[i].nextSegment = i + 1 < lengths.size() ? &blocks[i + 1] : nullptr;
    }
  }
  RequestBlock* chain() { return &blocks[0]; }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    for (const RequestBlock* b = &blocks[0]; b; b = b->nextSegment) out.insert(out.end(), b->data, b->data + b->length);
    return out;
  }
};

}  // namespace krv::crypto_test
