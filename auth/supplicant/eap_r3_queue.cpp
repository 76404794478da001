// The queue of the "eap r3" thread: peer event records in arrival order.
#include <atomic>
#include <mutex>

#include "auth/supplicant/eap_peer.h"

namespace {

std::mutex gQueueLock;  // guards the list and the state
EAPPeerEventRecord* gQueueHead = nullptr;
EAPPeerEventRecord* gQueueTail = nullptr;
size_t gQueueDepth = 0;
uint32_t gQueueState = kEapR3StateStopped;
std::atomic<uint32_t> gQueueOverflows{0};
std::atomic<void (*)()> gQueueWorkSignal{nullptr};

EAPPeerEventRecord* queueTakeRecord() {
  std::lock_guard guard(gQueueLock);
  EAPPeerEventRecord* r = gQueueHead;
  if (r == nullptr) return nullptr;
  gQueueHead = r->next;
  if (gQueueHead == nullptr) gQueueTail = nullptr;
  --gQueueDepth;
  r->next = nullptr;
  return r;
}

}  // namespace

Status eapR3QueuePut(EAPPeerEventRecord* record) {
  {
    std::lock_guard guard(gQueueLock);
    if (gQueueState == kEapR3StateStopped) return kStatusFail;
    record->next = nullptr;
    if (gQueueTail != nullptr) {
      gQueueTail->next = record;
    } else {
      gQueueHead = record;
    }
    gQueueTail = record;
    if (++gQueueDepth > kEapR3QueueDepthLimit) gQueueOverflows.fetch_add(1, std::memory_order_relaxed);
  }
  if (auto signal = gQueueWorkSignal.load()) signal();
  return kStatusSuccess;
}

void eapR3QueueSetState(uint32_t state) {
  std::lock_guard guard(gQueueLock);
  gQueueState = state;
}

uint32_t eapR3QueueState() {
  std::lock_guard guard(gQueueLock);
  return gQueueState;
}

size_t eapR3DrainQueue() {
  const size_t depth = eapR3QueueDepth();
  size_t ran = 0;
  for (; ran < depth; ++ran) {
    EAPPeerEventRecord* r = queueTakeRecord();
    if (r == nullptr) break;
    EAPPeerStateMachine::ProcessEvent(r);
  }
  return ran;
}

size_t eapR3QueueDepth() {
  std::lock_guard guard(gQueueLock);
  return gQueueDepth;
}

uint32_t eapR3QueueOverflows() { return gQueueOverflows.load(std::memory_order_relaxed); }

void eapR3QueueSetWorkSignal(void (*signal)()) { gQueueWorkSignal.store(signal); }

void eapR3QueueFlush() {
  while (EAPPeerEventRecord* r = queueTakeRecord()) {
    if (r->data != nullptr) {
      if (r->release != nullptr) {
        r->release(r->data);
      } else {
        free(r->data);
      }
    }
    delete r;
  }
}
