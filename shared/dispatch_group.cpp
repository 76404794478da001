#include "shared/dispatch_group.h"

namespace krv {

KRVDispatchGroup::KRVDispatchGroup() : group_(dispatch::Group::create()) {}

void KRVDispatchGroup::enter() {
  std::lock_guard<std::recursive_mutex> g(monitor_);
  refCount_.fetch_add(1);
  group_->enter();
}

void KRVDispatchGroup::leave() {
  std::lock_guard<std::recursive_mutex> g(monitor_);
  if (refCount_.load() < 1) return;
  group_->leave();
  refCount_.fetch_sub(1);
}

bool KRVDispatchGroup::wait(uint32_t seconds) {
  return group_->wait(static_cast<uint64_t>(seconds) * 1000u) == kStatusSuccess;
}

}  // namespace krv
