#include "support/tcp/stream_tcp_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/ip/sockaddr.h"
#include "services/session/session_services.h"
#include "sil/sock/socket.h"
#include "support/logging/logger.h"
#include "support/tcp/peer_trust.h"

namespace krv::support {

namespace stream_tcp_impl {

const char* eventName(platform::StreamEvent event) {
  switch (event) {
    case platform::StreamEvent::kOpenCompleted: return "openCompleted";
    case platform::StreamEvent::kHasBytesAvailable: return "hasBytesAvailable";
    case platform::StreamEvent::kHasSpaceAvailable: return "hasSpaceAvailable";
    case platform::StreamEvent::kErrorOccurred: return "errorOccurred";
    case platform::StreamEvent::kEndEncountered: return "endEncountered";
  }
  return "Unknown";
}

// Keeps the socket out of the tunnel with the socket layer's protect
// function, which finds the interface by the socket's local address: the
// socket is first bound to the address the tunnel's own transport leaves
// from. Without a running socket layer or tunnel nothing is done: no
// tunnel route can capture the socket then.
void protectStreamSocket(int fd, int family) {
  SILSock::CProvider* provider = nullptr;
  if (SILSock::getDefaultProvider(&provider) != kStatusSuccess || !provider) return;
  SilSockAddress server{};
  SilSockAddress local{};
  if (clientGetPeerAddresses(&server, &local) == kStatusSuccess) {
    const uint16_t wanted = family == AF_INET6 ? kSilFamilyIpv6 : kSilFamilyIpv4;
    if (silFamily(local) == wanted) {
      SilBsdSockaddr address = silNetToBsdSockaddr(local);
      if (family == AF_INET) address.in.sin_port = 0;
      if (family == AF_INET6) address.in6.sin6_port = 0;
      if (address.length) ::bind(fd, &address.sa, address.length);
    }
  }
  const int32_t descriptor = fd;
  SILSock::providerIoctl(provider, SILSock::kProviderIoctlProtectDescriptor, &descriptor, sizeof descriptor, nullptr,
                         0, nullptr);
  SILSock::release(provider);
}

}  // namespace stream_tcp_impl

StreamTCPConnection::StreamTCPConnection(std::string host, int64_t port)
    : PooledTCPConnection(std::move(host), port) {
  setThroughTunnel(false);
  if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
    syncQueue = d->createSerialQueue("tessaru.StreamTcp-" + this->host);
    streamQueue = d->createSerialQueue("tessaru.StreamTcpNet-" + this->host);
  }
}

std::shared_ptr<StreamTCPConnection> StreamTCPConnection::create(std::string host, int64_t port) {
  return std::shared_ptr<StreamTCPConnection>(new StreamTCPConnection(std::move(host), port));
}

StreamTCPConnection::~StreamTCPConnection() {
  closeStreams();
  dropTimer();
}

void StreamTCPConnection::onSyncQueue(const std::function<void()>& work) {
  if (!syncQueue || syncQueue->isCurrent() || syncQueue->sync(work) != kStatusSuccess) work();
}

void StreamTCPConnection::open() {
  if (!syncQueue) {
    reportFailure(KRVLocalizedNetworkError::connectionError);
    return;
  }
  syncQueue->async([self = shared_from_this()] { self->openOnQueue(); });
}

