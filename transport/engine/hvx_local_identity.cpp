// The engine's own permanent identity, the one every Sync carries: asked of
// the session core once (indication 0x1007), kept in two engine-wide copies,
// and copied into each connection. When the session core cannot answer, the
// engine forms its fallback identity at once, so a Sync never goes out with
// an unknown identity.
#include <cstdio>
#include <cstring>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_identity.h"
#include "core/heap.h"
#include "core/time_functions.h"
#include "services/session/session_services.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxIdentityUnit = "hvxident";

struct EngineIdentity {
  uint8_t copies[2][kHvxIdentityLength];
  bool known;
};

EngineIdentity& engineIdentity() {
  static EngineIdentity identity{};
  return identity;
}

// Under the engine lock.
void storeEngineIdentityLocked(const uint8_t* value) {
  EngineIdentity& e = engineIdentity();
  std::memcpy(e.copies[0], value, kHvxIdentityLength);
  std::memcpy(e.copies[1], value, kHvxIdentityLength);
  e.known = true;
}

void takeEngineIdentity(HvxConnection* record) {
  uint8_t value[kHvxIdentityLength];
  hvxEngineLock();
  std::memcpy(value, engineIdentity().copies[0], sizeof value);
  hvxEngineUnlock();
  rtLockAcquire(&record->sConnectionLock);
  std::memcpy(record->sPermanentIdentifier, value, sizeof value);
  record->ulConfigureFlags &= ~kHvxConfigureAwaitingIdentity;
  rtLockRelease(&record->sConnectionLock);
}

void formFallbackIdentity() {
  uint8_t value[kHvxIdentityLength];
  hvxFallbackIdentity(value);
  hvxEngineLock();
  storeEngineIdentityLocked(value);
  hvxEngineUnlock();
}

// The 0x1007 block: an indication head and its data.
struct IdentityRequest {
  HvxIndication indication;
  HvxIdentityRequestData data;
};

Status identityAnswered(void* context, Status status) {
  hvxLocalIdentityComplete(static_cast<RequestBlock*>(context), status);
  return kStatusSuccess;
}

}  // namespace

void hvxFallbackIdentity(uint8_t* out) {
  uint64_t now = 0;
  rtGetSystemTime(&now);
  char text[kHvxIdentityLength] = {};
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(now));
  std::memcpy(text + 16, "Pitcher", 7);
  std::memcpy(out, text, kHvxIdentityLength);
}

bool hvxEngineIdentityKnown() {
  hvxEngineLock();
  const bool known = engineIdentity().known;
  hvxEngineUnlock();
  return known;
}

void hvxEngineIdentity(uint8_t* out) {
  hvxEngineLock();
  std::memcpy(out, engineIdentity().copies[0], kHvxIdentityLength);
  hvxEngineUnlock();
}

void hvxForgetEngineIdentity() {
  hvxEngineLock();
  engineIdentity() = EngineIdentity{};
  hvxEngineUnlock();
}

Status hvxGetLocalIdentity(HvxConnection* record, uint32_t flags) {
  if (!hvxEngineIdentityKnown()) {
    if (flags & kHvxIdentityFallbackNow) {
      formFallbackIdentity();
    } else {
      auto* block = static_cast<IdentityRequest*>(heapAlloc(fastHeap(), sizeof(IdentityRequest), 0));
      Status s = kStatusHvxNoMemory;
      if (block) {
        std::memset(block, 0, sizeof *block);
        block->indication.head.requestCode = HVX_IND_IDENTITY_REQUEST;
        block->indication.head.data = reinterpret_cast<uint8_t*>(&block->data);
        block->indication.head.length = sizeof block->data;
        block->indication.head.completion = identityAnswered;
        block->indication.head.completionContext = block;
        block->indication.handle = record ? record->ulNCSourceAddress : 0;
        block->indication.bindingContext = record ? record->pBindingContext : nullptr;
        block->data.handle = block->indication.handle;
        if (record) {
          rtLockAcquire(&record->sConnectionLock);
          record->ulConfigureFlags |= kHvxConfigureAwaitingIdentity;
          rtLockRelease(&record->sConnectionLock);
        }
        s = rpcQueueRequest(&block->indication.head, 0);
        if (failed(s)) {
          heapFree(block);  // refused: still ours, never completed
        } else {
          if (record) __atomic_add_fetch(&record->sHvxMib.ulGetPids, 1, __ATOMIC_RELAXED);
          __atomic_add_fetch(&hvxGlobalStatistics().ulGetPids, 1, __ATOMIC_RELAXED);
          return kStatusSuccess;  // the answer completes the identity
        }
      }
      // The session core cannot be asked: the fallback identity, at once.
      HVX_TRACE(kHvxIdentityUnit);
      formFallbackIdentity();
    }
  }
  if (record) takeEngineIdentity(record);
  return kStatusSuccess;
}

