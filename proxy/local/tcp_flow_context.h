// A local TCP flow: the application's connection, ended by the user-space
// TCP endpoint (the VPN socket), joined to a local socket's connection to
// the real destination outside the tunnel.
//
// TcpFlowContextImpl opens the local connection before the application's
// connection is accepted, relays the byte stream both ways with flow
// control (a direction pauses when more than 0x40000 bytes are in flight and
// resumes at 65,536), carries orderly closes and resets across, and tears
// the flow down once. Every step first runs an event of the paired-socket
// state machine; the one caller that gets "finish" from it removes the flow.
//
// Owned by shared pointers: the flow entry (as its LocalProxy context), the
// context itself from init until the VPN socket has closed (self_), and the
// callbacks it hands to its local socket. Calls come from the endpoint's
// work items and from the socket layer's completions, possibly at once;
// flowControlMutex_ guards only the four flow-control fields and is never
// held while calling out.
//
// The socket layer may report the destination's first bytes (or its close)
// before the local connect's completion has run: a server that speaks
// first. Those stay with the local socket until the application's accept is
// queued, and are then taken in order, so nothing reaches the VPN socket
// before the accept does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "proxy/flow/flow_entry.h"
#include "proxy/local/local_tcp_socket.h"
#include "proxy/local/paired_socket_state.h"
#include "proxy/tcp/tcp_socket.h"
#include "core/shutdown_guard.h"

namespace vpn::proxy::local {

class LocalProxy;

constexpr uint32_t kFlowControlPauseAbove = 0x40000;   // a direction pauses above this backlog
constexpr uint32_t kFlowControlResumeBelow = 0x10001;  // and resumes below this one

class TcpFlowContext : public FlowContext {
 public:
  TcpFlowContext() : FlowContext(kLocalTcpContextKind) {}
  // Stores the VPN socket; the events interface the endpoint reports to.
  virtual TcpSocketEvents* attachVpnSocket(const std::shared_ptr<vpn::proxy::TcpSocket>& socket) = 0;
  virtual Status start(const std::shared_ptr<TcpFlowContext>& self) = 0;
};

class TcpFlowContextImpl final : public TcpFlowContext,
                                 private TcpSocketEvents,
                                 public std::enable_shared_from_this<TcpFlowContextImpl> {
 public:
  TcpFlowContextImpl(uint32_t flowId, const std::shared_ptr<LocalProxy>& proxy, const SilSockAddress& local,
                     const SilSockAddress& remote);
  ~TcpFlowContextImpl() override;

  // Constructor and init together: empty (the half-made context shut down)
  // with *status set when init fails.
  static std::shared_ptr<TcpFlowContextImpl> create(uint32_t flowId, const std::shared_ptr<LocalProxy>& proxy,
                                                    const SilSockAddress& local, const SilSockAddress& remote,
                                                    const VPN_FLOW_PARAMS* params, Status* status);

  // FlowContext
  bool isIdle(FlowEntry& flow) override;
  void close(FlowEntry& flow) override;  // the shutdown of the flow
  void fillSnapshot(FlowEntry& flow, FlowSnapshot& snapshot) override;
  // TcpFlowContext
  TcpSocketEvents* attachVpnSocket(const std::shared_ptr<vpn::proxy::TcpSocket>& socket) override;
  Status start(const std::shared_ptr<TcpFlowContext>& self) override;

  // Accessors of the flow state (snapshots, tests).
  uint32_t flowId() const { return flowId_; }
  const PairedSocketState& pair() const { return pair_; }
  uint32_t sendBacklog();
  uint32_t recvBacklog();
  bool sendBlocked();
  bool recvBlocked();
  uint32_t mss() const { return mss_; }
  uint32_t localPort() const { return localPort_; }

 private:
  Status init(const VPN_FLOW_PARAMS* params);
  // FlowContext::close without a flow entry.
  void shutdown();
  void closeVpnSocket();

  // TcpSocketEvents
  void socketConnectCompleteEvent(const VPN_FLOW_PARAMS* params, Status status) override;
  Status socketReceiveEvent(TcpRecvBufferImpl* buffer) override;
  void socketSendCompleteEvent(uint32_t bytes) override;
  void socketErrorEvent(Status status) override;
  void socketCloseCompleteEvent() override;
  Status socketDisconnectEvent(bool abortive) override;
  void socketDisconnectCompleteEvent(Status status) override;

  // Local socket callbacks.
  void onLocalConnect(Status status);
  void recordEgressInterface(const SilSockAddress& own);
  bool onLocalReceive(const uint8_t* data, uint32_t length, uint32_t* consumed);
  void onLocalDisconnect(uint32_t type);
  void onLocalSendComplete(Status status, uint32_t bytes, TcpRecvBufferImpl* buffer);
  void onLocalDisconnectComplete(Status status);
  void onRestartComplete(Status status);

  uint32_t paired(uint32_t event, bool* finish);
  void removeFlow();
  void shutdownComplete();
  std::shared_ptr<vpn::proxy::TcpSocket> vpnSocket();
  std::shared_ptr<TcpSocket> localSocket();

  const uint32_t flowId_;
  krvco::ShutdownManager flowGuard_;
  PairedSocketState pair_;
  const std::shared_ptr<LocalProxy> proxy_;
  std::mutex socketsMutex_;  // guards the two socket pointers
  std::shared_ptr<vpn::proxy::TcpSocket> vpnSocket_;
  std::atomic<uint8_t> remoteDisconnectPending_{0};
  const SilSockAddress localAddress_;
  const SilSockAddress remoteAddress_;
  std::shared_ptr<TcpSocket> localSocket_;
  uint32_t localPort_ = 0xFFFFFFFF;
  std::mutex flowControlMutex_;
  uint8_t sendBlocked_ = 0;
  uint32_t sendBacklog_ = 0;
  uint8_t recvBlocked_ = 0;
  uint32_t recvBacklog_ = 0;
  // The application's accept is queued on the VPN socket (after the local
  // connect completed); until then the destination's bytes stay with the
  // local socket (receiveHeld_) and its close waits (earlyDisconnect_, the
  // DisconnectType + 1). Under flowControlMutex_.
  bool acceptQueued_ = false;
  bool receiveHeld_ = false;
  uint32_t earlyDisconnect_ = 0;
  uint32_t mss_ = 0;
  std::shared_ptr<TcpFlowContextImpl> self_;
  bool holdsProxy_ = false;  // a reference on the proxy's running guard is held
};

}  // namespace vpn::proxy::local
