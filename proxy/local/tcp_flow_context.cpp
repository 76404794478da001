// The local TCP flow context and the TCP part's accept.
#include "proxy/local/tcp_flow_context.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "proxy/flow/flow_snapshot.h"
#include "proxy/flow/flow_table.h"
#include "proxy/local/local_proxy.h"
#include "proxy/local/local_proxy_trace_events.h"
#include "proxy/statistics/proxy_statistics.h"
#include "proxy/tcp/tcp_buffers.h"

namespace vpn::proxy::local {

namespace {

constexpr uint32_t kLocalTcpDebugCategory = 226;

ProxyStatistics::LocalSockets& familyTcpCounters(const SilSockAddress& remote) {
  auto& s = proxyStatistics().localProxy;
  return silFamily(remote) == kSilFamilyIpv4 ? s.s_proxy4.s_tcp : s.s_proxy6.s_tcp;
}

ProxyStatistics::Tcp& tcpCounters() { return proxyStatistics().localProxy.s_tcp; }

void copyName(char (&field)[32], const char* name) {
  std::strncpy(field, name, sizeof field - 1);
  field[sizeof field - 1] = '\0';
}

FlowKey flowKeyOf(const SilSockAddress& local, const SilSockAddress& remote) {
  FlowKey key{};
  key.local = toSockAddrRecord(local);
  key.remote = toSockAddrRecord(remote);
  key.protocol = 6;
  return key;
}

}  // namespace

// --- accept -------------------------------------------------------------------------------------

Status TcpLocalProxy::acceptFlow(const std::shared_ptr<LocalProxy>& proxy,
                                 const std::shared_ptr<vpn::proxy::TcpSocket>& vpnSocket,
                                 const SilSockAddress& local, const SilSockAddress& remote,
                                 const VPN_FLOW_PARAMS* params, TcpSocketEvents** owner) {
  const uint32_t flowId = vpnSocket ? vpnSocket->getFlowId() : 0;
  const FlowKey key = flowKeyOf(local, remote);
  TcpLocalProxy& tcp = proxy->tcpProxy();
  Status status = kStatusSuccess;
  if (!tcp.acquire()) {
    tcp.release();
    status = kStatusNoMemory;
  } else {
    traceTcpFlowEvent(flowId, "Accepting flow for", local, kTowardsNetwork, remote);
    const std::shared_ptr<FlowTable> table = flowTable();
    std::shared_ptr<FlowEntry> flow = table ? table->findFlow(key) : nullptr;
    std::shared_ptr<TcpFlowContextImpl> context;
    if (flow) context = TcpFlowContextImpl::create(flowId, proxy, local, remote, params, &status);
    if (!flow || !context) {
      status = kStatusNoMemory;
    } else {
      const std::shared_ptr<FlowContext> previous = flow->getContext(vpn::proxy::ProxyType::LocalProxy);
      TcpSocketEvents* events = context->attachVpnSocket(vpnSocket);
      if (owner) *owner = events;
      Status started;
      if (flow->setContext(vpn::proxy::ProxyType::LocalProxy, previous, context)) {
        tcpCounters().s_flowsCreated.fetch_add(1);
        started = context->start(context);
      } else {
        static_cast<FlowContext&>(*context).close(*flow);
        started = kStatusInvalidState;
      }
      if (failed(started)) vpnSocket->acceptComplete(vpnSocket, AcceptCompleteData{{0, 0, 0}, started});
      status = kStatusSuccess;
    }
    tcp.release();
  }
  if (succeeded(status)) {
    traceTcpFlowEvent(flowId, "Accepted flow for", local, kTowardsNetwork, remote);
    return kStatusSuccess;
  }
  tcp.removeFlow(key);
  traceTcpFlowFailure(flowId, "Accepted failed for", local, kTowardsNetwork, remote, status);
  return status;
}

// --- construction and init ----------------------------------------------------------------------

TcpFlowContextImpl::TcpFlowContextImpl(uint32_t flowId, const std::shared_ptr<LocalProxy>& proxy,
                                       const SilSockAddress& local, const SilSockAddress& remote)
    : flowId_(flowId), proxy_(proxy), localAddress_(local), remoteAddress_(remote) {
  flowGuard_.reopen([this] { shutdownComplete(); });
}

TcpFlowContextImpl::~TcpFlowContextImpl() {
  traceTcpFlowDestroyed(flowId_, localAddress_, remoteAddress_);
  if (holdsProxy_) {
    proxy_->tcpProxy().flowGone(this);
    proxy_->tcpProxy().release();
  }
}

std::shared_ptr<TcpFlowContextImpl> TcpFlowContextImpl::create(uint32_t flowId,
                                                               const std::shared_ptr<LocalProxy>& proxy,
                                                               const SilSockAddress& local,
                                                               const SilSockAddress& remote,
                                                               const VPN_FLOW_PARAMS* params, Status* status) {
  auto context = std::make_shared<TcpFlowContextImpl>(flowId, proxy, local, remote);
  *status = context->init(params);
  if (succeeded(*status)) return context;
  context->shutdown();
  return nullptr;
}

Status TcpFlowContextImpl::init(const VPN_FLOW_PARAMS* params) {
  self_ = shared_from_this();
  TcpLocalProxy& tcp = proxy_->tcpProxy();
  holdsProxy_ = true;  // the reference is taken whatever acquire says
  if (!tcp.acquire()) {
    traceTcpFlowFailure(flowId_, "The proxy is not running. Failed to initialize the flow for", localAddress_,
                        kTowardsNetwork, remoteAddress_, kStatusInvalidState);
    return kStatusInvalidState;
  }
  tcp.flowRunning(this, flowId_, localAddress_, remoteAddress_);
  auto logger = std::make_shared<SILSock::DebugLogger>();
  logger->name = "TcpLocalProxy, flowId " + std::to_string(flowId_);
  logger->category = kLocalTcpDebugCategory;
  Status status = kStatusNoMemory;
  std::shared_ptr<TcpSocket> socket = proxy_->createSocket(&status, silFamily(remoteAddress_), logger);
  if (!socket) {
    if (succeeded(status)) status = kStatusNoMemory;
    traceTcpFlowFailure(flowId_, "Unable to create the local socket. Failed to initialize the flow for",
                        localAddress_, kTowardsNetwork, remoteAddress_, status);
    return status;
  }
  {
    std::lock_guard<std::mutex> lock(socketsMutex_);
    localSocket_ = socket;
  }
  mss_ = params ? params->mss : 0;
  status = socket->setReceiveMss(8 * mss_);
  if (failed(status)) {
    traceTcpFlowFailure(flowId_,
                        "Unable to set the receive MSS on the local socket. Failed to initialize the flow for",
                        localAddress_, kTowardsNetwork, remoteAddress_, status);
    return status;
  }
  const SilSockAddress own = socket->getLocalAddress();
  const uint16_t family = silFamily(own);
  if (family != 0) {
    const uint16_t port = family == kSilFamilyIpv4 || family == kSilFamilyIpv6 ? endpointPort(own) : 0;
    localPort_ = port;
    tcp.addLocalPort(family, port, flowId_);
  }
  return kStatusSuccess;
}

// --- helpers -------------------------------------------------------------------------------------

uint32_t TcpFlowContextImpl::paired(uint32_t event, bool* finish) {
  return handlePairedEvent(pair_, flowId_, event, finish);
}

void TcpFlowContextImpl::removeFlow() { proxy_->tcpProxy().removeFlow(flowKeyOf(localAddress_, remoteAddress_)); }

std::shared_ptr<vpn::proxy::TcpSocket> TcpFlowContextImpl::vpnSocket() {
  std::lock_guard<std::mutex> lock(socketsMutex_);
  return vpnSocket_;
}

std::shared_ptr<TcpSocket> TcpFlowContextImpl::localSocket() {
  std::lock_guard<std::mutex> lock(socketsMutex_);
  return localSocket_;
}

uint32_t TcpFlowContextImpl::sendBacklog() {
  std::lock_guard<std::mutex> lock(flowControlMutex_);
  return sendBacklog_;
}
uint32_t TcpFlowContextImpl::recvBacklog() {
  std::lock_guard<std::mutex> lock(flowControlMutex_);
  return recvBacklog_;
}
bool TcpFlowContextImpl::sendBlocked() {
  std::lock_guard<std::mutex> lock(flowControlMutex_);
  return sendBlocked_ != 0;
}
bool TcpFlowContextImpl::recvBlocked() {
  std::lock_guard<std::mutex> lock(flowControlMutex_);
  return recvBlocked_ != 0;
}

// --- FlowContext ------------------------------------------------------------------------------------

// Never idle on its own account; a flow whose application and destination
// are both silent for the table's idle limit goes like any other.
bool TcpFlowContextImpl::isIdle(FlowEntry& flow) { return flowIsIdle(flow); }

void TcpFlowContextImpl::close(FlowEntry&) { shutdown(); }

void TcpFlowContextImpl::fillSnapshot(FlowEntry&, FlowSnapshot& snapshot) {
  if (auto socket = localSocket()) snapshot.s_tcp.s_local.s_localAddress = socket->getLocalAddress();
  copyName(snapshot.s_tcp.s_local.s_sendState, socketStateName(loadState(pair_.sendState)));
  copyName(snapshot.s_tcp.s_local.s_recvState, socketStateName(loadState(pair_.recvState)));
}

TcpSocketEvents* TcpFlowContextImpl::attachVpnSocket(const std::shared_ptr<vpn::proxy::TcpSocket>& socket) {
  std::lock_guard<std::mutex> lock(socketsMutex_);
  vpnSocket_ = socket;
  return this;
}

// --- start and the local connect ----------------------------------------------------------------

Status TcpFlowContextImpl::start(const std::shared_ptr<TcpFlowContext>&) {
  if (!flowGuard_.acquire()) {
    flowGuard_.release();
    return kStatusInvalidState;
  }
  if (!paired(PairedConnect, nullptr)) {
    flowGuard_.release();
    return kStatusInvalidState;
  }
  traceTcpFlowEvent(flowId_, "Connecting the local socket for", localAddress_, kTowardsNetwork, remoteAddress_);
  const auto self = shared_from_this();
  localSocket()->connect(
      remoteAddress_, [self](Status status) { self->onLocalConnect(status); },
      [self](const uint8_t* data, uint32_t length, uint32_t* consumed) {
        return self->onLocalReceive(data, length, consumed);
      },
      [self](uint32_t type) { self->onLocalDisconnect(type); });
  flowGuard_.release();
  return kStatusSuccess;
}

// The interface the local connection leaves through, for the flow and its
// diagnostic events.
void TcpFlowContextImpl::recordEgressInterface(const SilSockAddress& own) {
  const SilAddress address = silSockAddressWithoutPort(&own);
  uint32_t index = 0;
  if (failed(proxy_->interfaceIndexOf(address, &index))) return;
  const std::shared_ptr<FlowTable> table = flowTable();
  const std::shared_ptr<FlowEntry> flow = table ? table->findFlow(flowKeyOf(localAddress_, remoteAddress_)) : nullptr;
  if (!flow) return;
  FlowLockGuard guard(*flow);
  flow->egressIfIndex = index;
  flow->openEgressIfIndex = index;
}

void TcpFlowContextImpl::onLocalConnect(Status status) {
  const std::shared_ptr<TcpSocket> socket = localSocket();
  if (succeeded(status)) {
    const SilSockAddress own = socket ? socket->getLocalAddress() : SilSockAddress{};
    recordEgressInterface(own);
    traceTcpConnected(flowId_, localAddress_, remoteAddress_, own);
    paired(PairedConnectComplete, nullptr);
  } else {
    traceTcpFlowFailure(flowId_, "Failed to connect the local socket for", localAddress_, kTowardsNetwork,
                        remoteAddress_, status);
    tcpCounters().s_flowCreateErrors.fetch_add(1);
  }
  const uint32_t mss = socket ? socket->getMss() : 0;
  Status accepted = kStatusInvalidState;
  if (auto vpn = vpnSocket()) accepted = vpn->acceptComplete(vpn, AcceptCompleteData{{mss, 0, 0}, status});
  if (failed(accepted) || failed(status)) {
    removeFlow();
    return;
  }
  // What the destination sent or ended before this completion ran follows
  // the accept now: the held bytes first (the socket layer reports the end
  // of the stream only once they are taken).
  bool held = false;
  uint32_t early = 0;
  {
    std::lock_guard<std::mutex> lock(flowControlMutex_);
    acceptQueued_ = true;
    held = std::exchange(receiveHeld_, false);
    early = std::exchange(earlyDisconnect_, 0);
  }
  if (held && socket) {
    const auto self = shared_from_this();
    socket->restartReceiveSignalling([self](Status s) { self->onRestartComplete(s); });
  }
  if (early != 0) onLocalDisconnect(early - 1);
}

// --- application to destination ----------------------------------------------------------------------

Status TcpFlowContextImpl::socketReceiveEvent(TcpRecvBufferImpl* buffer) {
  const uint32_t length = buffer->length;
  traceTcpData(flowId_, "Sending", length, localAddress_, kTowardsNetwork, remoteAddress_);
  Status status = kStatusInvalidState;
  if (flowGuard_.acquire() && paired(PairedSendData, nullptr)) {
    bool blocked;
    {
      std::lock_guard<std::mutex> lock(flowControlMutex_);
      blocked = sendBlocked_ != 0;
      if (!blocked) {
        sendBacklog_ += length;
        sendBlocked_ = sendBacklog_ > kFlowControlPauseAbove ? 1 : 0;
      }
    }
    if (blocked) {
      traceTcpFlowControl(flowId_, 1, 1, localAddress_, kTowardsNetwork, remoteAddress_);
      status = kStatusWouldBlock;
    } else {
      const auto self = shared_from_this();
      localSocket()->send(buffer->begin(), length, [self, buffer](Status result, uint32_t bytes) {
        self->onLocalSendComplete(result, bytes, buffer);
      });
      status = kStatusSuccess;
    }
  }
  flowGuard_.release();
  if (failed(status) && status != kStatusWouldBlock) {
    traceTcpDataFailure(flowId_, "Failed(1) to send", length, localAddress_, kTowardsNetwork, remoteAddress_,
                        status);
  }
  return status;
}

void TcpFlowContextImpl::onLocalSendComplete(Status status, uint32_t bytes, TcpRecvBufferImpl* buffer) {
  delete buffer;
  if (failed(status)) {
    traceTcpDataFailure(flowId_, "Failed(2) to send", bytes, localAddress_, kTowardsNetwork, remoteAddress_, status);
    familyTcpCounters(remoteAddress_).s_sendErrors.fetch_add(1);
    tcpCounters().s_flowDataSendErrors.fetch_add(1);
    removeFlow();
    return;
  }
  traceTcpData(flowId_, "Sent", bytes, localAddress_, kTowardsNetwork, remoteAddress_);
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(flowControlMutex_);
    sendBacklog_ -= std::min(bytes, sendBacklog_);
    if (sendBlocked_ && sendBacklog_ < kFlowControlResumeBelow) {
      sendBlocked_ = 0;
      resume = true;
    }
  }
  if (resume) {
    traceTcpFlowControl(flowId_, 1, 0, localAddress_, kTowardsNetwork, remoteAddress_);
    if (auto vpn = vpnSocket()) vpn->enableReceiveEvents(vpn);
  }
  tcpCounters().s_flowDataSegmentsSent.fetch_add(1);
  tcpCounters().s_flowDataBytesSent.fetch_add(bytes);
}

