// Reachability, suspend and resume (see hvx_reachability.h).
#include "transport/engine/hvx_reachability.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_reliability.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_socket_manager.h"
#include "services/policy/system_events.h"
#include "core/heap.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxReachUnit = "hvxreach";
constexpr uint32_t kMaxWalk = 4096;

SystemEventSubscriber g_subscriber{};
bool g_subscribed = false;

uint64_t peerIdentity64(const HvxConnection* c) {
  uint64_t v = 0;
  std::memcpy(&v, c->sPeerPermanentId, sizeof v);
  return v;
}
uint64_t textValue(const HvxTextSnapshot* texts, int i) {
  return texts ? reinterpret_cast<uintptr_t>(texts->texts[i]) : 0;
}

}  // namespace

void hvxSnapshotTexts(HvxTextSnapshot* snapshot, HvxConnection* c) {
  *snapshot = HvxTextSnapshot{};
  rtLockAcquire(&c->sConnectionLock);
  snapshot->dpLevel = c->dpLevel;
  char16_t* texts[3] = {c->pEntityText12346, c->pEntityText, c->pEntityText12345};
  for (int i = 0; i < 3; ++i) {
    if (texts[i] && heapAddRef(texts[i]) == kStatusSuccess) snapshot->texts[i] = texts[i];
  }
  snapshot->kinds[0] = c->ulEntityTextKind;
  snapshot->kinds[1] = c->ulEntityText12345Kind;
  rtLockRelease(&c->sConnectionLock);
}

void hvxReleaseTexts(HvxTextSnapshot* snapshot) {
  for (char16_t*& t : snapshot->texts) {
    if (t) heapFree(t);
    t = nullptr;
  }
}

// --- suspend and resume --------------------------------------------------------------------------

namespace {

// The suspension of every connection, on the engine thread (the only thread
// that changes a live connection's flag words without racing the frame
// paths' own updates).
void suspendAll() {
  uint32_t handles[kMaxWalk];
  const uint32_t n = std::min(hvxConnectionHandles(handles, kMaxWalk), kMaxWalk);
  for (uint32_t i = 0; i < n; ++i) {
    HvxConnection* c = hvxLookupConnection(handles[i], kHvxLookupHeapRef);
    if (!c) continue;
    rtLockAcquire(&c->sConnectionLock);
    const bool already = c->ulFlags & kHvxFlagEngineSuspended;
    const bool wasUnreachable = c->ulFlags & kHvxFlagUnreachable;
    if (!already) {
      c->ulFlags &= ~kHvxFlagResumed;
      c->ulFlags |= 0xC0000810u;
    }
    const bool owned = c->pBindingContext != nullptr;
    const SilSockAddress peer = c->sPeerAddress, source = c->sSourceAddress;
    rtLockRelease(&c->sConnectionLock);
    if (!already && !(c->usNCState & kHvxStateReleased)) {
      if (!wasUnreachable) {
        krv::evt::report(EV_HVX_SESSION_UNREACHABLE, kEvtLevelDebug, "Suspended", c->ulNCSourceAddress, &peer,
                         &source);
      }
      hvxScheduleConnection(c, kHvxWorkSend, 0);
      if (owned && hvxTellPeerChange(c, nullptr) != 0) HVX_TRACE(kHvxReachUnit);
    }
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
}

// The caller of the suspend callback waits for the engine thread. The wait
// and the request outlive a caller that stops waiting because the engine
// stops: the request's completion drops the last share.
struct SuspendWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};
struct SuspendRequest {
  HvxCallRequest call;
  std::shared_ptr<SuspendWait>* wait;  // the completion's share
};

Status suspendDone(void* context, Status) {
  auto* request = static_cast<SuspendRequest*>(context);
  std::shared_ptr<SuspendWait> wait = std::move(*request->wait);
  delete request->wait;
  heapFree(request);
  std::lock_guard<std::mutex> g(wait->mu);
  wait->done = true;
  wait->cv.notify_all();
  return kStatusSuccess;
}

}  // namespace

