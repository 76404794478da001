// Scatter/gather buffers: how data crosses the socket layer.
//
// CUnixSGBuffer is the general buffer that a provider makes: a growable list
// of (pointer, length) segments whose memory the caller owns and keeps alive
// until the operation using the buffer completes. Its segments are the
// iovec array of a message header, so a socket hands the buffer to
// sendmsg/recvmsg as it is. The provider counts its creation and
// destruction. CUnixSGRecvBuffer is a read-only view over a stream socket's
// received bytes, lent to one receive callback. CUnixSGRecvDGBuffer owns one
// flat block that a datagram receive fills (the Fixed variant holds 1500
// bytes inline; the View variant lends a block that its receive owns and
// reuses), with the system's receive time when the socket asked for it.
// Buffers have no lock: one thread builds a buffer, then the socket layer
// reads it until the operation completes. Owned by the socket interface
// layer.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

#include "sil/sock/socket.h"

namespace SILSock {

class CUnixProvider;

class CUnixSGBuffer final : public CSGBuffer {
 public:
  // kStatusSilInvalidArg for a null out pointer (nothing written), a null
  // provider, or a null base with a non-zero length; kStatusSilUnusable when
  // the provider refuses its reference or memory runs out.
  static Status create(CUnixProvider* provider, void* base, uint64_t length, CSGBuffer** out);
  ~CUnixSGBuffer() override;

  Status add(void* base, uint64_t length) override;
  Status copy(void* destination, uint64_t* length) override;
  Status getLength(uint64_t* out) override;
  bool belongsToProvider(CProvider* provider) override;
  Status reset() override;

  // Scatters n bytes from a flat source into the segments in order; the
  // total length does not change. Returns the bytes placed.
  uint64_t copyIn(const void* source, uint64_t n);

  // The segments as the system sees them.
  msghdr* messageHeader() { return &header_; }
  const iovec* segments() const { return header_.msg_iov; }
  uint64_t segmentCount() const { return header_.msg_iovlen; }
  uint64_t capacity() const { return capacity_; }

 private:
  CUnixSGBuffer(CUnixProvider* provider, void* base, uint64_t length);

  CUnixProvider* provider_ = nullptr;
  msghdr header_{};
  uint64_t startOffset_ = 0;
  uint64_t capacity_ = 0;  // 0: construction failed
  uint64_t totalLength_ = 0;
};

// The stream socket's received bytes not yet delivered: the bytes of data
// from begin up to end.
struct ReceiveBlockView {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
};

class CUnixSGRecvBuffer final : public CSGBuffer {
 public:
  // No provider reference is held and nothing is counted.
  CUnixSGRecvBuffer(CProvider* provider, const ReceiveBlockView* view) : provider_(provider), view_(view) {}

  Status add(void* base, uint64_t length) override;
  Status copy(void* destination, uint64_t* length) override;
  Status getLength(uint64_t* out) override;
  bool belongsToProvider(CProvider* provider) override { return provider_ == provider; }

 private:
  CProvider* provider_;
  const ReceiveBlockView* view_;
};

class CUnixSGRecvDGBuffer : public CSGBuffer {
 public:
  // A buffer with an uninitialised block of `size` bytes from the fast data
  // heap (none for 0). kStatusSilInvalidArg for a null out pointer,
  // kStatusSilUnusable when memory runs out.
  static Status create(uint64_t size, CSGBuffer** out);
  ~CUnixSGRecvDGBuffer() override;

  Status add(void* base, uint64_t length) override;
  Status copy(void* destination, uint64_t* length) override;
  Status getLength(uint64_t* out) override;
  bool belongsToProvider(CProvider*) override { return false; }
  bool getReceiveTime(uint64_t* monotonicNs) override;

  // The block and its capacity (nothing written, null, for a null out pointer).
  virtual uint8_t* getBuffer(uint64_t* capacity);
  // kStatusSilInvalidArg above the capacity.
  virtual Status setLength(uint64_t length);
  virtual bool isValid() const { return data_ != nullptr || capacity_ == 0; }
  // The system's receive time of the datagram held (monotonic ns), or 0 for
  // none.
  void setReceiveTime(uint64_t monotonicNs) { receiveTimeNs_ = monotonicNs; }

 protected:
  CUnixSGRecvDGBuffer() = default;

  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t length_ = 0;
  uint64_t receiveTimeNs_ = 0;
};

class CUnixSGRecvDGBufferFixed final : public CUnixSGRecvDGBuffer {
 public:
  static constexpr uint64_t kCapacity = 1500;

  CUnixSGRecvDGBufferFixed() {
    data_ = inline_;
    capacity_ = kCapacity;
  }
  ~CUnixSGRecvDGBufferFixed() override { data_ = nullptr; }

 private:
  uint8_t inline_[kCapacity];
};

// A datagram buffer over a block of the receive that made it, which
// outlives the buffer and is reused by the next receive.
class CUnixSGRecvDGBufferView final : public CUnixSGRecvDGBuffer {
 public:
  CUnixSGRecvDGBufferView() = default;
  ~CUnixSGRecvDGBufferView() override { data_ = nullptr; }

  void lend(uint8_t* block, uint64_t capacity) {
    data_ = block;
    capacity_ = capacity;
    length_ = 0;
    receiveTimeNs_ = 0;
  }
};

}  // namespace SILSock
