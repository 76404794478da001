// Ending and releasing connections, with the deferred-release queue QRDQ.
#include <cstring>

#include "services/auth/auth_services.h"
#include "transport/engine/hvx_echo.h"
#include "transport/engine/hvx_mtu_test.h"
#include "transport/engine/hvx_compression.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_frame_blocks.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_roaming.h"
#include "core/clock.h"
#include "core/heap.h"
#include "core/timer.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxReleaseUnit = "hvxrelease";
constexpr uint32_t kDeferredTimerMs = 1000;

// 192-byte request of the deferred queue: code, handle and the record.
struct HvxDeferredRequest {
  RequestBlock head;
  uint32_t handle;
  uint32_t pad;
  HvxConnection* self;
  uint8_t reserved[192 - sizeof(RequestBlock) - 16];
};
static_assert(sizeof(HvxDeferredRequest) == 192);

struct HvxTerminateRequest {
  RequestBlock head;
  uint32_t handle;
  uint32_t reason;
  Status status;
  uint32_t pad;
};

TimerHandle g_deferredTimer = 0;
bool g_deferredTimerPending = false;  // under the engine lock

uint32_t deferredTimerFired(void*, void*, uint64_t) {
  if (hvxEngineStarted()) hvxKick(hvxWorkQueue());
  const bool again = hvxEngineStarted() && pktQueueDepth(hvxDeferredQueue()) > 0;
  hvxEngineLock();
  g_deferredTimerPending = again;
  hvxEngineUnlock();
  return again ? kDeferredTimerMs : 0;
}

uint64_t releaseNowMs() { return processClock().monotonicNs() / 1000000u; }

void freeAddressList(HvxAddressList** list) {
  if (*list) heapFree(*list);
  *list = nullptr;
}

void cancelTimers(HvxConnection* c) {
  // The timers are armed by the connection timers with the record as context.
  for (TimerHandle& t : c->timers) t = 0;
  c->ulWorkMask = 0;
}

// The last part of a final release: nobody else holds the record.
void teardown(HvxConnection* c) {
  c->ulLastSeqNumAckedByPeer = c->ulNextSeqNum;
  hvxDropFramePathState(c);  // frames held out of order or in pieces
  for (uint32_t q = 0; q < kHvxQueueCount; ++q) {
    if (q != kHvxFOUQ) pktQueueFlush(&c->queues[q]);
  }
  pktQueueFlush(hvxQueue(c, kHvxFOUQ));  // outstanding frames
  freeAddressList(&c->pAddressList);
  hvxFreeCompression(c, kHvxCompressBoth);
  hvxClearBindingTexts(c);
  hvxStopMtuTester(c);
  hvxFreeHandle(c->ulNCSourceAddress);
  // The connection's pending echoes end (pings of no connection are left alone).
  hvxCancelEchoRequests(c->ulNCSourceAddress);
  for (uint32_t q = 0; q < kHvxQueueCount; ++q) pktQueueDeinit(&c->queues[q]);
  if (c->sWorkRequest.ownerQueue) pktQueueRemove(c->sWorkRequest.ownerQueue, &c->sWorkRequest);
  hvxReleaseConnection(c, kHvxReleaseHeapRef);  // the record's own reference; frees it when it was the last
}

}  // namespace

void hvxClearBindingTexts(HvxConnection* c) {
  c->ulFlags |= kHvxFlagBindingTextsCleared;
  c->dpLevel = 0;
  for (char16_t** text : {&c->pEntityText12346, &c->pEntityText, &c->pEntityText12345}) {
    if (*text) heapFree(*text);
    *text = nullptr;
  }
  c->ulEntityTextKind = 0xFFFFFFFFu;
  c->ulEntityText12345Kind = 0xFFFFFFFFu;
  c->ulFlags &= ~0x10200000u;
  c->ulFlags2 &= ~kHvxFlag2FromBinding;
}

void hvxStopMtuTester(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  void* tester = c->pMtuTester;
  c->pMtuTester = nullptr;
  rtLockRelease(&c->sConnectionLock);
  if (tester) {
    auto* test = static_cast<HvxMtuTest*>(tester);
    hvxMtuTestCancel(test);
    hvxMtuTestRelease(test);
  }
}

