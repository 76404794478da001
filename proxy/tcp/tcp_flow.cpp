// The TCP flow's state machines: the socket table, the passive and active
// open, segment arrival by TCP state, the owner's disconnect and close, the
// completions and the release.
#include "proxy/tcp/tcp_flow.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/random.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_snapshot.h"
#include "proxy/tcp/tcp_segment_builder.h"
#include "proxy/tcp/tcp_sequence.h"
#include "proxy/tcp/tcp_trace_events.h"
#include "core/platform_core.h"
#include "core/tick_count.h"
#include "core/worker_pools.h"
#include "services/session/session_services.h"
#include "base/packet/tcp_options.h"

namespace vpn::proxy {

namespace {

constexpr uint32_t W = SocketInvalidWarning;
constexpr uint32_t I = SocketInvalidIgnore;
constexpr uint32_t St = SocketStart, LA = SocketLocalAccept, RA = SocketRemoteAccept, Co = SocketConnect,
                   Es = SocketEstablished, LD = SocketLocalDisconnect, RD = SocketRemoteDisconnect,
                   Di = SocketDisconnected, Cg = SocketClosing, Cd = SocketClosed;

// Next socket state by [event][current state].
constexpr uint32_t kSocketTable[kSocketEventCount][kSocketStateCount] = {
    /* AcceptEvent            */ {LA, W, W, W, W, W, W, W, W, W},
    /* AcceptCompleteEvent    */ {W, RA, W, W, W, W, W, W, W, I},
    /* AcceptErrorEvent       */ {W, Cd, W, W, W, W, W, I, W, I},
    /* ConnectEvent           */ {Co, W, W, W, W, W, W, W, W, W},
    /* EstablishEvent         */ {W, W, Es, Es, W, W, I, W, W, W},
    /* EnableReceiveEvents    */ {W, W, RA, Co, Es, LD, RD, I, I, I},
    /* SendEvent              */ {W, W, RA, Co, Es, LD, RD, I, W, W},
    /* ReceiveEvent           */ {W, W, W, Co, Es, LD, RD, I, I, W},
    /* DisconnectEvent_Local  */ {W, W, LD, W, LD, W, Di, I, W, W},
    /* DisconnectEvent_Remote */ {W, W, RD, W, RD, Di, W, I, W, W},
    /* ResetEvent_Local       */ {W, Di, Di, Di, Di, Di, Di, Di, W, W},
    /* ResetEvent_Remote      */ {W, W, Di, Di, Di, Di, Di, Di, W, W},
    /* CloseEvent             */ {Cg, Cg, Cg, Cg, Cg, Cg, Cg, Cg, Cg, I},
    /* CloseCompleteEvent     */ {W, W, W, W, W, W, W, W, Cd, W},
};

// Pending-operation bits.
constexpr uint32_t kConnectPending = 1;
constexpr uint32_t kDisconnectPending = 2;
constexpr uint32_t kCloseInProgress = 4;

constexpr uint32_t kLargestOwnerMssIpv4 = kSendBufferLargestClass - kSendBufferOverhead - 40;  // 1792
constexpr uint32_t kLargestOwnerMssIpv6 = kSendBufferLargestClass - kSendBufferOverhead - 60;  // 1772
constexpr uint32_t kLargestTcpHeader = 60;

std::atomic<TcpIssSource> g_issSource{nullptr};

uint32_t randomIss() {
  if (const TcpIssSource source = g_issSource.load()) return source();
  uint32_t iss = 0;
  if (cryptoRandomFill(&iss, sizeof iss, false) != kStatusSuccess) {
    // The random source failed: fall back to the tick, as good as it gets.
    const uint32_t t = getTickCountMs();
    iss = t ^ (t << 24);
  }
  return iss;
}

// The MSS option (kind 2, length 4) and the window-scale option (kind 3,
// length 3) of a SYN; absent options keep the outputs untouched.
void readSynOptions(const TcpRecvBufferImpl& segment, uint32_t* mss, bool* scaled, uint8_t* shift) {
  const uint8_t* data = nullptr;
  uint8_t length = 0;
  if (tcpFindOption(segment.tcpHeader, segment.tcpHeaderLength, kTcpOptionMss, &data, &length) == kStatusSuccess &&
      length == 2) {
    *mss = packetRead16(data);
  }
  if (tcpFindOption(segment.tcpHeader, segment.tcpHeaderLength, 3, &data, &length) == kStatusSuccess && length == 1) {
    *scaled = true;
    *shift = std::min<uint8_t>(data[0], 14);
  }
}

}  // namespace

void tcpSetIssSource(TcpIssSource source) { g_issSource.store(source); }

// --- names ---------------------------------------------------------------------------

const char* tcpStateName(uint32_t state) {
  static const char* const kNames[] = {
      "ClosedState",      "ListenState",      "ConnectState",  "SynSentState",  "SynReceivedState", "EstablishedState",
      "FinWait1State",    "FinWait2State",    "CloseWaitState", "ClosingState", "LastAckState",     "TimeWaitState"};
  return state < 12 ? kNames[state] : "UnknownState";
}

const char* socketStateName(uint32_t state) {
  static const char* const kNames[] = {"StartState",         "LocalAcceptState",      "RemoteAcceptState",
                                       "ConnectState",       "EstablishedState",      "LocalDisconnectState",
                                       "RemoteDisconnectState", "DisconnectedState",  "ClosingState",
                                       "ClosedState",        "InvalidWarning",        "InvalidIgnore"};
  return state < 12 ? kNames[state] : "UnknownState";
}

const char* socketEventName(uint32_t event) {
  static const char* const kNames[] = {"AcceptEvent",           "AcceptCompleteEvent",   "AcceptErrorEvent",
                                       "ConnectEvent",          "EstablishEvent",        "EnableReceiveEventsEvent",
                                       "SendEvent",             "ReceiveEvent",          "DisconnectEvent_Local",
                                       "DisconnectEvent_Remote", "ResetEvent_Local",     "ResetEvent_Remote",
                                       "CloseEvent",            "CloseCompleteEvent"};
  return event < kSocketEventCount ? kNames[event] : "UnknownEvent";
}

uint32_t socketTransition(uint32_t event, uint32_t state) {
  if (event >= kSocketEventCount || state >= kSocketStateCount) return W;
  return kSocketTable[event][state];
}

// --- construction -----------------------------------------------------------------------

TcpFlow::TcpFlow(const FlowKey& key, uint32_t flowId, bool active, uint32_t proxyType,
                 std::shared_ptr<TcpProxyVpnEvents> events, std::shared_ptr<TcpProxyFlowContext> proxy,
                 TcpSocketEvents* owner)
    : key_(key),
      flowId_(flowId),
      active_(active),
      proxyType_(proxyType),
      headerSize_(tcpHeaderSpace(key.local.m_address.ipv4.addr_family)),
      events_(std::move(events)),
      proxy_(std::move(proxy)),
      owner_(owner),
      tcpState_(active ? ConnectState : ListenState) {
  iss_ = randomIss();
  sndUna_ = sndNxt_ = iss_;
  krv::evt::report(EV_TCP_STATE, kEvtLevelDebug, flowId_, "FlowCreate", tcpStateName(ClosedState),
                   tcpStateName(tcpState_.load()));
  krv::evt::report(EV_TCP_FLOW_CREATE, kEvtLevelDebug, flowId_, key_.local, key_.remote,
                   active ? "Active" : "Passive");
}

TcpFlow::~TcpFlow() {
  krv::evt::report(EV_TCP_FLOW_STATISTICS, kEvtLevelDebug, flowId_, stats_.dataSegmentsSent,
                   stats_.segmentsRetransmitted, stats_.controlSegmentsSent, stats_.bytesSent,
                   stats_.dataSegmentsReceived, stats_.controlSegmentsReceived, stats_.badSegmentsReceived,
                   stats_.bytesReceived);
  krv::evt::report(EV_TCP_FLOW_DESTROY, kEvtLevelDebug, flowId_, key_.local, key_.remote);
  queue_.clear();
  freeSendQueues();
  freeReassembly();
  delete controlBuffer_;
}

Status TcpFlow::setUp(const std::shared_ptr<TcpFlow>& self, const std::shared_ptr<FlowEntry>& entry) {
  self_ = self;
  entry_ = entry;
  if (timerId_ != 0) return kStatusSuccess;
  return TcpFlowTimer::create(self, this, &TcpFlow::onTimer, &timerId_);
}

TcpFlow::Sequence TcpFlow::sequence() const {
  return Sequence{sndUna_, sndNxt_, sndWnd_, iss_, sndWl1_, sndWl2_, lastAckSent_, lastWndSent_,
                  rcvWndMax_, rcvWnd_, rcvNxt_, irs_, windowUpdateNext_, peerMss_, announcedMss_,
                  peerShift_, windowScalingSeen_};
}

// --- queueing the owner's operations -------------------------------------------------------

// The item's pointer is copied first: once linked, another thread may run
// and free the item.
void TcpFlow::queueWork(WorkItem* item, bool atFront) {
  const std::shared_ptr<TcpSocket> socket = static_cast<TcpWorkItem*>(item)->socket;
  queue_.enqueue(item, atFront, socket);
}

void TcpFlow::queueWorkThroughWorker(WorkItem* item) {
  const std::shared_ptr<TcpSocket> socket = static_cast<TcpWorkItem*>(item)->socket;
  queue_.enqueueThroughWorker(item, socket);
}

Status TcpFlow::acceptComplete(const std::shared_ptr<TcpSocket>& self, const AcceptCompleteData& data) {
  if (!self) return kStatusNotFound;
  auto* item = makeWorkItem<TcpWork<AcceptCompleteData>>(self, &TcpFlow::onAcceptComplete, data);
  if (item == nullptr) return kStatusNoMemory;
  queueWork(item, false);
  return kStatusSuccess;
}

Status TcpFlow::connect(const std::shared_ptr<TcpSocket>& self, const VPN_FLOW_PARAMS& params) {
  if (!self) return kStatusNotFound;
  auto* item = makeWorkItem<TcpWork<VPN_FLOW_PARAMS>>(self, &TcpFlow::onConnect, params);
  if (item == nullptr) return kStatusNoMemory;
  queueWork(item, false);
  return kStatusSuccess;
}

Status TcpFlow::send(const std::shared_ptr<TcpSocket>& self, TcpSendBuffer* buffer, bool throughWorker) {
  auto* item = makeWorkItem<TcpWork<TcpSendBuffer*>>(self, &TcpFlow::onSend, buffer);
  if (item == nullptr) {
    delete buffer;
    return kStatusNoMemory;
  }
  if (throughWorker) {
    queueWorkThroughWorker(item);
  } else {
    queueWork(item, false);
  }
  return kStatusSuccess;
}

Status TcpFlow::disconnect(const std::shared_ptr<TcpSocket>& self, bool abortive) {
  if (!self) return kStatusNotFound;
  auto* item = makeWorkItem<TcpWork<bool>>(self, &TcpFlow::onDisconnect, abortive);
  if (item == nullptr) return kStatusNoMemory;
  queueWork(item, false);
  return kStatusSuccess;
}

Status TcpFlow::close(const std::shared_ptr<TcpSocket>& self) {
  if (!self) return kStatusNotFound;
  auto* item = makeWorkItem<TcpWorkNoParam>(self, &TcpFlow::onClose);
  if (item == nullptr) return kStatusNoMemory;
  queueWork(item, false);
  return kStatusSuccess;
}

Status TcpFlow::enableReceiveEvents(const std::shared_ptr<TcpSocket>& self) {
  if (!self) return kStatusNotFound;
  auto* item = makeWorkItem<TcpWorkNoParam>(self, &TcpFlow::onEnableReceiveEvents);
  if (item == nullptr) return kStatusNoMemory;
  queueWork(item, true);
  return kStatusSuccess;
}

void TcpFlow::onTimer(uint32_t, std::shared_ptr<TcpSocket> target) {
  auto* item = makeWorkItem<TcpWorkNoParam>(std::move(target), &TcpFlow::onTimerCheck);
  if (item != nullptr) queueWork(item, true);
}

void TcpFlow::fillSnapshot(FlowSnapshot& snapshot) {
  std::shared_ptr<TcpFlow> self = self_;
  if (!self) return;
  auto done = std::make_shared<PAL::Event>();
  if (palEventInit(done.get(), kPalEventManual) != kStatusSuccess) return;
  auto* item = makeWorkItem<TcpWork<GetFlowStatisticsData>>(self, &TcpFlow::onFillStatistics,
                                                            GetFlowStatisticsData{done, &snapshot});
  if (item != nullptr) {
    queueWork(item, false);
    tossWakeHeldWorkers();  // the drain it may have posted runs while this waits
    palEventWait(done.get(), nullptr);
  }
  palEventDestroy(done.get());
}

void TcpFlow::onFillStatistics(GetFlowStatisticsData* data) {
  FlowSnapshotTcp& t = data->snapshot->s_tcp;
  t.s_isValid = 1;
  t.s_isPassive = active_ ? 0 : 1;
  t.s_receiveSocketEventEnabled = receiveEventsEnabled_ ? 1 : 0;
  t.s_isSendFinPending = finPending_ ? 1 : 0;
  std::snprintf(t.s_tcpState, sizeof t.s_tcpState, "%s", tcpStateName(tcpState_.load()));
  std::snprintf(t.s_socketState, sizeof t.s_socketState, "%s", socketStateName(socketState_.load()));
  t.s_mss = peerMss_;
  t.s_snd_una = sndUna_;
  t.s_snd_nxt = sndNxt_;
  t.s_snd_wnd = sndWnd_;
  t.s_snd_up = 0;
  t.s_snd_iss = iss_;
  t.s_snd_wl1 = sndWl1_;
  t.s_snd_wl2 = sndWl2_;
  t.s_snd_last_ack = lastAckSent_;
  t.s_snd_last_wnd = lastWndSent_;
  t.s_snd_data_segments = stats_.dataSegmentsSent;
  t.s_snd_rtx_segments = stats_.segmentsRetransmitted;
  t.s_snd_ctrl_segments = stats_.controlSegmentsSent;
  t.s_snd_data_bytes = stats_.bytesSent;
  t.s_rcv_wnd_max = rcvWndMax_;
  t.s_rcv_wnd = rcvWnd_;
  t.s_rcv_nxt = rcvNxt_;
  t.s_rcv_up = 0;
  t.s_rcv_irs = irs_;
  t.s_rcv_wnd_update_next = windowUpdateNext_;
  t.s_rcv_data_segments = stats_.dataSegmentsReceived;
  t.s_rcv_ctrl_segments = stats_.controlSegmentsReceived;
  t.s_rcv_error_segments = stats_.badSegmentsReceived;
  t.s_rcv_data_bytes = stats_.bytesReceived;
}

// --- states, completions and the owner -------------------------------------------------------

void TcpFlow::setTcpState(uint32_t state, const char* label) {
  const uint32_t old = tcpState_.load(std::memory_order_relaxed);
  krv::evt::report(EV_TCP_STATE, kEvtLevelDebug, flowId_, label, tcpStateName(old), tcpStateName(state));
  tcpState_.store(state, std::memory_order_relaxed);
}

Status TcpFlow::applySocketEvent(uint32_t event) {
  const uint32_t current = socketState_.load(std::memory_order_relaxed);
  const uint32_t next = socketTransition(event, current);
  const Status status = next >= SocketInvalidWarning ? kStatusInvalidState : kStatusSuccess;
  if (next != current) {
    krv::evt::report(EV_TCP_SOCKET_STATE, kEvtLevelDebug, flowId_, socketEventName(event), socketStateName(current),
                     socketStateName(next), status);
  }
  if (status != kStatusSuccess) return status;
  previousSocketState_ = current;
  socketState_.store(next, std::memory_order_relaxed);
  return kStatusSuccess;
}

template <class F>
auto TcpFlow::ownerCall(const char* name, F&& call) {
  const uint32_t start = getTickCountMs();
  auto report = [&] {
    if (start == 0) return;
    const uint32_t elapsed = getTickCountMs() - start;
    if (elapsed > TcpEndpointLimits::kOwnerCallReportMs) {
      palDebugPrint("Elapsed time limit of %llu exceeded by \"%s\", elapsedTime %llu\n",
                    static_cast<unsigned long long>(TcpEndpointLimits::kOwnerCallReportMs), name,
                    static_cast<unsigned long long>(elapsed));
    }
  };
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    report();
  } else {
    auto result = call();
    report();
    return result;
  }
}

