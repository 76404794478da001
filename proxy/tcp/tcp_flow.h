// One connection of the user-space TCP endpoint.
//
// A TcpFlow plays the server for an application on the device (Passive: it
// answers the application's SYN once its owner accepted) or opens a
// connection towards the device for its owner (Active). It keeps two state
// machines: the TCP state (RFC 793 states, without the TIME-WAIT delay) and
// the socket state of its conversation with the owner, which a 14 x 10
// transition table drives. It acknowledges, reorders and delivers the
// device's bytes (tcp_receive.cpp), sends and retransmits the owner's bytes
// (tcp_send.cpp), and closes or resets the connection (tcp_flow.cpp). There
// is no congestion control, SACK, delayed-ACK timer or TIME-WAIT; a persist
// timer probes a peer whose window stays closed. A window smaller than the
// head buffer takes what fits of it (with sender-side silly-window
// avoidance), so a peer with a small receive window is never stalled.
//
// Every operation runs as a work item of the flow's own queue (tcp_work.h):
// no lock protects the fields below, only the queue's discipline. getFlowId
// and allocateSendBuffer read fields fixed at construction and may run on
// any thread. Created by the TCP proxy (tcp_proxy.h), which keeps it in a
// TcpFlowContext of the flow's FlowEntry; the flow lives until the last
// shared pointer (work items, owner, context, timer) goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "proxy/tcp/tcp_buffers.h"
#include "proxy/tcp/tcp_sequence.h"
#include "proxy/tcp/tcp_socket.h"
#include "proxy/tcp/tcp_work.h"
#include "proxy/tcp/tessaru_timer.h"
#include "base/ip/klist.h"
#include "net/packet/flow_key.h"

namespace vpn::proxy {

class FlowEntry;
struct FlowSnapshot;

enum TcpState : uint32_t {
  ClosedState = 0,
  ListenState = 1,
  ConnectState = 2,  // an Active flow that has not sent its SYN yet
  SynSentState = 3,
  SynReceivedState = 4,
  EstablishedState = 5,
  FinWait1State = 6,
  FinWait2State = 7,
  CloseWaitState = 8,
  ClosingState = 9,
  LastAckState = 10,
  TimeWaitState = 11,
};
const char* tcpStateName(uint32_t state);

enum SocketState : uint32_t {
  SocketStart = 0,
  SocketLocalAccept = 1,
  SocketRemoteAccept = 2,
  SocketConnect = 3,
  SocketEstablished = 4,
  SocketLocalDisconnect = 5,
  SocketRemoteDisconnect = 6,
  SocketDisconnected = 7,
  SocketClosing = 8,
  SocketClosed = 9,
  SocketInvalidWarning = 10,  // result markers, never stored
  SocketInvalidIgnore = 11,
};
const char* socketStateName(uint32_t state);

// "Local" is the device-side application (the endpoint's TCP peer), "Remote"
// the owner's side.
enum SocketEvent : uint32_t {
  AcceptEvent = 0,
  AcceptCompleteEvent = 1,
  AcceptErrorEvent = 2,
  ConnectEvent = 3,
  EstablishEvent = 4,
  EnableReceiveEventsEvent = 5,
  SendEvent = 6,
  ReceiveEvent = 7,
  DisconnectEvent_Local = 8,
  DisconnectEvent_Remote = 9,
  ResetEvent_Local = 10,
  ResetEvent_Remote = 11,
  CloseEvent = 12,
  CloseCompleteEvent = 13,
};
constexpr uint32_t kSocketEventCount = 14;
constexpr uint32_t kSocketStateCount = 10;
const char* socketEventName(uint32_t event);
// The transition table: the next state, or InvalidWarning / InvalidIgnore.
uint32_t socketTransition(uint32_t event, uint32_t state);

// Time limits and sizes of the endpoint; tests may read them.
struct TcpEndpointLimits {
  static constexpr uint32_t kBaseRetransmitMs = 250;
  static constexpr uint32_t kMaxBackoffMs = 16000;
  static constexpr uint32_t kSynSentLimitMs = 15000;
  static constexpr uint32_t kGiveUpLimitMs = 120000;
  static constexpr uint32_t kTimerSlackMs = 25;
  static constexpr uint32_t kMaxReceiveWindow = 65535;
  static constexpr uint32_t kDefaultAnnouncedMss = 1460;
  static constexpr uint32_t kDefaultPeerMssIpv4 = 1352;
  static constexpr uint32_t kDefaultPeerMssIpv6 = 1332;
  static constexpr uint32_t kMaxReassemblySegments = 256;
  static constexpr uint32_t kOwnerCallReportMs = 25;
};

// Where new flows take their initial send sequence: the random source
// unless a test pins it (the sequence-wrap cases); null restores it.
using TcpIssSource = uint32_t (*)();
void tcpSetIssSource(TcpIssSource source);

class TcpFlow;
using TcpFlowTimer = TessaruTimer<TcpSocket, TcpFlow>;

// An intrusive list of entries that embed a KListLink named m_link, without
// a lock: the receive queues belong to the flow's work queue, whose
// discipline already keeps them to one thread at a time. Every operation is
// O(1) except clear, which deletes the entries.
template <class T>
class TcpChain {
 public:
  TcpChain() { sentinel_.m_forward = sentinel_.m_back = &sentinel_; sentinel_.m_pObject = nullptr; }
  ~TcpChain() { clear(); }
  TcpChain(const TcpChain&) = delete;
  TcpChain& operator=(const TcpChain&) = delete;

