// AtomicBool: a boolean flag that one thread sets and others read, the
// "done" flag of the HTTP tasks and the TCP connections. Every read and
// write is one atomic operation, so get() and set() are safe from any thread.
#pragma once

#include <atomic>

namespace krv::support {

class AtomicBool {
 public:
  explicit AtomicBool(bool value) : value_(value) {}
  AtomicBool(const AtomicBool&) = delete;
  AtomicBool& operator=(const AtomicBool&) = delete;

  bool get() const { return value_.load(); }
  void set(bool value) { value_.store(value); }

 private:
  std::atomic<bool> value_;
};

}  // namespace krv::support
