// Dispatch groups: a count of outstanding work that a caller can wait for,
// with a time limit on the process clock, or be told about on a queue.
//
// Work enters the group before it starts and leaves it when it has finished;
// wait returns once every entry has left, notify queues its work once the
// group is (or becomes) empty. Held by shared pointer (Group::create), so
// work queued through Group::async keeps its group alive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace krv::dispatch {

class Group : public std::enable_shared_from_this<Group> {
 public:
  static constexpr uint64_t kWaitForever = UINT64_MAX;

  static std::shared_ptr<Group> create();

  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void enter();
  // kStatusInvalidState (and nothing changes) when no entry is outstanding.
  Status leave();

  // Waits until no entry is outstanding: kStatusSuccess, or kStatusTimeout
  // once `timeoutMs` of the process clock have passed first (0 only polls).
  Status wait(uint64_t timeoutMs);

  // Queues `work` on `queue` once no entry is outstanding (at once when none
  // is). kStatusInvalidArg for a null queue or empty work.
  Status notify(QueuePtr queue, Work work);

  // Enters, queues `work` on `queue` and leaves once it has run. The queue's
  // failure is returned (and the entry taken back) when it refuses the work.
  Status async(const QueuePtr& queue, Work work);

  uint32_t outstanding() const;

 private:
  Group() = default;

  struct Notification {
    QueuePtr queue;
    Work work;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint32_t count_ = 0;
  std::vector<Notification> notifications_;
};

}  // namespace krv::dispatch