  bool empty() const { return count_ == 0; }
  uint32_t count() const { return count_; }
  T* first() const { return at(sentinel_.m_forward); }
  T* last() const { return at(sentinel_.m_back); }
  T* next(const T* entry) const { return at(entry->m_link.m_forward); }
  void append(T* entry) { linkBefore(&sentinel_, entry); }
  void insertHead(T* entry) { linkBefore(sentinel_.m_forward, entry); }
  void insertAfter(T* position, T* entry) { linkBefore(position->m_link.m_forward, entry); }
  void remove(T* entry) {
    KListLink* link = &entry->m_link;
    link->m_back->m_forward = link->m_forward;
    link->m_forward->m_back = link->m_back;
    link->m_forward = link->m_back = link;
    --count_;
  }
  T* removeFirst() {
    T* entry = first();
    if (entry != nullptr) remove(entry);
    return entry;
  }
  // Moves every entry of `other` behind this list's last.
  void appendAll(TcpChain& other) {
    if (other.empty()) return;
    KListLink* head = other.sentinel_.m_forward;
    KListLink* tail = other.sentinel_.m_back;
    head->m_back = sentinel_.m_back;
    sentinel_.m_back->m_forward = head;
    tail->m_forward = &sentinel_;
    sentinel_.m_back = tail;
    count_ += other.count_;
    other.sentinel_.m_forward = other.sentinel_.m_back = &other.sentinel_;
    other.count_ = 0;
  }
  void clear() {
    while (T* entry = removeFirst()) delete entry;
  }

 private:
  T* at(const KListLink* link) const { return link == &sentinel_ ? nullptr : static_cast<T*>(link->m_pObject); }
  void linkBefore(KListLink* position, T* entry) {
    KListLink* link = &entry->m_link;
    link->m_pObject = entry;
    link->m_forward = position;
    link->m_back = position->m_back;
    position->m_back->m_forward = link;
    position->m_back = link;
    ++count_;
  }

  KListLink sentinel_{};
  uint32_t count_ = 0;
};

// A run of the reassembly queue: contiguous segments in sequence order,
// from the first segment's start to the last one's end.
struct TcpReassemblyRun {
  KListLink m_link{};
  uint32_t runNumber = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  TcpChain<TcpRecvBufferImpl> segments;
};

class TcpFlow final : public TcpSocket {
 public:
  // The addresses come from the entry's key: the device address is its local
  // endpoint, the remote address its remote endpoint.
  TcpFlow(const FlowKey& key, uint32_t flowId, bool active, uint32_t proxyType,
          std::shared_ptr<TcpProxyVpnEvents> events, std::shared_ptr<TcpProxyFlowContext> proxy,
          TcpSocketEvents* owner);
  ~TcpFlow() override;

