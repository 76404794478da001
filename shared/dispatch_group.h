// A counted wait group for the diagnostic tests: they enter it before starting
// asynchronous work, leave it in the completion, and wait for it with a
// time-out. A leave without a matching enter is ignored, so the group is
// never left more often than it was entered. Waits run on the process clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace krv {

class KRVDispatchGroup {
 public:
  KRVDispatchGroup() = default;
  KRVDispatchGroup(const KRVDispatchGroup&) = delete;
  KRVDispatchGroup& operator=(const KRVDispatchGroup&) = delete;

  void enter();
  void leave();
  // True when the group became empty before `seconds` passed.
  bool wait(uint32_t seconds);
  // Entries not yet matched by a leave.
  int32_t refCount() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  int32_t refCount_ = 0;
};

}  // namespace krv
