// The queue of the "eap r3" thread: peer event records in arrival order.
#include <atomic>
#include <mutex>

#include "client/security/auth/eap_supplicant_2_10/eap_peer.h"

namespace {

std::mutex gQueueLock;  // guards the list and the state
EAPPeerEventRecord* gHead = nullptr;
EAPPeerEventRecord* gTail = nullptr;
size_t gDepth = 0;
uint32_t gState = kEapR3StateStopped;
std::atomic<uint32_t> gOverflows{0};
std::atomic<void (*)()> gWorkSignal{nullptr};

EAPPeerEventRecord* takeRecord() {
  std::lock_guard guard(gQueueLock);
  EAPPeerEventRecord* r = gHead;
  if (r == nullptr) return nullptr;
  gHead = r->next;
  if (gHead == nullptr) gTail = nullptr;
  --gDepth;
  r->next = nullptr;
  return r;
}

}  // namespace

Status eapR3QueuePut(EAPPeerEventRecord* record) {
  {
    std::lock_guard guard(gQueueLock);
    if (gState == kEapR3StateStopped) return kStatusFail;
    record->next = nullptr;
    if (gTail != nullptr) {
      gTail->next = record;
    } else {
      gHead = record;
    }
    gTail = record;
    if (++gDepth > kEapR3QueueDepthLimit) gOverflows.fetch_add(1, std::memory_order_relaxed);
  }
  if (auto signal = gWorkSignal.load()) signal();
  return kStatusSuccess;
}

void eapR3QueueSetState(uint32_t state) {
  std::lock_guard guard(gQueueLock);
  gState = state;
}

uint32_t eapR3QueueState() {
  std::lock_guard guard(gQueueLock);
  return gState;
}

size_t eapR3DrainQueue() {
  const size_t depth = eapR3QueueDepth();
  size_t ran = 0;
  for (; ran < depth; ++ran) {
    EAPPeerEventRecord* r = takeRecord();
    if (r == nullptr) break;
    EAPPeerStateMachine::ProcessEvent(r);
  }
  return ran;
}

size_t eapR3QueueDepth() {
  std::lock_guard guard(gQueueLock);
  return gDepth;
}

uint32_t eapR3QueueOverflows() { return gOverflows.load(std::memory_order_relaxed); }

void eapR3QueueSetWorkSignal(void (*signal)()) { gWorkSignal.store(signal); }

void eapR3QueueFlush() {
  while (EAPPeerEventRecord* r = takeRecord()) {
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