void TcpFlow::fillOwnParams() {
  const uint32_t cap = key_.local.m_address.ipv4.addr_family == kSilFamilyIpv6 ? kLargestOwnerMssIpv6
                                                                                : kLargestOwnerMssIpv4;
  ownParams_ = VPN_FLOW_PARAMS{std::min(peerMss_, cap), headerSize_, 0};
  krv::evt::report(EV_TCP_OWN_PARAMS, kEvtLevelDebug, flowId_, ownParams_.mss, ownParams_.headerSize,
                   ownParams_.value3);
}

void TcpFlow::storeOwnerParams(const VPN_FLOW_PARAMS& params) {
  ownerParams_ = params;
  receiveHeadroom_.store(params.headerSize, std::memory_order_relaxed);
  krv::evt::report(EV_TCP_OWNER_PARAMS, kEvtLevelDebug, flowId_, params.mss, params.headerSize, params.value3);
  // What the endpoint announces: the owner's MSS, bounded by the tunnel MTU
  // and by what one receive buffer holds behind the owner's headroom.
  uint32_t mss = params.mss != 0 ? params.mss : TcpEndpointLimits::kDefaultAnnouncedMss;
  const uint32_t mtu = vpnGetTunnelMtu();
  if (mtu > headerSize_ && headerSize_ != 0) mss = std::min(mss, mtu - headerSize_);
  const uint64_t fixed = uint64_t{kRecvBufferOverhead} + kLargestTcpHeader + params.headerSize;
  const uint32_t bufferRoom = fixed < kRecvBufferLargestClass ? static_cast<uint32_t>(kRecvBufferLargestClass - fixed) : 1;
  mss = std::max<uint32_t>(1, std::min(mss, bufferRoom));
  announcedMss_ = std::min<uint32_t>(mss, 0xFFFF);
  const uint32_t grown = std::max<uint32_t>(20 * announcedMss_, rcvWndMax_) & 0xFFFFu;
  if (grown > rcvWndMax_) {
    rcvWnd_ += grown - rcvWndMax_;
    rcvWndMax_ = grown;
  }
}

