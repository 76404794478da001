// Reference counting of objects that several holders share across threads
// (record protections and message encryption sessions): a 32-bit count that
// starts at 1, changed atomically; dropping the last reference destroys the
// object.
#pragma once

#include <atomic>
#include <cstdint>

template <class T>
class RefCountedObj {
 public:
  RefCountedObj(const RefCountedObj&) = delete;
  RefCountedObj& operator=(const RefCountedObj&) = delete;

  void addRef() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; destroys the object at the last one. Returns the
  // references left.
  uint32_t release() {
    const uint32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<T*>(this);
    return left;
  }
  uint32_t referenceCount() const { return count_.load(std::memory_order_relaxed); }

 protected:
  RefCountedObj() = default;
  ~RefCountedObj() = default;

 private:
  std::atomic<uint32_t> count_{1};
};
