// Storage of secrets inside the crypto classes: a fixed field that is wiped
// when its owner goes, and a growable buffer that keeps a few elements inline
// and moves to a utility-heap block (wipe-on-free) only for longer values.
// Wiping overwrites with random bytes from the provider, or with zeros when
// none can be had (cryptoProviderScrub).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "crypto/crypto_provider.h"
#include "core/heap.h"

namespace Crypto {

inline void wipeBytes(void* bytes, uint64_t length) {
  if (bytes && length > 0) cryptoProviderScrub(bytes, static_cast<uint32_t>(length), false, kCryptoProviderDefault);
}

// A value of at most Capacity bytes held inline, with its length.
template <uint32_t Capacity>
struct FixedSecret {
  uint64_t length = 0;
  uint8_t bytes[Capacity] = {};

  ~FixedSecret() { wipeBytes(bytes, Capacity); }
};

// A growable array of trivially copyable elements with Inline elements of
// room inside the object. A failed growth keeps the old contents. Secret
// contents are wiped whenever they are dropped; other contents (lists of
// buffer addresses) are only forgotten, which costs nothing per use.
template <class T, uint32_t Inline, bool Secret = true>
class GrowableSecret {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrowableSecret() = default;
  GrowableSecret(const GrowableSecret&) = delete;
  GrowableSecret& operator=(const GrowableSecret&) = delete;
  ~GrowableSecret() {
    releaseHeap();
    wipe(inline_, sizeof inline_);
  }

  T* data() { return heap_ ? heap_ : inline_; }
  const T* data() const { return heap_ ? heap_ : inline_; }
  uint64_t size() const { return size_; }

  // Replaces the contents; false (old contents kept) when room cannot be had.
  bool assign(const T* items, uint64_t count) {
    if (!reserve(count)) return false;
    if (count > 0) std::memmove(data(), items, count * sizeof(T));
    if (count < size_) wipe(data() + count, (size_ - count) * sizeof(T));
    size_ = count;
    return true;
  }
  bool append(const T& item) {
    if (!reserve(size_ + 1)) return false;
    data()[size_++] = item;
    return true;
  }
  void clear() {
    wipe(data(), size_ * sizeof(T));
    size_ = 0;
  }

 private:
  bool reserve(uint64_t count) {
    if (count <= capacity_) return true;
    uint64_t wanted = capacity_ * 2;
    if (wanted < count) wanted = count;
    if (wanted > UINT32_MAX / sizeof(T)) return false;
    auto* block = static_cast<T*>(heapAlloc(utilityHeap(), wanted * sizeof(T), kHeapWipeOnFree | kHeapNoZero));
    if (!block) return false;
    if (size_ > 0) std::memcpy(block, data(), size_ * sizeof(T));
    releaseHeap();
    wipe(inline_, sizeof inline_);
    heap_ = block;
    capacity_ = wanted;
    return true;
  }
  static void wipe(void* bytes, uint64_t length) {
    if constexpr (Secret) wipeBytes(bytes, length);
  }
  void releaseHeap() {
    if (!heap_) return;
    wipe(heap_, capacity_ * sizeof(T));
    heapFree(heap_);
    heap_ = nullptr;
  }

  T inline_[Inline] = {};
  T* heap_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = Inline;
};

}  // namespace Crypto