bool TcpFlow::connectCompletion(Status status) {
  if ((pending_ & kConnectPending) == 0) return false;
  pending_ &= ~kConnectPending;
  if (status == kStatusSuccess) {
    fillOwnParams();
    krv::evt::report(EV_TCP_CONNECT_DONE, kEvtLevelDebug, flowId_);
  } else {
    krv::evt::report(EV_TCP_CONNECT_FAILED, kEvtLevelDebug, flowId_, status);
  }
  if (owner_ != nullptr) {
    ownerCall("socketConnectCompleteEvent", [&] { owner_->socketConnectCompleteEvent(&ownParams_, status); });
  }
  return true;
}

bool TcpFlow::disconnectCompletion(Status status) {
  if ((pending_ & kDisconnectPending) == 0) return false;
  pending_ &= ~kDisconnectPending;
  finPending_ = false;
  krv::evt::report(EV_TCP_DISCONNECT_DONE, kEvtLevelDebug, flowId_, status);
  if (owner_ != nullptr) {
    ownerCall("socketDisconnectCompleteEvent", [&] { owner_->socketDisconnectCompleteEvent(status); });
  }
  return true;
}

bool TcpFlow::peerDisconnect(bool abortive) {
  if (applySocketEvent(abortive ? ResetEvent_Local : DisconnectEvent_Local) != kStatusSuccess) return false;
  if (abortive && peerResetReported_) return false;
  if (owner_ == nullptr) return false;
  const Status answer = ownerCall("socketDisconnectEvent", [&] { return owner_->socketDisconnectEvent(abortive); });
  if (answer != kStatusSuccess) return false;
  peerResetReported_ = abortive;
  return true;
}

