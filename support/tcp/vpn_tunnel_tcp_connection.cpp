#include "support/tcp/vpn_tunnel_tcp_connection.h"

#include <netinet/in.h>

#include <condition_variable>

#include "session/extension_state/packet_tunnel_provider.h"
#include "session/extension_state/vpn_extension_info.h"
#include "core/clock.h"
#include "base/ip/sockaddr.h"
#include "support/logging/logger.h"
#include "support/tcp/peer_trust.h"

namespace krv::support {

namespace vpn_tunnel_tcp_impl {

// A queued step's result for the caller waiting on it.
template <typename T>
struct ResultBox {
  std::mutex mu;
  std::condition_variable cv;
  bool complete = false;
  T result;

  void finish(T value) {
    std::lock_guard g(mu);
    if (complete) return;
    result = std::move(value);
    complete = true;
    cv.notify_all();
  }
  void finish() {
    std::lock_guard g(mu);
    complete = true;
    cv.notify_all();
  }
  // The result, or nothing when `seconds` of the process clock pass first.
  std::optional<T> wait(double seconds) {
    Clock& clock = processClock();
    const uint64_t now = clock.monotonicNs();
    const uint64_t deadline = now + static_cast<uint64_t>(seconds * 1e9);
    std::unique_lock lock(mu);
    while (!complete) {
      if (clock.monotonicNs() >= deadline) return std::nullopt;
      clock.waitUntil(lock, cv, deadline);
    }
    return result;
  }
};

}  // namespace vpn_tunnel_tcp_impl

using vpn_tunnel_tcp_impl::ResultBox;

VPNTunnelTCPConnection::VPNTunnelTCPConnection(std::string host, int64_t port, double ioTimeoutSec)
    : PooledTCPConnection(std::move(host), port), ioTimeoutSec_(ioTimeoutSec == 0 ? DEFAULT_IO_TIMEOUT_SEC : ioTimeoutSec) {
  if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
    queue = d->createSerialQueue("tessaru.TunnelTCP." + this->host);
  }
}

std::shared_ptr<VPNTunnelTCPConnection> VPNTunnelTCPConnection::create(std::string host, int64_t port,
                                                                       double ioTimeoutSec) {
  return std::shared_ptr<VPNTunnelTCPConnection>(new VPNTunnelTCPConnection(std::move(host), port, ioTimeoutSec));
}

VPNTunnelTCPConnection::~VPNTunnelTCPConnection() {
  std::shared_ptr<netext::TunnelTcpConnection> connection;
  std::unique_ptr<netext::TunnelTcpObservation> observers[2];
  std::unique_ptr<dispatch::Timer> timer;
  {
    std::lock_guard g(lock_);
    observers[0] = std::move(stateObserver);
    observers[1] = std::move(errorObserver);
    connection = std::move(tunnelConnection);
    timer = std::move(connectTimeoutTimer);
  }
  for (auto& o : observers) {
    if (o) o->invalidate();
  }
  if (connection) {
    connection->writeClose();
    connection->cancel();
  }
  if (timer) timer->cancel();
}

std::shared_ptr<netext::TunnelTcpConnection> VPNTunnelTCPConnection::connection() const {
  std::lock_guard g(lock_);
  return tunnelConnection;
}

void VPNTunnelTCPConnection::open() {
  if (!queue) {
    reportFailure(KRVLocalizedNetworkError::connectionError);
    return;
  }
  queue->async([self = shared_from_this()] { self->openOnQueue(); });
}