void StreamTCPConnection::openOnQueue() {
  if (done.get()) return;
  if (inputStream && outputStream) {
    if (auto d = delegate()) {
      d->didConnect(*this, std::nullopt);
      d->readyForWrite(*this);
      d->readyForRead(*this);
    }
    return;
  }
  if (port < 0 || port > 65535) {
    Logger::error(ErrorMessage::EV_DATAPIPE_TCP_OPEN_STREAM_ERROR, host, port);
    reportFailure(KRVLocalizedNetworkError::connectionError);
    return;
  }
  platform::getStreamsToHost(host, static_cast<uint16_t>(port), &inputStream, &outputStream);
  if (!inputStream || !outputStream) {
    Logger::error(ErrorMessage::EV_DATAPIPE_TCP_OPEN_STREAM_ERROR, host, port);
    reportFailure(KRVLocalizedNetworkError::connectionError);
    return;
  }
  inputStream->setSocketProtection(stream_tcp_impl::protectStreamSocket);
  if (shouldUseTLS()) {
    platform::StreamTlsSettings tls;
    tls.negotiate = true;
    const std::optional<std::vector<uint8_t>> pinned = thumbprint();
    if (pinned || !requireTrustedCert()) {
      // A pinned leaf, or trust off: the chain with its recoverable
      // failures accepted. Otherwise the platform's own evaluation.
      std::weak_ptr<StreamTCPConnection> weak = shared_from_this();
      tls.peerCheck = [weak, pinned, host = host](const std::vector<platform::CertificateDer>& chain)
          -> std::optional<platform::TlsTrustFailure> {
        if (pinned && !thumbprintMatches(chain, *pinned)) {
          return platform::TlsTrustFailure{platform::kTlsErrorBadCertificate, "certificate thumbprint mismatch"};
        }
        auto trust = makeAcceptingTrust(chain, host);
        platform::TlsTrustFailure failure;
        if (trust->evaluate(&failure)) return std::nullopt;
        return failure;
      };
    }
    inputStream->setTlsSettings(std::move(tls));
  }
  std::weak_ptr<StreamTCPConnection> weak = shared_from_this();
  inputStream->setDelegate([weak](platform::StreamEvent event) {
    Logger::verbose(ErrorMessage::EV_DATAPIPE_TCP_INPUT, stream_tcp_impl::eventName(event));
    if (auto self = weak.lock()) self->syncQueue->async([self, event] { self->handleEvent(true, event); });
  });
  outputStream->setDelegate([weak](platform::StreamEvent event) {
    Logger::verbose(ErrorMessage::EV_DATAPIPE_TCP_OUTPUT_EVENT, stream_tcp_impl::eventName(event));
    if (auto self = weak.lock()) self->syncQueue->async([self, event] { self->handleEvent(false, event); });
  });
  inputStream->scheduleOn(streamQueue);
  outputStream->scheduleOn(streamQueue);
  inputStream->open();
  outputStream->open();
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  const int64_t seconds = timeout();
  auto timer = d ? d->createTimer(streamQueue, seconds > 0 ? static_cast<uint64_t>(seconds) * 1000 : 0, 0,
                                  [self = shared_from_this()] {
                                    Logger::debug(ErrorMessage::EV_DATAPIPE_TCP_HOST_TIME, self->host);
                                    self->close();
                                    self->reportFailure(KRVLocalizedNetworkError::timedOut);
                                  })
                 : nullptr;
  std::lock_guard g(timerLock_);
  connectTimeoutTimer = std::move(timer);
}

void StreamTCPConnection::handleEvent(bool input, platform::StreamEvent event) {
  if (done.get()) return;
  auto d = delegate();
  if (input) {
    switch (event) {
      case platform::StreamEvent::kOpenCompleted: dropTimer(); break;
      case platform::StreamEvent::kHasBytesAvailable:
        Logger::verbose(ErrorMessage::EV_DATAPIPE_TCP_READY);
        if (d) d->readyForRead(*this);
        break;
      case platform::StreamEvent::kErrorOccurred:
        handleStreamError("input", inputStream ? inputStream->streamError() : std::nullopt);
        break;
      default: break;
    }
    return;
  }
  switch (event) {
    case platform::StreamEvent::kOpenCompleted:
      Logger::debug(ErrorMessage::EV_DATAPIPE_TCP_CONNECTED);
      if (d) d->didConnect(*this, std::nullopt);
      break;
    case platform::StreamEvent::kHasSpaceAvailable:
      if (d) d->readyForWrite(*this);
      break;
    case platform::StreamEvent::kErrorOccurred:
      handleStreamError("output", outputStream ? outputStream->streamError() : std::nullopt);
      break;
    default: break;
  }
}

void StreamTCPConnection::handleStreamError(const char* name, const std::optional<platform::StreamError>& error) {
  const KRVLocalizedNetworkError chosen =
      error ? networkErrorForCode(error->code) : KRVLocalizedNetworkError::connectionError;
  Logger::warning(ErrorMessage::EV_DATAPIPE_TCP_STREAM_ERR, name, debugString(chosen));
  if (error && !error->description.empty()) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_TCP_STREAM_ERR_INFO, name, error->description);
  }
  reportFailure(chosen);
}