void hvxCancelDeferredTimer() {
  tmrCancel(&g_deferredTimer, deferredTimerFired, nullptr);
  hvxEngineLock();
  g_deferredTimerPending = false;
  hvxEngineUnlock();
}

Status hvxPostDeferred(HvxConnection* record, uint32_t code) {
  if (!hvxEngineStarted()) return kStatusHvxNotStarted;
  auto* request = static_cast<HvxDeferredRequest*>(heapAlloc(fastHeap(), sizeof(HvxDeferredRequest), 0));
  if (!request) return kStatusHvxNoMemory;
  request->head.requestCode = code;
  request->handle = record->ulNCSourceAddress;
  request->self = record;
  const Status s = hvxQueueRequest(&request->head, hvxDeferredQueue(), false);
  if (s < 0) {
    heapFree(request);
    return s;
  }
  hvxEngineLock();
  if (!g_deferredTimerPending &&
      tmrSchedule(&g_deferredTimer, deferredTimerFired, nullptr, nullptr, kDeferredTimerMs, 0) == kStatusSuccess) {
    g_deferredTimerPending = true;
  }
  hvxEngineUnlock();
  return s;
}

Status hvxTerminateConnection(uint32_t handle, uint32_t reason, Status status) {
  HvxConnection* record = nullptr;
  const Status found = hvxLookupConnectionRef(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef, nullptr, &record);
  if (found != kStatusSuccess) return found;
  rtLockAcquire(&record->sConnectionLock);
  record->ulTerminateReason = reason;
  record->nTerminateStatus = status;
  rtLockRelease(&record->sConnectionLock);
  auto* request = static_cast<HvxTerminateRequest*>(heapAlloc(fastHeap(), sizeof(HvxTerminateRequest), 0));
  Status s = kStatusHvxNoMemory;
  if (request) {
    request->head.requestCode = kHvxWorkAbort;
    request->handle = handle;
    request->reason = reason;
    request->status = status;
    s = hvxQueueRequest(&request->head, hvxWorkQueue(), false);
  }
  if (s < 0 && s != kStatusAlreadyExists) {
    HVX_TRACE(kHvxReleaseUnit);
    if (request) heapFree(request);
    __atomic_store_n(&record->usNCState, kHvxStateTerminated, __ATOMIC_RELEASE);
  }
  hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  hvxKick(hvxWorkQueue());
  return kStatusSuccess;
}

void hvxEndConnection(HvxConnection* record, Status status, uint32_t reason, uint32_t workBits) {
  hvxNoteEndingState(record);  // the Abort to the peer depends on the state it ends from
  rtLockAcquire(&record->sConnectionLock);
  record->ulTerminateReason = reason;
  record->nTerminateStatus = status;
  rtLockRelease(&record->sConnectionLock);
  __atomic_store_n(&record->usNCState, kHvxStateTerminated, __ATOMIC_RELEASE);
  hvxScheduleConnection(record, workBits | kHvxWorkEnd, 0);
}

Status hvxBindingTerminate(RequestBlock* request) {
  if (!request || !request->data || request->length < 16) return kStatusHvxBadRequest;
  uint32_t words[4];
  std::memcpy(words, request->data, sizeof words);
  const uint32_t handle = words[0];
  HvxConnection* record = nullptr;
  const Status found = hvxLookupConnectionRef(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef, nullptr, &record);
  if (found != kStatusSuccess) return found;
  if (!(__atomic_load_n(&record->usNCState, __ATOMIC_ACQUIRE) & kHvxStateReleased)) {
    const uint32_t context = words[1];
    if (context == record->hSecurityContext) {
      uint32_t reason = words[3];
      if (reason < 1 || reason > 163) {
        HVX_TRACE(kHvxReleaseUnit);
        reason = 15;
      }
      hvxTerminateConnection(handle, reason, static_cast<Status>(words[2]));
    } else if (context != record->hPreviousSecurityContext) {
      HVX_TRACE(kHvxReleaseUnit);
    }
  }
  hvxScheduleConnection(record, 0, 0);
  hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  return kStatusSuccess;
}