// --- destination to application -----------------------------------------------------------------------

bool TcpFlowContextImpl::onLocalReceive(const uint8_t* data, uint32_t length, uint32_t* consumed) {
  *consumed = 0;
  traceTcpData(flowId_, "Receiving", length, localAddress_, kTowardsDevice, remoteAddress_);
  {
    // A server that speaks first: its bytes wait with the local socket until
    // the application's accept is queued (onLocalConnect restarts them).
    std::lock_guard<std::mutex> lock(flowControlMutex_);
    if (!acceptQueued_) {
      receiveHeld_ = true;
      return false;
    }
  }
  Status status = kStatusSuccess;
  bool all = false;
  const std::shared_ptr<vpn::proxy::TcpSocket> vpn = vpnSocket();
  if (!paired(PairedReceiveData, nullptr) || !vpn) {
    status = kStatusInvalidState;
  } else {
    {
      std::lock_guard<std::mutex> lock(flowControlMutex_);
      if (recvBlocked_) {
        status = kStatusWouldBlock;
      }
    }
    if (status == kStatusWouldBlock) {
      traceTcpFlowControl(flowId_, 0, 1, localAddress_, kTowardsDevice, remoteAddress_);
      return false;
    }
    // Cut into segments of the peer's MSS, each in a send buffer of its own.
    const uint32_t segment = mss_ ? mss_ : 536;
    std::vector<TcpSendBuffer*> buffers;
    buffers.reserve((length + segment - 1) / segment);
    for (uint32_t at = 0; at < length && succeeded(status); at += segment) {
      TcpSendBuffer* buffer = nullptr;
      status = vpn->allocateSendBuffer(vpn, data + at, std::min(segment, length - at), &buffer);
      if (succeeded(status) && buffer) {
        buffers.push_back(buffer);
      } else if (succeeded(status)) {
        status = kStatusNoMemory;
      }
    }
    if (failed(status)) {
      for (TcpSendBuffer* buffer : buffers) delete buffer;
      status = kStatusNoMemory;
    } else {
      // What is taken is always a prefix of the chunk: the socket hands the
      // bytes again from `consumed` on. The first segment that cannot go
      // (receives paused, or the endpoint refused it) ends the take, and no
      // later segment goes after it even when a send completion on the
      // endpoint's thread resumes receives before the loop is done: that
      // segment would be sent out of place and the socket would hand it again.
      all = true;
      bool stop = false;
      for (TcpSendBuffer* buffer : buffers) {
        if (stop) {
          delete buffer;
          continue;
        }
        const uint32_t bytes = buffer->length;
        {
          std::lock_guard<std::mutex> lock(flowControlMutex_);
          stop = recvBlocked_ != 0;
          if (!stop) {
            recvBacklog_ += bytes;
            recvBlocked_ = recvBacklog_ > kFlowControlPauseAbove ? 1 : 0;
          }
        }
        if (stop) {
          delete buffer;
          all = false;
          continue;
        }
        tcpCounters().s_flowDataSegmentsReceived.fetch_add(1);
        tcpCounters().s_flowDataBytesReceived.fetch_add(bytes);
        if (failed(vpn->send(vpn, buffer, true))) {
          // The buffer belongs to the endpoint from the call on, refused or not.
          stop = true;
          all = false;
          std::lock_guard<std::mutex> lock(flowControlMutex_);
          recvBacklog_ -= std::min(bytes, recvBacklog_);
          continue;
        }
        *consumed += bytes;
      }
    }
  }
  if (failed(status) && status != kStatusWouldBlock) {
    traceTcpDataFailure(flowId_, "Failed to receive", length, localAddress_, kTowardsDevice, remoteAddress_, status);
    familyTcpCounters(remoteAddress_).s_recvErrors.fetch_add(1);
    tcpCounters().s_flowDataReceiveErrors.fetch_add(1);
    removeFlow();
    return false;
  }
  return all;
}

