// A completion routine for request blocks that records every call.
//
// Every request block must be finished exactly once through pktComplete.
// Tests of any subsystem that hands blocks around attach a RecordingCompletion
// to the blocks they create and then check how often, in which order and with
// which status each block was completed. By default the recorder frees a block
// (with its chain) once it has recorded its completion, as a creator would.
// Calls may come from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/core/packet_queue.h"

namespace krv::testing {

class RecordingCompletion {
 public:
  enum class Then { kFree, kKeep };

  explicit RecordingCompletion(Then then = Then::kFree, Status result = kStatusSuccess)
      : then_(then), result_(result) {}
  RecordingCompletion(const RecordingCompletion&) = delete;
  RecordingCompletion& operator=(const RecordingCompletion&) = delete;

  // Makes this recorder the block's completion routine.
  void attach(RequestBlock* block);

  // A zeroed block from the fast heap with `dataBytes` of data behind its
  // head (the data pointer points there) and this recorder attached.
  RequestBlock* newBlock(uint32_t requestCode = 0, uint32_t dataBytes = 0);

  // Completions recorded so far, in order.
  size_t calls() const;
  // How often the block most recently attached at this address was completed.
  int timesCompleted(const RequestBlock* block) const;
  // The status of its last completion (kStatusFail when none).
  Status statusOf(const RequestBlock* block) const;
  // Attach indexes (0, 1, ...) in the order their blocks were completed.
  std::vector<size_t> completionOrder() const;
  // True when every attached block was completed exactly once.
  bool eachCompletedOnce() const;

 private:
  struct Slot {
    RecordingCompletion* owner;
    RequestBlock* block;
    size_t index;
    int count;
    Status last;
  };
  static Status routine(void* context, Status status);
  const Slot* findLocked(const RequestBlock* block) const;

  const Then then_;
  const Status result_;
  mutable std::mutex mu_;
  std::deque<Slot> slots_;  // stable addresses: each is its block's context
  std::vector<size_t> order_;
};

}  // namespace krv::testing
