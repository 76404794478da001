#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_connection.h"

#include "services/session/session_services.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "crypto/random_pool.h"
#include "core/clock.h"
#include "core/heap.h"
#include "core/tick_count.h"
#include "core/worker_pools.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxConnectionUnit = "hvxconn";

constexpr uint8_t kEntryFree = 0;
constexpr uint8_t kEntryReserved = 1;
constexpr uint8_t kEntryInUse = 2;
constexpr uint8_t kEntryFreeing = 4;

}  // namespace

struct HvxHandleEntry {
  HvxHandleEntry* next;  // free list of its block
  uint8_t state;
  uint8_t index;
  uint8_t generation;
  HvxConnection* record;
};

struct HvxHandleBlock {
  HvxHandleEntry* freeList;
  uint8_t inUse;
  uint8_t highWater;
  uint8_t count;
  uint8_t blockIndex;
  TimerHandle idleTimer;
  RtLock lock;
  HvxHandleEntry entries[];
};

// One per engine; the blocks and their pointer array come from the utility heap.
struct HvxHandleTable {
  RtLock lock;
  bool valid;
  uint16_t count;    // slots of the block array in use (blocks or empty slots)
  uint16_t maximum;  // slots of the block array
  HvxHandleBlock** blocks;
  uint32_t budget;   // entries that may still be allocated (ulHandleBudget)
  uint32_t handlesInUse;
  uint32_t cacheHandle;
  HvxHandleEntry* cacheEntry;
};

namespace {

HvxHandleTable g_table{};
std::atomic<uint32_t> g_seed{0};

uint32_t nowMs32() { return getTickCountMs(); }
uint64_t nowMs64() { return processClock().monotonicNs() / 1000000u; }

uint32_t formHandle(const HvxHandleBlock* block, const HvxHandleEntry* e) {
  return ((uint32_t{e->generation} << 16) | (uint32_t{e->index} << 8) | block->blockIndex) ^ g_seed.load();
}

void freeBlockLocked(uint32_t slot) {
  HvxHandleBlock* block = g_table.blocks[slot];
  g_table.blocks[slot] = nullptr;
  g_table.budget += block->count;
  g_table.cacheHandle = 0;
  g_table.cacheEntry = nullptr;
  heapFree(block);
}

uint32_t idleBlockTimer(void* context, void*, uint64_t) {
  auto* block = static_cast<HvxHandleBlock*>(context);
  RtLockGuard g(g_table.lock);
  if (!g_table.valid) return 0;
  for (uint32_t i = 0; i < g_table.count; ++i) {
    if (g_table.blocks[i] == block) {
      block->idleTimer = 0;
      if (block->inUse == 0) freeBlockLocked(i);
      break;
    }
  }
  return 0;
}

// Under the table lock: the entry a handle names, or null.
HvxHandleEntry* decodeLocked(uint32_t handle, HvxHandleBlock** blockOut) {
  if (handle == 0 || !g_table.valid) return nullptr;
  const uint32_t raw = handle ^ g_seed.load();
  const uint32_t blockIndex = raw & 0xFF;
  const uint32_t entryIndex = (raw >> 8) & 0xFF;
  const uint32_t generation = (raw >> 16) & 0xFFFF;
  if (blockIndex >= g_table.count) return nullptr;
  HvxHandleBlock* block = g_table.blocks[blockIndex];
  if (!block || entryIndex >= block->count) return nullptr;
  HvxHandleEntry* e = &block->entries[entryIndex];
  if (e->generation != generation) return nullptr;
  if (blockOut) *blockOut = block;
  return e;
}

}  // namespace

// --- handle table ----------------------------------------------------------------------

namespace {
std::atomic<HvxRandomFill> g_randomSource{nullptr};
}  // namespace

void hvxSetRandomSource(HvxRandomFill fill) { g_randomSource.store(fill); }

void hvxRandomBytes(void* buffer, uint32_t length) {
  std::memset(buffer, 0, length);
  if (HvxRandomFill fill = g_randomSource.load()) {
    fill(buffer, length);
  } else {
    randomPoolGetBytes(buffer, length);
  }
}

