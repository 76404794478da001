#include "shared/dispatch_group.h"

#include "runtime/core/clock.h"

namespace krv {

void KRVDispatchGroup::enter() {
  std::lock_guard<std::mutex> g(mu_);
  ++refCount_;
}

void KRVDispatchGroup::leave() {
  std::lock_guard<std::mutex> g(mu_);
  if (refCount_ < 1) return;
  if (--refCount_ == 0) emptied_.notify_all();
}

bool KRVDispatchGroup::wait(uint32_t seconds) {
  Clock& clock = processClock();
  const uint64_t deadline = clock.monotonicNs() + static_cast<uint64_t>(seconds) * 1'000'000'000ull;
  std::unique_lock<std::mutex> lock(mu_);
  while (refCount_ > 0) {
    if (clock.monotonicNs() >= deadline) return false;
    clock.waitUntil(lock, emptied_, deadline);
  }
  return true;
}

int32_t KRVDispatchGroup::refCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return refCount_;
}

}  // namespace krv
