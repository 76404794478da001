// RpcTcpFlow: the RPC proxy's side of one proxied TCP connection.
//
// The user-space TCP endpoint talks TCP with the application and reports to
// the flow through TcpSocketEvents; the flow speaks the RPC TCP messages with
// the server. Everything a flow does runs as work on two queues (the local
// queue: the application's side; the server queue: the server's side), one
// item of each in turn, in work passes on the single RPC TCP worker, so the
// state changes one at a time. Event callbacks and timers only post work and
// touch the flow-control record under its lock.
//
// The flow reaches the outside world through an RpcTcpFlowHost: the session
// core's message sending, the worker, the timers, the session's connection
// state, flow-on word and settings, and the RPC TCP table. The engine's host
// (rpc_tcp_proxy.h) uses the real services; tests drive one in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "proxy/rpc_tcp/rpc_tcp_flow_control.h"
#include "proxy/rpc_tcp/rpc_tcp_flow_state.h"
#include "proxy/tcp/tcp_socket.h"
#include "base/ip/address.h"

namespace vpn::proxy {

class RpcTcpFlow;
class RpcTcpFlowHost;
class RpcTcpTable;
class TcpSendBuffer;
struct FlowSnapshot;

// Completion of a sent request: the transport's status (0 delivered).
// Either any callable, or (made by closeFlowOnFailure) the stream-data case:
// a status other than 0 closes the flow of that id if the host's table still
// holds it. Every data message carries the latter, so it is made without an
// allocation or a reference count.
class RpcTcpCompletion {
 public:
  RpcTcpCompletion() = default;
  RpcTcpCompletion(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RpcTcpCompletion> &&
                                              std::is_invocable_v<F&, Status>>>
  RpcTcpCompletion(F&& call) : call_(std::forward<F>(call)) {}

  static RpcTcpCompletion closeFlowOnFailure(RpcTcpFlowHost& host, uint32_t flowId) {
    RpcTcpCompletion c;
    c.host_ = &host;
    c.flowId_ = flowId;
    return c;
  }

  explicit operator bool() const { return host_ != nullptr || static_cast<bool>(call_); }
  void operator()(Status status) const;

 private:
  std::function<void(Status)> call_;
  RpcTcpFlowHost* host_ = nullptr;  // set: the close-on-failure case
  uint32_t flowId_ = 0;
};

// A message payload as the flow has it: a head and, for data messages, the
// application's bytes behind it, each left where it is. The host writes the
// two one after the other into the message it sends.
class RpcTcpPayload {
 public:
  RpcTcpPayload(const std::vector<uint8_t>& bytes)
      : head_(bytes.data()), headSize_(static_cast<uint32_t>(bytes.size())) {}
  RpcTcpPayload(const uint8_t* head, uint32_t headSize, const uint8_t* data, uint32_t dataSize)
      : head_(head), data_(data), headSize_(headSize), dataSize_(dataSize) {}

  uint32_t size() const { return headSize_ + dataSize_; }
  // Byte i of the payload (i < size()).
  uint8_t at(uint32_t i) const { return i < headSize_ ? head_[i] : data_[i - headSize_]; }
  // Writes the size() bytes to out.
  void copyTo(uint8_t* out) const;
  std::vector<uint8_t> bytes() const;