void hvxNewHandleSeed() {
  uint32_t seed = 0;
  hvxRandomBytes(&seed, sizeof seed);
  g_seed.store(seed & 0x0FFFFFFF);
}
uint32_t hvxHandleSeed() { return g_seed.load(); }
void hvxSetHandleSeedForTest(uint32_t seed) { g_seed.store(seed & 0x0FFFFFFF); }

HvxHandleTable* hvxHandleTableCreate(uint32_t maxConnections) {
  RtLockGuard g(g_table.lock);
  if (g_table.valid) return &g_table;
  const uint32_t m = std::min<uint32_t>((maxConnections ? maxConnections - 1 : 0) / kHvxHandleBlockEntries, 254);
  auto** blocks = static_cast<HvxHandleBlock**>(heapAlloc(utilityHeap(), sizeof(HvxHandleBlock*) * (m + 1), 0));
  if (!blocks) return nullptr;
  g_table.blocks = blocks;
  g_table.count = 0;
  g_table.maximum = static_cast<uint16_t>(m + 1);
  g_table.budget = maxConnections;
  g_table.handlesInUse = 0;
  g_table.cacheHandle = 0;
  g_table.cacheEntry = nullptr;
  g_table.valid = true;
  return &g_table;
}

uint32_t hvxHandlesInUse() {
  RtLockGuard g(g_table.lock);
  return g_table.handlesInUse;
}

uint32_t hvxHandleBlocks() {
  RtLockGuard g(g_table.lock);
  uint32_t n = 0;
  for (uint32_t i = 0; g_table.valid && i < g_table.count; ++i) n += g_table.blocks[i] != nullptr;
  return n;
}

Status hvxAllocateHandle(uint32_t* handle) {
  if (!handle) return kStatusInvalidArg;
  RtLockGuard g(g_table.lock);
  if (!g_table.valid) return kStatusHvxQueueFull;
  int32_t emptySlot = -1;
  HvxHandleBlock* block = nullptr;
  for (uint32_t i = 0; i < g_table.count && !block; ++i) {
    HvxHandleBlock* b = g_table.blocks[i];
    if (!b) {
      if (emptySlot < 0) emptySlot = static_cast<int32_t>(i);
      continue;
    }
    RtLockGuard bg(b->lock);
    if (b->inUse < b->count) {
      if (b->inUse == 0 && b->idleTimer) tmrCancel(&b->idleTimer, idleBlockTimer, b);
      block = b;
    }
  }
  if (!block) {
    if ((emptySlot < 0 && g_table.count >= g_table.maximum) || g_table.budget == 0) return kStatusHvxQueueFull;
    const uint32_t entries = std::min(g_table.budget, kHvxHandleBlockEntries);
    block = static_cast<HvxHandleBlock*>(
        heapAlloc(utilityHeap(), sizeof(HvxHandleBlock) + entries * sizeof(HvxHandleEntry), 0));
    if (!block) return kStatusHvxQueueFull;
    block->count = static_cast<uint8_t>(entries);
    for (uint32_t i = entries; i-- > 0;) {
      block->entries[i].index = static_cast<uint8_t>(i);
      block->entries[i].next = block->freeList;
      block->freeList = &block->entries[i];
    }
    const uint32_t slot = emptySlot >= 0 ? static_cast<uint32_t>(emptySlot) : g_table.count++;
    block->blockIndex = static_cast<uint8_t>(slot);
    g_table.blocks[slot] = block;
    g_table.budget -= entries;
  }
  RtLockGuard bg(block->lock);
  HvxHandleEntry* e = block->freeList;
  block->freeList = e->next;
  e->next = nullptr;
  ++block->inUse;
  block->highWater = std::max(block->highWater, block->inUse);
  e->state = kEntryReserved;
  e->record = nullptr;
  ++e->generation;
  if (formHandle(block, e) == 0) ++e->generation;  // handle 0 names no connection
  const uint32_t h = formHandle(block, e);
  ++g_table.handlesInUse;
  g_table.cacheHandle = h;
  g_table.cacheEntry = e;
  *handle = h;
  return kStatusSuccess;
}