void TcpFlowContextImpl::socketSendCompleteEvent(uint32_t bytes) {
  if (!flowGuard_.acquire()) {
    flowGuard_.release();
    traceTcpData(flowId_, "Received(2)", bytes, localAddress_, kTowardsDevice, remoteAddress_);
    return;
  }
  traceTcpData(flowId_, "Received(1)", bytes, localAddress_, kTowardsDevice, remoteAddress_);
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(flowControlMutex_);
    recvBacklog_ -= std::min(bytes, recvBacklog_);
    if (recvBlocked_ && recvBacklog_ < kFlowControlResumeBelow) {
      recvBlocked_ = 0;
      resume = true;
    }
  }
  if (resume) {
    traceTcpFlowControl(flowId_, 0, 0, localAddress_, kTowardsDevice, remoteAddress_);
    const auto self = shared_from_this();
    if (auto socket = localSocket()) socket->restartReceiveSignalling([self](Status s) { self->onRestartComplete(s); });
  }
  flowGuard_.release();
}

void TcpFlowContextImpl::onRestartComplete(Status status) {
  if (succeeded(status)) return;
  traceTcpFlowFailure(flowId_, "Unable to restart receive signalling for", localAddress_, kTowardsDevice,
                      remoteAddress_, status);
  removeFlow();
}