 private:
  const uint8_t* head_ = nullptr;
  const uint8_t* data_ = nullptr;
  uint32_t headSize_ = 0;
  uint32_t dataSize_ = 0;
};

// What the flow keeps of its flow entry's policy.
struct RpcTcpServiceParameters {
  bool tcpForceFlush = false;
  uint32_t qosPriority = 255;
};

// The policy information of a flow entry: the owner process, the name of
// the rule that admitted the flow and the flow's service parameters.
struct RpcTcpFlowPolicy {
  uint64_t processId = 0;
  std::u16string ruleName;
  RpcTcpServiceParameters service;
};

class RpcTcpFlowHost {
 public:
  virtual ~RpcTcpFlowHost() = default;
  // Hands a message to the session core. 0 also when the send itself failed
  // (the completion, when given, then runs with the failure); 0x80000008
  // without a client session (nothing was sent, the completion never runs).
  // The payload's bytes need to live only for the call.
  virtual Status sendMessage(uint16_t type, const RpcTcpPayload& payload, bool flush, uint32_t lifetimeMs,
                             RpcTcpCompletion completion) = 0;
  // Runs `pass` later on the RPC TCP worker, after what is queued there.
  virtual Status schedule(std::function<void()> pass) = 0;
  // Runs `fire` once after the delay unless cancelled first; never 0.
  virtual uint64_t startTimer(uint32_t delayMs, std::function<void()> fire) = 0;
  virtual void cancelTimer(uint64_t timer) = 0;
  virtual uint64_t nowMs() = 0;
  virtual uint32_t connectionState() = 0;   // kVpnConnected = 1
  virtual uint32_t flowOnWord() = 0;        // 0: flow off
  virtual uint32_t sendWindow() = 0;        // bytes
  virtual uint32_t ackThreshold() = 0;      // bytes
  virtual uint32_t maxPayload() = 0;        // rpcTcpMaxPayload()
  virtual RpcTcpTable& table() = 0;
  // Opens a TCP connection from the endpoint towards the device-side
  // endpoint `local` for an accept flow (the proxy bridge's connect).
  virtual Status openLocal(std::shared_ptr<TcpSocket>* socket, const SilSockAddress& local,
                           const SilSockAddress& remote, TcpSocketEvents* owner) = 0;

  // --- the flow entry's side (the defaults: no flow table behind the host) ---
  // The policy information of the connection's flow entry (TCP, local and
  // remote endpoint); 0x80000009 when there is no entry.
  virtual Status flowPolicy(const SilSockAddress& local, const SilSockAddress& remote, RpcTcpFlowPolicy* out) {
    (void)local, (void)remote, (void)out;
    return 0;
  }
  // Just before a create request: the entry's connector-group index (left
  // as it is by the default), and whether its owner has only now become
  // known (then the policy is read again). 0x80000009 when the entry or its
  // connector group is missing.
  virtual Status flowConnectorGroup(const SilSockAddress& local, const SilSockAddress& remote, uint16_t* index,
                                    bool* ownerFound) {
    (void)local, (void)remote, (void)index;
    *ownerFound = false;
    return 0;
  }
  // Makes the flow the entry's context for the RPC proxy.
  virtual void attachContext(const std::shared_ptr<RpcTcpFlow>& flow) { (void)flow; }
  // Tells the server about the flow's owner process.
  virtual void reportProcess(uint64_t processId) { (void)processId; }
  // The remote address's host name from DNS snooping; empty when unknown.
  virtual std::string remoteHostName(const SilSockAddress& remote) {
    (void)remote;
    return {};
  }
  // ZTNA: an IPv4 remote address that the engine substituted, turned back
  // into the real one; any other address as it is.
  virtual SilSockAddress realRemote(const SilSockAddress& remote) { return remote; }
};

// The tunnel transport's status for a request not delivered within its lifetime.
constexpr Status kRpcTcpTransportTimeout = makeStatus(0x8003000A);

// Largest server chunk handed to the endpoint as one send buffer.
constexpr uint32_t kRpcTcpLargestServerChunk = 1772;
// Headroom each receive buffer of the endpoint keeps for a message head.
constexpr uint32_t kRpcTcpReceiveHeadroom = 274;

class RpcTcpFlow final : public TcpSocketEvents, public std::enable_shared_from_this<RpcTcpFlow> {
 public:
  struct Outbound {
    std::shared_ptr<TcpSocket> socket;
    SilSockAddress local{};
    SilSockAddress remote{};
    VPN_FLOW_PARAMS connectParams{};
    uint32_t processId = 0;
    uint16_t connectorGroup = 0;
    RpcTcpServiceParameters service;
    std::u16string ruleName;
    bool ztna = false;
  };

  // Makes an outbound flow, enters it into the host's table and posts its
  // create work. 0x80000008 while the VPN is not connected, 0x80000003 for an
  // id already in the table.
  static Status createOutbound(RpcTcpFlowHost& host, Outbound setup, std::shared_ptr<RpcTcpFlow>* out);
  // Makes an accept flow for the server's accept request and posts its
  // accept work, which opens the local connection. 0x80000008 while the VPN
  // is not connected.
  static Status createAccept(RpcTcpFlowHost& host, const SilSockAddress& local, const SilSockAddress& remote,
                             const SilSockAddress& server, uint32_t acceptId, std::shared_ptr<RpcTcpFlow>* out);