Status hvxBindHandle(uint32_t handle, HvxConnection* record) {
  RtLockGuard g(g_table.lock);
  HvxHandleBlock* block = nullptr;
  HvxHandleEntry* e = decodeLocked(handle, &block);
  if (!e || e->state != kEntryReserved) return kStatusHvxBadRequest;
  RtLockGuard bg(block->lock);
  e->record = record;
  e->state = kEntryInUse;
  return kStatusSuccess;
}

Status hvxFreeHandle(uint32_t handle) {
  RtLockGuard g(g_table.lock);
  HvxHandleBlock* block = nullptr;
  HvxHandleEntry* e = decodeLocked(handle, &block);
  if (!e || (e->state != kEntryInUse && e->state != kEntryReserved)) return kStatusHvxBadRequest;
  RtLockGuard bg(block->lock);
  e->state = kEntryFreeing;
  e->record = nullptr;
  if (block->inUse > 0) {
    if (g_table.cacheHandle == handle) {
      g_table.cacheHandle = 0;
      g_table.cacheEntry = nullptr;
    }
    e->state = kEntryFree;
    e->next = block->freeList;
    block->freeList = e;
    --block->inUse;
    --g_table.handlesInUse;
    if (block->inUse == 0 && tmrSchedule(&block->idleTimer, idleBlockTimer, block, nullptr, kHvxHandleBlockIdleMs,
                                         0) != kStatusSuccess) {
      block->idleTimer = 0;  // no timer service: the block waits for shutdown
    }
  }
  return kStatusSuccess;
}

void hvxFreeIdleHandleBlocks() {
  RtLockGuard g(g_table.lock);
  if (!g_table.valid) return;
  for (uint32_t i = 0; i < g_table.count; ++i) {
    HvxHandleBlock* b = g_table.blocks[i];
    if (!b || b->inUse != 0) continue;
    if (b->idleTimer) tmrCancel(&b->idleTimer, idleBlockTimer, b);
    freeBlockLocked(i);
  }
}

HvxConnection* hvxAnyConnection() {
  RtLockGuard g(g_table.lock);
  for (uint32_t i = 0; g_table.valid && i < g_table.count; ++i) {
    HvxHandleBlock* b = g_table.blocks[i];
    for (uint32_t j = 0; b && j < b->count; ++j) {
      if (b->entries[j].state == kEntryInUse && b->entries[j].record) return b->entries[j].record;
    }
  }
  return nullptr;
}

uint32_t hvxConnectionHandles(uint32_t* out, uint32_t capacity) {
  RtLockGuard g(g_table.lock);
  uint32_t count = 0;
  for (uint32_t i = 0; g_table.valid && i < g_table.count; ++i) {
    HvxHandleBlock* b = g_table.blocks[i];
    for (uint32_t j = 0; b && j < b->count; ++j) {
      if (b->entries[j].state != kEntryInUse || !b->entries[j].record) continue;
      if (count < capacity) out[count] = formHandle(b, &b->entries[j]);
      ++count;
    }
  }
  return count;
}

void hvxFreeAllHandleBlocks() {
  RtLockGuard g(g_table.lock);
  if (!g_table.valid) return;
  for (uint32_t i = 0; i < g_table.count; ++i) {
    HvxHandleBlock* b = g_table.blocks[i];
    if (!b) continue;
    if (b->idleTimer) tmrCancel(&b->idleTimer, idleBlockTimer, b);
    freeBlockLocked(i);
  }
  heapFree(g_table.blocks);
  g_table.blocks = nullptr;
  g_table.count = 0;
  g_table.maximum = 0;
  g_table.handlesInUse = 0;
  g_table.valid = false;
}

