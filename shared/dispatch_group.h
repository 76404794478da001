// A counted dispatch group for the diagnostic tests: they enter it before
// starting asynchronous work, leave it in the completion, and wait for it with
// a time-out. A leave without a matching enter is ignored, so the group is
// never left more often than it was entered. Waits run on the process clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/group.h"

namespace krv {

class KRVDispatchGroup {
 public:
  KRVDispatchGroup();
  KRVDispatchGroup(const KRVDispatchGroup&) = delete;
  KRVDispatchGroup& operator=(const KRVDispatchGroup&) = delete;

  void enter();
  void leave();
  // True when the group became empty before `seconds` passed. Takes no lock,
  // so completions on other threads can leave meanwhile.
  bool wait(uint32_t seconds);
  // Entries not yet matched by a leave.
  int32_t refCount() const { return refCount_.load(); }
  const std::shared_ptr<dispatch::Group>& group() const { return group_; }

 private:
  std::recursive_mutex monitor_;
  std::atomic<int32_t> refCount_{0};
  std::shared_ptr<dispatch::Group> group_;
};

}  // namespace krv
