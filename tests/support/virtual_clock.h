// A clock that only moves when the test says so.
//
// Install it with VirtualClock::Scope (or setProcessClock) before starting the
// services under test. advance() moves time and wakes every thread that waits
// through the clock, so timers and dispatch queues see the new time at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/core/clock.h"

namespace krv::testing {

class VirtualClock final : public Clock {
 public:
  // Starts at an arbitrary non-zero monotonic time and a fixed wall time
  // (2026-01-01 00:00:00 UTC) unless told otherwise.
  explicit VirtualClock(uint64_t monotonicStartNs = 1'000'000'000'000ull,
                        int64_t wallStartNs = 1767225600ll * 1'000'000'000ll);

  uint64_t monotonicNs() const override;
  int64_t wallNs() const override;
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadlineNs) override;
  bool isVirtual() const override { return true; }

  void advanceNs(uint64_t ns);
  void advanceMs(uint64_t ms) { advanceNs(ms * 1'000'000ull); }
  // Steps only the wall clock (monotonic time does not move).
  void stepWallNs(int64_t deltaNs);

  // Installs a clock as the process clock for the lifetime of the scope.
  class Scope {
   public:
    explicit Scope(VirtualClock& clock);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };

  void wakeAll();

  mutable std::mutex mu_;
  uint64_t mono_;
  int64_t wall_;
  std::vector<Waiter> waiters_;
};

// Runs `work` on a thread of its own and moves the clock forward in steps of
// `stepMs` until the work has returned: for code under test that waits
// through the clock (time-outs, bounded waits).
void runWhileAdvancing(VirtualClock& clock, uint64_t stepMs, const std::function<void()>& work);

}  // namespace krv::testing