// --- closes and resets ---------------------------------------------------------------------------------

void TcpFlowContextImpl::onLocalDisconnect(uint32_t type) {
  {
    // The destination ended before the connect completion ran: carried
    // across once the application's accept is queued.
    std::lock_guard<std::mutex> lock(flowControlMutex_);
    if (!acceptQueued_) {
      earlyDisconnect_ = type + 1;
      return;
    }
  }
  const std::shared_ptr<vpn::proxy::TcpSocket> vpn = vpnSocket();
  if (type == DisconnectOrderly) {
    if (!paired(PairedRemoteDisconnect, nullptr)) return;
    traceTcpFlowEvent(flowId_, "Received remote disconnect for", localAddress_, kTowardsDevice, remoteAddress_);
    remoteDisconnectPending_.store(1);
    if (vpn) vpn->disconnect(vpn, false);
    return;
  }
  bool finish = false;
  if (!paired(PairedRemoteReset, &finish)) return;
  traceTcpFlowEvent(flowId_, "Received remote reset for", localAddress_, kTowardsDevice, remoteAddress_);
  if (vpn) vpn->disconnect(vpn, true);
  if (finish) removeFlow();
}

Status TcpFlowContextImpl::socketDisconnectEvent(bool abortive) {
  if (flowGuard_.acquire()) {
    const std::shared_ptr<TcpSocket> socket = localSocket();
    bool finish = false;
    if (!abortive) {
      if (paired(PairedLocalDisconnect, nullptr)) {
        traceTcpFlowEvent(flowId_, "Disconnecting the local socket for", localAddress_, kTowardsNetwork,
                          remoteAddress_);
        const auto self = shared_from_this();
        socket->disconnect(1, [self](Status s) { self->onLocalDisconnectComplete(s); });
      }
    } else if (paired(PairedLocalReset, &finish)) {
      traceTcpFlowEvent(flowId_, "Received local reset for", localAddress_, kTowardsNetwork, remoteAddress_);
      socket->disconnect(0, nullptr);
      if (finish) removeFlow();
    }
  }
  flowGuard_.release();
  return kStatusSuccess;
}