  // --- TcpSocket ---
  Status acceptComplete(const std::shared_ptr<TcpSocket>& self, const AcceptCompleteData& data) override;
  Status connect(const std::shared_ptr<TcpSocket>& self, const VPN_FLOW_PARAMS& params) override;
  Status send(const std::shared_ptr<TcpSocket>& self, TcpSendBuffer* buffer, bool throughWorker) override;
  Status disconnect(const std::shared_ptr<TcpSocket>& self, bool abortive) override;
  Status close(const std::shared_ptr<TcpSocket>& self) override;
  Status enableReceiveEvents(const std::shared_ptr<TcpSocket>& self) override;
  uint32_t getFlowId() const override { return flowId_; }
  Status allocateSendBuffer(const std::shared_ptr<TcpSocket>& self, const void* source, uint32_t length,
                            TcpSendBuffer** out) override;
  Status allocateSendBuffer(const std::shared_ptr<TcpSocket>& self, uint32_t length, TcpSendCopyFunction copy,
                            void* context, TcpSendBuffer** out) override;

  // --- set-up and work, for the TCP proxy ---
  // Stores the flow's own pointer and its entry and creates its timer.
  Status setUp(const std::shared_ptr<TcpFlow>& self, const std::shared_ptr<FlowEntry>& entry);
  // Queues an item (inline drain) or through the TOSS worker; the item is
  // freed when the flow is already gone.
  void queueWork(WorkItem* item, bool atFront);
  void queueWorkThroughWorker(WorkItem* item);
  TcpWorkQueue& workQueue() { return queue_; }
  // Queues the snapshot work and waits until it filled the TCP part.
  void fillSnapshot(FlowSnapshot& snapshot);

  // --- work handlers ---
  void onFlowCreate(TcpRecvBufferImpl** segment);
  void onSegment(TcpRecvBufferImpl** segment);
  void onAcceptComplete(AcceptCompleteData* data);
  void onConnect(VPN_FLOW_PARAMS* params);
  void onDisconnect(bool* abortive);
  void onSend(TcpSendBuffer** buffer);
  void onClose();
  void onEnableReceiveEvents();
  void onTimerCheck();
  void onSendContinuation();
  void onReceiveContinuation();
  void onFillStatistics(GetFlowStatisticsData* data);
  // The timer's handler (timer thread): queues a check at the front.
  void onTimer(uint32_t identifier, std::shared_ptr<TcpSocket> target);

  // --- read-only views (owner threads, tests, traces) ---
  const SilSockAddress& deviceAddress() const { return key_.local; }
  const SilSockAddress& remoteAddress() const { return key_.remote; }
  const FlowKey& key() const { return key_; }
  bool isActive() const { return active_; }
  uint32_t proxyType() const { return proxyType_; }
  uint32_t tcpState() const { return tcpState_.load(std::memory_order_relaxed); }
  uint32_t socketState() const { return socketState_.load(std::memory_order_relaxed); }
  uint32_t headerSize() const { return headerSize_; }
  uint32_t timerId() const { return timerId_; }
  bool released() const { return released_.load(); }

  // Sequence state, for tests and the snapshot; read only while the flow is quiet.
  struct Sequence {
    uint32_t sndUna, sndNxt, sndWnd, iss, sndWl1, sndWl2, lastAckSent, lastWndSent;
    uint32_t rcvWndMax, rcvWnd, rcvNxt, irs, windowUpdateNext;
    uint32_t peerMss, announcedMss;
    uint8_t peerShift, windowScalingSeen;
  };
  Sequence sequence() const;
  struct Counters {
    uint64_t dataSegmentsSent, segmentsRetransmitted, controlSegmentsSent, bytesSent;
    uint64_t dataSegmentsReceived, controlSegmentsReceived, badSegmentsReceived, bytesReceived;
  };
  Counters counters() const { return stats_; }
  int32_t sendQueueCount() const { return sendQueue_.count(); }
  int32_t retransmitQueueCount() const { return rtxQueue_.count(); }
  // Segments waiting beyond a hole (at most kMaxReassemblySegments), and
  // segments acknowledged in order that the owner has not taken yet.
  uint32_t reassemblySegmentCount() const { return reassemblySegments_; }
  uint32_t heldSegmentCount() const { return held_.count(); }
  bool receiveEventsEnabled() const { return receiveEventsEnabled_; }
  const VPN_FLOW_PARAMS& paramsForOwner() const { return ownParams_; }
  // The headroom the owner asked receive buffers to reserve (any thread).
  uint32_t receiveHeadroom() const { return receiveHeadroom_.load(std::memory_order_relaxed); }