void VPNTunnelTCPConnection::openOnQueue() {
  if (done.get()) return;
  if (connection()) {
    Logger::verbose("TCP (tunnel) reusing connection to host: " + host + ", port: " + std::to_string(port));
    notifyConnected();
    return;
  }
  const std::shared_ptr<PacketTunnelProvider> provider = VpnExtensionInfo::getProvider();
  if (!provider || port < 0 || port > 65535) {
    Logger::error(ErrorMessage::EV_DATAPIPE_TUNNEL_PROVIDER_NIL);
    reportFailure(KRVLocalizedNetworkError::connectionError);
    return;
  }
  Logger::verbose("TCP (tunnel) opening connection to host: " + host + ", port: " + std::to_string(port));
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  const int64_t seconds = timeout();
  std::weak_ptr<VPNTunnelTCPConnection> weak = shared_from_this();
  auto timer = d ? d->createTimer(d->globalQueue(), seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0, 0,
                                  [self = shared_from_this()] {
                                    if (self->done.get()) return;
                                    Logger::debug("TCP (tunnel) connect timed for: " + self->host);
                                    self->close();
                                    self->reportFailure(KRVLocalizedNetworkError::timedOut);
                                  })
                 : nullptr;
  {
    std::lock_guard g(lock_);
    connectTimeoutTimer = std::move(timer);
  }
  std::shared_ptr<netext::TunnelTcpConnection> connection = provider->createTCPConnectionThroughTunnel(
      host, static_cast<uint16_t>(port), shouldUseTLS(), std::weak_ptr<netext::TunnelTcpTrustDelegate>(weak));
  if (!connection) {
    Logger::error(ErrorMessage::EV_DATAPIPE_TUNNEL_PROVIDER_NIL);
    dropTimer();
    reportFailure(KRVLocalizedNetworkError::connectionError);
    return;
  }
  {
    std::lock_guard g(lock_);
    tunnelConnection = connection;
  }
  auto states = connection->observeState([weak](netext::TunnelTcpState state) {
    if (auto self = weak.lock()) self->onState(state);
  });
  auto errors = connection->observeError([](const std::optional<netext::TunnelTcpError>& error) {
    if (error) Logger::error(ErrorMessage::EV_DATAPIPE_TUNNEL_TCP_CONNECTION_ERROR, error->description);
  });
  std::lock_guard g(lock_);
  stateObserver = std::move(states);
  errorObserver = std::move(errors);
}

void VPNTunnelTCPConnection::onState(netext::TunnelTcpState state) {
  Logger::verbose("TCP (tunnel) state now " + std::to_string(static_cast<int32_t>(state)) + ".");
  const std::shared_ptr<netext::TunnelTcpConnection> c = connection();
  if (state == netext::TunnelTcpState::kInvalid) {
    const std::optional<netext::TunnelTcpError> error = c ? c->error() : std::nullopt;
    if (error && !trustRefused_.load()) reportFailure(networkErrorForCode(error->code));
  } else if (state == netext::TunnelTcpState::kConnected) {
    Logger::debug("TCP (tunnel) connected.");
    dropTimer();
    notifyConnected();
  }
}

void VPNTunnelTCPConnection::notifyConnected() {
  {
    // The readiness below tells the reader it may read: the bytes that come
    // next are its answer, not news of their own.
    std::lock_guard g(ahead_->mu);
    ahead_->readerWaiting = false;
  }
  pumpReads();
  const std::shared_ptr<netext::TunnelTcpConnection> c = connection();
  const std::optional<std::string> remote = c ? std::optional<std::string>(c->remoteHostName()) : std::nullopt;
  const std::shared_ptr<TCPConnectionDelegate> d = delegate();
  if (d) d->didConnect(*this, remote);
  isReadyForWrite.store(true);
  if (d) d->readyForWrite(*this);
  isReadyForRead.store(true);
  if (d) d->readyForRead(*this);
}

void VPNTunnelTCPConnection::reportFailure(KRVLocalizedNetworkError error) {
  Logger::debug("TCP (tunnel) error: " + errorDescription(error));
  if (auto d = delegate()) d->didFailWithError(*this, error);
}

int64_t VPNTunnelTCPConnection::write(std::span<const uint8_t> data) {
  if (done.get() || !queue || queue->isCurrent()) return done.get() ? 0 : -1;
  auto box = std::make_shared<ResultBox<int64_t>>();
  box->result = static_cast<int64_t>(data.size());
  std::vector<uint8_t> bytes(data.begin(), data.end());
  queue->async([self = shared_from_this(), box, bytes = std::move(bytes)]() mutable {
    if (self->done.get()) return box->finish(0);
    const std::shared_ptr<netext::TunnelTcpConnection> c = self->connection();
    if (!c) {
      Logger::error(ErrorMessage::EV_DATAPIPE_TUNNEL_PROVIDER_NIL);
      box->finish(-1);
      self->reportFailure(KRVLocalizedNetworkError::connectionError);
      return;
    }
    if (!self->isReadyForWrite.load()) {
      Logger::debug("TCP (tunnel) write aborted, connection not ready for writing.");
      return box->finish(0);
    }
    Logger::verbose("TCP (tunnel) writing " + std::to_string(bytes.size()) + " bytes.");
    self->isReadyForWrite.store(false);
    std::weak_ptr<VPNTunnelTCPConnection> weak = self;
    c->write(std::move(bytes), [weak, box](std::optional<netext::TunnelTcpError> error) {
      const auto self = weak.lock();
      if (error) {
        Logger::error("TCP (tunnel) error writing: " + error->description);
        box->finish(-1);
        if (self) self->reportFailure(networkErrorForCode(error->code));
        return;
      }
      if (self) {
        self->isReadyForWrite.store(true);
        if (auto d = self->delegate()) d->readyForWrite(*self);
      }
      box->finish();
    });
  });
  const std::optional<int64_t> result = box->wait(ioTimeoutSec_);
  if (!result) {
    Logger::error("TCP (tunnel) write timed out waiting to write.");
    reportFailure(KRVLocalizedNetworkError::timedOut);
    return -1;
  }
  return *result;
}

