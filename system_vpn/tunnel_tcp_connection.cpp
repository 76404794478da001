#include "system_vpn/tunnel_tcp_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "sil/dnssd/device_resolver.h"
#include "sil/dnssd/dns_service.h"
#include "platform/stream/tls_client.h"

namespace krv::netext {

namespace tunnel_tcp_impl {

struct ReadRequest {
  size_t minimum;
  size_t maximum;
  TunnelTcpConnection::ReadCompletion completion;
  std::vector<uint8_t> data;
};
struct WriteRequest {
  std::vector<uint8_t> data;
  size_t sent = 0;
  TunnelTcpConnection::WriteCompletion completion;
};
using Observer = std::variant<TunnelTcpConnection::StateObserver, TunnelTcpConnection::ErrorObserver>;

TunnelTcpError posixError(int error) { return {platform::kStreamPosixErrorDomain, error, std::strerror(error)}; }
TunnelTcpError tlsError(const platform::TlsTrustFailure& f) {
  return {platform::kStreamTlsErrorDomain, f.code, f.description};
}

}  // namespace tunnel_tcp_impl

class TunnelTcpConnectionCore : public std::enable_shared_from_this<TunnelTcpConnectionCore> {
 public:
  TunnelTcpConnectionCore(std::string host, uint16_t port, bool tls, std::weak_ptr<TunnelTcpTrustDelegate> delegate,
                          TunnelTcpRoute route)
      : host_(std::move(host)),
        port_(port),
        useTls_(tls),
        delegate_(std::move(delegate)),
        route_(std::move(route)),
        wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TunnelTcpConnectionCore() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  void start() {
    if (wake_ < 0) {
      fail(tunnel_tcp_impl::posixError(EMFILE));
      return;
    }
    {
      std::lock_guard g(mu_);
      running_ = true;
    }
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  const std::string& host() const { return host_; }

  TunnelTcpState state() const {
    std::lock_guard g(mu_);
    return state_;
  }
  std::optional<TunnelTcpError> error() const {
    std::lock_guard g(mu_);
    return error_;
  }
  // Noted by the connection's thread, or (when that thread has not come
  // round to it yet) seen waiting on the socket now: input or the peer's end
  // that came while the connection was idle makes it unfit to be lent again.
  bool readableWhileIdle() const {
    std::lock_guard g(mu_);
    if (idleReadable_) return true;
    if (fd_ < 0) return false;
    pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  bool socketEndpoints(sockaddr_storage* local, sockaddr_storage* remote) const {
    std::lock_guard g(mu_);
    if (!endpointsKnown_) return false;
    if (local) *local = local_;
    if (remote) *remote = remote_;
    return true;
  }

  uint64_t addObserver(tunnel_tcp_impl::Observer observer) {
    std::lock_guard g(mu_);
    const uint64_t id = nextId_++;
    observers_.emplace(id, std::move(observer));
    initials_.push_back(id);
    wakeLocked();
    return id;
  }
  void removeObserver(uint64_t id) {
    tunnel_tcp_impl::Observer dropped;
    std::lock_guard g(mu_);
    auto it = observers_.find(id);
    if (it == observers_.end()) return;
    dropped = std::move(it->second);
    observers_.erase(it);
  }

  void read(size_t minimum, size_t maximum, TunnelTcpConnection::ReadCompletion completion) {
    std::unique_lock lock(mu_);
    if (!threadAlive()) {
      lock.unlock();
      if (completion) completion(std::nullopt, tunnel_tcp_impl::posixError(ECANCELED));
      return;
    }
    reads_.push_back({minimum, std::max<size_t>(maximum, 1), std::move(completion), {}});
    wakeLocked();
  }
  void write(std::vector<uint8_t> data, TunnelTcpConnection::WriteCompletion completion) {
    std::unique_lock lock(mu_);
    if (!threadAlive()) {
      lock.unlock();
      if (completion) completion(tunnel_tcp_impl::posixError(ECANCELED));
      return;
    }
    writes_.push_back({std::move(data), 0, std::move(completion)});
    wakeLocked();
  }
  void writeClose() {
    std::lock_guard g(mu_);
    writeCloseRequested_ = true;
    wakeLocked();
  }
  void cancel() {
    std::lock_guard g(mu_);
    cancelRequested_ = true;
    wakeLocked();
  }

 private:
  bool threadAlive() const { return running_ && !exited_; }
  void wakeLocked() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  bool cancelRequested() {
    std::lock_guard g(mu_);
    return cancelRequested_;
  }

  // Runs the first call of observers added since the last pass.
  void deliverInitials() {
    std::vector<std::pair<tunnel_tcp_impl::Observer, bool>> calls;
    TunnelTcpState state;
    std::optional<TunnelTcpError> error;
    {
      std::lock_guard g(mu_);
      for (uint64_t id : initials_) {
        auto it = observers_.find(id);
        if (it != observers_.end()) calls.emplace_back(it->second, true);
      }
      initials_.clear();
      state = state_;
      error = error_;
    }
    for (auto& [observer, unused] : calls) call(observer, state, error);
  }
  static void call(const tunnel_tcp_impl::Observer& observer, TunnelTcpState state,
                   const std::optional<TunnelTcpError>& error) {
    if (auto* s = std::get_if<TunnelTcpConnection::StateObserver>(&observer)) {
      if (*s) (*s)(state);
    } else if (auto* e = std::get_if<TunnelTcpConnection::ErrorObserver>(&observer)) {
      if (*e) (*e)(error);
    }
  }
  // Notifies the observers of one kind (state or error) of the current values.
  void notify(bool stateKind) {
    std::vector<tunnel_tcp_impl::Observer> calls;
    TunnelTcpState state;
    std::optional<TunnelTcpError> error;
    {
      std::lock_guard g(mu_);
      for (const auto& [id, o] : observers_) {
        if (std::holds_alternative<TunnelTcpConnection::StateObserver>(o) == stateKind) calls.push_back(o);
      }
      state = state_;
      error = error_;
    }
    for (const auto& o : calls) call(o, state, error);
  }
  void setState(TunnelTcpState state) {
    {
      std::lock_guard g(mu_);
      if (state_ == state) return;
      state_ = state;
    }
    notify(true);
  }
  void setError(TunnelTcpError error) {
    {
      std::lock_guard g(mu_);
      error_ = std::move(error);
    }
    notify(false);
  }
  // A failure before the connection was made: the error, then state 0.
  void fail(TunnelTcpError error) {
    setError(std::move(error));
    setState(TunnelTcpState::kInvalid);
  }

  // Waits until the socket has one of `events` (or an error or its hang-up);
  // false once cancelled. A wake-up for anything else (an observer added, a
  // read or write queued) delivers what it must and waits on: a connect in
  // progress is never taken for one made.
  bool waitFor(int fd, short events) {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      if (p[1].revents) drainWake();
      deliverInitials();
      if (cancelRequested()) return false;
      if (p[0].revents) return true;
    }
  }
  void drainWake() {
    uint64_t drained;
    [[maybe_unused]] const ssize_t n = ::read(wake_, &drained, sizeof drained);
  }

  // The connected socket, or -1 after fail() (or a cancel, -2).
  int connectSocket() {
    platform::DeviceLookup lookup;
    lookup.host = host_;
    lookup.servers = route_.dnsServers;
    lookup.device = route_.interfaceName;
    lookup.port = route_.dnsPort;
    std::vector<sockaddr_storage> addresses;
    const int32_t resolved = platform::resolveOnDevice(lookup, [this] {
      deliverInitials();
      return cancelRequested();
    }, &addresses);
    if (cancelRequested()) return -2;
    if (resolved != platform::kDnsServiceErrNoError) {
      fail({platform::kStreamNetworkErrorDomain, platform::kStreamHostNotFound,
            "the name " + host_ + " was not resolved through the tunnel (" + std::to_string(resolved) + ")"});
      return -1;
    }
    int lastError = ECONNREFUSED;
    for (sockaddr_storage& a : addresses) {
      const int family = a.ss_family;
      socklen_t length;
      if (family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port_);
        length = sizeof(sockaddr_in);
      } else {
        reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(port_);
        length = sizeof(sockaddr_in6);
      }
      const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      if (route_.bindToTunnel && !route_.bindToTunnel(fd)) {
        ::close(fd);
        lastError = ENODEV;
        continue;
      }
      int error = 0;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          if (!waitFor(fd, POLLOUT)) {
            ::close(fd);
            return -2;
          }
          socklen_t l = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &l) != 0) error = errno;
        }
      }
      if (error == 0) return fd;
      lastError = error;
      ::close(fd);
    }
    fail(tunnel_tcp_impl::posixError(lastError));
    return -1;
  }

  std::optional<platform::TlsTrustFailure> judgePeer(const std::vector<platform::CertificateDer>& chain) {
    const std::shared_ptr<TunnelTcpTrustDelegate> delegate = delegate_.lock();
    if (!delegate || !delegate->shouldEvaluateTrust()) return platform::defaultTlsPeerCheck(host_)(chain);
    std::shared_ptr<platform::TlsTrust> answer;
    bool answering = true;
    delegate->evaluateTrust(chain, [&answer, &answering](std::shared_ptr<platform::TlsTrust> trust) {
      if (answering) answer = std::move(trust);
    });
    answering = false;
    if (!answer) return platform::TlsTrustFailure{platform::kTlsErrorBadCertificate, "the certificate was refused"};
    platform::TlsTrustFailure failure;
    if (answer->evaluate(&failure)) return std::nullopt;
    return failure;
  }

  void run() {
    pthread_setname_np(pthread_self(), "tunnel tcp");
    deliverInitials();
    setState(TunnelTcpState::kConnecting);
    const int fd = connectSocket();
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard g(mu_);
        fd_ = fd;
        socklen_t localLength = sizeof local_;
        socklen_t remoteLength = sizeof remote_;
        endpointsKnown_ = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &localLength) == 0 &&
                          ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote_), &remoteLength) == 0;
      }
      bool ready = true;
      if (useTls_) {
        tls_ = platform::TlsClient::create(fd, host_, [this](const std::vector<platform::CertificateDer>& chain) {
          return judgePeer(chain);
        });
        if (!tls_) {
          fail({platform::kStreamTlsErrorDomain, platform::kTlsErrorProtocol, "no TLS session"});
          ready = false;
        }
        while (ready) {
          const platform::TlsClient::Progress p = tls_->handshake();
          if (p == platform::TlsClient::Progress::kDone) break;
          if (p == platform::TlsClient::Progress::kFailed) {
            fail(tunnel_tcp_impl::tlsError(tls_->failure()));
            ready = false;
          } else if (!waitFor(fd, p == platform::TlsClient::Progress::kWantRead ? POLLIN : POLLOUT)) {
            ready = false;
          }
        }
      }
      if (ready && !cancelRequested()) setState(TunnelTcpState::kConnected);
    }
    ioLoop();
    finish();
  }

  // Fails what is pending with `error`.
  void failPending(const TunnelTcpError& error) {
    std::deque<tunnel_tcp_impl::ReadRequest> reads;
    std::deque<tunnel_tcp_impl::WriteRequest> writes;
    {
      std::lock_guard g(mu_);
      reads.swap(reads_);
      writes.swap(writes_);
    }
    for (auto& r : reads) {
      if (r.completion) r.completion(std::nullopt, error);
    }
    for (auto& w : writes) {
      if (w.completion) w.completion(error);
    }
  }

  // A failure of the connected socket: state 4 with the error.
  void failIo(const TunnelTcpError& error) {
    ioFailed_ = true;
    setError(error);
    setState(TunnelTcpState::kDisconnected);
  }

  void serveReads(bool* wantIn, bool* wantOut) {
    for (;;) {
      tunnel_tcp_impl::ReadRequest* front;
      {
        std::lock_guard g(mu_);
        if (reads_.empty()) return;
        front = &reads_.front();
      }
      if (!atEnd_) {
        const size_t room = front->maximum - front->data.size();
        std::vector<uint8_t> buffer(room);
        size_t got = 0;
        bool end = false;
        if (tls_) {
          // A TLS read gives one record at most: gather every record waiting.
          platform::TlsClient::Io io;
          do {
            io = tls_->read(buffer.data() + got, room - got);
            got += io.count;
          } while (io.count > 0 && got < room);
          end = io.atEnd;
          if (io.progress == platform::TlsClient::Progress::kFailed && !got) {
            return failIo(tunnel_tcp_impl::tlsError(tls_->failure()));
          }
          if (!got && !end) {
            (io.progress == platform::TlsClient::Progress::kWantWrite ? *wantOut : *wantIn) = true;
            return;
          }
        } else {
          const ssize_t n = ::recv(fd_, buffer.data(), room, MSG_DONTWAIT);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
              *wantIn = true;
              return;
            }
            return failIo(tunnel_tcp_impl::posixError(errno));
          }
          got = static_cast<size_t>(n);
          end = n == 0;
        }
        if (end) atEnd_ = true;
        if (got > 0 || end) {
          // Bytes a read asked for were taken: what the peer sends while no
          // read waits is watched for afresh (the end stays noted).
          std::lock_guard g(mu_);
          idleReadable_ = end;
        }
        front->data.insert(front->data.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got));
        if (!atEnd_ && front->data.size() < std::max<size_t>(front->minimum, 1)) continue;
      }
      tunnel_tcp_impl::ReadRequest done;
      {
        std::lock_guard g(mu_);
        done = std::move(reads_.front());
        reads_.pop_front();
      }
      if (done.completion) done.completion(std::move(done.data), std::nullopt);
    }
  }

  void serveWrites(bool* wantOut) {
    for (;;) {
      tunnel_tcp_impl::WriteRequest* front;
      {
        std::lock_guard g(mu_);
        if (writes_.empty()) break;
        front = &writes_.front();
      }
      while (front->sent < front->data.size()) {
        const uint8_t* at = front->data.data() + front->sent;
        const size_t left = front->data.size() - front->sent;
        if (tls_) {
          const platform::TlsClient::Io io = tls_->write(at, left);
          if (io.progress == platform::TlsClient::Progress::kFailed) return failIo(tunnel_tcp_impl::tlsError(tls_->failure()));
          if (io.count == 0) {
            *wantOut = true;
            return;
          }
          front->sent += io.count;
        } else {
          const ssize_t n = ::send(fd_, at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
              *wantOut = true;
              return;
            }
            return failIo(tunnel_tcp_impl::posixError(errno));
          }
          front->sent += static_cast<size_t>(n);
        }
      }
      tunnel_tcp_impl::WriteRequest done;
      {
        std::lock_guard g(mu_);
        done = std::move(writes_.front());
        writes_.pop_front();
      }
      if (done.completion) done.completion(std::nullopt);
    }
    bool closeNow;
    {
      std::lock_guard g(mu_);
      closeNow = writeCloseRequested_ && !writeClosed_;
      writeClosed_ = writeClosed_ || closeNow;
    }
    if (closeNow) {
      if (tls_) tls_->shutdown();
      ::shutdown(fd_, SHUT_WR);
    }
  }

  void ioLoop() {
    for (;;) {
      deliverInitials();
      if (cancelRequested()) return;
      bool wantIn = false;
      bool wantOut = false;
      const bool usable = fd_ >= 0 && state() == TunnelTcpState::kConnected && !ioFailed_;
      if (usable) {
        serveWrites(&wantOut);
        if (!ioFailed_) serveReads(&wantIn, &wantOut);
      }
      if (!usable || ioFailed_) {
        std::optional<TunnelTcpError> e = error();
        if (!e) e = tunnel_tcp_impl::posixError(ENOTCONN);
        bool pending;
        {
          std::lock_guard g(mu_);
          pending = !reads_.empty() || !writes_.empty();
        }
        if (pending && (ioFailed_ || state() == TunnelTcpState::kInvalid)) failPending(*e);
        wantIn = wantOut = false;
      }
      // With no read waiting, the socket is still watched once for input:
      // a peer that ends (or writes to) an idle connection is noted, so the
      // connection is not lent for another exchange.
      bool watchIdle = false;
      if (usable && !ioFailed_ && !wantIn && !atEnd_) {
        std::lock_guard g(mu_);
        watchIdle = reads_.empty() && !idleReadable_;
      }
      pollfd p[2] = {{-1, 0, 0}, {wake_, POLLIN, 0}};
      if (usable && !ioFailed_ && (wantIn || wantOut || watchIdle)) {
        p[0].fd = fd_;
        p[0].events = static_cast<short>((wantIn || watchIdle ? POLLIN | POLLRDHUP : 0) | (wantOut ? POLLOUT : 0));
      }
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      if (watchIdle && (p[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        std::lock_guard g(mu_);
        if (reads_.empty()) idleReadable_ = true;
      }
      if (p[1].revents) drainWake();
    }
  }

  void finish() {
    setState(TunnelTcpState::kCancelled);
    failPending(tunnel_tcp_impl::posixError(ECANCELED));
    tls_.reset();
    std::lock_guard g(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    exited_ = true;
    observers_.clear();
  }

  const std::string host_;
  const uint16_t port_;
  const bool useTls_;
  const std::weak_ptr<TunnelTcpTrustDelegate> delegate_;
  const TunnelTcpRoute route_;
  const int wake_;

  mutable std::mutex mu_;
  TunnelTcpState state_ = TunnelTcpState::kInvalid;
  std::optional<TunnelTcpError> error_;
  std::map<uint64_t, tunnel_tcp_impl::Observer> observers_;
  std::vector<uint64_t> initials_;
  uint64_t nextId_ = 1;
  std::deque<tunnel_tcp_impl::ReadRequest> reads_;
  std::deque<tunnel_tcp_impl::WriteRequest> writes_;
  bool writeCloseRequested_ = false;
  bool writeClosed_ = false;
  bool cancelRequested_ = false;
  bool running_ = false;
  bool exited_ = false;
  bool idleReadable_ = false;  // input or the peer's end came while no read waited
  bool endpointsKnown_ = false;
  sockaddr_storage local_{};
  sockaddr_storage remote_{};

  // The thread's own.
  int fd_ = -1;
  std::unique_ptr<platform::TlsClient> tls_;
  bool atEnd_ = false;
  bool ioFailed_ = false;
};

void TunnelTcpObservation::invalidate() {
  if (auto core = core_.lock()) core->removeObserver(id_);
  core_.reset();
}

std::shared_ptr<TunnelTcpConnection> TunnelTcpConnection::create(std::string host, uint16_t port, bool enableTLS,
                                                                 std::weak_ptr<TunnelTcpTrustDelegate> delegate,
                                                                 TunnelTcpRoute route) {
  auto core = std::make_shared<TunnelTcpConnectionCore>(std::move(host), port, enableTLS, std::move(delegate),
                                                        std::move(route));
  core->start();
  return std::shared_ptr<TunnelTcpConnection>(new TunnelTcpConnection(std::move(core)));
}

TunnelTcpConnection::~TunnelTcpConnection() { core_->cancel(); }

TunnelTcpState TunnelTcpConnection::state() const { return core_->state(); }
std::optional<TunnelTcpError> TunnelTcpConnection::error() const { return core_->error(); }
bool TunnelTcpConnection::isViable() const { return state() == TunnelTcpState::kConnected && !error(); }
bool TunnelTcpConnection::readableWhileIdle() const { return core_->readableWhileIdle(); }
bool TunnelTcpConnection::socketEndpoints(sockaddr_storage* local, sockaddr_storage* remote) const {
  return core_->socketEndpoints(local, remote);
}
const std::string& TunnelTcpConnection::remoteHostName() const { return core_->host(); }

std::unique_ptr<TunnelTcpObservation> TunnelTcpConnection::observeState(StateObserver observer) {
  return std::make_unique<TunnelTcpObservation>(core_, core_->addObserver(std::move(observer)));
}
std::unique_ptr<TunnelTcpObservation> TunnelTcpConnection::observeError(ErrorObserver observer) {
  return std::make_unique<TunnelTcpObservation>(core_, core_->addObserver(std::move(observer)));
}

void TunnelTcpConnection::readMinimumLength(size_t minimum, size_t maximum, ReadCompletion completion) {
  core_->read(minimum, maximum, std::move(completion));
}
void TunnelTcpConnection::write(std::vector<uint8_t> data, WriteCompletion completion) {
  core_->write(std::move(data), std::move(completion));
}
void TunnelTcpConnection::writeClose() { core_->writeClose(); }
void TunnelTcpConnection::cancel() { core_->cancel(); }

}  // namespace krv::netext