 private:
  // --- state and owner (tcp_flow.cpp) ---
  void setTcpState(uint32_t state, const char* label);
  Status applySocketEvent(uint32_t event);
  bool connectCompletion(Status status);
  bool disconnectCompletion(Status status);
  // True when the notice was delivered.
  bool peerDisconnect(bool abortive);
  void closeSequence();
  void release();
  void socketError(Status status);
  void abortFlow();
  void storeOwnerParams(const VPN_FLOW_PARAMS& params);
  void fillOwnParams();
  void listenAction(TcpRecvBufferImpl* segment);
  void segmentInListen(TcpRecvBufferImpl* segment);
  void segmentInSynSent(TcpRecvBufferImpl* segment);
  void segmentSynchronized(TcpRecvBufferImpl* segment);
  void segmentInClosed(TcpRecvBufferImpl* segment);
  bool acceptable(const TcpRecvBufferImpl& segment) const;
  // Calls into the owner are timed (report from 26 ms on).
  template <class F>
  auto ownerCall(const char* name, F&& call);
  Status ownerCallStatus(const char* name, Status status);

  // --- sending (tcp_send.cpp) ---
  Status sendSyn(bool withAck);
  void sendFin();
  void sendAck(bool force, const char* tag = "_ack");
  void sendRstAck();
  // An RST (with ACK when withAck) of the given numbers and window 0, never
  // retransmitted.
  void sendResetReply(uint32_t sequence, uint32_t acknowledgement, bool withAck);
  uint16_t advertisedWindow() const { return static_cast<uint16_t>(rcvWnd_ > 0xFFFF ? 0xFFFF : rcvWnd_); }
  void sendProbe();
  void directWrite(TcpSendBufferImpl* segment, const char* tag, bool reusable);
  void transmit(TcpSendBufferImpl* segment, bool retransmission);
  void writeSegment(TcpSendBufferImpl& segment);
  // Sends what the window allows; `override` sends what fits of a head
  // that the silly-window rule holds back (the persist timer's turn).
  void sendStep(bool override = false);
  void sendRefused(TcpSendBufferImpl* buffer);
  void queueSendContinuation(bool fromAcknowledgement);
  void acknowledge(uint32_t segAck);
  void windowUpdateAndDuplicates(const TcpRecvBufferImpl& segment, uint32_t segAck);
  void fastRetransmit(uint32_t segAck);
  void schedule(TcpSendBufferImpl& segment, const char* label, uint32_t tick);
  void startTimer(uint32_t ms);
  void armPersist(uint32_t now);
  bool persistWaiting() const;
  bool headCanGo() const;
  bool headPart(const TcpSendBufferImpl& head, bool override, uint32_t* take) const;
  TcpSendBufferImpl* splitHead(TcpSendBufferImpl& head, uint32_t n);
  // SND.WND, and the largest window the peer has offered.
  void setSendWindow(uint32_t window);
  uint32_t usableWindow() const;
  void traceSentSegment(const TcpSendBufferImpl& segment, const char* tag) const;
  void freeSendQueues();

  // --- receiving (tcp_receive.cpp) ---
  void dataProcessing(TcpRecvBufferImpl* segment);
  void giveFinRoom(const TcpRecvBufferImpl& segment);
  bool trimToWindow(TcpRecvBufferImpl& segment) const;
  void insertOutOfOrder(TcpRecvBufferImpl* segment);
  void mergeForward(TcpReassemblyRun* run);
  TcpRecvBufferImpl* nextInOrder(TcpRecvBufferImpl* arrived);
  void deliver(TcpRecvBufferImpl* arrived);
  void deliverInOrder(TcpRecvBufferImpl* arrived);
  void requeueFront(TcpRecvBufferImpl* segment);
  void processFin();
  // Bytes (and a FIN) acknowledged to the peer that the owner has not taken
  // yet: the front run starts below RCV.NXT.
  bool holdsAcknowledgedData();
  // A reset from the peer in a synchronized state: the flow closes and the
  // owner hears of it.
  void peerResetReceived(uint32_t state);
  // A reset that came while acknowledged bytes were held for the owner is
  // reported once the owner has taken them.
  void finishHeldReset();
  void queueReceiveContinuation();
  void traceSegment(TcpRecvBufferImpl& segment, uint32_t reason);
  void cutFront(TcpRecvBufferImpl& segment, uint32_t n);
  void cutBack(TcpRecvBufferImpl& segment, uint32_t n);
  void charge(uint32_t end);
  void freeReassembly();
  TcpReassemblyRun* newRun(TcpRecvBufferImpl* first);
  void freeRun(TcpReassemblyRun* run);