void TcpFlow::closeSequence() {
  connectCompletion(kStatusCancelled);
  disconnectCompletion(kStatusCancelled);
  setTcpState(ClosedState, "SocketClose");
  release();
}

void TcpFlow::release() {
  const uint32_t socket = socketState_.load(std::memory_order_relaxed);
  if (released_.load() || tcpState_.load(std::memory_order_relaxed) != ClosedState ||
      (socket != SocketClosing && socket != SocketClosed)) {
    return;
  }
  released_.store(true);
  krv::evt::report(EV_TCP_FLOW_RELEASE, kEvtLevelDebug, flowId_);
  if (timerId_ != 0) TcpFlowTimer::cancel(timerId_);
  persistDeadline_ = 0;
  freeSendQueues();
  freeReassembly();
  const FlowKey key = key_;
  std::shared_ptr<TcpProxyFlowContext> proxy = proxy_;
  std::shared_ptr<TcpFlow> keep = std::move(self_);  // the running item holds the flow too
  entry_.reset();
  if (proxy) proxy->flowClosed(key);
}

void TcpFlow::socketError(Status status) {
  if (owner_ != nullptr && !errorReported_) {
    const uint32_t state = tcpState_.load(std::memory_order_relaxed);
    const uint32_t socket = socketState_.load(std::memory_order_relaxed);
    krv::evt::report(EV_TCP_SOCKET_ERROR, kEvtLevelDebug, flowId_, tcpStateName(state), socketStateName(socket),
                     status);
    if (socket != SocketClosed) {
      connectCompletion(status);
      disconnectCompletion(status);
      ownerCall("socketErrorEvent", [&] { owner_->socketErrorEvent(status); });
    }
    if (state != ClosedState && state != ConnectState) sendRstAck();
    errorReported_ = true;
  }
  setTcpState(ClosedState, "SocketError");
}

