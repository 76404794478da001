#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace krv {
namespace {

class SystemClock final : public Clock {
 public:
  uint64_t monotonicNs() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  int64_t wallNs() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadlineNs) override {
    if (deadlineNs == UINT64_MAX) {
      cv.wait(lock);
      return;
    }
    const uint64_t now = monotonicNs();
    if (deadlineNs <= now) return;
    // std::condition_variable waits on steady_clock, which is CLOCK_MONOTONIC.
    cv.wait_for(lock, std::chrono::nanoseconds(deadlineNs - now));
  }
};

// Never destroyed: threads that outlive main (a connection's handler logging
// a late failure, a timer thread) read the clock while the process exits.
union KeptSystemClock {
  SystemClock clock;
  constexpr KeptSystemClock() : clock() {}
  ~KeptSystemClock() {}
};

constinit KeptSystemClock g_system;
std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock& systemClock() { return g_system.clock; }

Clock& processClock() {
  Clock* c = g_current.load(std::memory_order_acquire);
  return c ? *c : g_system.clock;
}

void setProcessClock(Clock* clock) { g_current.store(clock, std::memory_order_release); }

}  // namespace krv