Status hvxLookupConnectionRef(uint32_t handle, uint32_t flags, void** entryOut, HvxConnection** recordOut) {
  if (handle == 0) return kStatusHvxBadRequest;
  RtLockGuard g(g_table.lock);
  HvxHandleEntry* e = nullptr;
  if (g_table.valid && handle == g_table.cacheHandle && g_table.cacheEntry) {
    e = g_table.cacheEntry;
  } else {
    e = decodeLocked(handle, nullptr);
    if (!e || e->state == kEntryFreeing) return kStatusHvxBadRequest;
    g_table.cacheHandle = handle;
    g_table.cacheEntry = e;
  }
  HvxConnection* record = e->record;
  if (e->state != kEntryInUse || !record) return kStatusHvxBadRequest;
  if (flags & kHvxLookupOutsideRef) {
    if (__atomic_load_n(&record->usNCState, __ATOMIC_ACQUIRE) & kHvxStateReleased) return kStatusHvxBadRequest;
    __atomic_add_fetch(&record->ulOutsideThreadLockCount, 1, __ATOMIC_ACQ_REL);
  }
  if (flags & kHvxLookupHeapRef) {
    if (heapAddRef(record) != kStatusSuccess) {
      if (flags & kHvxLookupOutsideRef) __atomic_sub_fetch(&record->ulOutsideThreadLockCount, 1, __ATOMIC_ACQ_REL);
      return kStatusHvxBadRequest;
    }
    if (record->pLinkSelection) __atomic_add_fetch(&record->pLinkSelection->refCount, 1, __ATOMIC_ACQ_REL);
  }
  if (flags & kHvxLookupMarkReleased) __atomic_store_n(&record->usNCState, kHvxStateReleased, __ATOMIC_RELEASE);
  if (entryOut) *entryOut = e;
  if (recordOut) *recordOut = record;
  return kStatusSuccess;
}

HvxConnection* hvxLookupConnection(uint32_t handle, uint32_t flags) {
  HvxConnection* record = nullptr;
  return hvxLookupConnectionRef(handle, flags, nullptr, &record) == kStatusSuccess ? record : nullptr;
}

Status hvxHoldConnection(uint32_t handle) {
  return hvxLookupConnectionRef(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef, nullptr, nullptr);
}

void hvxDropLinkSelection(HvxAls* als) {
  if (als && __atomic_sub_fetch(&als->refCount, 1, __ATOMIC_ACQ_REL) == 0) {
    hvxAlsDestroy(als);  // its tests, server ring and interface lists
    heapFree(als);
  }
}

Status hvxReleaseConnection(HvxConnection* record, uint32_t flags) {
  if ((flags & kHvxReleaseHeapRef) && !record) return kStatusHvxQueueFull;
  if (!record) return kStatusSuccess;
  if (flags & kHvxReleaseOutsideRef) {
    uint32_t n = __atomic_load_n(&record->ulOutsideThreadLockCount, __ATOMIC_ACQUIRE);
    bool dropped = false;
    while (n != 0 && !(dropped = __atomic_compare_exchange_n(&record->ulOutsideThreadLockCount, &n, n - 1, false,
                                                              __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))) {
    }
    if (!dropped) HVX_TRACE(kHvxConnectionUnit);
  }
  if (flags & kHvxReleaseHeapRef) {
    HvxAls* als = record->pLinkSelection;
    if (!als) {
      HVX_TRACE(kHvxConnectionUnit);
      return kStatusHvxQueueFull;
    }
    if (heapBlockRefCount(record) == 1) {
      hvxEngineLock();
      if (record->sQueueLink.ownerQueue || record->sWorkRequest.ownerQueue) {
        HVX_TRACE(kHvxConnectionUnit);
        if (record->sWorkRequest.ownerQueue) pktQueueRemove(record->sWorkRequest.ownerQueue, &record->sWorkRequest);
        if (record->sQueueLink.ownerQueue) pktQueueRemove(record->sQueueLink.ownerQueue, &record->sQueueLink);
      }
      hvxEngineUnlock();
    }
    hvxDropLinkSelection(als);
    heapFree(record);
  }
  return kStatusSuccess;
}

void hvxUnbindComplete(uint32_t handle) {
  HvxConnection* record = hvxLookupConnection(handle, kHvxLookupHeapRef | 32);
  if (!record) return;
  hvxReleaseConnection(record, kHvxReleaseHeapRef);
  hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  if (hvxEngineStarted()) hvxKick(hvxWorkQueue());
}