  // --- identity (fixed) ---
  const FlowKey key_;
  const uint32_t flowId_;
  const bool active_;
  const uint32_t proxyType_;
  const uint32_t headerSize_;  // IP + TCP header size of the family
  std::shared_ptr<TcpProxyVpnEvents> events_;
  std::shared_ptr<TcpProxyFlowContext> proxy_;
  TcpSocketEvents* owner_;

  std::shared_ptr<TcpFlow> self_;
  std::shared_ptr<FlowEntry> entry_;
  TcpWorkQueue queue_;

  // --- states and flags ---
  std::atomic<uint32_t> tcpState_;
  std::atomic<uint32_t> socketState_{SocketStart};
  uint32_t previousSocketState_ = SocketStart;
  std::atomic<bool> released_{false};
  bool receiveEventsEnabled_ = false;
  std::atomic<bool> sendContinuationQueued_{false};
  std::atomic<bool> receiveContinuationQueued_{false};
  bool peerResetReported_ = false;
  bool resetHeld_ = false;  // the peer reset while acknowledged bytes waited for the owner
  bool errorReported_ = false;
  bool finPending_ = false;
  uint32_t pending_ = 0;  // bit 0 connect, bit 1 disconnect, bit 2 close in progress

  // --- options ---
  uint32_t peerMss_ = 0;
  uint32_t announcedMss_ = TcpEndpointLimits::kDefaultAnnouncedMss;
  uint8_t windowScalingSeen_ = 0;
  uint8_t peerShift_ = 0;

  // --- send sequence ---
  uint32_t sndUna_ = 0, sndNxt_ = 0, sndWnd_ = 0, iss_ = 0, sndWl1_ = 0, sndWl2_ = 0;
  uint32_t maxSndWnd_ = 0;  // the largest window the peer has offered
  uint32_t lastAckSent_ = 0, lastWndSent_ = 0;
  // --- receive sequence ---
  uint32_t rcvWndMax_ = TcpEndpointLimits::kMaxReceiveWindow;
  uint32_t rcvWnd_ = TcpEndpointLimits::kMaxReceiveWindow;
  uint32_t rcvNxt_ = 0, irs_ = 0, windowUpdateNext_ = 0;
  // --- duplicate ACKs, FIN room ---
  uint32_t lastAckSeen_ = 0;
  uint32_t duplicateCount_ = 0;
  bool finRoomGranted_ = false;
  // --- timers ---
  uint32_t timerId_ = 0;
  uint32_t persistTransmissions_ = 0;
  uint64_t persistDeadline_ = 0;  // 0: no probe scheduled
  // --- queues ---
  KList<TcpSendBufferImpl> sendQueue_;
  KList<TcpSendBufferImpl> rtxQueue_;
  // Out-of-order runs in sequence order, all beyond RCV.NXT; a run that
  // RCV.NXT reaches moves to held_ at once.
  TcpChain<TcpReassemblyRun> reassembly_;
  uint32_t reassemblySegments_ = 0;
  // In-order segments below RCV.NXT (acknowledged) that the owner has not
  // taken: the window bounds them, not the reassembly limit.
  TcpChain<TcpRecvBufferImpl> held_;
  TcpSendBufferImpl* controlBuffer_ = nullptr;  // reused by ACKs and resets
  // --- owner parameters ---
  VPN_FLOW_PARAMS ownerParams_{TcpEndpointLimits::kDefaultAnnouncedMss, 0, 0};
  VPN_FLOW_PARAMS ownParams_{0, 0, 0};
  std::atomic<uint32_t> receiveHeadroom_{0};
  // --- statistics ---
  Counters stats_{};
};

}  // namespace vpn::proxy