Status hvxReleaseConnectionRecord(HvxConnection* c, bool final) {
  if (!c || c->ulSignature != kHvxSignature) {
    HVX_TRACE(kHvxReleaseUnit);
    return kStatusHvxStopping;
  }
  c->sWorkRequest.requestCode = kHvxWorkReleased;
  hvxStopMtuTester(c);
  if (c->sWorkRequest.ownerQueue) pktQueueRemove(c->sWorkRequest.ownerQueue, &c->sWorkRequest);
  if (hvxLookupConnectionRef(c->ulNCSourceAddress, kHvxLookupMarkReleased, nullptr, nullptr) != kStatusSuccess) {
    HVX_TRACE(kHvxReleaseUnit);
    __atomic_store_n(&c->usNCState, kHvxStateReleased, __ATOMIC_RELEASE);
  }
  const uint32_t outside = __atomic_load_n(&c->ulOutsideThreadLockCount, __ATOMIC_ACQUIRE);
  rtLockAcquire(&c->sConnectionLock);
  const uint32_t context = c->hSecurityContext;
  c->hSecurityContext = 0;
  rtLockRelease(&c->sConnectionLock);
  if (context) {
    authPostSsiRelease(c->ulNCSourceAddress, context, c->ulTerminateReason,
                       (c->ulFlags2 & kHvxFlag2AuthDropFlag) ? 1 : 0);
    ++c->sHvxMib.ulSsiReleases;
    __atomic_add_fetch(&hvxGlobalStatistics().ulSsiReleases, 1, __ATOMIC_RELAXED);
    c->ulSecurityFlags &= ~0x8u;
  }
  if (final && outside == 0) {
    krv::evt::report(EV_HVX_RELEASE_SESSION, kEvtLevelInfo, c->ulNCSourceAddress, c->sPOPAddress,
                     c->ulNCDestinationAddress, c->sPeerAddress, c->ulTerminateReason,
                     static_cast<uint32_t>(c->nTerminateStatus));
  }
  if (!(c->ulFlags2 & kHvxFlag2ReleaseReported)) {
    c->ulFlags2 |= kHvxFlag2ReleaseReported;
    c->sHvxMib.ulSecsConnected = static_cast<uint32_t>((releaseNowMs() - c->ullEstablishedTimeStamp) / 1000);
  }
  cancelTimers(c);
  freeAddressList(&c->pRedirectAddressList);
  hvxSetRoaming(c, false);  // the roaming table's registration ends with the connection
  rtLockAcquire(&c->sConnectionLock);
  RequestBlock* open = c->pPendingOpenRequest;
  RequestBlock* close = c->pPendingCloseRequest;
  RequestBlock* sack = c->pPendingSelectiveAck;
  c->pPendingOpenRequest = c->pPendingCloseRequest = c->pPendingSelectiveAck = nullptr;
  rtLockRelease(&c->sConnectionLock);
  if (open) pktComplete(open, open->status < 0 ? open->status : kStatusHvxStopping);
  if (close) pktComplete(close, kStatusHvxStopping);
  if (sack) pktComplete(sack, kStatusCancelled);
  if (!final) return kStatusSuccess;
  if (outside == 0) {
    teardown(c);
  } else if (!(c->ulFlags2 & kHvxFlag2DeferredRelease)) {
    if (hvxPostDeferred(c, kHvxWorkDeferredRelease) >= 0) {
      c->ulFlags2 |= kHvxFlag2DeferredRelease;
      ++c->sHvxMib.ulDeferredReleases;
      __atomic_add_fetch(&hvxGlobalStatistics().ulDeferredReleases, 1, __ATOMIC_RELAXED);
    } else {
      HVX_TRACE(kHvxReleaseUnit);
    }
  }
  return kStatusSuccess;
}

// Engine end: every record still in the table is torn down whoever holds it,
// then the blocks are freed. An outside holder (a binding's hold among them)
// holds a heap reference with each outside one; with the services gone it
// can no longer give them back (a late unbind finds no engine), so they go
// with the record here.
void hvxHandleTableDestroy(HvxHandleTable*) {
  for (;;) {
    HvxConnection* record = hvxAnyConnection();
    if (!record) break;
    const uint32_t outside = __atomic_exchange_n(&record->ulOutsideThreadLockCount, 0, __ATOMIC_ACQ_REL);
    hvxReleaseConnectionRecord(record, false);
    for (uint32_t i = 0; i < outside; ++i) hvxReleaseConnection(record, kHvxReleaseHeapRef);
    teardown(record);
  }
  hvxFreeAllHandleBlocks();
}

}  // namespace krv::hvx