// --- records ------------------------------------------------------------------------------

uint32_t hvxAutoAckFor(uint32_t receiveWindow) {
  if (receiveWindow < 9) return 0;
  if (receiveWindow >= 64) return 16;
  return std::max<uint32_t>(receiveWindow, 15) / 4;
}

namespace {

constexpr uint32_t kQueueTags[kHvxQueueCount] = {
    fourCc('S', 'W', 'K', 'Q'), fourCc('I', 'N', 'B', 'Q'), fourCc('F', 'R', 'C', 'Q'), fourCc('R', 'W', 'K', 'Q'),
    fourCc('O', 'U', 'T', 'Q'), fourCc('F', 'R', 'G', 'Q'), fourCc('F', 'O', 'U', 'Q'), fourCc('S', 'E', 'C', 'R'),
    fourCc('S', 'E', 'C', 'T'), fourCc('R', 'T', 'I', 'Q'), fourCc('R', 'P', 'C', 'Q'),
};

// A send or real-time request that waited too long in its queue.
void sendQueueExpired(RequestBlock* request, void* context) {
  auto* record = static_cast<HvxConnection*>(context);
  if (request->requestCode != HVX_REQ_SEND_REALTIME && request->data && request->length >= 12) {
    uint32_t length;
    std::memcpy(&length, request->data + 8, 4);
    rtLockAcquire(&record->sConnectionLock);
    record->ulTxDataBuffered -= std::min(record->ulTxDataBuffered, length);
    rtLockRelease(&record->sConnectionLock);
  }
  pktComplete(request, kStatusHvxTimedOut);
}

void loadSettings(HvxConnection* c, const HvxDefaults& d) {
  c->usOptions = static_cast<uint16_t>(d.Options);
  c->ulWindowSizeTx = d.TransmitWindow ? std::min(d.TransmitWindow, kHvxMaxWindow) : 64;
  c->ulWindowSizeRx = d.ReceiveWindow ? std::min(d.ReceiveWindow, kHvxMaxWindow) : 64;
  c->usWindowMultiplier = d.WindowMultiplier ? d.WindowMultiplier : 1;
  c->ulCurrentWindowTx = c->ulWindowSizeTx;
  c->ulMaxScalableWindowTx = hvxScaledWindow(c->ulWindowSizeTx, c->usWindowMultiplier);
  c->ulMaxScalableWindowRx = hvxScaledWindow(c->ulWindowSizeRx, c->usWindowMultiplier);
  c->ulFramestoAdvanceCongestionWindow = d.FramestoAdvanceCongestionWindow ? d.FramestoAdvanceCongestionWindow : 64;
  c->usNCInactivityTimeoutMinutes = static_cast<uint16_t>(d.InactivityTimeout);
  c->usNCLifeTimeoutMinutes = static_cast<uint16_t>(d.LifeTimeout);
  c->usNCDelayAckTime = static_cast<uint16_t>(d.DelayAckTime);
  c->ulMaxTotalRetxTimeout = d.RetransmitTimeTotal;
  c->usMinRetransmitCount = static_cast<uint16_t>(d.RetransmitCountMin);
  c->ulUnreachableTime = d.UnreachableTimeout;
  c->ulSendCompleteTimeoutMs = d.SendCompleteTimeoutMs;
  c->ulEchoExpiryTimeout = d.DefaultEchoExpiryTimeout;
  c->ulMTUProbeFrequencyMs = d.PathMTUProbeTime;
  c->MinRetransmitTimeout = d.RetransmitTimeMin;
  c->MaxRetransmitTimeout = d.RetransmitTimeMax;
  c->ulHeartBeatTime = d.HeartbeatTimeout;
  c->usHeartBeatMultiple = static_cast<uint16_t>(d.HeartbeatMultiple);
  c->ulIncompleteConnectionTimeout = 0;
  c->usOldCompressionLevel = static_cast<uint16_t>(d.CompressionDictionarySize);
  c->usCompressionSpeed = static_cast<uint16_t>(d.CompressionSpeed);
  c->ulNewCompressionSettings = 0;
  c->RetransmitBackoff = 1;
  c->ulSettingDefaultDscpEcn = 0;
  c->ulPolicyDefaultDscpEcn = 0xFFFFFFFFu;
  c->usSettingMTU = static_cast<uint16_t>(d.MTU);
  const uint16_t mtu = static_cast<uint16_t>(silFamily(c->sPeerAddress) == kSilFamilyIpv6 ? d.MTU - 20 : d.MTU);
  c->usLocalMTU = mtu;
  c->usCurrentMTU = mtu;
  c->usPathMTU = 0;
}

void resetStamps(HvxConnection* c) {
  c->ullEstablishedTimeStamp = nowMs64();
  c->ulActivityTimeStamp = nowMs32();
  c->ulLastAckRxTimeStamp = c->ulActivityTimeStamp;
  c->secBlockParams = HvxSecBlockParams{0, 1, 1, 0, 0, 1, 12};
}

}  // namespace