void StreamTCPConnection::reportFailure(KRVLocalizedNetworkError error) {
  Logger::debug(ErrorMessage::EV_DATAPIPE_TCP_ERR, errorDescription(error));
  if (auto d = delegate()) d->didFailWithError(*this, error);
}

int64_t StreamTCPConnection::write(std::span<const uint8_t> data) {
  if (done.get()) return 0;
  int64_t result = 0;
  onSyncQueue([&] {
    if (done.get()) {
      result = 0;
      return;
    }
    if (!outputStream) {
      Logger::error(ErrorMessage::EV_DATAPIPE_TCP_OUTPUT_STREAM_NIL);
      result = -1;
      return;
    }
    result = outputStream->write(data.data(), data.size());
    if (const auto e = outputStream->streamError()) {
      Logger::error(ErrorMessage::EV_DATAPIPE_TCP_OUTPUT_WRITE_ERR, e->description);
    }
    if (result < 0) {
      Logger::error(ErrorMessage::EV_DATAPIPE_TCP_ERR_CODE);
      reportFailure(KRVLocalizedNetworkError::connectionError);
    }
  });
  return result;
}

std::optional<std::vector<uint8_t>> StreamTCPConnection::read(int64_t maxBytes) {
  if (done.get()) return std::nullopt;
  std::optional<std::vector<uint8_t>> result;
  onSyncQueue([&] {
    if (done.get()) return;
    if (!inputStream) {
      Logger::error(ErrorMessage::EV_DATAPIPE_TCP_OUTPUT_STREAM_NIL);
      reportFailure(KRVLocalizedNetworkError::connectionError);
      return;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int64_t>(maxBytes, 0)));
    if (!inputStream->hasBytesAvailable()) {
      Logger::verbose(ErrorMessage::EV_DATAPIPE_TCP_NO_DATA);
      result.emplace();
      return;
    }
    const int64_t count = inputStream->read(buffer.data(), buffer.size());
    Logger::verbose(ErrorMessage::EV_DATAPIPE_TCP_BYTE_COUNT, count);
    if (count == -1) {
      Logger::error(ErrorMessage::EV_DATAPIPE_ERROR_READING_BYTES_FROM_STREAM);
      reportFailure(KRVLocalizedNetworkError::connectionError);
      return;
    }
    if (count == 0) {
      Logger::verbose(ErrorMessage::EV_DATAPIPE_TCP_END_OF_STREAM);
      atEnd_.store(true);
    }
    buffer.resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
    result = std::move(buffer);
  });
  return result;
}

bool StreamTCPConnection::isIdleOpen() {
  if (done.get() || atEnd_.load()) return false;
  bool open = false;
  onSyncQueue([&] {
    // The input stream polls the socket (and a TLS session its records):
    // the peer's end, a reset and stray bytes all read as available.
    open = !done.get() && inputStream && outputStream &&
           inputStream->streamStatus() == platform::StreamStatus::kOpen &&
           outputStream->streamStatus() == platform::StreamStatus::kOpen && !inputStream->hasBytesAvailable();
  });
  return open;
}

void StreamTCPConnection::close() {
  done.set(true);
  onSyncQueue([this] {
    closeStreams();
    dropTimer();
  });
}

void StreamTCPConnection::closeStreams() {
  for (platform::SocketStream* s : {static_cast<platform::SocketStream*>(inputStream.get()),
                                    static_cast<platform::SocketStream*>(outputStream.get())}) {
    if (!s) continue;
    s->unschedule();
    s->setDelegate(nullptr);
    s->close();
  }
  inputStream.reset();
  outputStream.reset();
}

void StreamTCPConnection::dropTimer() {
  std::unique_ptr<dispatch::Timer> timer;
  {
    std::lock_guard g(timerLock_);
    timer = std::move(connectTimeoutTimer);
  }
  if (timer) timer->cancel();
}

}  // namespace krv::support
