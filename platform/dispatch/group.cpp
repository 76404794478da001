#include "platform/dispatch/group.h"

#include <utility>

#include "core/clock.h"

namespace krv::dispatch {

std::shared_ptr<Group> Group::create() { return std::shared_ptr<Group>(new Group()); }

void Group::enter() {
  std::lock_guard<std::mutex> g(mu_);
  ++count_;
}

Status Group::leave() {
  std::vector<Notification> due;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (count_ == 0) return kStatusInvalidState;
    if (--count_ == 0) {
      due.swap(notifications_);
      cv_.notify_all();
    }
  }
  for (Notification& n : due) n.queue->async(std::move(n.work));
  return kStatusSuccess;
}

Status Group::wait(uint64_t timeoutMs) {
  Clock& clock = processClock();
  std::unique_lock<std::mutex> lock(mu_);
  if (count_ == 0) return kStatusSuccess;
  if (timeoutMs == 0) return kStatusTimeout;
  uint64_t deadline = UINT64_MAX;
  if (timeoutMs != kWaitForever) {
    const uint64_t now = clock.monotonicNs();
    const uint64_t span = timeoutMs > (UINT64_MAX - now) / 1000000u ? UINT64_MAX - now : timeoutMs * 1000000u;
    deadline = now + span;
  }
  while (count_ != 0) {
    if (deadline != UINT64_MAX && clock.monotonicNs() >= deadline) return kStatusTimeout;
    clock.waitUntil(lock, cv_, deadline);
  }
  return kStatusSuccess;
}

Status Group::notify(QueuePtr queue, Work work) {
  if (!queue || !work) return kStatusInvalidArg;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (count_ != 0) {
      notifications_.push_back({std::move(queue), std::move(work)});
      return kStatusSuccess;
    }
  }
  return queue->async(std::move(work));
}

Status Group::async(const QueuePtr& queue, Work work) {
  if (!queue || !work) return kStatusInvalidArg;
  enter();
  const Status s = queue->async([self = shared_from_this(), work = std::move(work)] {
    work();
    self->leave();
  });
  if (failed(s)) leave();
  return s;
}

uint32_t Group::outstanding() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

}  // namespace krv::dispatch