void hvxSetQueueLimits(HvxConnection* c) {
  const uint32_t rx = 2 * c->ulMaxScalableWindowRx;
  const uint32_t tx = (2 * c->ulMaxScalableWindowTx) | 1;
  pktQueueSetLimit(hvxQueue(c, kHvxFRCQ), rx);
  pktQueueSetLimit(hvxQueue(c, kHvxOUTQ), rx);
  pktQueueSetLimit(hvxQueue(c, kHvxFRGQ), rx);
  pktQueueSetLimit(hvxQueue(c, kHvxSECR), rx);
  pktQueueSetLimit(hvxQueue(c, kHvxFOUQ), tx);
  pktQueueSetLimit(hvxQueue(c, kHvxSECT), tx);
}

void hvxInitConnection(HvxConnection* c, uint32_t handle, void* bindingContext, const HvxDefaults& d) {
  c->ulSignature = kHvxSignature;
  c->ulCreateTime = nowMs32();
  c->sWorkRequest.requestCode = kHvxWorkConnection;
  c->sWorkRequest.completionContext = reinterpret_cast<void*>(uintptr_t{handle});
  rtLockInit(&c->sConnectionLock);
  rtLockInit(&c->sIndicationLock);
  c->pBindingContext = bindingContext;
  c->ulNCSourceAddress = handle;
  c->ulWorkItemId = tossNewItemId(1);
  loadSettings(c, d);
  c->ulAutoAck = hvxAutoAckFor(c->ulWindowSizeRx);
  const uint32_t rx = 2 * c->ulMaxScalableWindowRx;
  const uint32_t tx = 2 * c->ulMaxScalableWindowTx + 1;
  const uint32_t workQueue = d.WorkQueueSize ? d.WorkQueueSize : 1024;
  const uint32_t limits[kHvxQueueCount] = {workQueue, 64, rx, workQueue, rx, rx, tx, rx, tx,
                                           d.realTimeQueueSize ? d.realTimeQueueSize : 4096, 5};
  for (uint32_t q = 0; q < kHvxQueueCount; ++q) pktQueueInit(&c->queues[q], limits[q], kQueueTags[q]);
  pktQueueSetExpiryCallback(hvxQueue(c, kHvxSWKQ), sendQueueExpired, c);
  pktQueueSetExpiryCallback(hvxQueue(c, kHvxRTIQ), sendQueueExpired, c);
  resetStamps(c);
  c->sSourceAddress = d.localBindAddress;
  c->sHvxMib = HvxMib{};
  std::memset(c->sThroughputSample, 0, sizeof c->sThroughputSample);
  c->ulEntityTextKind = 0xFFFFFFFFu;
  c->ulEntityText12345Kind = 0xFFFFFFFFu;
}