void TcpFlow::abortFlow() {
  sendStep();
  sendRstAck();
  setTcpState(ClosedState, "SocketDisconnect_Abort");
  disconnectCompletion(kStatusSuccess);
}

// --- passive open ----------------------------------------------------------------------------

void TcpFlow::onFlowCreate(TcpRecvBufferImpl** slot) {
  TcpRecvBufferImpl* segment = *slot;
  *slot = nullptr;
  if (tcpState_.load(std::memory_order_relaxed) != ListenState) {
    delete segment;
    return;
  }
  traceSegment(*segment, kReasonNone);
  listenAction(segment);
}

void TcpFlow::listenAction(TcpRecvBufferImpl* segment) {
  if (applySocketEvent(AcceptEvent) != kStatusSuccess) {
    delete segment;
    return;
  }
  irs_ = segment->seqStart;
  rcvNxt_ = irs_ + 1;
  windowUpdateNext_ = irs_ + 1;
  const bool v6 = key_.local.m_address.ipv4.addr_family == kSilFamilyIpv6;
  uint32_t mss = v6 ? TcpEndpointLimits::kDefaultPeerMssIpv6 : TcpEndpointLimits::kDefaultPeerMssIpv4;
  bool scaled = false;
  uint8_t shift = 0;
  readSynOptions(*segment, &mss, &scaled, &shift);
  peerMss_ = mss;
  uint32_t window = segment->window;
  if (scaled) {
    peerShift_ = shift;
    windowScalingSeen_ = 1;
    window >>= peerShift_;
  }
  setSendWindow(window << peerShift_);
  krv::evt::report(EV_TCP_LISTEN, kEvtLevelDebug, flowId_, proxyTypeName(proxyType_), irs_, peerMss_,
                   static_cast<uint32_t>(peerShift_), sndWnd_);
  fillOwnParams();

  TcpSocketEvents* owner = nullptr;
  Status status = kStatusNotInitialized;
  if (events_) {
    std::shared_ptr<TcpSocket> self = self_;
    status = ownerCall("socketAcceptEvent", [&] {
      return events_->socketAcceptEvent(self, key_.local, key_.remote, ownParams_, &owner);
    });
  }
  if (status == kStatusSuccess && owner != nullptr) {
    owner_ = owner;
    dataProcessing(segment);
    return;
  }
  if (status == kStatusSuccess) status = kStatusInvalidArg;
  krv::evt::report(EV_TCP_ACCEPT_REFUSED, kEvtLevelDebug, flowId_, status);
  applySocketEvent(AcceptErrorEvent);
  sendRstAck();
  closeSequence();
  delete segment;
}

