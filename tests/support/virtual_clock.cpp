#include "tests/support/virtual_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace krv::testing {

VirtualClock::VirtualClock(uint64_t monotonicStartNs, int64_t wallStartNs)
    : mono_(monotonicStartNs), wall_(wallStartNs) {}

uint64_t VirtualClock::monotonicNs() const {
  std::lock_guard<std::mutex> g(mu_);
  return mono_;
}

int64_t VirtualClock::wallNs() const {
  std::lock_guard<std::mutex> g(mu_);
  return wall_;
}

void VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             uint64_t deadlineNs) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (deadlineNs != UINT64_MAX && mono_ >= deadlineNs) return;
    waiters_.push_back({lock.mutex(), &cv});
  }
  // advance() notifies without taking the caller's mutex (taking it could
  // deadlock against a thread that reads the clock under it), so a notify can
  // slip in between the caller's test and this wait; the short real-time bound
  // makes such a miss cost a millisecond, never a hang.
  cv.wait_for(lock, std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> g(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const Waiter& w) { return w.cv == &cv && w.mutex == lock.mutex(); });
  if (it != waiters_.end()) waiters_.erase(it);
}

void VirtualClock::wakeAll() {
  // Under mu_: a waiter removes itself under mu_ before it returns, so every
  // condition variable listed here is still alive.
  std::lock_guard<std::mutex> g(mu_);
  for (const Waiter& w : waiters_) w.cv->notify_all();
}

void VirtualClock::advanceNs(uint64_t ns) {
  {
    std::lock_guard<std::mutex> g(mu_);
    mono_ += ns;
    wall_ += static_cast<int64_t>(ns);
  }
  wakeAll();
}

void VirtualClock::stepWallNs(int64_t deltaNs) {
  {
    std::lock_guard<std::mutex> g(mu_);
    wall_ += deltaNs;
  }
  wakeAll();
}

VirtualClock::Scope::Scope(VirtualClock& clock) { setProcessClock(&clock); }
VirtualClock::Scope::~Scope() { setProcessClock(nullptr); }

void runWhileAdvancing(VirtualClock& clock, uint64_t stepMs, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done.store(true);
  });
  while (!done.load()) {
    clock.advanceMs(stepMs);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  worker.join();
}

}  // namespace krv::testing
