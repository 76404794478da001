// A readiness callback for tests of the ready-socket manager: records every
// call (bits as given, including a socket error in the upper half), answers
// with scripted bits, and lets the test wait until a condition on the
// record holds. Calls come from the manager thread. Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sil/sock/ready_socket_manager.h"
#include "tests/support/bounded_wait.h"

namespace krv::testing {

class ReadyCallbackRecorder {
 public:
  static uint32_t callback(uint32_t descriptor, void* context, uint32_t bits) {
    auto* self = static_cast<ReadyCallbackRecorder*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_.push_back(bits);
    self->descriptor_ = descriptor;
    if (self->order_) self->order_->push_back(self->name_);
    uint32_t answer = 0;
    if (!self->answers_.empty()) {
      answer = self->answers_.front();
      self->answers_.pop_front();
    }
    self->changed_.notify_all();
    return answer;
  }

  explicit ReadyCallbackRecorder(std::string name = "", std::vector<std::string>* order = nullptr)
      : name_(std::move(name)), order_(order) {}

  // Bits to return from the next calls, in order (0 afterwards).
  void answer(std::initializer_list<uint32_t> bits) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.insert(answers_.end(), bits);
  }

  std::vector<uint32_t> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The union of the bits of every call.
  uint32_t seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t all = 0;
    for (uint32_t b : calls_) all |= b & SILSock::kReadyEventBits;
    return all;
  }
  // The first socket error handed over, 0 when none.
  int socketError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t b : calls_) {
      if (SILSock::readySocketError(b)) return SILSock::readySocketError(b);
    }
    return 0;
  }
  // Waits (at most the test wait bound of real time, as a safety net) until
  // `done(calls)` holds; false when it never did.
  bool waitFor(const std::function<bool(const std::vector<uint32_t>&)>& done) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, krv::testing::kTestWaitBound, [&] { return done(calls_); });
  }
  bool waitForBits(uint32_t bits) const {
    return waitFor([bits](const std::vector<uint32_t>& calls) {
      uint32_t all = 0;
      for (uint32_t b : calls) all |= b;
      return (all & bits) == bits;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<uint32_t> calls_;
  std::deque<uint32_t> answers_;
  uint32_t descriptor_ = 0;
  std::string name_;
  std::vector<std::string>* order_;
};

}  // namespace krv::testing