void TcpFlow::onAcceptComplete(AcceptCompleteData* data) {
  if (owner_ == nullptr) return;
  if (applySocketEvent(data->status != kStatusSuccess ? AcceptErrorEvent : AcceptCompleteEvent) != kStatusSuccess) {
    return;
  }
  Status failure = data->status;
  if (failure == kStatusSuccess) {
    storeOwnerParams(data->params);
    failure = sendSyn(true);
    if (failure == kStatusSuccess) {
      setTcpState(SynReceivedState, "SocketAcceptComplete");
      krv::evt::report(EV_TCP_SYNACK_SENT, kEvtLevelDebug, flowId_);
      return;
    }
  }
  krv::evt::report(EV_TCP_ACCEPT_FAILED, kEvtLevelDebug, flowId_, failure);
  sendRstAck();
  closeSequence();
  // An accepted flow whose SYN-ACK could not be built is not released by the
  // close sequence (the owner holds it): tell the owner, who closes it.
  if (!released_.load()) socketError(failure);
}

void TcpFlow::segmentInListen(TcpRecvBufferImpl* segment) {
  const uint8_t flags = segment->flags;
  if ((flags & kTcpSyn) != 0) {
    if (socketState_.load(std::memory_order_relaxed) == SocketLocalAccept && segment->seqStart == irs_ &&
        (flags & kTcpRst) == 0) {
      traceSegment(*segment, kReasonNone);
      dataProcessing(segment);  // a repeated SYN: out of the window, freed there
      return;
    }
    traceSegment(*segment, kReasonDiscard);
  } else if ((flags & kTcpRst) != 0) {
    traceSegment(*segment, kReasonNone);
    setTcpState(ClosedState, "ReceiveRst");
    if (!peerDisconnect(true)) release();
  } else {
    traceSegment(*segment, kReasonDiscard);
  }
  delete segment;
}

// --- active open ------------------------------------------------------------------------------

void TcpFlow::onConnect(VPN_FLOW_PARAMS* params) {
  if (owner_ == nullptr) return;
  if (applySocketEvent(ConnectEvent) != kStatusSuccess) return;
  if (tcpState_.load(std::memory_order_relaxed) != ConnectState) return;
  krv::evt::report(EV_TCP_CONNECT, kEvtLevelDebug, flowId_, proxyTypeName(proxyType_), key_.local, key_.remote);
  storeOwnerParams(*params);
  pending_ |= kConnectPending;
  const Status status = sendSyn(false);
  if (status == kStatusSuccess) {
    setTcpState(SynSentState, "SocketConnect");
    return;
  }
  krv::evt::report(EV_TCP_SYN_FAILED, kEvtLevelDebug, flowId_, status);
  socketError(status);
}

