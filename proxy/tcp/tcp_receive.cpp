// The receive side of the TCP flow: trimming to the window, the FIN room,
// the reassembly queue of runs, in-order delivery to the owner with
// back-pressure, the ACK of received data, the FIN, and the receive-side
// segment trace and counters.
#include <algorithm>
#include <atomic>
#include <new>

#include "proxy/tcp/tcp_flow.h"
#include "proxy/tcp/tcp_trace_events.h"
#include "base/packet/tcp_options.h"

namespace vpn::proxy {

namespace {

std::atomic<uint32_t> g_runNumber{0};

const char* receiveReasonTag(uint32_t reason, uint8_t flags) {
  switch (reason) {
    case kReasonNone:
      if (flags & kTcpSyn) return "_syn";
      if (flags & kTcpRst) return "_rst";
      if (flags & kTcpFin) return "_fin";
      return "";
    case kReasonUrgent: return "_urgent";
    case kReasonOutOfWindow: return "_oow";
    case kReasonOutOfOrder: return "_ooo";
    case kReasonDiscard: return "_discard";
    case kReasonError: return "_error";
    case kReasonInvalid: return "_invalid";
    default: return "_unknown";
  }
}

}  // namespace

// --- trace and counters ----------------------------------------------------------------------

void TcpFlow::traceSegment(TcpRecvBufferImpl& segment, uint32_t reason) {
  if (segment.traced != 0) return;
  segment.traced = 1;
  const uint32_t payload = segment.length;
  if (reason == kReasonError || reason == kReasonInvalid) {
    ++stats_.badSegmentsReceived;
  } else if ((segment.flags & (kTcpSyn | kTcpFin | kTcpRst)) != 0) {
    ++stats_.controlSegmentsReceived;
    stats_.bytesReceived += payload;
  } else if (payload != 0) {
    ++stats_.dataSegmentsReceived;
    stats_.bytesReceived += payload;
  } else {
    ++stats_.controlSegmentsReceived;
  }
  const uint32_t category =
      tcpState_.load(std::memory_order_relaxed) == EstablishedState ? kTcpDataCategory : kTcpEndpointCategory;
  if (!evtEnabled(category, kEvtLevelDebug)) return;
  char flags[6];
  tcpFlagsToString(segment.tcpHeader, flags);
  const char* tag = receiveReasonTag(reason, segment.flags);
  const uint32_t sport = packetRead16(segment.tcpHeader);
  const uint32_t dport = packetRead16(segment.tcpHeader + 2);
  const uint32_t window = static_cast<uint32_t>(segment.window) << peerShift_;
  if (payload != 0) {
    krv::evt::reportIn(category, EV_TCP_RECV_DATA, kEvtLevelDebug, tag, flowId_, sport, dport, payload, flags,
                       segment.seqStart, segment.seqEnd, segment.ack, window, rcvWnd_);
  } else {
    krv::evt::reportIn(category, EV_TCP_RECV, kEvtLevelDebug, tag, flowId_, sport, dport, 0u, flags,
                       segment.seqStart, segment.ack, window, rcvWnd_);
  }
}

// --- trimming -----------------------------------------------------------------------------------

// Cuts n sequence numbers off the front: the SYN first, then payload bytes.
void TcpFlow::cutFront(TcpRecvBufferImpl& s, uint32_t n) {
  if (n == 0) return;
  s.seqStart += n;
  if (s.synInSequence != 0) {
    s.synInSequence = 0;
    --n;
  }
  n = std::min(n, s.length);
  s.offset += n;
  s.length -= n;
}

// Cuts n sequence numbers off the back: the FIN first, then payload bytes.
void TcpFlow::cutBack(TcpRecvBufferImpl& s, uint32_t n) {
  if (n == 0) return;
  s.seqEnd -= n;
  if ((s.flags & kTcpFin) != 0) {
    s.flags = static_cast<uint8_t>(s.flags & ~kTcpFin);
    --n;
  }
  s.length -= std::min(n, s.length);
}

bool TcpFlow::trimToWindow(TcpRecvBufferImpl& s) const {
  const uint32_t low = rcvNxt_;
  const uint32_t high = rcvNxt_ + rcvWnd_;
  if (seqGe(s.seqStart, high) || seqLe(s.seqEnd, low)) return false;
  const uint32_t front = seqGt(low, s.seqStart) ? low - s.seqStart : 0;
  const uint32_t back = seqGt(s.seqEnd, high) ? s.seqEnd - high : 0;
  if (uint64_t{front} + back >= s.sequenceLength()) return false;
  const_cast<TcpFlow*>(this)->cutFront(s, front);
  const_cast<TcpFlow*>(this)->cutBack(s, back);
  return true;
}

void TcpFlow::giveFinRoom(const TcpRecvBufferImpl& s) {
  if (finRoomGranted_) return;
  const uint32_t edge = rcvNxt_ + rcvWnd_;
  if (!(seqGt(s.seqEnd, rcvNxt_) && seqGe(s.seqStart, rcvNxt_) && seqLt(s.seqStart, edge) && seqGt(s.seqEnd, edge))) {
    return;
  }
  const uint32_t excess = s.seqEnd - edge;
  const uint32_t before = rcvWnd_;
  rcvWnd_ += excess;
  rcvWndMax_ += excess;
  finRoomGranted_ = true;
  krv::evt::report(EV_TCP_FIN_ROOM, kEvtLevelDebug, flowId_, s.seqStart, s.seqEnd, rcvNxt_, edge, before, rcvWnd_,
                   excess);
}

// --- data processing ----------------------------------------------------------------------------

void TcpFlow::dataProcessing(TcpRecvBufferImpl* segment) {
  // Urgent data is neither signalled nor separated: the payload is delivered
  // in line, whatever the urgent pointer says.
  if ((segment->flags & kTcpUrg) != 0 || segment->urgent != 0) traceSegment(*segment, kReasonUrgent);
  const uint32_t state = tcpState_.load(std::memory_order_relaxed);
  if (segment->sequenceLength() == 0) {
    traceSegment(*segment, kReasonNone);
    delete segment;
    if (state != ListenState) deliver(nullptr);
    return;
  }
  const bool queues = state == SynReceivedState || state == EstablishedState || state == FinWait1State ||
                      state == FinWait2State || state == ListenState;
  if (!queues) {
    traceSegment(*segment, kReasonError);
    delete segment;
    return;
  }
  if (!trimToWindow(*segment)) {
    traceSegment(*segment, kReasonOutOfWindow);
    delete segment;
    return;
  }
  if (segment->seqStart == rcvNxt_) {
    traceSegment(*segment, kReasonNone);
    deliver(segment);
    return;
  }
  traceSegment(*segment, kReasonOutOfOrder);
  if (reassemblySegments_ >= TcpEndpointLimits::kMaxReassemblySegments) {
    delete segment;  // the queue is full: the peer sends it again
  } else {
    insertOutOfOrder(segment);
  }
  sendAck(true);
}

// --- the reassembly queue ------------------------------------------------------------------------

// Every change keeps a run's start and end from its first and last segment
// directly: the bookkeeping is O(1) per segment.
TcpReassemblyRun* TcpFlow::newRun(TcpRecvBufferImpl* first) {
  auto* run = new (std::nothrow) TcpReassemblyRun();
  if (run == nullptr) return nullptr;
  run->runNumber = g_runNumber.fetch_add(1) + 1;
  run->segments.append(first);
  run->start = first->seqStart;
  run->end = first->seqEnd;
  return run;
}

void TcpFlow::freeRun(TcpReassemblyRun* run) {
  reassemblySegments_ -= run->segments.count();
  delete run;  // its segments with it
}

void TcpFlow::insertOutOfOrder(TcpRecvBufferImpl* s) {
  const uint32_t ss = s->seqStart;
  const uint32_t se = s->seqEnd;
  // Most arrivals extend the last run: look there first.
  TcpReassemblyRun* last = reassembly_.last();
  TcpReassemblyRun* previous = nullptr;
  TcpReassemblyRun* r = reassembly_.first();
  if (last != nullptr && seqGt(ss, last->end)) {
    previous = last;
    r = nullptr;
  }
  for (; r != nullptr; previous = r, r = reassembly_.next(r)) {
    if (seqLt(se, r->start)) break;  // before this run, touching none
    if (!(seqLe(ss, r->end) && seqGe(se, r->start))) continue;
    const uint32_t oldEnd = r->end;
    if (ss == r->end) {
      r->segments.append(s);
      ++reassemblySegments_;
      r->end = se;
      mergeForward(r);
    } else if (se == r->start) {
      r->segments.insertHead(s);
      ++reassemblySegments_;
      r->start = ss;
    } else if (ss == r->start || seqLt(ss, r->start)) {
      if (ss != r->start && seqLt(se, r->end)) {
        cutBack(*s, se - r->start);
        r->segments.insertHead(s);
        ++reassemblySegments_;
        r->start = ss;
      } else if (seqGe(se, r->end)) {
        // S covers the run: it alone becomes the run's content.
        reassemblySegments_ -= r->segments.count();
        r->segments.clear();
        r->segments.append(s);
        ++reassemblySegments_;
        r->start = ss;
        r->end = se;
        if (se != oldEnd) mergeForward(r);
      } else {
        delete s;  // same start, shorter: its bytes are queued already
      }
    } else if (seqGt(se, r->end)) {
      cutFront(*s, r->end - ss);
      r->segments.append(s);
      ++reassemblySegments_;
      r->end = se;
      mergeForward(r);
    } else {
      delete s;  // inside the run
    }
    return;
  }
  TcpReassemblyRun* run = newRun(s);
  if (run == nullptr) {
    delete s;
    return;
  }
  ++reassemblySegments_;
  if (previous == nullptr) {
    reassembly_.insertHead(run);
  } else {
    reassembly_.insertAfter(previous, run);
  }
}

void TcpFlow::mergeForward(TcpReassemblyRun* r) {
  for (;;) {
    TcpReassemblyRun* n = reassembly_.next(r);
    if (n == nullptr) return;
    if (seqLe(n->end, r->end)) {
      reassembly_.remove(n);
      freeRun(n);
      continue;
    }
    // The tail of R overlaps N: cut R's last segments back to N's start (a
    // segment wholly inside the overlap goes; its bytes are in N).
    while (seqGt(r->end, n->start)) {
      TcpRecvBufferImpl* last = r->segments.last();
      const uint32_t overlap = r->end - n->start;
      if (overlap < last->sequenceLength()) {
        cutBack(*last, overlap);
      } else {
        r->segments.remove(last);
        --reassemblySegments_;
        delete last;
      }
      r->end = r->segments.last()->seqEnd;
    }
    if (r->end == n->start) {
      reassembly_.remove(n);
      r->segments.appendAll(n->segments);
      r->end = n->end;
      delete n;
    }
    return;
  }
}

void TcpFlow::charge(uint32_t end) {
  const uint32_t taken = end - rcvNxt_;
  rcvWnd_ = taken >= rcvWnd_ ? 0 : rcvWnd_ - taken;
  rcvNxt_ = end;
}

TcpRecvBufferImpl* TcpFlow::nextInOrder(TcpRecvBufferImpl* arrived) {
  if (arrived != nullptr) {
    if (arrived->seqStart == rcvNxt_ && reassembly_.empty()) {
      charge(arrived->seqEnd);
      if (held_.empty()) return arrived;
      held_.append(arrived);
    } else {
      insertOutOfOrder(arrived);
    }
  }
  // A run that RCV.NXT reaches is in order as a whole: it is acknowledged
  // at once and waits for the owner with the bytes held before it.
  TcpReassemblyRun* first = reassembly_.first();
  if (first != nullptr && seqLe(first->start, rcvNxt_)) {
    reassembly_.remove(first);
    reassemblySegments_ -= first->segments.count();
    if (seqGt(first->end, rcvNxt_)) charge(first->end);
    held_.appendAll(first->segments);
    delete first;
  }
  return held_.removeFirst();
}

void TcpFlow::requeueFront(TcpRecvBufferImpl* segment) { held_.insertHead(segment); }

void TcpFlow::freeReassembly() {
  reassembly_.clear();
  reassemblySegments_ = 0;
  held_.clear();
}

// --- delivery ------------------------------------------------------------------------------------

bool TcpFlow::holdsAcknowledgedData() { return !held_.empty(); }

void TcpFlow::finishHeldReset() {
  if (!resetHeld_ || holdsAcknowledgedData()) return;
  resetHeld_ = false;
  const uint32_t state = tcpState_.load(std::memory_order_relaxed);
  // Both ends' FINs went through meanwhile (or the flow failed and the
  // owner heard of that): nothing is left to reset.
  if (state == ClosedState || state == TimeWaitState) return;
  peerResetReceived(state);
}

void TcpFlow::deliver(TcpRecvBufferImpl* arrived) {
  deliverInOrder(arrived);
  if (resetHeld_) finishHeldReset();
}

void TcpFlow::deliverInOrder(TcpRecvBufferImpl* arrived) {
  TcpRecvBufferImpl* x = nextInOrder(arrived);
  if (x == nullptr) {
    sendAck(false);
    return;
  }
  bool delivered = false;
  while (x != nullptr) {
    const bool allowed = owner_ != nullptr && applySocketEvent(ReceiveEvent) == kStatusSuccess;
    const uint32_t state = tcpState_.load(std::memory_order_relaxed);
    if (state >= CloseWaitState) {
      delete x;
      x = nextInOrder(nullptr);
      continue;
    }
    Status status = kStatusSuccess;
    bool kept = false;  // the owner or the queue holds x
    const uint8_t flags = x->flags;
    const uint32_t end = x->seqEnd;
    const uint32_t length = x->sequenceLength();
    const bool hasPayload = x->length != 0;
    const bool fin = (flags & kTcpFin) != 0;
    if (hasPayload) {
      if (!allowed) {
        rcvWnd_ += length;
        windowUpdateNext_ = end;
      } else if (receiveEventsEnabled_) {
        status = ownerCall("socketReceiveEvent", [&] { return owner_->socketReceiveEvent(x); });
        if (status == kStatusSuccess) {
          kept = true;
          rcvWnd_ += length;
          windowUpdateNext_ = end;
          delivered = true;
        } else {
          requeueFront(x);
          kept = true;
          receiveEventsEnabled_ = false;
          krv::evt::report(EV_TCP_RECEIVE_EVENTS, kEvtLevelDebug, flowId_, 0u);
          if (status != kStatusWouldBlock) socketError(kStatusCancelled);
        }
      } else {
        requeueFront(x);
        kept = true;
        status = kStatusWouldBlock;
      }
      // (no ACK after the connection failed: its reset went out already)
      if ((flags & kTcpSyn) == 0 && tcpState_.load(std::memory_order_relaxed) != ClosedState) {
        sendAck((flags & kTcpPsh) != 0);
      }
    }
    if (status == kStatusSuccess && fin) processFin();
    if (!kept) delete x;
    if (status != kStatusSuccess) return;
    if (delivered && !held_.empty() && queue_.budgetExhausted()) {
      queueReceiveContinuation();
      return;
    }
    x = nextInOrder(nullptr);
  }
}

void TcpFlow::processFin() {
  switch (tcpState_.load(std::memory_order_relaxed)) {
    case SynReceivedState:
    case EstablishedState:
      setTcpState(CloseWaitState, "ReceiveFin");
      break;
    case FinWait1State:
      setTcpState(ClosingState, "ReceiveFin");
      break;
    case FinWait2State:
      setTcpState(TimeWaitState, "ReceiveFin");
      setTcpState(ClosedState, "ReceiveFin");
      break;
    default:
      sendAck(true);
      return;
  }
  if (!peerDisconnect(false)) release();
  sendAck(true);
}

void TcpFlow::queueReceiveContinuation() {
  if (receiveContinuationQueued_.load()) return;
  auto* item = makeWorkItem<TcpWorkNoParam>(std::shared_ptr<TcpSocket>(self_), &TcpFlow::onReceiveContinuation);
  if (item == nullptr) return;
  receiveContinuationQueued_.store(true);
  queueWork(item, true);
}

void TcpFlow::onReceiveContinuation() {
  receiveContinuationQueued_.store(false);
  deliver(nullptr);
}

}  // namespace vpn::proxy