uint32_t hvxSuspendCallback() {
  if (!hvxEngineStarted()) return 1;
  if (hvxOnEngineThread()) {
    suspendAll();
    return 1;
  }
  auto* request = static_cast<SuspendRequest*>(heapAlloc(fastHeap(), sizeof(SuspendRequest), 0));
  if (!request) {
    HVX_TRACE(kHvxReachUnit);
    return 1;
  }
  std::memset(request, 0, sizeof *request);
  auto wait = std::make_shared<SuspendWait>();
  request->wait = new std::shared_ptr<SuspendWait>(wait);
  request->call.head.requestCode = kHvxWorkCallRoutine;
  request->call.head.completion = suspendDone;
  request->call.head.completionContext = request;
  request->call.routine = [](uint64_t, uint64_t) { suspendAll(); };
  if (hvxQueueRequest(&request->call.head, hvxWorkQueue(), false) < 0) {
    HVX_TRACE(kHvxReachUnit);
    delete request->wait;
    heapFree(request);
    return 1;
  }
  hvxKick(hvxWorkQueue());
  // Done once run (or completed when the engine stops and flushes its
  // queue); a stopping engine is not waited for.
  std::unique_lock<std::mutex> lock(wait->mu);
  while (!wait->done && hvxEngineStarted()) wait->cv.wait_for(lock, std::chrono::milliseconds(100));
  return 1;
}

uint32_t hvxResumeCallback() {
  krv::evt::report(EV_GEN_ONE, kEvtLevelDebug, "hvxResumeCallback");
  hvxSetEngineFlags(kHvxEngineResumed | kHvxEngineReopenRequested);
  hvxKick(hvxWorkQueue());
  return 1;
}