void TcpFlowContextImpl::onLocalDisconnectComplete(Status status) {
  if (failed(status)) {
    traceTcpFlowFailure(flowId_, "Disconnecting the local socket failed for", localAddress_, kTowardsNetwork,
                        remoteAddress_, status);
    removeFlow();
    return;
  }
  traceTcpFlowEvent(flowId_, "Successfully disconnected the local socket for", localAddress_, kTowardsNetwork,
                    remoteAddress_);
  bool finish = false;
  paired(PairedLocalDisconnectComplete, &finish);
  if (finish) removeFlow();
}

void TcpFlowContextImpl::socketDisconnectCompleteEvent(Status status) {
  if (flowGuard_.acquire()) {
    if (failed(status)) {
      traceTcpFlowFailure(flowId_, "Failed the remote disconnect for", localAddress_, kTowardsDevice, remoteAddress_,
                          status);
      removeFlow();
    } else if (remoteDisconnectPending_.load()) {
      traceTcpFlowEvent(flowId_, "Successfully completed the remote disconnect for", localAddress_, kTowardsDevice,
                        remoteAddress_);
      bool finish = false;
      paired(PairedRemoteDisconnectComplete, &finish);
      if (finish) removeFlow();
    }
  }
  flowGuard_.release();
}

void TcpFlowContextImpl::socketErrorEvent(Status status) {
  if (flowGuard_.acquire()) {
    traceTcpFlowFailure(flowId_, "VPN socket error on", localAddress_, kTowardsNetwork, remoteAddress_, status);
    removeFlow();
  }
  flowGuard_.release();
}

