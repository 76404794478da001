// The connection timers, run for every connection from one engine tick:
// retransmission, the delayed acknowledgement and the selective
// acknowledgement's hold, heartbeat and keep-alive, unreachability after a
// silent heartbeat period, link selection's periodic decision, the
// incomplete session, the idle window and the bounded close wait; and the
// start and stop of the frame paths. Engine thread.
#include "transport/engine/hvx_frame_blocks.h"

#include <algorithm>
#include <vector>

#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_roaming.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxTimersUnit = "hvxtimer";

}  // namespace

HvxFramePathGlobals& hvxFramePaths() {
  static HvxFramePathGlobals g;
  return g;
}

namespace {

// Heartbeat (due 100 ms before a full period of send silence), and the peer
// unreachable after a whole period times the multiple without a frame from it.
void hvxHeartbeatTimer(HvxConnection* c, uint16_t s, uint64_t now) {
  if (s != kHvxStateEstablished || !c->ulHeartBeatTime) return;
  HvxFramePathState& p = c->sFramePath;
  const uint32_t period = c->ulHeartBeatTime;
  const uint32_t now32 = static_cast<uint32_t>(now);
  const uint32_t sinceTx = now32 - c->ulLastPacketTimeStampTx;
  if (sinceTx + 100 >= period && now >= p.heartbeatNotBeforeMs) {
    const uint64_t limit = static_cast<uint64_t>(period) * std::max<uint32_t>(c->usHeartBeatMultiple, 2);
    const uint32_t sinceRx = now32 - c->ulLastPacketTimeStampRx;
    const uint32_t sinceRt = now32 - c->ulLastRtqorRecv;
    // A real-time frame keeps the peer reachable as well as a reliable one.
    const uint32_t silence = c->ulLastRtqorRecv ? std::min(sinceRx, sinceRt) : sinceRx;
    uint32_t set = kHvxFlagHeartbeatDue | kHvxFlagAckOwed;
    const bool unreachable = hvxLockedFlags(c) & kHvxFlagUnreachable;
    if (static_cast<uint64_t>(silence) + 100 >= limit - period || unreachable) set |= kHvxFlagAnswerAtOnce;
    hvxChangeFlags(c, set);
    hvxScheduleConnection(c, kHvxWorkSend, 0);

    p.heartbeatNotBeforeMs = now + 1;
    if (period >= 600001 && (c->usOptions & 0x20)) {
      p.keepAliveDueMs = now + 10000;
      p.keepAliveFlags = c->ulFlags;
    }
  }
  // A whole P x M without a frame from the peer: it is unreachable.
  if (!(hvxLockedFlags(c) & kHvxFlagUnreachable)) {
    const uint64_t limit = static_cast<uint64_t>(c->ulHeartBeatTime) * std::max<uint32_t>(c->usHeartBeatMultiple, 2);
    const uint32_t sinceRx = now32 - c->ulLastPacketTimeStampRx;
    const uint32_t silence = c->ulLastRtqorRecv ? std::min(sinceRx, now32 - c->ulLastRtqorRecv) : sinceRx;
    if (silence >= limit) {
      hvxSetUnreachable(c, "Heartbeat timeout");
      hvxRequestRouteCalculation(c, kHvxRouteForce | kHvxRouteOnlyUnreachable);
    }
  }
}

// The keep-alive of a long heartbeat period: an acknowledgement the peer
// answers at once, with the flags the heartbeat saw.
void hvxKeepAliveTimerFired(HvxConnection* c, uint64_t now) {
  HvxFramePathState& p = c->sFramePath;
  if (!p.keepAliveDueMs || p.keepAliveDueMs > now) return;
  p.keepAliveDueMs = 0;
  ++p.keepAlivesFired;
  hvxChangeFlags(c, p.keepAliveFlags | 0x18010);
  hvxScheduleConnection(c, kHvxWorkSend, 0);
}

// Incomplete session: the session layer never took the connection.
void hvxIncompleteSessionTimer(HvxConnection* c, uint16_t s, uint64_t now) {
  HvxFramePathState& p = c->sFramePath;
  if (!p.incompleteDueMs || p.incompleteDueMs > now) return;
  p.incompleteDueMs = 0;
  if (c->pBindingContext != nullptr || !(s == kHvxStateIdle || s == kHvxStateSyncReceived || s == 16 || s == 32)) {
    return;
  }
  if (s != kHvxStateEstablished) {
    rtLockAcquire(&c->sConnectionLock);
    c->ulFlags2 |= kHvxFlag2IncompleteEnded;
    rtLockRelease(&c->sConnectionLock);
  }
  // Ended from its current state, so that a peer that knows it is told.
  rtLockAcquire(&c->sConnectionLock);
  c->ulTerminateReason = 113;
  c->nTerminateStatus = kStatusHvxConnectionEnding;
  rtLockRelease(&c->sConnectionLock);
  hvxScheduleConnection(c, kHvxWorkEnd, 0);
}

// Idle window: once the connection carried two windows of data, link
// selection's failover attempts start again from 0; until then it looks
// again every 60 s.
void hvxIdleWindowTimerFired(HvxConnection* c, uint64_t now) {
  HvxFramePathState& p = c->sFramePath;
  if (!p.idleWindowDueMs || p.idleWindowDueMs > now) return;
  if (c->sHvxMib.ulOutDataFrames >= 2 * c->ulWindowSizeTx) {
    p.idleWindowDueMs = 0;
    if (c->pLinkSelection) hvxAlsResetFailoverCount(c->pLinkSelection);
  } else {
    p.idleWindowDueMs = now + kHvxIdleWindowMs;
  }
}

// The due timers of one live connection.
void runTimersOf(HvxConnection* c, uint64_t now) {
  HvxFramePathState& p = c->sFramePath;
  const uint16_t s = hvxStateOf(c);
  // Received work still waiting for room in the session core's queue.
  if (p.heldForRoom) hvxResumeHeldForRoom(c);
  // Retransmission of the oldest outstanding frame.
  if (s >= kHvxStateSyncSent && s < kHvxStateDying) hvxRetransmit(c, now);
  // Sends left for the next pass.
  if (s == kHvxStateEstablished && pktQueueDepth(hvxQueue(c, kHvxSWKQ)) > 0) hvxScheduleConnection(c, kHvxWorkSend, 0);
  // Delayed acknowledgement.
  if ((c->ulFlags & kHvxFlagAckOwed) && p.ackDueMs <= now && s >= kHvxStateEstablished && s < kHvxStateDying) {
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
  // A gap still open when the bitmap's hold ended is asked for again: the
  // resend it asked for may have been lost too, and a peer whose window is
  // full sends nothing new that would bring the bitmap out. (Also a gap
  // no bitmap named yet, its frames having come in unbroken batches.)
  if (s == kHvxStateEstablished && (!c->selackInhibited || c->selackInhibitUntilTime <= now) &&
      !hvxSelackNothingMissing(c)) {
    hvxChangeFlags(c, kHvxFlagSelackWanted);
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
  hvxHeartbeatTimer(c, s, now);
  // Link selection's periodic decision: route re-check, gateway search, failover.
  if (s >= kHvxStateSyncSent && s <= kHvxStateEstablished && c->pLinkSelection && now >= p.linkSelectionDueMs) {
    const uint32_t wait = hvxAlsEvaluate(c->pLinkSelection, c->ulLastPacketTimeStampRx, c, "Heartbeat");
    p.linkSelectionDueMs = now + std::min<uint32_t>(wait ? wait : 1000, 1000);
  }
  hvxKeepAliveTimerFired(c, now);
  hvxIncompleteSessionTimer(c, s, now);
  hvxIdleWindowTimerFired(c, now);
  // The bounded close wait.
  if (p.mortisSent && !p.postMortemSent && p.closeDeadlineMs <= now) {
    HVX_TRACE(kHvxTimersUnit);
    hvxFinishClose(c);
  }
}

}  // namespace

void hvxRunConnectionTimers() {
  HvxFramePathGlobals& g = hvxFramePaths();
  const uint64_t now = hvxFrameClockMs();
  std::vector<uint32_t> live;
  for (uint32_t handle : g.handles) {
    HvxConnection* c = hvxLookupConnection(handle, kHvxLookupHeapRef);
    if (!c || (hvxStateOf(c) & kHvxStateReleased)) {
      if (c) {
        hvxDropFramePathState(c);
        hvxReleaseConnection(c, kHvxReleaseHeapRef);
      }
      continue;
    }
    live.push_back(handle);
    runTimersOf(c, now);
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
  g.handles.swap(live);
}

namespace {

uint32_t tickFired(void*, void*, uint64_t) {
  if (!hvxEngineStarted()) return 0;
  hvxQueueTick();
  return kHvxTickMs;
}

}  // namespace

void hvxFramePathsStart() {
  hvxReceivePathStart();
  hvxRegisterSystemEvents();
  HvxFramePathGlobals& g = hvxFramePaths();
  g.running = true;
  tmrSchedule(&g.tick, tickFired, nullptr, nullptr, kHvxTickMs, kTimerPeriodic);
}

void hvxFramePathsStop() {
  HvxFramePathGlobals& g = hvxFramePaths();
  tmrCancel(&g.tick, tickFired, nullptr);
  tmrCancel(&g.selackHoldEnd, hvxSelackHoldEnded, nullptr);
  hvxUnregisterSystemEvents();
  g.running = false;
  hvxReceivePathStop();
  for (uint32_t handle : g.handles) {
    if (HvxConnection* c = hvxLookupConnection(handle, kHvxLookupHeapRef)) {
      hvxDropFramePathState(c);
      hvxReleaseConnection(c, kHvxReleaseHeapRef);
    }
  }
  g.handles.clear();
}

void hvxTrackConnection(uint32_t handle) { hvxFramePaths().handles.push_back(handle); }

uint32_t hvxKeepAlivesFired(uint32_t handle) {
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupHeapRef);
  if (!c) return 0;
  const uint32_t fired = c->sFramePath.keepAlivesFired;
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
  return fired;
}

}  // namespace krv::hvx
