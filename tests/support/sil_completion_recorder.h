// Completion contexts of the socket layer that record every completion.
//
// Every asynchronous socket operation must complete its completion context
// exactly once. A SilCompletionRecorder makes callback contexts from a
// factory and records, for each, how often it was completed, with which
// status and byte count, and in which order across all its contexts, so a
// test can check "exactly once" and the order of completions. Completions
// may come from any thread. waitFor() waits in real time only as a safety
// net (a few seconds); the events it waits for are driven by loopback
// traffic, not by timers. The contexts are released with the recorder:
// destroy it before the socket layer stops. Header-only: test programs link
// krv_sil_sock themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "sil/sock/socket.h"
#include "tests/support/bounded_wait.h"

namespace krv::testing {

class SilCompletionRecorder {
 public:
  explicit SilCompletionRecorder(SILSock::CCompletionContextFactory* factory) : factory_(factory) {}
  ~SilCompletionRecorder() {
    for (Slot& s : slots_) SILSock::release(s.context);
  }
  SilCompletionRecorder(const SilCompletionRecorder&) = delete;
  SilCompletionRecorder& operator=(const SilCompletionRecorder&) = delete;

  // A new callback context; `then` runs after each of its completions is
  // recorded (on the completing thread).
  SILSock::CCompletionContext* make(std::function<void(Status, uint64_t)> then = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back(Slot{this, nullptr, slots_.size(), 0, kStatusFail, 0, std::move(then)});
    Slot& slot = slots_.back();
    slot.context = SILSock::createCallbackContext(factory_, &SilCompletionRecorder::callback, &slot);
    return slot.context;
  }

  size_t indexOf(const SILSock::CCompletionContext* context) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* s = find(context);
    return s ? s->index : SIZE_MAX;
  }
  int times(const SILSock::CCompletionContext* context) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* s = find(context);
    return s ? s->times : 0;
  }
  Status status(const SILSock::CCompletionContext* context) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* s = find(context);
    return s ? s->status : kStatusFail;
  }
  uint64_t bytes(const SILSock::CCompletionContext* context) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot* s = find(context);
    return s ? s->bytes : 0;
  }
  // Context indexes in the order of their completions.
  std::vector<size_t> order() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  size_t completions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
  }
  // True when every context made so far was completed exactly once.
  bool eachCompletedOnce() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& s : slots_) {
      if (s.times != 1) return false;
    }
    return true;
  }
  // Waits until the context was completed at least once; false when it
  // never was.
  bool waitCompleted(const SILSock::CCompletionContext* context) const {
    return waitFor([&] {
      const Slot* s = find(context);
      return s && s->times > 0;
    });
  }
  // Waits until `done` holds (called with the recorder's lock held).
  bool waitFor(const std::function<bool()>& done) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, krv::testing::kTestWaitBound, done);
  }
  bool waitAllCompleted() const {
    return waitFor([&] {
      for (const Slot& s : slots_) {
        if (s.times == 0) return false;
      }
      return true;
    });
  }

 private:
  struct Slot {
    SilCompletionRecorder* owner;
    SILSock::CCompletionContext* context;
    size_t index;
    int times;
    Status status;
    uint64_t bytes;
    std::function<void(Status, uint64_t)> then;
  };

  static void callback(SILSock::CCompletionContext* context, void* user) {
    auto* slot = static_cast<Slot*>(user);
    Status status = kStatusFail;
    uint64_t bytes = 0;
    context->getStatus(&status);
    context->getBytes(&bytes);
    SilCompletionRecorder* self = slot->owner;
    std::function<void(Status, uint64_t)> then;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++slot->times;
      slot->status = status;
      slot->bytes = bytes;
      self->order_.push_back(slot->index);
      then = slot->then;
      self->changed_.notify_all();
    }
    if (then) then(status, bytes);
  }

  const Slot* find(const SILSock::CCompletionContext* context) const {
    for (const Slot& s : slots_) {
      if (s.context == context) return &s;
    }
    return nullptr;
  }

  SILSock::CCompletionContextFactory* factory_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Slot> slots_;  // stable addresses: each is its context's user context
  std::vector<size_t> order_;
};

}  // namespace krv::testing