void TcpFlow::segmentInSynSent(TcpRecvBufferImpl* segment) {
  const uint8_t flags = segment->flags;
  if ((flags & kTcpAck) != 0) {
    const uint32_t ack = segment->ack;
    if (!(seqLt(sndUna_, ack) && seqLe(ack, sndNxt_))) {
      traceSegment(*segment, kReasonDiscard);
      if ((flags & kTcpRst) == 0) sendResetReply(ack, 0, false);
      delete segment;
      return;
    }
    if ((flags & kTcpRst) != 0) {
      traceSegment(*segment, kReasonNone);
      setTcpState(ClosedState, "ReceiveRst");  // a reset is never answered with a reset
      socketError(kStatusConnectionReset);
      delete segment;
      return;
    }
    acknowledge(ack);
    if ((flags & kTcpSyn) == 0) {
      traceSegment(*segment, kReasonDiscard);
      delete segment;
      return;
    }
  } else if ((flags & kTcpSyn) == 0 || (flags & kTcpRst) != 0) {
    traceSegment(*segment, kReasonDiscard);
    delete segment;
    return;
  }
  traceSegment(*segment, kReasonNone);
  irs_ = segment->seqStart;
  rcvNxt_ = irs_ + 1;
  windowUpdateNext_ = irs_ + 1;
  const bool v6 = key_.local.m_address.ipv4.addr_family == kSilFamilyIpv6;
  uint32_t mss = v6 ? TcpEndpointLimits::kDefaultPeerMssIpv6 : TcpEndpointLimits::kDefaultPeerMssIpv4;
  bool scaled = false;
  uint8_t shift = 0;
  readSynOptions(*segment, &mss, &scaled, &shift);
  peerMss_ = mss;
  peerShift_ = scaled ? shift : 0;
  windowScalingSeen_ = scaled ? 1 : 0;
  if ((flags & kTcpAck) != 0) {
    // The window of a SYN is never scaled.
    setSendWindow(segment->window);
    sndWl1_ = segment->seqStart;
    sndWl2_ = segment->ack;
    sendAck(true);
    setTcpState(EstablishedState, "ReceiveSynAck");
    applySocketEvent(EstablishEvent);
    connectCompletion(kStatusSuccess);
    receiveEventsEnabled_ = true;
  } else {
    setTcpState(SynReceivedState, "ReceiveSyn");
    sendSyn(true);
  }
  dataProcessing(segment);
}

// --- segment arrival ------------------------------------------------------------------------

void TcpFlow::onSegment(TcpRecvBufferImpl** slot) {
  TcpRecvBufferImpl* segment = *slot;
  *slot = nullptr;
  switch (tcpState_.load(std::memory_order_relaxed)) {
    case ClosedState: segmentInClosed(segment); break;
    case ListenState: segmentInListen(segment); break;
    case SynSentState: segmentInSynSent(segment); break;
    case ConnectState:
      traceSegment(*segment, kReasonDiscard);
      delete segment;
      break;
    default: segmentSynchronized(segment); break;
  }
}

void TcpFlow::segmentInClosed(TcpRecvBufferImpl* segment) {
  traceSegment(*segment, kReasonDiscard);
  if ((segment->flags & (kTcpSyn | kTcpFin | kTcpRst | kTcpAck)) == kTcpSyn) {
    sendResetReply(0, segment->seqStart + segment->sequenceLength(), true);
  }
  delete segment;
}

bool TcpFlow::acceptable(const TcpRecvBufferImpl& segment) const {
  const uint32_t length = segment.sequenceLength();
  const uint32_t edge = rcvNxt_ + rcvWnd_;
  if (length > 0) return seqGt(segment.seqEnd, rcvNxt_) && seqLt(segment.seqStart, edge);
  if (rcvWnd_ == 0 && (segment.flags & kTcpAck) != 0 && segment.seqStart == rcvNxt_) return true;
  return seqGe(segment.seqStart, rcvNxt_) && seqLt(segment.seqStart, edge);
}

void TcpFlow::segmentSynchronized(TcpRecvBufferImpl* segment) {
  const uint8_t flags = segment->flags;
  if ((flags & (kTcpSyn | kTcpRst | kTcpAck)) == 0) traceSegment(*segment, kReasonInvalid);
  if ((flags & kTcpFin) != 0) giveFinRoom(*segment);
  if (!acceptable(*segment)) {
    traceSegment(*segment, kReasonOutOfWindow);
    if ((flags & kTcpRst) == 0) sendAck(true);
    delete segment;
    return;
  }
  uint32_t state = tcpState_.load(std::memory_order_relaxed);
  if ((flags & kTcpRst) != 0) {
    traceSegment(*segment, kReasonNone);
    delete segment;
    const bool synchronized = state >= EstablishedState && state <= TimeWaitState;
    if (synchronized && holdsAcknowledgedData()) {
      // Bytes we acknowledged still wait for the owner, which held them
      // back. A peer whose FIN we acknowledged may be gone already and
      // answer our next segment with a reset; the bytes are the owner's all
      // the same, so the reset waits until the owner has taken them.
      resetHeld_ = true;
      return;
    }
    if (synchronized || state == SynReceivedState) peerResetReceived(state);
    return;
  }
  if ((flags & kTcpSyn) != 0) {
    traceSegment(*segment, kReasonError);
    delete segment;
    socketError(makeStatus(0x80000016));
    return;
  }
  const uint32_t oldUna = sndUna_;
  const uint32_t oldWnd = sndWnd_;
  if ((flags & kTcpAck) != 0) {
    const uint32_t ack = segment->ack;
    if (state == SynReceivedState) {
      if (!(seqLe(sndUna_, ack) && seqLe(ack, sndNxt_))) {
        traceSegment(*segment, kReasonError);
        delete segment;
        socketError(kStatusCheckFailed);
        return;
      }
      setSendWindow(static_cast<uint32_t>(segment->window) << peerShift_);
      sndWl1_ = segment->seqStart;
      sndWl2_ = ack;
      applySocketEvent(EstablishEvent);
      setTcpState(EstablishedState, "ReceiveAck");
      if (active_) connectCompletion(kStatusSuccess);
      receiveEventsEnabled_ = true;
      state = EstablishedState;
    }
    if (seqLe(sndUna_, ack) && seqLe(ack, sndNxt_)) windowUpdateAndDuplicates(*segment, ack);
    if (seqGt(ack, sndNxt_)) {
      traceSegment(*segment, kReasonOutOfWindow);
      sendAck(true);
      delete segment;
      return;
    }
    if (seqLt(sndUna_, ack)) {
      acknowledge(ack);
      state = tcpState_.load(std::memory_order_relaxed);
      switch (state) {
        case EstablishedState:
        case CloseWaitState:
          break;
        case FinWait1State:
          if (ack == sndNxt_) {
            setTcpState(FinWait2State, "ReceiveAck");
            disconnectCompletion(kStatusSuccess);
          }
          break;
        case ClosingState:
        case LastAckState:
          traceSegment(*segment, kReasonNone);
          delete segment;
          if (ack == sndNxt_) {
            if (state == ClosingState) setTcpState(TimeWaitState, "ReceiveAck");
            setTcpState(ClosedState, "ReceiveAck");
            if (!disconnectCompletion(kStatusSuccess)) release();
          }
          return;
        default:
          traceSegment(*segment, kReasonError);
          break;
      }
    }
  }
  dataProcessing(segment);
  if ((sndWnd_ != oldWnd || sndUna_ != oldUna) && !released_.load()) queueSendContinuation(true);
}