void hvxLocalIdentityComplete(RequestBlock* request, Status status) {
  auto* block = reinterpret_cast<IdentityRequest*>(request);
  HvxIdentityRequestData& d = block->data;
  uint8_t answered[kHvxIdentityLength];
  const bool usable = status == kStatusSuccess && hvxIdentityValid(d.identity) &&
                      hvxCopyIdentity(answered, d.identity) == kStatusSuccess;  // not all zero
  const bool answerFailed = status != kStatusSuccess;
  if (usable) {
    hvxEngineLock();
    storeEngineIdentityLocked(answered);
    hvxEngineUnlock();
  } else if (!answerFailed) {
    // An answer without a usable identity: the connection still gets one.
    HVX_TRACE(kHvxIdentityUnit);
    if (!hvxEngineIdentityKnown()) formFallbackIdentity();
  }
  __atomic_add_fetch(&hvxGlobalStatistics().ulGetPidsCB, 1, __ATOMIC_RELAXED);
  request->completion = nullptr;  // from here on the block is freed by its completion
  HvxConnection* record = d.handle ? hvxLookupConnection(d.handle, kHvxLookupOutsideRef | kHvxLookupHeapRef) : nullptr;
  if (!record) {
    pktComplete(request, kStatusSuccess);
    return;
  }
  __atomic_add_fetch(&record->sHvxMib.ulGetPidsCB, 1, __ATOMIC_RELAXED);
  if (answerFailed) {
    // The session core could not get the identity (its exchange ended with
    // d.reason): the connection ends with that status and reason.
    d.status = status;
  } else {
    d.status = kStatusSuccess;  // the identity is known now, one way or the other
    d.reason = 0;
  }
  request->requestCode = kHvxWorkIdentityResult;
  request->status = 0;
  if (hvxQueueRequest(request, hvxWorkQueue(), false) < 0) {
    hvxTerminateConnection(d.handle, 138, kStatusHvxQueueFull);
    pktComplete(request, kStatusHvxQueueFull);
  } else {
    hvxKick(hvxWorkQueue());
  }
  hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
}

void hvxApplyIdentityResult(RequestBlock* request) {
  HvxIdentityResultData d{};
  if (!request->data || request->length < sizeof d) {
    HVX_TRACE(kHvxIdentityUnit);
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  std::memcpy(&d, request->data, sizeof d);
  HvxConnection* record = hvxLookupConnection(d.handle, kHvxLookupHeapRef);
  if (!record) {
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  if (d.status == kStatusSuccess) {
    takeEngineIdentity(record);
    rtLockAcquire(&record->sConnectionLock);
    const bool sendNow = record->ulConfigureFlags & kHvxConfigureSendPending;
    rtLockRelease(&record->sConnectionLock);
    if (sendNow) hvxScheduleConnection(record, kHvxWorkSend, 0);
  } else if (!(record->usNCState & kHvxStateReleased)) {
    hvxEndConnection(record, d.status, d.reason, kHvxWorkLocalFailure);
  }
  hvxReleaseConnection(record, kHvxReleaseHeapRef);
  pktComplete(request, d.status);
}

}  // namespace krv::hvx
