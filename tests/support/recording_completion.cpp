#include "tests/support/recording_completion.h"

#include "runtime/core/heap.h"

namespace krv::testing {

void RecordingCompletion::attach(RequestBlock* block) {
  std::lock_guard<std::mutex> g(mu_);
  slots_.push_back(Slot{this, block, slots_.size(), 0, kStatusFail});
  block->completion = &RecordingCompletion::routine;
  block->completionContext = &slots_.back();
}

RequestBlock* RecordingCompletion::newBlock(uint32_t requestCode, uint32_t dataBytes) {
  auto* b = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + dataBytes, 0));
  if (!b) return nullptr;
  b->requestCode = requestCode;
  b->length = dataBytes;
  b->data = dataBytes ? reinterpret_cast<uint8_t*>(b + 1) : nullptr;
  attach(b);
  return b;
}

Status RecordingCompletion::routine(void* context, Status status) {
  auto* slot = static_cast<Slot*>(context);
  RecordingCompletion* self = slot->owner;
  RequestBlock* block;
  {
    std::lock_guard<std::mutex> g(self->mu_);
    ++slot->count;
    slot->last = status;
    self->order_.push_back(slot->index);
    block = slot->block;
  }
  if (self->then_ == Then::kFree) {
    block->completion = nullptr;
    pktFreeChain(block);
  }
  return self->result_;
}

const RecordingCompletion::Slot* RecordingCompletion::findLocked(const RequestBlock* block) const {
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    if (it->block == block) return &*it;
  }
  return nullptr;
}

size_t RecordingCompletion::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return order_.size();
}

int RecordingCompletion::timesCompleted(const RequestBlock* block) const {
  std::lock_guard<std::mutex> g(mu_);
  const Slot* s = findLocked(block);
  return s ? s->count : 0;
}

Status RecordingCompletion::statusOf(const RequestBlock* block) const {
  std::lock_guard<std::mutex> g(mu_);
  const Slot* s = findLocked(block);
  return s ? s->last : kStatusFail;
}

std::vector<size_t> RecordingCompletion::completionOrder() const {
  std::lock_guard<std::mutex> g(mu_);
  return order_;
}

bool RecordingCompletion::eachCompletedOnce() const {
  std::lock_guard<std::mutex> g(mu_);
  for (const Slot& s : slots_) {
    if (s.count != 1) return false;
  }
  return true;
}

}  // namespace krv::testing