void VPNTunnelTCPConnection::pumpReads() {
  if (done.get()) return;
  const std::shared_ptr<netext::TunnelTcpConnection> c = connection();
  if (!c) return;
  const std::shared_ptr<ReadAhead> ahead = ahead_;
  {
    std::lock_guard g(ahead->mu);
    if (ahead->pending || ahead->end || ahead->failed || ahead->unread() >= kReadAheadBytes) return;
    ahead->pending = true;
  }
  std::weak_ptr<VPNTunnelTCPConnection> weak = weak_from_this();
  std::weak_ptr<netext::TunnelTcpConnection> platform = c;
  c->readMinimumLength(0, kReadAheadChunkBytes,
                       [weak, ahead, platform](std::optional<std::vector<uint8_t>> data,
                                               std::optional<netext::TunnelTcpError> error) {
                         bool announce;
                         {
                           std::lock_guard g(ahead->mu);
                           ahead->pending = false;
                           if (error) {
                             ahead->failed = true;
                           } else if (!data || data->empty()) {
                             ahead->end = true;
                           } else {
                             if (ahead->offset > 0) {
                               ahead->bytes.erase(ahead->bytes.begin(),
                                                  ahead->bytes.begin() + static_cast<ptrdiff_t>(ahead->offset));
                               ahead->offset = 0;
                             }
                             ahead->bytes.insert(ahead->bytes.end(), data->begin(), data->end());
                           }
                           // The reader hears of bytes when it has taken all
                           // it was told of and no read of its waits (a read
                           // that leaves some tells it again): one word per
                           // batch, so no read it is sent on finds nothing.
                           announce = ahead->readerWaiting && !ahead->readerBlocked;
                           if (announce) ahead->readerWaiting = false;
                           ahead->changed.notify_all();
                         }
                         const auto self = weak.lock();
                         if (!self || self->done.get()) return;
                         if (error) {
                           const auto c = platform.lock();
                           Logger::debug("TCP (tunnel) error: " + error->description + ", isViable: " +
                                         (c && c->isViable() ? "true" : "false") + ", state: " +
                                         std::to_string(c ? static_cast<int32_t>(c->state()) : 0));
                           self->reportFailure(KRVLocalizedNetworkError::connectionError);
                           return;
                         }
                         self->pumpReads();
                         self->isReadyForRead.store(true);
                         if (!announce) return;
                         if (auto d = self->delegate()) d->readyForRead(*self);
                       });
}

