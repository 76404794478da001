#include "sil/sock/sg_buffer_impl.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/heap.h"
#include "sil/sock/provider_impl.h"

namespace SILSock {

namespace {

constexpr uint64_t kInitialSegments = 4;

// The copy checks shared by every buffer kind: the requested length, or
// false after writing the status to *result.
bool beginCopy(void* destination, uint64_t* length, uint64_t* requested, Status* result) {
  if (!length) {
    *result = kStatusSilInvalidArg;
    return false;
  }
  *requested = *length;
  *length = 0;
  if (!destination && *requested != 0) {
    *result = kStatusSilInvalidArg;
    return false;
  }
  return true;
}

}  // namespace

// --- general buffer ---------------------------------------------------------------------------

Status CUnixSGBuffer::create(CUnixProvider* provider, void* base, uint64_t length, CSGBuffer** out) {
  if (!out) return kStatusSilInvalidArg;
  *out = nullptr;
  if (!provider || (!base && length != 0)) return kStatusSilInvalidArg;
  auto* buffer = new (std::nothrow) CUnixSGBuffer(provider, base, length);
  if (!buffer) return kStatusSilUnusable;
  if (buffer->capacity_ == 0) {
    delete buffer;
    return kStatusSilUnusable;
  }
  *out = buffer;
  return kStatusSuccess;
}

CUnixSGBuffer::CUnixSGBuffer(CUnixProvider* provider, void* base, uint64_t length) {
  if (failed(provider->addRef())) return;
  auto* segments = static_cast<iovec*>(heapAlloc(fastHeap(), kInitialSegments * sizeof(iovec), 0));
  if (!segments) {
    provider->release();
    return;
  }
  provider_ = provider;
  segments[0].iov_base = base;
  segments[0].iov_len = length;
  header_.msg_iov = segments;
  header_.msg_iovlen = 1;
  capacity_ = kInitialSegments;
  totalLength_ = length;
  provider_->onSGBufferCreated();
}

CUnixSGBuffer::~CUnixSGBuffer() {
  if (!provider_) return;
  heapFree(header_.msg_iov);
  header_ = msghdr{};
  capacity_ = 0;
  totalLength_ = 0;
  startOffset_ = 0;
  provider_->onSGBufferDestroyed();
  provider_->release();
  provider_ = nullptr;
}

Status CUnixSGBuffer::add(void* base, uint64_t length) {
  if (!base && length != 0) return kStatusSilInvalidArg;
  if (capacity_ == 0) return kStatusSilUnusable;
  if (header_.msg_iovlen == capacity_) {
    const uint64_t grown = capacity_ * 2;
    if (grown <= capacity_ || grown > UINT64_MAX / sizeof(iovec)) return kStatusSilUnusable;
    auto* segments = static_cast<iovec*>(heapAlloc(fastHeap(), grown * sizeof(iovec), 0));
    if (!segments) return kStatusSilUnusable;
    std::memcpy(segments, header_.msg_iov, header_.msg_iovlen * sizeof(iovec));
    heapFree(header_.msg_iov);
    header_.msg_iov = segments;
    capacity_ = grown;
    startOffset_ = 0;
  }
  header_.msg_iov[header_.msg_iovlen].iov_base = base;
  header_.msg_iov[header_.msg_iovlen].iov_len = length;
  ++header_.msg_iovlen;
  totalLength_ += length;
  return kStatusSuccess;
}

Status CUnixSGBuffer::copy(void* destination, uint64_t* length) {
  uint64_t requested = 0;
  Status result = kStatusSuccess;
  if (!beginCopy(destination, length, &requested, &result)) return result;
  uint64_t remainingTotal = totalLength_;
  uint64_t remainingRequest = requested;
  uint64_t skip = startOffset_;
  uint64_t copied = 0;
  auto* out = static_cast<uint8_t*>(destination);
  for (uint64_t i = 0; i < header_.msg_iovlen && remainingTotal != 0 && remainingRequest != 0; ++i) {
    const iovec& segment = header_.msg_iov[i];
    if (skip >= segment.iov_len) {
      skip -= segment.iov_len;
      continue;
    }
    const uint64_t available = segment.iov_len - skip;
    const uint64_t n = std::min({remainingTotal, available, remainingRequest});
    std::memcpy(out + copied, static_cast<const uint8_t*>(segment.iov_base) + skip, n);
    skip = 0;
    copied += n;
    remainingTotal -= n;
    remainingRequest -= n;
  }
  *length = copied;
  return kStatusSuccess;
}

uint64_t CUnixSGBuffer::copyIn(const void* source, uint64_t n) {
  if (!source) return 0;
  uint64_t skip = startOffset_;
  uint64_t placed = 0;
  const auto* in = static_cast<const uint8_t*>(source);
  for (uint64_t i = 0; i < header_.msg_iovlen && placed < n; ++i) {
    const iovec& segment = header_.msg_iov[i];
    if (skip >= segment.iov_len) {
      skip -= segment.iov_len;
      continue;
    }
    const uint64_t take = std::min<uint64_t>(n - placed, segment.iov_len - skip);
    std::memcpy(static_cast<uint8_t*>(segment.iov_base) + skip, in + placed, take);
    skip = 0;
    placed += take;
  }
  return placed;
}

Status CUnixSGBuffer::getLength(uint64_t* out) {
  if (!out) return kStatusSilInvalidArg;
  *out = totalLength_;
  return kStatusSuccess;
}

bool CUnixSGBuffer::belongsToProvider(CProvider* provider) {
  return provider_ != nullptr && static_cast<CProvider*>(provider_) == provider;
}

Status CUnixSGBuffer::reset() {
  if (capacity_ == 0) return kStatusSilUnusable;
  header_.msg_iov[0].iov_base = nullptr;
  header_.msg_iov[0].iov_len = 0;
  header_.msg_iovlen = 1;
  startOffset_ = 0;
  totalLength_ = 0;
  return kStatusSuccess;
}

// --- stream receive view ------------------------------------------------------------------------

Status CUnixSGRecvBuffer::add(void*, uint64_t) { return kStatusSilNotSupported; }

Status CUnixSGRecvBuffer::copy(void* destination, uint64_t* length) {
  uint64_t requested = 0;
  Status result = kStatusSuccess;
  if (!beginCopy(destination, length, &requested, &result)) return result;
  const uint64_t held = view_ && view_->end > view_->begin ? view_->end - view_->begin : 0;
  const uint64_t n = std::min(requested, held);
  if (n) std::memcpy(destination, view_->data + view_->begin, n);
  *length = n;
  return kStatusSuccess;
}

Status CUnixSGRecvBuffer::getLength(uint64_t* out) {
  if (!out) return kStatusSilInvalidArg;
  *out = view_ && view_->end > view_->begin ? view_->end - view_->begin : 0;
  return kStatusSuccess;
}

// --- datagram receive buffers ------------------------------------------------------------------------

Status CUnixSGRecvDGBuffer::create(uint64_t size, CSGBuffer** out) {
  if (!out) return kStatusSilInvalidArg;
  *out = nullptr;
  auto* buffer = new (std::nothrow) CUnixSGRecvDGBuffer();
  if (!buffer) return kStatusSilUnusable;
  if (size != 0) buffer->data_ = static_cast<uint8_t*>(heapAlloc(fastHeap(), size, kHeapNoZero));
  buffer->capacity_ = size;
  if (!buffer->isValid()) {
    delete buffer;
    return kStatusSilUnusable;
  }
  *out = buffer;
  return kStatusSuccess;
}

CUnixSGRecvDGBuffer::~CUnixSGRecvDGBuffer() {
  if (data_) heapFree(data_);
}

Status CUnixSGRecvDGBuffer::add(void*, uint64_t) { return kStatusSilNotSupported; }

Status CUnixSGRecvDGBuffer::copy(void* destination, uint64_t* length) {
  uint64_t requested = 0;
  Status result = kStatusSuccess;
  if (!beginCopy(destination, length, &requested, &result)) return result;
  const uint64_t n = std::min(requested, length_);
  if (n) std::memcpy(destination, data_, n);
  *length = n;
  return kStatusSuccess;
}

Status CUnixSGRecvDGBuffer::getLength(uint64_t* out) {
  if (!out) return kStatusSilInvalidArg;
  *out = length_;
  return kStatusSuccess;
}

uint8_t* CUnixSGRecvDGBuffer::getBuffer(uint64_t* capacity) {
  if (!capacity) return nullptr;
  *capacity = capacity_;
  return data_;
}

bool CUnixSGRecvDGBuffer::getReceiveTime(uint64_t* monotonicNs) {
  if (!monotonicNs || receiveTimeNs_ == 0) return false;
  *monotonicNs = receiveTimeNs_;
  return true;
}

Status CUnixSGRecvDGBuffer::setLength(uint64_t length) {
  if (length > capacity_) return kStatusSilInvalidArg;
  length_ = length;
  return kStatusSuccess;
}

}  // namespace SILSock