  explicit RpcTcpFlow(RpcTcpFlowHost& host);
  ~RpcTcpFlow() override;

  // --- TcpSocketEvents (the endpoint's thread) ---
  void socketConnectCompleteEvent(const VPN_FLOW_PARAMS* params, Status status) override;
  Status socketReceiveEvent(TcpRecvBufferImpl* buffer) override;
  void socketSendCompleteEvent(uint32_t bytes) override;
  void socketErrorEvent(Status status) override;
  void socketCloseCompleteEvent() override;
  Status socketDisconnectEvent(bool abortive) override;
  void socketDisconnectCompleteEvent(Status status) override;

  // --- server messages (the session core's "rpc" thread) ---
  void postCreateResponse(Status status, uint16_t segmentLimit, const SilSockAddress& server);
  void postStatusResponse(Status status);
  // Server data, already split into the endpoint's send buffers (none for an
  // acknowledgement); n is the data length of the message.
  void postReceive(std::vector<TcpSendBuffer*> buffers, uint32_t n, uint32_t sendOffset, uint32_t ack,
                   Status status);
  void postRemoteDisconnect(bool reset);
  void postCreateRequestComplete(Status status);
  // Every failure path ends here; with noCloseRequest nothing goes to the server.
  void postClose(Status status, bool noCloseRequest);
  // The session's flow on/off state changed to on.
  void postFlowState(uint32_t state);
  // Fills the flow's part of a flow snapshot in its own work and waits for
  // it; 0x80000001 once the flow has left the table.
  Status getFlowStatistics(FlowSnapshot& snapshot);
  // FlowContext::close: a close with 0x80000021 and a close request unless closing.
  void terminate();

  uint32_t flowId() const { return flowId_; }
  // How the application's connection was completed: after the server's
  // create response said the server connected, by the flow itself when the
  // server left its status request unanswered (no outcome behind it), or
  // not yet. Any thread.
  enum class ConnectOutcome { kServerConnected, kCompletedLocally, kPending };
  ConnectOutcome connectOutcome() const {
    if (serverConnected_.load()) return ConnectOutcome::kServerConnected;
    return localCompleted_.load() ? ConnectOutcome::kCompletedLocally : ConnectOutcome::kPending;
  }
  // True only for the first call (the first server data the flow is given).
  bool takeFirstServerData() { return !serverDataSeen_.exchange(true); }
  const std::shared_ptr<TcpSocket>& socket() const { return socket_; }
  const SilSockAddress& localEndpoint() const { return local_; }
  const SilSockAddress& remoteEndpoint() const { return remote_; }
  // Read between work passes (tests) or from the flow's own work.
  RpcTcpFlowState state() const { return state_.load(); }
  RpcTcpFlowControlValues flowControl() const { return fc_.snapshot(); }
  uint32_t segmentSize() const { return segmentSize_; }
  uint64_t createRequestTime() const { return createRequestTime_; }
  // Largest server chunk per send buffer of the endpoint: the application's
  // announced MSS, at most what one send buffer holds.
  uint32_t serverChunkSize() const {
    uint32_t mss = connectParams_.mss;
    return mss == 0 || mss > kRpcTcpLargestServerChunk ? kRpcTcpLargestServerChunk : mss;
  }

 private:
  enum Queue { kLocalQueue = 0, kServerQueue = 1 };
  void postWork(Queue queue, std::function<void()> work);
  // postWork's two halves: the item queued (the flow-control lock held), and
  // a pass scheduled unless one is under way.
  void pushLocked(Queue queue, std::function<void()> work);
  void wake();
  void runPass();
  bool fire(RpcTcpFlowEvent event);

