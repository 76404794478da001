// Acknowledgement and retransmission of a connection's frames: the release of
// the frames the peer acknowledged (round trip, loss rate, congestion window,
// the binding message a frame carried), the timer-driven resend of the
// oldest outstanding frame with its back-off, unreachability and the end of
// a connection without progress, and the resends a peer's selective
// acknowledgement asks for. Engine thread.
#include "transport/engine/hvx_frame_blocks.h"

#include <algorithm>
#include <vector>

#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_mtu_test.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_reliability.h"
#include "transport/engine/hvx_reliability_events.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_socket_manager.h"
#include "base/packet/byte_reads.h"
#include "core/heap.h"

using krv::packetbytes::loadBe16;

namespace krv::hvx {

namespace {

// After frames were released: the loss-rate check, the round-trip sample
// (the smallest of the pass) and the congestion window.
void afterRelease(HvxConnection* c, uint32_t released, uint32_t lastSequence, uint64_t sample) {
  if (!released || !c->MaxRetransmitTimeout) return;
  const uint32_t now = static_cast<uint32_t>(hvxFrameClockMs());
  hvxCheckLossRate(c, now);
  if (sample < kHvxRttSampleLimitMs) {
    c->ulRetransmitTime = 0;
    hvxTakeRoundTripSample(c, static_cast<uint32_t>(sample));
  }
  const HvxSizesUpdate sizes = hvxGrowWindow(c, lastSequence, released, now);
  if (sizes != HvxSizesUpdate::kNone) hvxUpdateMessageSizes(c, sizes == HvxSizesUpdate::kForced);
  c->ulLastAckRxTimeStamp = now;
  if (pktQueueDepth(hvxQueue(c, kHvxFOUQ)) <= 0) c->ulRetransmitTime = 0;
}

}  // namespace

void hvxReleaseFrames(HvxConnection* c) {
  uint32_t released = 0;
  uint32_t lastSequence = 0;
  uint64_t sample = UINT64_MAX;
  const uint64_t now = hvxFrameClockMs();
  for (;;) {
    PacketQueue* q = hvxQueue(c, kHvxFOUQ);
    pktQueueLock(q);
    RequestBlock* head = q->head.next == &q->head ? nullptr : reinterpret_cast<RequestBlock*>(q->head.next);
    auto* f = reinterpret_cast<HvxFrame*>(head);
    const bool acked = f && static_cast<int32_t>(c->ulLastSeqNumAckedByPeer - f->sequence) > 0;
    if (acked) pktQueueUnlinkHead(q);
    pktQueueUnlock(q);
    if (!acked) {
      afterRelease(c, released, lastSequence, sample);
      return;
    }
    ++released;
    lastSequence = f->sequence;
    HvxFramePathState& path = c->sFramePath;
    const bool beforeFloor = path.sampleFloorSet && static_cast<int32_t>(f->sequence - path.sampleFloor) < 0;
    if (!beforeFloor) path.sampleFloorSet = 0;  // none before it is outstanding any more
    if (f->rttSample && !beforeFloor) {
      sample = std::min<uint64_t>(sample, now - f->lastSendMs);
    } else if (f->mtuProbe) {
      ++c->usHVXFragmentationCount;
      if (c->pMtuTester) hvxMtuTestKick(static_cast<HvxMtuTest*>(c->pMtuTester));
    }
    c->ulBytesOutstanding -= std::min(c->ulBytesOutstanding, f->length);
    hvxCountAcknowledged(c, f->length, f->transmissions ? f->transmissions - 1u : 0u);
    // The binding message it carried was delivered.
    if (loadBe16(f->bytes + 16) & kHvxFlagBinding) hvxBindingMessageDelivered(c, f->sequence);
    heapFree(f);
  }
}

uint32_t hvxRetransmitBaseMs(const HvxConnection* c) {
  uint32_t rto = c->RetransmitTimeout ? c->RetransmitTimeout : 1000;
  if (c->MinRetransmitTimeout) rto = std::max(rto, c->MinRetransmitTimeout);
  return std::max<uint32_t>(rto, 200);
}

namespace {

// The outstanding frames, in sequence order (engine thread; the queue only
// changes there); with `reach`, only those before `from` + reach.
std::vector<HvxFrame*> outstandingFrames(HvxConnection* c, uint32_t from = 0, uint32_t reach = UINT32_MAX) {
  std::vector<HvxFrame*> out;
  PacketQueue* q = hvxQueue(c, kHvxFOUQ);
  pktQueueLock(q);
  for (PktLinks* l = q->head.next; l != &q->head; l = l->next) {
    auto* f = reinterpret_cast<HvxFrame*>(l);
    if (reach != UINT32_MAX && static_cast<int32_t>(f->sequence - from) >= static_cast<int32_t>(reach)) break;
    out.push_back(f);
  }
  pktQueueUnlock(q);
  return out;
}

// A resend: counted, and no outstanding frame gives a round-trip sample any
// more (an acknowledgement could be for either transmission).
void resendFrame(HvxConnection* c, HvxFrame* f) {
  ++c->sHvxMib.ulRetransmitFramesOut;
  c->sHvxMib.ullRetransmitBytesOut += f->length;
  hvxTransmitFrame(c, f);
}
void forgetRoundTripSamples(HvxConnection* c) {
  // Every frame outstanding now lies before the floor: no walk over a
  // scaled window's thousands of frames for each resend.
  PacketQueue* q = hvxQueue(c, kHvxFOUQ);
  pktQueueLock(q);
  if (q->head.prev != &q->head) {
    c->sFramePath.sampleFloor = reinterpret_cast<HvxFrame*>(q->head.prev)->sequence + 1;
    c->sFramePath.sampleFloorSet = 1;
  }
  pktQueueUnlock(q);
}

// The first resend of an unreachable episode also has the source's socket
// reopened, once it has existed for the unreachable time: a socket the
// system no longer routes would keep every resend from getting through. The
// reopen is carried out at once (the retransmitter runs on the engine
// thread), so this resend already goes through the new socket instead of
// finding none.
void reopenSocketWhileUnreachable(HvxConnection* c) {
  HvxSocketManager* sockets = hvxSockets();
  if (!sockets || (c->ulFlags2 & kHvxFlag2ReopenedUnreachable)) return;
  const uint64_t id = sockets->findSocketIdByAddress(&c->sSourceAddress);
  if (!id || sockets->socketAgeById(id) < c->ulUnreachableTime) return;
  krv::evt::report(EV_HVX_UNREACHABLE_SOCKET_REOPEN, kEvtLevelDebug, c->ulNCSourceAddress, c->sSourceAddress);
  if (sockets->requestBind(&c->sSourceAddress, kHvxSocketOpReopen) == kStatusPending && hvxOnEngineThread()) {
    sockets->performPendingSocketOps();
  }
  rtLockAcquire(&c->sConnectionLock);
  c->ulFlags2 |= kHvxFlag2ReopenedUnreachable;
  rtLockRelease(&c->sConnectionLock);
}

// The end of a connection whose oldest frame made no progress for the whole
// retransmission time (reason 6).
void endForNoProgress(HvxConnection* c) {
  hvxNoteEndingState(c);
  rtLockAcquire(&c->sConnectionLock);
  c->ulTerminateReason = 6;
  c->nTerminateStatus = kStatusHvxTimedOut;
  rtLockRelease(&c->sConnectionLock);
  hvxScheduleConnection(c, kHvxWorkEnd, 0);
}

}  // namespace

// The timer-driven retransmitter: the oldest outstanding frame is resent once
// the retransmission timeout passed since its last transmission; a timeout is
// a loss (the window may shrink) and backs the timeout off.
void hvxRetransmit(HvxConnection* c, uint64_t now) {
  PacketQueue* q = hvxQueue(c, kHvxFOUQ);
  pktQueueLock(q);
  HvxFrame* f = q->head.next == &q->head ? nullptr : reinterpret_cast<HvxFrame*>(q->head.next);
  pktQueueUnlock(q);
  if (!f) {
    c->ulRetransmitTime = 0;
    return;
  }
  if (!c->ulRetransmitTime) c->ulRetransmitTime = static_cast<uint32_t>(now);
  if (!f->retransmitBaseMs) f->retransmitBaseMs = f->lastSendMs;
  // Suspension (ours, or the peer's power-down) freezes the no-progress clock.
  const uint32_t flags = hvxLockedFlags(c);
  if ((flags & kHvxFlagEngineSuspended) || hvxStateOf(c) == kHvxStatePeerSuspended) f->retransmitBaseMs = now;
  uint64_t elapsed = now - f->retransmitBaseMs;
  if (c->ulLastRtqorRecv) elapsed = std::min<uint64_t>(elapsed, static_cast<uint32_t>(now) - c->ulLastRtqorRecv);
  if (f->transmissions > c->usMinRetransmitCount && elapsed > std::max(c->ulUnreachableTime, c->MinRetransmitTimeout) &&
      c->ulUnreachableTime && !(c->ulFlags2 & 0x4) && !(flags & kHvxFlagUnreachable)) {
    hvxSetUnreachable(c, "Unreachable timeout");
  }
  if (f->transmissions > c->usMinRetransmitCount && c->ulMaxTotalRetxTimeout && elapsed > c->ulMaxTotalRetxTimeout) {
    // A Sync nobody answered: the next failover server of the list gets it,
    // while the list offers one.
    if (f->type == kHvxFrameSync && hvxAlsSyncFailover(c->pLinkSelection, c)) {
      f->retransmitBaseMs = now;  // the new server gets the whole time again
      return;
    }
    endForNoProgress(c);
    return;
  }
  const uint64_t timeout = f->type == kHvxFrameSync && c->usHvxSyncRetransmitTime
                               ? std::max<uint64_t>(f->waitMs, c->usHvxSyncRetransmitTime)
                               : hvxRetransmitBaseMs(c);
  if (now - f->lastSendMs < timeout) return;
  ++c->RetransmitTimeoutCount;
  const uint32_t count = f->transmissions ? f->transmissions - 1u : 0u;  // the header's count of the last send
  const HvxSizesUpdate sizes = hvxLossDetected(c, f->sequence, f->sequence, f->sequence, 0, 1, count, count,
                                               static_cast<uint32_t>(now));
  if (sizes != HvxSizesUpdate::kNone) hvxUpdateMessageSizes(c, sizes == HvxSizesUpdate::kForced);
  if (c->MaxRetransmitTimeout) hvxSetRetransmitTimeout(c, true);
  f->waitMs = std::min<uint64_t>(std::max<uint64_t>(f->waitMs, 200) * 2,
                                 c->MaxRetransmitTimeout ? c->MaxRetransmitTimeout : 8000);
  if (hvxLockedFlags(c) & kHvxFlagUnreachable) reopenSocketWhileUnreachable(c);
  resendFrame(c, f);
  forgetRoundTripSamples(c);
  if (hvxLockedFlags(c) & kHvxFlagUnreachable) hvxRequestRouteCalculation(c, kHvxRouteForce);
}

void hvxRestartFrameClocks(HvxConnection* c) {
  const uint64_t now = hvxFrameClockMs();
  for (HvxFrame* f : outstandingFrames(c)) {
    f->retransmitBaseMs = now;
    f->lastSendMs = now;
  }
  c->ulRetransmitTime = 0;
}

void hvxForceRetransmission(HvxConnection* c) {
  const std::vector<HvxFrame*> frames = outstandingFrames(c);
  if (frames.empty()) return;
  for (HvxFrame* f : frames) f->lastSendMs = 0;  // all due for the retransmitter
  HvxFrame* oldest = frames.front();
  if (oldest->inBinding || !oldest->transmissions) return;
  resendFrame(c, oldest);
  forgetRoundTripSamples(c);
}

// The frames a peer's selective-acknowledgement bitmap asks for, resent at
// once (engine thread, from the receive path). Only the frames the bitmap
// reaches are looked at: a scaled window holds thousands outstanding, and
// bitmaps come several times a round trip.
void hvxApplySelectiveAck(HvxConnection* c, uint32_t ack, const uint8_t* bitmap, uint32_t bytes) {
  if (!bitmap || !bytes) return;
  const uint32_t reach = static_cast<uint32_t>(std::min<uint64_t>(c->ulWindowSizeTx, uint64_t{bytes / 4} * 32));
  const std::vector<HvxFrame*> frames = outstandingFrames(c, ack, reach);
  std::vector<HvxSackFrameView> views;
  views.reserve(frames.size());
  for (HvxFrame* f : frames) {
    const uint8_t headerCount = f->transmissions ? static_cast<uint8_t>(f->transmissions - 1u) : 255;
    views.push_back({f->sequence, headerCount, f->inBinding, false, static_cast<uint32_t>(f->lastSendMs)});
  }
  const uint64_t now = hvxFrameClockMs();
  const HvxSackPlan plan = hvxPlanSelectiveAck(c, ack, bitmap, bytes, views, static_cast<uint32_t>(now));
  if (plan.ignored || plan.resend.empty()) return;
  uint32_t first = 0, last = 0, minCount = 255, maxCount = 0;
  for (size_t i = 0; i < plan.resend.size(); ++i) {
    HvxFrame* f = frames[plan.resend[i]];
    const uint32_t count = views[plan.resend[i]].headerCount == 255 ? 0 : views[plan.resend[i]].headerCount;
    if (i == 0) first = f->sequence;
    last = f->sequence;
    minCount = std::min(minCount, count);
    maxCount = std::max(maxCount, count);
    resendFrame(c, f);
  }
  const HvxSizesUpdate sizes =
      hvxLossDetected(c, c->ulLastSeqNumAckedByPeer, first, last, static_cast<uint32_t>(plan.resend.size()),
                      static_cast<uint32_t>(plan.resend.size()), minCount, maxCount, static_cast<uint32_t>(now));
  if (sizes != HvxSizesUpdate::kNone) hvxUpdateMessageSizes(c, sizes == HvxSizesUpdate::kForced);
  forgetRoundTripSamples(c);
}

}  // namespace krv::hvx
