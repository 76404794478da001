// The send side of the TCP flow: control segments, the send queue and the
// usable window, the FIN that waits for the queue to drain, transmission and
// retransmission with exponential backoff, fast retransmit, the give-up time
// limits, and the persist probe of a peer whose window stays closed.
#include <algorithm>
#include <cstring>

#include "proxy/flow/flow_entry.h"
#include "proxy/statistics/proxy_statistics.h"
#include "proxy/tcp/tcp_flow.h"
#include "proxy/tcp/tcp_segment_builder.h"
#include "proxy/tcp/tcp_trace_events.h"
#include "core/tick_count.h"
#include "base/packet/tcp_options.h"

namespace vpn::proxy {

namespace {

// Backoff of the k-th scheduling of a segment (or a probe): 250 ms doubling,
// at most 16 s.
uint32_t backoffMs(uint32_t k) {
  if (k >= 7) return TcpEndpointLimits::kMaxBackoffMs;
  return std::min(TcpEndpointLimits::kBaseRetransmitMs << k, TcpEndpointLimits::kMaxBackoffMs);
}

// The tick, never 0 (0 marks "not scheduled").
uint32_t sendTick() {
  const uint32_t t = getTickCountMs();
  return t != 0 ? t : 1;
}

void flagsText(const TcpSendBufferImpl& segment, char out[6]) {
  if (segment.packet.m_transport.m_tcp != nullptr) {
    tcpFlagsToString(segment.packet.m_transport.m_tcp, out);
  } else {
    std::strcpy(out, ".....");
  }
}

}  // namespace

// --- buffers the owner fills ---------------------------------------------------------------

Status TcpFlow::allocateSendBuffer(const std::shared_ptr<TcpSocket>& self, const void* source, uint32_t length,
                                   TcpSendBuffer** out) {
  if (out) *out = nullptr;
  if (!self || out == nullptr) return kStatusInvalidArg;
  // The header size of the flow's family, fixed at creation (the same value
  // the owner is told), so any thread may allocate.
  TcpSendBufferImpl* b = tcpAllocSendBuffer(length, headerSize_);
  if (b == nullptr) return kStatusNoMemory;
  if (source != nullptr && length != 0) {
    std::memcpy(b->data + b->offset, source, length);
    b->length = length;
  }
  *out = b;
  return kStatusSuccess;
}

Status TcpFlow::allocateSendBuffer(const std::shared_ptr<TcpSocket>& self, uint32_t length, TcpSendCopyFunction copy,
                                   void* context, TcpSendBuffer** out) {
  if (out) *out = nullptr;
  if (!self || out == nullptr) return kStatusInvalidArg;
  TcpSendBufferImpl* b = tcpAllocSendBuffer(length, headerSize_);
  if (b == nullptr) return kStatusNoMemory;
  if (length != 0 && copy != nullptr) b->length = std::min(copy(context, b->data + b->offset, length), length);
  *out = b;
  return kStatusSuccess;
}

// --- traces ------------------------------------------------------------------------------------

void TcpFlow::traceSentSegment(const TcpSendBufferImpl& segment, const char* tag) const {
  const uint32_t state = tcpState_.load(std::memory_order_relaxed);
  const uint32_t category = state == EstablishedState ? kTcpDataCategory : kTcpEndpointCategory;
  if (!evtEnabled(category, kEvtLevelDebug)) return;
  const auto* tcp = reinterpret_cast<const uint8_t*>(segment.packet.m_transport.m_tcp);
  if (tcp == nullptr) return;
  char flags[6];
  flagsText(segment, flags);
  if (tag == nullptr || *tag == '\0') {
    tag = (tcp[13] & kTcpSyn) ? "_syn" : (tcp[13] & kTcpRst) ? "_rst" : (tcp[13] & kTcpFin) ? "_fin" : "";
  }
  const uint32_t seq = packetRead32(tcp + 4);
  const uint32_t ack = packetRead32(tcp + 8);
  const uint32_t window = packetRead16(tcp + 14);
  const uint32_t payload = segment.payloadLength;
  if (payload != 0) {
    krv::evt::reportIn(category, EV_TCP_SEND_DATA, kEvtLevelDebug, tag, flowId_, uint32_t{packetRead16(tcp)},
                       uint32_t{packetRead16(tcp + 2)}, payload, flags, seq, seq + payload, ack, window,
                       usableWindow(), static_cast<uint32_t>(rtxQueue_.count()),
                       static_cast<uint32_t>(sendQueue_.count()));
  } else {
    krv::evt::reportIn(category, EV_TCP_SEND, kEvtLevelDebug, tag, flowId_, uint32_t{packetRead16(tcp)},
                       uint32_t{packetRead16(tcp + 2)}, 0u, flags, seq, ack, window, usableWindow());
  }
}

// --- writing --------------------------------------------------------------------------------------

void TcpFlow::writeSegment(TcpSendBufferImpl& segment) {
  if (entry_ && segment.payloadLength != 0) entry_->addBytesReceived(segment.payloadLength);
  proxyCountPacket(0, segment.packet, proxyType_);
  if (events_) events_->writePacket(segment.packet);
}

void TcpFlow::directWrite(TcpSendBufferImpl* segment, const char* tag, bool reusable) {
  traceSentSegment(*segment, tag);
  writeSegment(*segment);
  ++stats_.controlSegmentsSent;
  if (!reusable) delete segment;
}

void TcpFlow::sendAck(bool force, const char* tag) {
  if (resetHeld_) return;  // the peer is gone: nothing more goes to it
  const uint32_t peer = peerMss_ != 0 ? peerMss_ : announcedMss_;
  const uint32_t threshold = 2 * std::min(announcedMss_, peer);
  if (!force && rcvNxt_ - lastAckSent_ < threshold && static_cast<int32_t>(rcvWnd_ - lastWndSent_) < static_cast<int32_t>(threshold)) {
    return;
  }
  TcpSendBufferImpl* ack = tcpBuildSegment(key_.remote, key_.local, kTcpAck, sndNxt_, rcvNxt_, advertisedWindow(),
                                           nullptr, 0, nullptr, 0, controlBuffer_);
  if (ack == nullptr) return;
  controlBuffer_ = ack;
  lastAckSent_ = rcvNxt_;
  lastWndSent_ = rcvWnd_;
  directWrite(ack, tag, true);
}

void TcpFlow::sendRstAck() {
  TcpSendBufferImpl* rst = tcpBuildSegment(key_.remote, key_.local, kTcpRst | kTcpAck, sndNxt_, rcvNxt_,
                                           advertisedWindow(), nullptr, 0, nullptr, 0, controlBuffer_);
  if (rst == nullptr) return;
  controlBuffer_ = rst;
  directWrite(rst, "", true);
}

void TcpFlow::sendResetReply(uint32_t sequence, uint32_t acknowledgement, bool withAck) {
  const uint8_t flags = withAck ? (kTcpRst | kTcpAck) : kTcpRst;
  TcpSendBufferImpl* rst = tcpBuildSegment(key_.remote, key_.local, flags, sequence, withAck ? acknowledgement : 0, 0,
                                           nullptr, 0, nullptr, 0, controlBuffer_);
  if (rst == nullptr) return;
  controlBuffer_ = rst;
  directWrite(rst, "", true);
}

void TcpFlow::sendProbe() {
  TcpSendBufferImpl* probe = tcpBuildSegment(key_.remote, key_.local, kTcpAck, sndUna_ - 1, rcvNxt_,
                                             advertisedWindow(), nullptr, 0, nullptr, 0, controlBuffer_);
  if (probe == nullptr) return;
  controlBuffer_ = probe;
  directWrite(probe, "_probe", true);
}

Status TcpFlow::sendSyn(bool withAck) {
  const uint8_t mss[4] = {kTcpOptionMss, 4, static_cast<uint8_t>(announcedMss_ >> 8), static_cast<uint8_t>(announcedMss_)};
  const uint8_t scale[3] = {3, 3, 0};
  const TcpOptionBytes list[2] = {{4, mss}, {3, scale}};
  const uint32_t count = (!withAck || windowScalingSeen_ != 0) ? 2 : 1;
  uint8_t options[16];
  const uint32_t length = tcpWriteOptions(options, sizeof options, list, count);
  TcpSendBufferImpl* syn = tcpBuildSegment(key_.remote, key_.local, withAck ? (kTcpSyn | kTcpAck) : kTcpSyn, iss_,
                                           withAck ? rcvNxt_ : 0, advertisedWindow(), nullptr, 0, options, length);
  if (syn == nullptr) return kStatusNoMemory;
  sndUna_ = iss_;
  transmit(syn, false);
  return kStatusSuccess;
}

void TcpFlow::sendFin() {
  TcpSendBufferImpl* fin = tcpBuildSegment(key_.remote, key_.local, kTcpFin | kTcpAck, sndNxt_, rcvNxt_,
                                           advertisedWindow(), nullptr, 0, nullptr, 0);
  if (fin == nullptr) return;
  transmit(fin, false);
}

void TcpFlow::transmit(TcpSendBufferImpl* segment, bool retransmission) {
  const uint32_t now = sendTick();
  tcpRefreshAckAndWindow(*segment, rcvNxt_, advertisedWindow());
  if (retransmission) {
    traceSentSegment(*segment, "_rtx");
    ++stats_.segmentsRetransmitted;
  } else {
    const auto* tcp = reinterpret_cast<const uint8_t*>(segment->packet.m_transport.m_tcp);
    const bool control = (tcp[13] & (kTcpSyn | kTcpFin)) != 0 || segment->payloadLength == 0;
    if (control) {
      ++stats_.controlSegmentsSent;
    } else {
      ++stats_.dataSegmentsSent;
    }
    stats_.bytesSent += segment->payloadLength;
    sndNxt_ = segment->sequenceEnd;
    lastAckSent_ = rcvNxt_;
    lastWndSent_ = rcvWnd_;
    segment->firstTransmission = now;
    persistDeadline_ = 0;
    persistTransmissions_ = 0;
    traceSentSegment(*segment, "");
    const bool wasEmpty = rtxQueue_.count() == 0;
    rtxQueue_.append(segment);
    if (wasEmpty) schedule(*segment, "rtx-insert", now);
  }
  writeSegment(*segment);
}

// --- the send queue -------------------------------------------------------------------------------

uint32_t TcpFlow::usableWindow() const {
  const int64_t usable = static_cast<int64_t>(static_cast<int32_t>(sndUna_ + sndWnd_ - sndNxt_));
  return usable > 0 ? static_cast<uint32_t>(usable) : 0;
}

// How much of the head buffer may go now (*take), or false. A buffer that
// fits the usable window goes whole. Of a larger one, the part that fits
// goes when it is a full segment or at least half the largest window the
// peer has offered (sender-side silly-window avoidance, RFC 9293 3.8.6.2.1),
// or when the persist timer overrides the wait; a smaller part waits for the
// window to open.
bool TcpFlow::headPart(const TcpSendBufferImpl& head, bool override, uint32_t* take) const {
  const uint32_t usable = usableWindow();
  if (head.length <= usable) {
    *take = head.length;
    return true;
  }
  if (usable == 0) return false;
  const uint32_t mss = peerMss_ != 0 ? peerMss_ : announcedMss_;
  if (!override && usable < mss && usable < (maxSndWnd_ + 1) / 2) return false;
  *take = usable;
  return true;
}

bool TcpFlow::headCanGo() const {
  if (tcpState_.load(std::memory_order_relaxed) < EstablishedState) return false;
  TcpSendBufferImpl* head = const_cast<KList<TcpSendBufferImpl>&>(sendQueue_).peek(nullptr);
  uint32_t take = 0;
  if (head != nullptr) return headPart(*head, false, &take);
  return finPending_ && usableWindow() >= 1;
}

// The first `n` bytes of the head buffer as a segment of their own; the
// head keeps the rest (its header room only grows). Null without memory.
TcpSendBufferImpl* TcpFlow::splitHead(TcpSendBufferImpl& head, uint32_t n) {
  TcpSendBufferImpl* part = tcpAllocSendBuffer(n, headerSize_);
  if (part == nullptr) return nullptr;
  std::memcpy(part->begin(), head.begin(), n);
  part->length = n;
  head.offset += n;
  head.length -= n;
  return part;
}

void TcpFlow::setSendWindow(uint32_t window) {
  sndWnd_ = window;
  maxSndWnd_ = std::max(maxSndWnd_, window);
}

void TcpFlow::onSend(TcpSendBuffer** slot) {
  auto* buffer = static_cast<TcpSendBufferImpl*>(*slot);
  *slot = nullptr;
  if (owner_ == nullptr) {  // no owner, nobody who sent it
    delete buffer;
    return;
  }
  if (applySocketEvent(SendEvent) == kStatusSuccess) {
    switch (tcpState_.load(std::memory_order_relaxed)) {
      case ConnectState:
      case SynSentState:  // an active open: the bytes wait for the connection
      case SynReceivedState:
      case EstablishedState:
      case CloseWaitState:
        sendQueue_.append(buffer);
        sendStep();
        return;
      default:
        break;
    }
  }
  sendRefused(buffer);
}

// A buffer that can never be sent. The owner counted it as handed over, so
// it hears of it: a stream that lost bytes must not end in order. An owner
// that already knows the connection is over (it reset or closed it, or was
// told of its end) is not told again.
void TcpFlow::sendRefused(TcpSendBufferImpl* buffer) {
  const uint32_t bytes = buffer->length;
  delete buffer;
  const uint32_t socket = socketState_.load(std::memory_order_relaxed);
  const uint32_t state = tcpState_.load(std::memory_order_relaxed);
  krv::evt::report(EV_TCP_SEND_REFUSED, kEvtLevelDebug, flowId_, tcpStateName(state), socketStateName(socket), bytes);
  if (errorReported_ || state == ClosedState || socket == SocketDisconnected || socket == SocketClosing ||
      socket == SocketClosed) {
    return;
  }
  socketError(kStatusInvalidState);
}

void TcpFlow::sendStep(bool override) {
  bool first = true;
  while (TcpSendBufferImpl* head = sendQueue_.peek(nullptr)) {
    if (tcpState_.load(std::memory_order_relaxed) < EstablishedState) break;
    uint32_t take = 0;
    if (!headPart(*head, override, &take)) break;
    if (!first && queue_.budgetExhausted()) {
      queueSendContinuation(false);
      return;
    }
    first = false;
    override = false;
    TcpSendBufferImpl* segment = head;
    if (take < head->length) {
      segment = splitHead(*head, take);
      if (segment == nullptr) break;  // no memory: the persist timer tries again
    } else {
      sendQueue_.remove(head);
    }
    if (tcpWriteSegmentHeaders(*segment, key_.remote, key_.local, kTcpPsh | kTcpAck, sndNxt_, rcvNxt_,
                               advertisedWindow(), nullptr, 0) != kStatusSuccess) {
      sendRefused(segment);  // no room for the headers: a buffer that did not come from allocateSendBuffer
      continue;
    }
    transmit(segment, false);
  }
  if (sendQueue_.count() == 0 && finPending_ && usableWindow() >= 1 &&
      tcpState_.load(std::memory_order_relaxed) >= EstablishedState) {
    finPending_ = false;
    setTcpState(tcpState_.load(std::memory_order_relaxed) == CloseWaitState ? LastAckState : FinWait1State,
                "SendPendingFin");
    sendFin();
  }
  armPersist(sendTick());
}

void TcpFlow::queueSendContinuation(bool fromAcknowledgement) {
  if (sendContinuationQueued_.load() || !headCanGo()) return;
  auto* item = makeWorkItem<TcpWorkNoParam>(std::shared_ptr<TcpSocket>(self_), &TcpFlow::onSendContinuation);
  if (item == nullptr) return;
  sendContinuationQueued_.store(true);
  if (fromAcknowledgement) {
    queueWork(item, true);
  } else {
    queueWorkThroughWorker(item);
  }
}

void TcpFlow::onSendContinuation() {
  sendContinuationQueued_.store(false);
  sendStep();
}

// --- acknowledgements ------------------------------------------------------------------------------

void TcpFlow::windowUpdateAndDuplicates(const TcpRecvBufferImpl& segment, uint32_t ack) {
  const bool bare = segment.length == 0 && (segment.flags & (kTcpSyn | kTcpFin)) == 0;
  const uint32_t window = static_cast<uint32_t>(segment.window) << peerShift_;
  // A duplicate (RFC 5681) leaves the window as it was: an ACK that only
  // moves the window is a window update, never a sign of loss.
  if (bare && ack == lastAckSeen_ && ack == sndUna_ && segment.seqStart == rcvNxt_ && sndNxt_ != ack &&
      window == sndWnd_) {
    if (++duplicateCount_ == 3) fastRetransmit(ack);
  } else {
    duplicateCount_ = 0;
    lastAckSeen_ = ack;
  }
  if (seqLt(sndWl1_, segment.seqStart) || (sndWl1_ == segment.seqStart && seqLe(sndWl2_, ack))) {
    setSendWindow(window);
    sndWl1_ = segment.seqStart;
    sndWl2_ = ack;
  }
}

void TcpFlow::acknowledge(uint32_t ack) {
  sndUna_ = ack;
  uint64_t sum = 0;
  bool removed = false;
  while (TcpSendBufferImpl* head = rtxQueue_.peek(nullptr)) {
    if (seqGt(head->sequenceEnd, sndUna_)) break;
    rtxQueue_.remove(head);
    sum += head->payloadLength;
    delete head;
    removed = true;
  }
  if (!removed) return;
  if (sum != 0 && owner_ != nullptr) {
    const auto bytes = static_cast<uint32_t>(sum);
    ownerCall("socketSendCompleteEvent", [&] { owner_->socketSendCompleteEvent(bytes); });
  }
  queueSendContinuation(true);
  if (TcpSendBufferImpl* head = rtxQueue_.peek(nullptr)) schedule(*head, "rtx-ack", sendTick());
}

void TcpFlow::fastRetransmit(uint32_t ack) {
  TcpSendBufferImpl* head = rtxQueue_.peek(nullptr);
  if (head == nullptr || !(seqLe(head->sequenceStart, ack) && seqLt(ack, head->sequenceEnd))) return;
  const uint32_t now = sendTick();
  schedule(*head, "rtx-retransmit-fast", now);
  transmit(head, true);
}

// --- timers ------------------------------------------------------------------------------------------

void TcpFlow::startTimer(uint32_t ms) {
  if (timerId_ != 0 && ms != 0) TcpFlowTimer::start(timerId_, ms);
}

void TcpFlow::schedule(TcpSendBufferImpl& segment, const char* label, uint32_t tick) {
  const uint32_t backoff = backoffMs(segment.transmissions);
  const uint64_t old = segment.deadline;
  segment.deadline = static_cast<uint32_t>(tick + backoff);
  if (segment.deadline == 0) segment.deadline = 1;
  ++segment.transmissions;
  const uint32_t delay = std::min(backoff, TcpEndpointLimits::kBaseRetransmitMs);
  if (timerId_ == 0) return;
  if (TcpFlowTimer::start(timerId_, delay) == kStatusSuccess && old != 0) {
    krv::evt::report(EV_TCP_RTX_SCHEDULE, kEvtLevelDebug, flowId_, label, segment.sequenceStart, tick, old,
                     segment.deadline, backoff, delay, segment.transmissions);
  }
}

bool TcpFlow::persistWaiting() const {
  return rtxQueue_.count() == 0 && tcpState_.load(std::memory_order_relaxed) >= EstablishedState &&
         (sendQueue_.count() != 0 || finPending_) && !headCanGo();
}

void TcpFlow::armPersist(uint32_t now) {
  if (!persistWaiting()) {
    persistDeadline_ = 0;
    return;
  }
  if (persistDeadline_ != 0) return;
  persistTransmissions_ = 0;
  const uint32_t backoff = backoffMs(0);
  persistDeadline_ = static_cast<uint32_t>(now + backoff);
  if (persistDeadline_ == 0) persistDeadline_ = 1;
  startTimer(backoff);
}

void TcpFlow::onTimerCheck() {
  if (timerId_ == 0 || released_.load() || tcpState_.load(std::memory_order_relaxed) == ClosedState) return;
  const uint32_t now = sendTick();
  TcpSendBufferImpl* head = rtxQueue_.peek(nullptr);
  if (head == nullptr) {
    // Nothing outstanding: the persist probe of a closed window.
    if (persistDeadline_ == 0) return;
    if (!persistWaiting()) {
      persistDeadline_ = 0;
      return;
    }
    const auto deadline = static_cast<uint32_t>(persistDeadline_);
    if (static_cast<int32_t>(now + TcpEndpointLimits::kTimerSlackMs - deadline) >= 0) {
      if (usableWindow() > 0 && sendQueue_.count() != 0) {
        // An open window too small to fill by the rule: what fits goes now.
        persistDeadline_ = 0;
        sendStep(true);
        return;
      }
      sendProbe();
      ++persistTransmissions_;
      const uint32_t backoff = backoffMs(persistTransmissions_);
      persistDeadline_ = static_cast<uint32_t>(now + backoff);
      if (persistDeadline_ == 0) persistDeadline_ = 1;
      startTimer(std::min(backoff, TcpEndpointLimits::kBaseRetransmitMs));
    } else {
      startTimer(std::min(TcpEndpointLimits::kBaseRetransmitMs, deadline - now));
    }
    return;
  }
  const uint32_t limit = tcpState_.load(std::memory_order_relaxed) == SynSentState ? TcpEndpointLimits::kSynSentLimitMs
                                                                                   : TcpEndpointLimits::kGiveUpLimitMs;
  if (static_cast<int32_t>(now + TcpEndpointLimits::kTimerSlackMs - (head->firstTransmission + limit)) >= 0) {
    krv::evt::report(EV_TCP_GIVE_UP, kEvtLevelDebug, flowId_, head->sequenceStart, now, now - head->firstTransmission,
                     limit, head->transmissions);
    socketError(kStatusTimeout);
    return;
  }
  const auto deadline = static_cast<uint32_t>(head->deadline);
  if (static_cast<int32_t>(now + TcpEndpointLimits::kTimerSlackMs - deadline) >= 0) {
    schedule(*head, "rtx-retransmit", now);
    transmit(head, true);
    return;
  }
  startTimer(std::min(TcpEndpointLimits::kBaseRetransmitMs, deadline - now));
}

void TcpFlow::freeSendQueues() {
  sendQueue_.clear();
  rtxQueue_.clear();
}

}  // namespace vpn::proxy
