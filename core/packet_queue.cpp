#include "core/packet_queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/heap.h"
#include "core/tick_count.h"

namespace {

// Fields that some operations read without the queue's lock (depth, the
// statistics, the pending count that decides whether to scan, the notify
// callback) are written and read through relaxed atomic views, so such reads
// see a whole value; the writers all hold the lock.
template <typename T>
T relaxedLoad(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T>
void relaxedStore(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Every writer holds the owning lock, so a plain read and a relaxed store
// suffice (no locked read-modify-write on the hot path).
void relaxedAdd(uint32_t& field, int32_t delta) {
  std::atomic_ref<uint32_t>(field).store(field + static_cast<uint32_t>(delta), std::memory_order_relaxed);
}

RequestBlock* blockOf(PktLinks* links) { return reinterpret_cast<RequestBlock*>(links); }
PktLinks* linksOf(RequestBlock* block) { return &block->links; }

bool queueOk(const PacketQueue* q) { return q && q->signature == kPacketQueueSignature; }

bool tickBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// --- list primitives (under the lock) ---------------------------------------------

void linkAfter(PktLinks* pos, PktLinks* l) {
  l->next = pos->next;
  l->prev = pos;
  pos->next->prev = l;
  pos->next = l;
}

void unlinkMain(PktLinks* l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->next = l->prev = nullptr;
}

void linkDeadlineAfter(PktLinks* pos, PktLinks* l) {
  l->deadlineNext = pos->deadlineNext;
  l->deadlinePrev = pos;
  pos->deadlineNext->deadlinePrev = l;
  pos->deadlineNext = l;
}

bool onDeadlineList(const PktLinks* l) { return l->deadlineNext != nullptr; }

void unlinkDeadline(PktLinks* l) {
  l->deadlinePrev->deadlineNext = l->deadlineNext;
  l->deadlineNext->deadlinePrev = l->deadlinePrev;
  l->deadlineNext = l->deadlinePrev = nullptr;
}

// Counts the insert of a block that has just been linked.
void countInsertLocked(PacketQueue* q) {
  relaxedAdd(q->depth, 1);
  if (q->depth > q->highWater) relaxedStore(q->highWater, q->depth);
  relaxedAdd(q->inserted, 1);
}

void countOverflowLocked(PacketQueue* q) {
  if (q->depth >= q->limit) relaxedAdd(q->overflows, 1);
}

// Takes a block off both lists and makes it free-standing. Under the lock.
void detachLocked(PacketQueue* q, RequestBlock* b) {
  unlinkMain(linksOf(b));
  if (onDeadlineList(linksOf(b))) {
    unlinkDeadline(linksOf(b));
    relaxedAdd(q->pendingDeadlines, -1);
  }
  b->deadline = 0;
  b->ownerQueue = nullptr;
  relaxedAdd(q->depth, -1);
  relaxedAdd(q->removed, 1);
}

Status expireAt(PacketQueue* q, uint32_t now);

void scanIfPending(PacketQueue* q) {
  if (relaxedLoad(q->pendingDeadlines) != 0) pktQueueExpire(q);
}

void initQueue(PacketQueue* q, uint32_t limit, uint32_t tag) {
  std::memset(static_cast<void*>(q), 0, sizeof *q);
  q->head.next = q->head.prev = &q->head;
  q->head.deadlineNext = q->head.deadlinePrev = &q->head;
  palLockInit(&q->lock);
  q->limit = limit;
  q->tag = tag;
  q->signature = kPacketQueueSignature;
}

}  // namespace

// --- request blocks -----------------------------------------------------------

Status pktComplete(RequestBlock* block, Status status) {
  if (!block) return kStatusSuccess;
  if (!block->completion) return pktFreeChain(block);
  block->status = status;
  return block->completion(block->completionContext, status);
}

Status pktFreeChain(RequestBlock* first) {
  for (RequestBlock* b = first; b;) {
    RequestBlock* following = b->nextSegment;
    if (b->attachedBuffer) {
      const Status s = heapFree(b->attachedBuffer);
      if (failed(s)) return s;
    }
    const Status s = heapFree(b);
    if (failed(s)) return s;
    b = following;
  }
  return kStatusSuccess;
}

Status pktAddRef(RequestBlock* block) {
  if (!block) return kStatusFail;
  const Status s = heapAddRef(block);
  if (failed(s)) return s;
  if (block->attachedBuffer) {
    const Status a = heapAddRef(block->attachedBuffer);
    if (failed(a)) {
      heapFree(block);
      return a;
    }
  }
  return kStatusSuccess;
}

Status pktRelease(RequestBlock* block) {
  if (!block) return kStatusSuccess;
  const Status buffer = block->attachedBuffer ? heapFree(block->attachedBuffer) : kStatusSuccess;
  const Status own = heapFree(block);
  return failed(own) ? own : buffer;
}

// --- packet queue ---------------------------------------------------------------

PacketQueue* pktQueueCreate(uint32_t limit, uint32_t tag) {
  auto* q = static_cast<PacketQueue*>(heapAlloc(utilityHeap(), sizeof(PacketQueue), 0));
  if (!q) return nullptr;
  initQueue(q, limit, tag);
  return q;
}

Status pktQueueInit(PacketQueue* queue, uint32_t limit, uint32_t tag) {
  if (!queue) return kStatusFail;
  initQueue(queue, limit, tag);
  return kStatusSuccess;
}

Status pktQueueFree(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  queue->tag = 0;
  heapFree(queue);
  return kStatusSuccess;
}

Status pktQueueDeinit(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  queue->tag = 0;
  return kStatusSuccess;
}

Status pktQueueInsertTail(PacketQueue* queue, RequestBlock* block) {
  if (!queueOk(queue) || !block) return kStatusFail;
  scanIfPending(queue);
  RtLockGuard g(queue->lock);
  countOverflowLocked(queue);
  if (block->ownerQueue) return block->ownerQueue == queue ? kStatusAlreadyExists : kStatusFail;
  block->ownerQueue = queue;
  block->holdCount = 0;
  block->deadline = 0;
  block->links.deadlineNext = block->links.deadlinePrev = nullptr;
  linkAfter(queue->head.prev, linksOf(block));
  countInsertLocked(queue);
  return static_cast<Status>(queue->depth);
}

Status pktQueueInsertHead(PacketQueue* queue, RequestBlock* block) {
  if (!queueOk(queue) || !block) return kStatusFail;
  scanIfPending(queue);
  RtLockGuard g(queue->lock);
  countOverflowLocked(queue);
  if (block->ownerQueue) return kStatusFail;
  block->ownerQueue = queue;
  block->deadline = 0;
  block->links.deadlineNext = block->links.deadlinePrev = nullptr;
  PktLinks* pos = &queue->head;
  if (queue->head.next != &queue->head && blockOf(queue->head.next)->holdCount != 0) pos = queue->head.next;
  linkAfter(pos, linksOf(block));
  countInsertLocked(queue);
  return static_cast<Status>(queue->depth);
}

Status pktQueueInsertWithTimeout(PacketQueue* queue, RequestBlock* block, int32_t timeoutMs) {
  if (!queueOk(queue) || !block || timeoutMs < 0) return kStatusFail;
  const uint32_t now = getTickCountMs();
  if (relaxedLoad(queue->pendingDeadlines) != 0) expireAt(queue, now);
  RtLockGuard g(queue->lock);
  if (block->ownerQueue) return kStatusFail;
  countOverflowLocked(queue);
  uint32_t deadline = now + static_cast<uint32_t>(timeoutMs);
  if (deadline == 0) deadline = 1;
  block->deadline = deadline;
  // From the end, where new deadlines usually belong; equal deadlines keep
  // their order of arrival.
  PktLinks* pos = queue->head.deadlinePrev;
  while (pos != &queue->head && tickBefore(deadline, blockOf(pos)->deadline)) pos = pos->deadlinePrev;
  linkDeadlineAfter(pos, linksOf(block));
  block->holdCount = 0;
  block->ownerQueue = queue;
  linkAfter(queue->head.prev, linksOf(block));
  countInsertLocked(queue);
  relaxedAdd(queue->pendingDeadlines, 1);
  return static_cast<Status>(queue->depth);
}

Status pktQueueRemoveHead(PacketQueue* queue, RequestBlock** out) {
  if (!queueOk(queue) || !out) return kStatusFail;
  *out = nullptr;
  scanIfPending(queue);
  PktLowWaterCallback lowWater = nullptr;
  void* lowWaterContext = nullptr;
  uint32_t depth;
  {
    RtLockGuard g(queue->lock);
    if (queue->head.next == &queue->head) return kStatusSuccess;
    RequestBlock* b = blockOf(queue->head.next);
    detachLocked(queue, b);
    *out = b;
    depth = queue->depth;
    if (depth == queue->lowWaterThreshold && queue->lowWater) {
      lowWater = queue->lowWater;
      lowWaterContext = queue->lowWaterContext;
    }
  }
  if (lowWater) lowWater(lowWaterContext);
  return static_cast<Status>(depth);
}

RequestBlock* pktQueueUnlinkHead(PacketQueue* queue) {
  if (!queue || queue->head.next == &queue->head) return nullptr;
  RequestBlock* b = blockOf(queue->head.next);
  detachLocked(queue, b);
  return b;
}

Status pktQueueRemove(PacketQueue* queue, RequestBlock* block) {
  if (!queueOk(queue) || !block) return kStatusFail;
  RtLockGuard g(queue->lock);
  if (block->ownerQueue != queue) return kStatusFail;
  detachLocked(queue, block);
  return static_cast<Status>(queue->depth);
}

Status pktQueuePeekHead(PacketQueue* queue, RequestBlock** out) {
  if (!queueOk(queue) || !out) return kStatusFail;
  scanIfPending(queue);
  RtLockGuard g(queue->lock);
  *out = queue->head.next == &queue->head ? nullptr : blockOf(queue->head.next);
  relaxedAdd(queue->peeks, 1);
  return static_cast<Status>(queue->depth);
}

Status pktQueuePeekAndHold(PacketQueue* queue, RequestBlock** out) {
  if (!queueOk(queue) || !out) return kStatusFail;
  scanIfPending(queue);
  RtLockGuard g(queue->lock);
  relaxedAdd(queue->peeks, 1);
  if (queue->head.next == &queue->head) {
    *out = nullptr;
    return kStatusSuccess;
  }
  RequestBlock* b = blockOf(queue->head.next);
  *out = b;
  return static_cast<Status>(b->holdCount++);
}

Status pktQueueReleaseHold(PacketQueue* queue, RequestBlock* block) {
  if (!queueOk(queue) || !block) return kStatusFail;
  uint32_t holds;
  {
    RtLockGuard g(queue->lock);
    if (block->ownerQueue != queue) return kStatusFail;
    if (block->holdCount) block->holdCount--;
    holds = block->holdCount;
  }
  // A deadline that passed during the hold fires now.
  scanIfPending(queue);
  return static_cast<Status>(holds);
}

Status pktQueueExpire(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  if (!relaxedLoad(queue->expiry)) return kStatusSuccess;
  return expireAt(queue, getTickCountMs());
}

namespace {

// The expiry scan at tick `now`.
Status expireAt(PacketQueue* queue, uint32_t now) {
  RequestBlock* expiredChain = nullptr;  // most recently expired first, through links.next
  uint32_t count = 0;
  PktExpiryCallback expiry;
  void* expiryContext;
  PktLowWaterCallback lowWater = nullptr;
  void* lowWaterContext = nullptr;
  {
    RtLockGuard g(queue->lock);
    expiry = queue->expiry;
    expiryContext = queue->expiryContext;
    if (!expiry) return kStatusSuccess;
    PktLinks* l = queue->head.deadlineNext;
    while (l != &queue->head && !tickBefore(now, blockOf(l)->deadline)) {
      PktLinks* following = l->deadlineNext;
      RequestBlock* b = blockOf(l);
      if (b->holdCount == 0) {
        detachLocked(queue, b);
        relaxedAdd(queue->expired, 1);
        b->links.next = expiredChain ? linksOf(expiredChain) : nullptr;
        expiredChain = b;
        ++count;
        if (queue->depth == queue->lowWaterThreshold && queue->lowWater) {
          lowWater = queue->lowWater;
          lowWaterContext = queue->lowWaterContext;
        }
      }
      l = following;
    }
  }
  while (expiredChain) {
    RequestBlock* b = expiredChain;
    expiredChain = b->links.next ? blockOf(b->links.next) : nullptr;
    b->links.next = nullptr;
    expiry(b, expiryContext);
  }
  if (lowWater) lowWater(lowWaterContext);
  return static_cast<Status>(count);
}

}  // namespace

Status pktQueueExpireNow(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  if (relaxedLoad(queue->pendingDeadlines) == 0) return kStatusSuccess;
  return pktQueueExpire(queue);
}

Status pktQueueDepth(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  scanIfPending(queue);
  return static_cast<Status>(relaxedLoad(queue->depth));
}

uint32_t pktQueueIsFull(PacketQueue* queue) {
  if (!queueOk(queue)) return 0;
  RtLockGuard g(queue->lock);
  return queue->depth >= queue->limit ? 1 : 0;
}

Status pktQueueRoom(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  RtLockGuard g(queue->lock);
  return queue->depth >= queue->limit ? 0 : static_cast<Status>(queue->limit - queue->depth);
}

Status pktQueueRunIfFull(PacketQueue* queue, PktRunIfFullCallback callback, void* context) {
  if (!queueOk(queue)) return kStatusFail;
  RtLockGuard g(queue->lock);
  if (callback && queue->depth >= queue->limit) callback(context);
  return kStatusSuccess;
}

Status pktQueueSetLimit(PacketQueue* queue, uint32_t limit) {
  if (!queueOk(queue)) return kStatusFail;
  RtLockGuard g(queue->lock);
  relaxedStore(queue->limit, limit);
  return kStatusSuccess;
}

Status pktQueueRaiseLimit(PacketQueue* queue, uint32_t limit) {
  if (!queueOk(queue)) return kStatusFail;
  RtLockGuard g(queue->lock);
  if (limit > queue->limit) relaxedStore(queue->limit, limit);
  return kStatusSuccess;
}

Status pktQueueSetLowWaterCallback(PacketQueue* queue, uint32_t threshold, PktLowWaterCallback callback,
                                   void* context) {
  if (!queueOk(queue) || !callback) return kStatusFail;
  RtLockGuard g(queue->lock);
  relaxedStore(queue->lowWaterThreshold, threshold);
  relaxedStore(queue->lowWater, callback);
  relaxedStore(queue->lowWaterContext, context);
  return kStatusSuccess;
}

Status pktQueueSetLowWaterThreshold(PacketQueue* queue, uint32_t threshold) {
  if (!queueOk(queue)) return kStatusFail;
  RtLockGuard g(queue->lock);
  relaxedStore(queue->lowWaterThreshold, threshold);
  return kStatusSuccess;
}

Status pktQueueClearLowWaterCallback(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  RtLockGuard g(queue->lock);
  relaxedStore(queue->lowWater, PktLowWaterCallback{nullptr});
  relaxedStore(queue->lowWaterContext, static_cast<void*>(nullptr));
  return kStatusSuccess;
}

Status pktQueueSetNotifyCallback(PacketQueue* queue, PktNotifyCallback callback, void* context) {
  if (!queueOk(queue) || !callback) return kStatusFail;
  RtLockGuard g(queue->lock);
  relaxedStore(queue->notify, callback);
  relaxedStore(queue->notifyContext, context);
  return kStatusSuccess;
}

Status pktQueueClearNotifyCallback(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  RtLockGuard g(queue->lock);
  relaxedStore(queue->notify, PktNotifyCallback{nullptr});
  relaxedStore(queue->notifyContext, static_cast<void*>(nullptr));
  return kStatusSuccess;
}

Status pktQueueNotify(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  const PktNotifyCallback notify = relaxedLoad(queue->notify);
  return notify ? notify(queue, relaxedLoad(queue->notifyContext)) : kStatusSuccess;
}

Status pktQueueSetExpiryCallback(PacketQueue* queue, PktExpiryCallback callback, void* context) {
  if (!queueOk(queue) || !callback) return kStatusFail;
  RtLockGuard g(queue->lock);
  relaxedStore(queue->expiry, callback);
  queue->expiryContext = context;
  return kStatusSuccess;
}

Status pktQueueClearExpiryCallback(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  RtLockGuard g(queue->lock);
  relaxedStore(queue->expiry, PktExpiryCallback{nullptr});
  queue->expiryContext = nullptr;
  return kStatusSuccess;
}

Status pktQueueLock(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  palLockAcquire(&queue->lock);
  return kStatusSuccess;
}

Status pktQueueUnlock(PacketQueue* queue) {
  if (!queueOk(queue)) return kStatusFail;
  palLockRelease(&queue->lock);
  return kStatusSuccess;
}

Status pktQueueGetStats(PacketQueue* queue, PacketQueueStats* out, uint32_t* size) {
  if (!queueOk(queue) || !out) {
    if (size) *size = 0;
    return kStatusFail;
  }
  PacketQueueStats s{};
  s.tag = relaxedLoad(queue->tag);
  s.depth = relaxedLoad(queue->depth);
  s.highWater = relaxedLoad(queue->highWater);
  s.limit = relaxedLoad(queue->limit);
  s.lowWater = relaxedLoad(queue->lowWater);
  s.lowWaterContext = relaxedLoad(queue->lowWaterContext);
  s.lowWaterThreshold = relaxedLoad(queue->lowWaterThreshold);
  s.notify = relaxedLoad(queue->notify);
  s.notifyContext = relaxedLoad(queue->notifyContext);
  s.inserted = relaxedLoad(queue->inserted);
  s.removed = relaxedLoad(queue->removed);
  s.expired = relaxedLoad(queue->expired);
  s.pendingDeadlines = relaxedLoad(queue->pendingDeadlines);
  s.overflows = relaxedLoad(queue->overflows);
  s.peeks = relaxedLoad(queue->peeks);
  *out = s;
  if (size) *size = sizeof(PacketQueueStats);
  return kStatusSuccess;
}

void pktQueueReplace(PacketQueue* queue, RequestBlock* oldBlock, RequestBlock* newBlock) {
  RtLockGuard g(queue->lock);
  PktLinks* o = linksOf(oldBlock);
  PktLinks* n = linksOf(newBlock);
  linkAfter(o->prev, n);
  unlinkMain(o);
  if (onDeadlineList(o)) {
    linkDeadlineAfter(o->deadlinePrev, n);
    unlinkDeadline(o);
  } else {
    n->deadlineNext = n->deadlinePrev = nullptr;
  }
  newBlock->holdCount = oldBlock->holdCount;
  newBlock->deadline = oldBlock->deadline;
  newBlock->ownerQueue = oldBlock->ownerQueue;
  oldBlock->holdCount = 0;
  oldBlock->deadline = 0;
  oldBlock->ownerQueue = nullptr;
}

void pktQueueFlush(PacketQueue* queue) {
  if (!queueOk(queue)) return;
  RequestBlock* first = nullptr;  // in queue order, through links.next
  RequestBlock* last = nullptr;
  {
    RtLockGuard g(queue->lock);
    while (queue->head.next != &queue->head) {
      RequestBlock* b = blockOf(queue->head.next);
      detachLocked(queue, b);
      if (last) {
        last->links.next = linksOf(b);
      } else {
        first = b;
      }
      last = b;
    }
  }
  // Completion routines may re-queue their block or use this queue again, so
  // they run without its lock.
  while (first) {
    RequestBlock* b = first;
    first = b->links.next ? blockOf(b->links.next) : nullptr;
    b->links.next = nullptr;
    pktComplete(b, kStatusCancelled);
  }
}

// --- locked list ------------------------------------------------------------------

Status lockedListInit(LockedList* list) {
  if (!list) return kStatusFail;
  palLockInit(&list->lock);
  list->head.next = list->head.prev = &list->head;
  list->count = 0;
  list->valid = 1;
  return kStatusSuccess;
}

Status lockedListDeinit(LockedList* list) {
  if (!list) return kStatusFail;
  list->valid = 0;
  return kStatusSuccess;
}

Status lockedListInsertTailUnlocked(LockedList* list, LockedListEntry* entry) {
  if (!list || !entry || !list->valid) return kStatusFail;
  entry->next = &list->head;
  entry->prev = list->head.prev;
  list->head.prev->next = entry;
  list->head.prev = entry;
  relaxedAdd(list->count, 1);
  return static_cast<Status>(list->count);
}

Status lockedListPopHeadUnlocked(LockedList* list, LockedListEntry** out) {
  if (!out) return kStatusFail;
  *out = nullptr;
  if (!list || !list->valid) return kStatusFail;
  if (list->head.next == &list->head) return kStatusSuccess;
  LockedListEntry* e = list->head.next;
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = nullptr;
  relaxedAdd(list->count, -1);
  *out = e;
  return static_cast<Status>(list->count);
}

Status lockedListRemoveUnlocked(LockedList* list, LockedListEntry* entry) {
  if (!list || !entry || !list->valid || list->head.next == &list->head || !entry->next || !entry->prev) {
    return kStatusInvalidArg;
  }
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  entry->next = entry->prev = nullptr;
  relaxedAdd(list->count, -1);
  return kStatusSuccess;
}

Status lockedListInsertTail(LockedList* list, LockedListEntry* entry) {
  if (!list) return kStatusFail;
  RtLockGuard g(list->lock);
  return lockedListInsertTailUnlocked(list, entry);
}

Status lockedListPopHead(LockedList* list, LockedListEntry** out) {
  if (out) *out = nullptr;
  if (!list) return kStatusFail;
  RtLockGuard g(list->lock);
  return lockedListPopHeadUnlocked(list, out);
}

Status lockedListRemove(LockedList* list, LockedListEntry* entry) {
  if (!list) return kStatusSuccess;
  RtLockGuard g(list->lock);
  lockedListRemoveUnlocked(list, entry);
  return kStatusSuccess;
}

uint32_t lockedListCount(LockedList* list) { return list ? relaxedLoad(list->count) : 0; }

// --- owned hash table ------------------------------------------------------------

namespace {

uint32_t hashLengthOf(uint32_t keyLength) { return std::min(keyLength, kOwnedHashTableKeySize); }

void releaseCursor(OwnedHashTable* owned) {
  if (owned->cursor) hashTableEntryRelease(owned->cursor);
  owned->cursor = nullptr;
}

}  // namespace

Status ownedHashTableInit(OwnedHashTable* owned) {
  if (!owned) return kStatusInvalidArg;
  owned->cursor = nullptr;
  owned->keySize = kOwnedHashTableKeySize;
  owned->table = hashTableCreate(255);
  return owned->table ? kStatusSuccess : kStatusNoMemory;
}

Status ownedHashTableReset(OwnedHashTable* owned) {
  if (!owned || !owned->table) return kStatusSuccess;
  releaseCursor(owned);
  hashTableClear(owned->table);
  hashTableDestroy(owned->table);
  owned->table = nullptr;
  return kStatusSuccess;
}

Status ownedHashTableAdd(OwnedHashTable* owned, void* object, const void* key, uint32_t keyLength) {
  if (!owned || !owned->table) return kStatusInvalidArg;
  if (hashTableLookup(owned->table, keyLength, key, hashLengthOf(keyLength)) != 0) return kStatusAlreadyExists;
  return hashTableInsert(owned->table, reinterpret_cast<uintptr_t>(object), keyLength, key,
                         hashLengthOf(keyLength));
}

Status ownedHashTableRemove(OwnedHashTable* owned, const void* key, uint32_t keyLength) {
  if (!owned || !owned->table) return kStatusInvalidArg;
  return hashTableRemove(owned->table, keyLength, key, hashLengthOf(keyLength));
}

void* ownedHashTableFind(OwnedHashTable* owned, const void* key, uint32_t keyLength) {
  if (!owned || !owned->table) return nullptr;
  return reinterpret_cast<void*>(
      static_cast<uintptr_t>(hashTableLookup(owned->table, keyLength, key, hashLengthOf(keyLength))));
}

uint16_t ownedHashTableCount(OwnedHashTable* owned) {
  if (!owned || !owned->table) return 0;
  return static_cast<uint16_t>(hashTableCount(owned->table));
}

void* ownedHashTableNext(OwnedHashTable* owned, const void* key, uint32_t keyLength) {
  if (!owned || !owned->table) return nullptr;
  HashTableEntry* from = nullptr;
  if (key) {
    HashTableEntry* c = owned->cursor;
    if (c && c->keyLength == keyLength && std::memcmp(c->key, key, keyLength) == 0) {
      from = c;  // hashTableNext takes over the cursor's reference
    } else {
      releaseCursor(owned);
      from = hashTableLookupRef(owned->table, keyLength, key, hashLengthOf(keyLength));
      if (!from) return nullptr;
    }
  } else {
    releaseCursor(owned);
  }
  owned->cursor = hashTableNext(owned->table, from);
  return owned->cursor ? reinterpret_cast<void*>(static_cast<uintptr_t>(owned->cursor->value)) : nullptr;
}