Status hvxCreateConnection(void* bindingContext, HvxConnection** out) {
  uint32_t handle = 0;
  Status s = hvxAllocateHandle(&handle);
  if (s != kStatusSuccess) return s;
  auto* record = static_cast<HvxConnection*>(heapAlloc(utilityHeap(), sizeof(HvxConnection), 0));
  auto* als = static_cast<HvxAls*>(heapAlloc(utilityHeap(), sizeof(HvxAls), 0));
  if (!record || !als) {
    if (record) heapFree(record);
    if (als) heapFree(als);
    hvxFreeHandle(handle);
    return kStatusHvxNoMemory;
  }
  als->refCount = 1;
  record->pLinkSelection = als;
  hvxInitConnection(record, handle, bindingContext, hvxDefaults());
  hvxAlsInit(als, handle);
  als->unreachableTimeMs = record->ulUnreachableTime;
  hvxBindHandle(handle, record);
  record->usNCState = kHvxStateIdle;
  record->ulConfigureFlags = 0x1;  // no server address yet: the send step leaves it idle until the open has one
  __atomic_add_fetch(&hvxGlobalStatistics().ulCreateConnections, 1, __ATOMIC_RELAXED);
  if (out) *out = record;
  return kStatusSuccess;
}

void hvxResetConnection(HvxConnection* c, bool keepSequence) {
  rtLockAcquire(&c->sConnectionLock);
  HvxAddressList* list = c->pAddressList;
  c->pAddressList = nullptr;
  rtLockRelease(&c->sConnectionLock);
  if (list) heapFree(list);
  loadSettings(c, hvxDefaults());
  if (!keepSequence) {
    c->ulNextSeqNum = 0;
    c->ulLastSeqNum = c->ulLastSeqNumAckedByPeer = 0xFFFFFFFFu;
    c->ulNCDestinationAddress = 0;
  }
  c->ulLastReleasedAck = 0;
  c->ulAutoAck = hvxAutoAckFor(c->ulWindowSizeRx);
  hvxSetQueueLimits(c);
  for (HvxQueueIndex q : {kHvxFRCQ, kHvxSECR, kHvxSECT, kHvxOUTQ}) pktQueueFlush(hvxQueue(c, q));
  c->ulFirstOOOSeqNum = 0;
  resetStamps(c);
  std::memset(c->sThroughputSample, 0, sizeof c->sThroughputSample);
}

HvxMib* hvxStatisticsBlock(HvxConnection* c) {
  c->sHvxMib.ulSecsConnected = static_cast<uint32_t>((nowMs64() - c->ullEstablishedTimeStamp) / 1000);
  return &c->sHvxMib;
}

// --- scheduling and queues -------------------------------------------------------------------

Status hvxQueueRequest(RequestBlock* request, PacketQueue* queue, bool allowQueued) {
  const Status s = pktQueueInsertTail(queue, request);
  if (s == kStatusAlreadyExists) {
    if (!allowQueued) return s;
  } else if (s < 0) {
    return s;
  }
  return pktQueueRoom(queue);
}

Status hvxQueueRequestWithTimeout(RequestBlock* request, PacketQueue* queue, uint32_t timeoutMs, bool allowQueued) {
  if (request->ownerQueue == queue) return allowQueued ? pktQueueRoom(queue) : kStatusAlreadyExists;
  const Status s = pktQueueInsertWithTimeout(queue, request, static_cast<int32_t>(std::min<uint32_t>(timeoutMs, INT32_MAX)));
  if (s < 0) return s;
  return pktQueueRoom(queue);
}

Status hvxQueueControlRecord(HvxConnection* record, uint16_t type, const void* payload, uint16_t length) {
  auto* r = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + 4u + length, 0));
  if (!r) return kStatusHvxNoMemory;
  r->requestCode = kHvxWorkInBandControl;
  r->data = reinterpret_cast<uint8_t*>(r + 1);
  r->length = 4u + length;
  std::memcpy(r->data, &type, 2);
  std::memcpy(r->data + 2, &length, 2);
  if (length && payload) std::memcpy(r->data + 4, payload, length);
  if (hvxQueueRequest(r, hvxQueue(record, kHvxINBQ), false) < 0) {
    heapFree(r);
    return kStatusHvxQueueFull;
  }
  return kStatusSuccess;
}

Status hvxRemoveRequest(PacketQueue* queue, RequestBlock* request) { return pktQueueRemove(queue, request); }