std::optional<std::vector<uint8_t>> VPNTunnelTCPConnection::read(int64_t maxBytes) {
  if (done.get() || !queue || queue->isCurrent()) return std::nullopt;
  if (!connection()) {
    Logger::error("TCP (tunnel) read aborted, no connection");
    reportFailure(KRVLocalizedNetworkError::connectionError);
    return std::nullopt;
  }
  pumpReads();
  const std::shared_ptr<ReadAhead> ahead = ahead_;
  std::vector<uint8_t> bytes;
  bool leftBehind = false;
  {
    Clock& clock = processClock();
    const uint64_t deadline = clock.monotonicNs() + static_cast<uint64_t>(ioTimeoutSec_ * 1e9);
    std::unique_lock lock(ahead->mu);
    while (ahead->unread() == 0 && !ahead->end && !ahead->failed && !done.get()) {
      if (clock.monotonicNs() >= deadline) {
        ahead->readerBlocked = false;
        lock.unlock();
        Logger::error("TCP (tunnel) connection timed out.");
        reportFailure(KRVLocalizedNetworkError::timedOut);
        return std::nullopt;
      }
      ahead->readerBlocked = true;
      clock.waitUntil(lock, ahead->changed, deadline);
    }
    ahead->readerBlocked = false;
    if (done.get()) return std::nullopt;
    const size_t n = std::min(ahead->unread(), static_cast<size_t>(std::max<int64_t>(maxBytes, 1)));
    // Bytes this read leaves, or the peer's end behind the bytes it took:
    // no read of the platform connection comes to tell of them.
    leftBehind = ahead->unread() > n || (n > 0 && ahead->end);
    ahead->readerWaiting = !leftBehind;
    if (n > 0) {
      const auto first = ahead->bytes.begin() + static_cast<ptrdiff_t>(ahead->offset);
      bytes.assign(first, first + static_cast<ptrdiff_t>(n));
      ahead->offset += n;
    } else if (ahead->failed) {
      return std::nullopt;  // reported when it failed
    } else {
      atEnd_.store(true);  // every byte before the peer's end has been read
    }
  }
  pumpReads();  // room again: the next read goes out while this one is handled
  if (leftBehind) {
    // What this read left: the reader hears of it from here, not from the
    // reads that add to it.
    if (auto d = delegate()) d->readyForRead(*this);
  }
  return bytes;
}

TunnelFlowConnectOutcome VPNTunnelTCPConnection::flowConnectOutcome() const {
  const std::shared_ptr<netext::TunnelTcpConnection> c = connection();
  sockaddr_storage local{};
  sockaddr_storage remote{};
  if (!c || !c->socketEndpoints(&local, &remote)) return TunnelFlowConnectOutcome::kUnknown;
  auto engineForm = [](const sockaddr_storage& a) {
    SilSockAddress out{};
    const socklen_t length = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    sockAddressFromSockaddr(&out, reinterpret_cast<const sockaddr*>(&a), length);
    return out;
  };
  const SilSockAddress localAddress = engineForm(local);
  const SilSockAddress remoteAddress = engineForm(remote);
  return tunnelFlowOutcomes()->connectOutcome(localAddress, remoteAddress);
}

bool VPNTunnelTCPConnection::isIdleOpen() {
  if (done.get() || atEnd_.load()) return false;
  {
    // What the peer sent while idle (its end included) is in the read-ahead.
    std::lock_guard g(ahead_->mu);
    if (ahead_->unread() != 0 || ahead_->end || ahead_->failed) return false;
  }
  const std::shared_ptr<netext::TunnelTcpConnection> c = connection();
  return c && c->isViable() && !c->readableWhileIdle();
}

void VPNTunnelTCPConnection::close() {
  done.set(true);
  {
    std::lock_guard g(ahead_->mu);
    ahead_->changed.notify_all();  // a read waiting for bytes gives up at once
  }
  auto work = [this] {
    std::shared_ptr<netext::TunnelTcpConnection> c;
    {
      std::lock_guard g(lock_);
      c = std::move(tunnelConnection);
    }
    if (c) {
      Logger::verbose("TCP (tunnel) closing.");
      c->writeClose();
      c->cancel();
    }
    dropTimer();
  };
  if (!queue || queue->isCurrent() || queue->sync(work) != kStatusSuccess) work();
}

void VPNTunnelTCPConnection::dropTimer() {
  std::unique_ptr<dispatch::Timer> timer;
  {
    std::lock_guard g(lock_);
    timer = std::move(connectTimeoutTimer);
  }
  if (timer) timer->cancel();
}

bool VPNTunnelTCPConnection::shouldEvaluateTrust() { return !requireTrustedCert() || thumbprint().has_value(); }

void VPNTunnelTCPConnection::evaluateTrust(
    const std::vector<platform::CertificateDer>& peerCertificateChain,
    const std::function<void(std::shared_ptr<platform::TlsTrust>)>& completionHandler) {
  Logger::verbose("TCP (tunnel) evaluating trust for connection.");
  if (const std::optional<std::vector<uint8_t>> pinned = thumbprint()) {
    if (!thumbprintMatches(peerCertificateChain, *pinned)) {
      Logger::error("TCP (tunnel) certificate trust evaluation failed.");
      trustRefused_.store(true);
      reportFailure(KRVLocalizedNetworkError::certificateError);
      return;  // unanswered: the platform ends the handshake
    }
  }
  completionHandler(makeAcceptingTrust(peerCertificateChain, host));
}

}  // namespace krv::support