  void workCreateRequest();
  void workAccept();
  void workConnectComplete(const VPN_FLOW_PARAMS& params, Status status);
  Status sendAcceptResponse(uint16_t status);
  void workCreateTimeout(uint64_t generation);
  void workStatusTimeout(uint64_t generation);
  void workStatusResponse(Status status);
  void workCreateResponse(Status status, uint16_t limit, const SilSockAddress& server);
  void workCreateRequestComplete(Status status);
  void workSend(TcpRecvBufferImpl* buffer);
  void workReceive(std::vector<TcpSendBuffer*>& buffers, uint32_t n, uint32_t offset, uint32_t ack, Status status);
  void workLocalDisconnect(bool reset);
  void workRemoteDisconnect(bool reset);
  void workDisconnectComplete(Status status);
  void workClose(Status status, bool noCloseRequest);
  void applyPolicy(const RpcTcpFlowPolicy& policy);
  void updateFlowState();
  void reportFlowState(uint32_t word);
  uint32_t dataCategory() const;
  void reportOwner();
  void workCloseComplete();
  void cancelTimers();

  Status sendCreateRequest();
  // Sends n bytes as data messages; *reserved (the segment's reservation) is
  // given back with the last one and then set to 0.
  Status sendData(const uint8_t* data, uint32_t n, uint32_t* reserved);
  void sendAck();
  Status sendDisconnect(bool reset);
  Status sendStatusRequest();
  Status sendCloseRequest();
  RpcTcpCompletion closeOnFailure();

  RpcTcpFlowHost& host_;
  std::shared_ptr<RpcTcpFlow> self_;  // while in the table
  // Whether self_ is held, for callers on other threads (snapshots), which
  // never read self_ itself: it is reset as the flow leaves the table.
  std::atomic<bool> inTable_{false};
  uint32_t flowId_ = 0;
  std::shared_ptr<TcpSocket> socket_;
  uint32_t direction_ = 1;
  uint32_t processId_ = 0;
  std::u16string ruleName_;
  std::string hostName_;
  bool ztna_ = false;
  RpcTcpServiceParameters service_;
  std::atomic<RpcTcpFlowState> state_{RpcTcpFlowState::Start};
  SilSockAddress local_{};
  SilSockAddress remote_{};
  SilSockAddress server_{};
  uint32_t segmentSize_ = 0;
  uint16_t connectorGroup_ = 0;
  RpcTcpFlowControl fc_;
  uint64_t startMs_ = 0;
  uint64_t startWallMs_ = 0;
  uint64_t createRequestTime_ = 0;
  uint64_t createTimer_ = 0;
  uint64_t statusTimer_ = 0;
  uint64_t timerGeneration_ = 0;  // names each armed timer; a firing of an older one is ignored
  uint64_t createTimerGeneration_ = 0;
  uint64_t statusTimerGeneration_ = 0;
  std::atomic<bool> localCompleted_{false};
  std::atomic<bool> serverConnected_{false};  // a create response with status 0 came
  uint32_t acceptId_ = 0;
  VPN_FLOW_PARAMS connectParams_{};

  // The queues are guarded by the flow-control record's lock (fc_.lock()),
  // held only to move items in and out.
  std::deque<std::function<void()>> queues_[2];
  // Under that lock: items posted since a pass last counted them. Each
  // queue's size is also kept readable outside the lock, so that a pass
  // takes the lock again only when something has arrived.
  uint64_t postedUncounted_ = 0;
  std::atomic<uint32_t> queued_[2] = {0, 0};
  // Data messages and bytes a pass has sent, added to the proxy's counters
  // once as it ends (only the flow's work touches them).
  uint64_t passSegmentsSent_ = 0;
  uint64_t passBytesSent_ = 0;
  std::atomic<uint32_t> idle_{1};
  std::atomic<bool> serverDataSeen_{false};
  uint32_t turns_ = 0;

  friend void rpcTcpFlowLeftTable(uint32_t flowId, const std::shared_ptr<RpcTcpFlow>& flow);

 public:
  std::atomic<uint64_t> s_sendSegments{0}, s_sendBytes{0}, s_receiveSegments{0}, s_receiveBytes{0};
};

// The table's delete observer for RPC TCP flows: clears the flow's self
// reference and counts the deletion.
void rpcTcpFlowLeftTable(uint32_t flowId, const std::shared_ptr<RpcTcpFlow>& flow);

}  // namespace vpn::proxy
