#include "auth/engine/auth_queue.h"

#include <new>

#include "auth/engine/auth_engine_events.h"
#include "core/heap.h"

// Lock rules: the queue lock guards the list only. The wake flag is changed
// by compare-and-swap (producers, 0 -> 1) and exchange (the consumer, -> 0),
// so a wake-up is signalled once however many records arrive before the
// consumer clears it; the consumer's second drain picks up whatever was
// pushed between its first drain and the clear.

namespace {

std::atomic<AuthEventQueue*>& authProcessQueue() {
  static std::atomic<AuthEventQueue*> queue{nullptr};
  return queue;
}

void authQueueSignal(AuthEventQueue* queue) {
  uint32_t expected = 0;
  if (queue->wakeFlag.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) palEventSet(&queue->wake);
}

void authReportLostPost(uint32_t code, uint32_t id) {
  krv::evt::report(krv::auth::EV_SSI_EVENT_LOST, kEvtLevelError, authEventName(code), id);
}

}  // namespace

AuthEventQueue* authQueueCurrent() { return authProcessQueue().load(std::memory_order_acquire); }

Status authQueueCreate() {
  auto* q = new (std::nothrow) AuthEventQueue;
  if (!q) return kStatusFail;
  palLockInit(&q->lock);
  if (palEventInit(&q->wake, kPalEventAuto) != kStatusSuccess) {
    delete q;
    return kStatusFail;
  }
  authProcessQueue().store(q, std::memory_order_release);
  return kStatusSuccess;
}

void authQueueDestroy() {
  AuthEventQueue* q = authProcessQueue().exchange(nullptr, std::memory_order_acq_rel);
  if (!q) return;
  palEventDestroy(&q->wake);
  delete q;
}

void authQueuePushTail(AuthEventQueue* queue, AuthEventRecord* record) {
  palLockAcquire(&queue->lock);
  PAL::DList::insertTail(&queue->list, &record->link);
  palLockRelease(&queue->lock);
  authQueueSignal(queue);
}

void authQueuePushHead(AuthEventQueue* queue, AuthEventRecord* record) {
  palLockAcquire(&queue->lock);
  PAL::DList::insertHead(&queue->list, &record->link);
  palLockRelease(&queue->lock);
  authQueueSignal(queue);
}

void authQueueWake(AuthEventQueue* queue) { authQueueSignal(queue); }

void authQueueWait(AuthEventQueue* queue) { palEventWait(&queue->wake, nullptr); }

uint32_t authQueueClearWake(AuthEventQueue* queue) {
  return queue->wakeFlag.exchange(0, std::memory_order_acq_rel);
}

AuthEventRecord* authQueuePopFront(AuthEventQueue* queue) {
  palLockAcquire(&queue->lock);
  PAL::DListEntry* e = PAL::DList::removeHead(&queue->list);
  palLockRelease(&queue->lock);
  return e != &queue->list ? containerOf<AuthEventRecord, &AuthEventRecord::link>(e) : nullptr;
}

void authQueuePostStop(AuthEventQueue* queue) {
  auto* r = static_cast<AuthEventRecord*>(heapAlloc(utilityHeap(), kAuthEventHeaderSize, 0));
  if (!r) return;
  r->link = {};
  r->kind = kAuthRecordStop;
  r->flags = 0;
  r->code = 0;
  r->id = 0;
  r->payloadLength = 0;
  r->reserved = 0;
  authQueuePushTail(queue, r);
}

void authQueuePostEvent(uint32_t code, uint32_t id, const void* payload) {
  AuthEventQueue* q = authQueueCurrent();
  if (!q) return;
  AuthEventRecord* r = authMakeEventRecord(code, id, payload);
  if (!r) return authReportLostPost(code, id);
  authQueuePushTail(q, r);
}

void authPostEventFront(uint32_t code, uint32_t id, uint32_t, const void* payload) {
  AuthEventQueue* q = authQueueCurrent();
  if (!q) return;
  AuthEventRecord* r = authMakeEventRecord(code, id, payload);
  if (!r) return authReportLostPost(code, id);
  authQueuePushHead(q, r);
}

void authQueuePostEntityEvent(uint32_t code, uint32_t id, const void* payload) {
  AuthEventQueue* q = authQueueCurrent();
  if (!q) return;
  AuthEventRecord* r = authMakeEntityEventRecord(code, id, payload);
  if (!r) return authReportLostPost(code, id);
  authQueuePushTail(q, r);
}

void authPostEntityEventFront(uint32_t code, uint32_t id, uint32_t, const void* payload) {
  AuthEventQueue* q = authQueueCurrent();
  if (!q) return;
  AuthEventRecord* r = authMakeEntityEventRecord(code, id, payload);
  if (!r) return authReportLostPost(code, id);
  authQueuePushHead(q, r);
}

void authQueuePostRecord(AuthEventRecord* record) {
  AuthEventQueue* q = authQueueCurrent();
  if (q && record) authQueuePushTail(q, record);
}

void authQueuePostRecordFront(AuthEventRecord* record) {
  AuthEventQueue* q = authQueueCurrent();
  if (q && record) authQueuePushHead(q, record);
}

void authQueueRepostRecord(const AuthEventRecord* record) {
  AuthEventQueue* q = authQueueCurrent();
  if (!q || !record) return;
  AuthEventRecord* copy = authCopyEventRecord(record);
  if (!copy) return authReportLostPost(record->code, record->id);
  authQueuePushTail(q, copy);
}

void authQueueRepostFront(const AuthEventRecord* record) {
  AuthEventQueue* q = authQueueCurrent();
  if (!q || !record) return;
  AuthEventRecord* copy = authCopyEventRecord(record);
  if (!copy) return authReportLostPost(record->code, record->id);
  authQueuePushHead(q, copy);
}