RequestBlock* hvxDequeueCount(PacketQueue* queue, uint32_t count) {
  RequestBlock* first = nullptr;
  RequestBlock* last = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    RequestBlock* r = nullptr;
    if (pktQueueRemoveHead(queue, &r) < 0 || !r) break;
    r->nextFrame = nullptr;
    (last ? last->nextFrame : first) = r;
    last = r;
  }
  return first;
}

bool hvxSendRequestBytes(const RequestBlock* request, const uint8_t** bytes, uint32_t* length) {
  if (!request || !request->data) return false;
  if (request->requestCode != HVX_REQ_SEND_REALTIME && request->length >= sizeof(RpcDataRecord)) {
    RpcDataRecord record;
    std::memcpy(&record, request->data, sizeof record);
    const uint8_t* behind = request->data + sizeof record;
    if (record.messages == behind && record.totalLength == request->length - sizeof record &&
        record.messageCount == 1) {
      *bytes = behind;
      *length = record.totalLength;
      return true;
    }
    // A datagram request: the message ends the data, behind a reserve.
    const uint8_t* end = request->data + request->length;
    if (record.messageCount == 1 && record.messages > behind && record.messages < end &&
        record.totalLength == static_cast<uint64_t>(end - record.messages)) {
      *bytes = record.messages;
      *length = record.totalLength;
      return true;
    }
  }
  if (request->length < 12) return false;
  uint32_t n;
  std::memcpy(&n, request->data + 8, 4);
  *bytes = request->data + 12;
  *length = n;
  return true;
}

namespace {

uint32_t requestBytes(const RequestBlock* r) {
  if (r->requestCode == HVX_REQ_SEND || r->requestCode == HVX_REQ_SEND_PRIORITY ||
      r->requestCode == HVX_REQ_SEND_REALTIME) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (hvxSendRequestBytes(r, &bytes, &length)) return length;
  }
  return r->length;
}

}  // namespace

RequestBlock* hvxDequeueBytes(PacketQueue* queue, uint32_t bytes) {
  RequestBlock* first = nullptr;
  RequestBlock* last = nullptr;
  uint64_t taken = 0;
  pktQueueLock(queue);
  for (;;) {
    RequestBlock* head = queue->head.next == &queue->head ? nullptr : reinterpret_cast<RequestBlock*>(queue->head.next);
    if (!head) break;
    const uint32_t n = requestBytes(head);
    if (first && taken + n > bytes) break;
    RequestBlock* r = pktQueueUnlinkHead(queue);
    r->nextFrame = nullptr;
    (last ? last->nextFrame : first) = r;
    last = r;
    taken += n;
  }
  pktQueueUnlock(queue);
  return first;
}

Status hvxScheduleConnection(HvxConnection* record, uint32_t workBits, uint32_t flags) {
  if (!hvxEngineStarted()) return kStatusHvxNotStarted;
  rtLockAcquire(&record->sConnectionLock);
  if (workBits != 0 && (record->ulWorkMask & (workBits | kHvxWorkQueued)) == (workBits | kHvxWorkQueued)) {
    record->ulWorkMask |= workBits;
    rtLockRelease(&record->sConnectionLock);
    return kStatusFail;  // already queued
  }
  record->ulWorkMask |= workBits | kHvxWorkQueued;
  rtLockRelease(&record->sConnectionLock);
  if (hvxOnEngineThread() || (flags & 1)) {
    const Status s = hvxQueueRequest(&record->sWorkRequest, hvxWorkQueue(), false);
    hvxKick(hvxWorkQueue());
    return s;
  }
  struct ScheduleRequest {
    RequestBlock head;
    uint32_t handle;
    uint32_t pad[3];
  };
  auto* request = static_cast<ScheduleRequest*>(heapAlloc(fastHeap(), sizeof(ScheduleRequest), 0));
  if (!request) return kStatusHvxNoMemory;
  request->head.requestCode = kHvxWorkSchedule;
  request->handle = record->ulNCSourceAddress;
  const Status s = hvxQueueRequest(&request->head, hvxWorkQueue(), false);
  if (s < 0) heapFree(request);
  hvxKick(hvxWorkQueue());
  return s;
}

}  // namespace krv::hvx