void hvxProcessResume() {
  hvxReopenAllSocketsForResume();
  uint32_t handles[kMaxWalk];
  const uint32_t n = std::min(hvxConnectionHandles(handles, kMaxWalk), kMaxWalk);
  for (uint32_t i = 0; i < n; ++i) {
    HvxConnection* c = hvxLookupConnection(handles[i], kHvxLookupHeapRef);
    if (!c) continue;
    rtLockAcquire(&c->sConnectionLock);
    const bool suspended = c->ulFlags & (kHvxFlagEngineSuspended | kHvxFlagSuspendWaiting);
    if (suspended) {
      c->ulFlags &= ~0x40001810u;
      c->ulFlags |= 0x1010u;
      c->ulWorkMask |= kHvxWorkSend;
      c->ulFlags2 &= ~0x800u;  // the next sample restarts the round-trip estimate
    }
    rtLockRelease(&c->sConnectionLock);
    if (suspended && !(c->usNCState & kHvxStateReleased)) {
      // The frames' clocks start again from the wake.
      hvxRestartFrameClocks(c);
      if (c->MaxRetransmitTimeout) {
        c->BaseRetransmitTimeout =
            std::clamp(c->BaseRetransmitTimeout, c->MinRetransmitTimeout, std::max(c->MinRetransmitTimeout, c->MaxRetransmitTimeout));
        hvxSetRetransmitTimeout(c, false);
      }
      hvxScheduleConnection(c, kHvxWorkSend, 0);
    }
    hvxRequestRouteCalculation(c, 5);
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
}

Status hvxTellPeerChange(HvxConnection* c, const HvxTextSnapshot* texts) {
  return hvxNotifyPeerChange(c->ulNCSourceAddress, peerIdentity64(c), textValue(texts, 1), textValue(texts, 2));
}

Status hvxTellPeerAddress(HvxConnection* c, const SilSockAddress& peer, const HvxTextSnapshot* texts) {
  return hvxNotifyPeerAddressChange(c->ulNCSourceAddress, peerIdentity64(c), peer, textValue(texts, 1),
                                    textValue(texts, 2));
}

void hvxRegisterSystemEvents() {
  if (g_subscribed) return;
  g_subscriber = SystemEventSubscriber{};
  g_subscriber.callbacks[0] = [](void*) { hvxSuspendCallback(); };  // the system sleeps
  g_subscriber.callbacks[1] = [](void*) { hvxResumeCallback(); };   // and wakes
  if (systemEventRegister(&g_subscriber, nullptr) == kStatusSuccess) g_subscribed = true;
}

void hvxUnregisterSystemEvents() {
  if (!g_subscribed) return;
  systemEventUnregister(&g_subscriber);
  g_subscribed = false;
}

// --- reachability ---------------------------------------------------------------------------------

void hvxIndicateReachability(HvxConnection* c) {
  if (!c->pBindingContext) return;
  rtLockAcquire(&c->sIndicationLock);
  rtLockAcquire(&c->sConnectionLock);
  const uint32_t code = (c->ulFlags & kHvxFlagUnreachable) ? HVX_IND_UNREACHABLE : HVX_IND_REACHABLE;
  HvxReachabilityData d{};
  d.bindingContext = reinterpret_cast<uintptr_t>(c->pBindingContext);
  d.handle = c->ulNCSourceAddress;
  rtLockRelease(&c->sConnectionLock);
  if (hvxPostIndication(code, c, 0, kStatusSuccess, &d, sizeof d) < 0) HVX_TRACE(kHvxReachUnit);
  rtLockRelease(&c->sIndicationLock);
}

Status hvxSetUnreachable(HvxConnection* c, const char* reasonText) {
  rtLockAcquire(&c->sConnectionLock);
  const bool wasReachable = !(c->ulFlags & kHvxFlagUnreachable);
  c->ulFlags |= kHvxFlagUnreachable;
  c->ulFlags &= ~kHvxFlagReachabilityMark;
  const bool owned = c->pBindingContext != nullptr;
  const bool quiet = c->ulFlags & kHvxFlagNoUpwardPeerNotices;
  const SilSockAddress peer = c->sPeerAddress, source = c->sSourceAddress;
  rtLockRelease(&c->sConnectionLock);
  if (wasReachable) {
    krv::evt::report(EV_HVX_SESSION_UNREACHABLE, kEvtLevelDebug, reasonText ? reasonText : "", c->ulNCSourceAddress,
                     &peer, &source);
    if (owned) {
      HvxTextSnapshot texts;
      hvxSnapshotTexts(&texts, c);
      if (!quiet && hvxTellPeerChange(c, &texts) != 0) HVX_TRACE(kHvxReachUnit);
      hvxReleaseTexts(&texts);
    }
    hvxIndicateReachability(c);
  }
  hvxStopMtuTester(c);
  return kStatusSuccess;
}

Status hvxSetReachable(HvxConnection* c, uint32_t workBits, const char* reasonText) {
  rtLockAcquire(&c->sConnectionLock);
  if (!(c->ulFlags & kHvxFlagUnreachable) || (c->ulFlags & kHvxFlagEngineSuspended)) {
    rtLockRelease(&c->sConnectionLock);
    return kStatusSuccess;
  }
  c->ulFlags &= ~(kHvxFlagUnreachable | kHvxFlagReachabilityMark | kHvxFlagRetransmitHeld);
  c->ulWorkMask |= workBits;
  c->ulRetransmitWorkFlags |= kHvxRetransmitBecameReachable;
  c->ulFlags2 &= ~kHvxFlag2ReopenedUnreachable;
  const SilSockAddress peer = c->sPeerAddress, source = c->sSourceAddress;
  const bool notify = c->pBindingContext && c->usNCState < kHvxStateTerminated;
  const bool quiet = c->ulFlags & kHvxFlagNoUpwardPeerNotices;
  rtLockRelease(&c->sConnectionLock);
  krv::evt::report(EV_HVX_SESSION_REACHABLE, kEvtLevelDebug, reasonText ? reasonText : "", c->ulNCSourceAddress,
                   &peer, &source);
  if (notify) {
    HvxTextSnapshot texts;
    hvxSnapshotTexts(&texts, c);
    if (!quiet && hvxTellPeerAddress(c, peer, &texts) != 0) HVX_TRACE(kHvxReachUnit);
    hvxReleaseTexts(&texts);
  }
  hvxResetWindow(c);
  // The retransmitter looks at the outstanding frames on the next tick.
  hvxScheduleConnection(c, kHvxWorkRetransmit, 0);
  hvxStartMtuProbe(c);
  hvxIndicateReachability(c);
  return kStatusSuccess;
}

}  // namespace krv::hvx