void TcpFlowContextImpl::socketConnectCompleteEvent(const VPN_FLOW_PARAMS*, Status) {}

// --- shutdown ----------------------------------------------------------------------------------------

void TcpFlowContextImpl::shutdown() {
  traceFlowShutdown(6, flowId_, localAddress_, remoteAddress_, "Shut down the flow.");
  paired(PairedShutdown, nullptr);
  flowGuard_.close();
}

void TcpFlowContextImpl::shutdownComplete() {
  traceFlowShutdown(6, flowId_, localAddress_, remoteAddress_, "No more activity is allowed.");
  const std::shared_ptr<TcpSocket> socket = localSocket();
  if (!socket) {
    traceFlowShutdown(6, flowId_, localAddress_, remoteAddress_, "The local socket is closed.");
    closeVpnSocket();
    return;
  }
  traceFlowShutdown(6, flowId_, localAddress_, remoteAddress_, "Closing the local socket.");
  const auto self = shared_from_this();
  socket->shutdown([self] {
    traceFlowShutdown(6, self->flowId_, self->localAddress_, self->remoteAddress_, "The local socket is closed.");
    self->closeVpnSocket();
  });
}

void TcpFlowContextImpl::closeVpnSocket() {
  const std::shared_ptr<vpn::proxy::TcpSocket> vpn = vpnSocket();
  if (!vpn) {
    socketCloseCompleteEvent();
    return;
  }
  traceFlowShutdown(6, flowId_, localAddress_, remoteAddress_, "Closing the VPN socket.");
  vpn->close(vpn);
}

void TcpFlowContextImpl::socketCloseCompleteEvent() {
  traceFlowShutdown(6, flowId_, localAddress_, remoteAddress_, "VPN socket closed.");
  std::shared_ptr<vpn::proxy::TcpSocket> vpn;
  std::shared_ptr<TcpSocket> socket;
  {
    std::lock_guard<std::mutex> lock(socketsMutex_);
    vpn = std::move(vpnSocket_);
    socket = std::move(localSocket_);
  }
  if (localPort_ != 0xFFFFFFFF) {
    proxy_->tcpProxy().removeLocalPort(silFamily(remoteAddress_),
                                       static_cast<uint16_t>(localPort_));
    localPort_ = 0xFFFFFFFF;
  }
  const std::shared_ptr<TcpFlowContextImpl> last = std::move(self_);
}

}  // namespace vpn::proxy::local