void TcpFlow::peerResetReceived(uint32_t state) {
  if (state == SynReceivedState) connectCompletion(kStatusConnectionReset);
  setTcpState(ClosedState, "ReceiveRst");
  if (!disconnectCompletion(kStatusConnectionReset)) {
    if (!peerDisconnect(true)) release();
  }
}

// --- the owner's disconnect and close -------------------------------------------------------

void TcpFlow::onDisconnect(bool* abortiveFlag) {
  if (owner_ == nullptr) return;
  const bool abortive = *abortiveFlag;
  const Status refused = applySocketEvent(abortive ? ResetEvent_Remote : DisconnectEvent_Remote);
  if (refused != kStatusSuccess) {
    if ((pending_ & kDisconnectPending) == 0) {
      pending_ |= kDisconnectPending;
      disconnectCompletion(refused);
    }
    return;
  }
  const uint32_t state = tcpState_.load(std::memory_order_relaxed);
  krv::evt::report(EV_TCP_DISCONNECT, kEvtLevelDebug, flowId_, tcpStateName(state), abortive ? 1u : 0u);
  pending_ |= kDisconnectPending;
  switch (state) {
    case ClosedState:
      disconnectCompletion(kStatusConnectionReset);
      break;
    case ConnectState:
      applySocketEvent(ResetEvent_Remote);
      abortFlow();
      break;
    case SynReceivedState:
    case EstablishedState:
    case CloseWaitState:
      if (abortive) {
        abortFlow();
      } else {
        finPending_ = true;
        sendStep();
      }
      break;
    default:
      break;
  }
}

void TcpFlow::onClose() {
  if (owner_ == nullptr) return;
  TcpSocketEvents* owner = owner_;
  if (applySocketEvent(CloseEvent) != kStatusSuccess) {
    if ((pending_ & kCloseInProgress) == 0) ownerCall("socketCloseCompleteEvent", [&] { owner->socketCloseCompleteEvent(); });
    return;
  }
  krv::evt::report(EV_TCP_CLOSE, kEvtLevelDebug, flowId_);
  pending_ |= kCloseInProgress;
  switch (tcpState_.load(std::memory_order_relaxed)) {
    case ListenState:
    case SynReceivedState:
    case EstablishedState:
    case FinWait1State:
    case FinWait2State:
    case CloseWaitState:
    case ClosingState:
    case LastAckState:
      sendRstAck();
      break;
    default:
      break;
  }
  closeSequence();
  applySocketEvent(CloseCompleteEvent);
  pending_ &= ~kCloseInProgress;
  ownerCall("socketCloseCompleteEvent", [&] { owner->socketCloseCompleteEvent(); });
}

void TcpFlow::onEnableReceiveEvents() {
  if (owner_ == nullptr) return;
  if (applySocketEvent(EnableReceiveEventsEvent) != kStatusSuccess) return;
  if (receiveEventsEnabled_) return;
  receiveEventsEnabled_ = true;
  krv::evt::report(EV_TCP_RECEIVE_EVENTS, kEvtLevelDebug, flowId_, 1u);
  deliver(nullptr);
}

}  // namespace vpn::proxy
