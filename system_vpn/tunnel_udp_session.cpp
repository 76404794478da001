#include "system_vpn/tunnel_udp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace krv::netext {

ProviderError posixProviderError(int code) { return ProviderError{"NSPOSIXErrorDomain", code, std::strerror(code)}; }

namespace {

// The socket and its thread. The thread holds the core until it ends, so the
// callbacks it runs never outlive their session's state; the handle given to
// the caller cancels the core when it goes away.
class UdpSessionCore : public std::enable_shared_from_this<UdpSessionCore> {
 public:
  ~UdpSessionCore() {
    if (socket_ >= 0) ::close(socket_);
    if (wake_ >= 0) ::close(wake_);
  }

  void open(const std::string& host, uint16_t port, const TunnelUdpRoute& route);
  void startThread() {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  UdpSessionState state() const {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
  }
  void observe(TunnelUdpSession::StateObserver observer) {
    {
      std::lock_guard<std::mutex> g(mu_);
      observer_ = std::move(observer);
      reportState_ = observer_ != nullptr;
    }
    wake();
  }
  void setReadHandler(TunnelUdpSession::ReadHandler handler) {
    {
      std::lock_guard<std::mutex> g(mu_);
      reader_ = std::move(handler);
    }
    wake();
  }
  void write(std::vector<uint8_t> datagram, TunnelUdpSession::WriteCompletion completion) {
    bool accepted;
    {
      std::lock_guard<std::mutex> g(mu_);
      accepted = !cancelled_;
      if (accepted) writes_.push_back({std::move(datagram), std::move(completion)});
    }
    if (accepted) {
      wake();
    } else if (completion) {
      completion(posixProviderError(ECANCELED));
    }
  }
  void cancel() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (cancelled_) return;
      cancelled_ = true;
    }
    wake();
  }

 private:
  struct PendingWrite {
    std::vector<uint8_t> datagram;
    TunnelUdpSession::WriteCompletion completion;
  };

  void wake() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }
  void setState(UdpSessionState state) {
    std::lock_guard<std::mutex> g(mu_);
    if (state_ == state) return;
    state_ = state;
    reportState_ = observer_ != nullptr;
  }
  void run();

  mutable std::mutex mu_;
  UdpSessionState state_ = UdpSessionState::Preparing;
  bool reportState_ = false;
  bool cancelled_ = false;
  TunnelUdpSession::StateObserver observer_;
  TunnelUdpSession::ReadHandler reader_;
  std::deque<PendingWrite> writes_;
  int socket_ = -1;
  int wake_ = -1;
};

void UdpSessionCore::open(const std::string& host, uint16_t port, const TunnelUdpRoute& route) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_storage server{};
  socklen_t length = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&server);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&server);
  if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    length = sizeof *in4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof *in6;
  }
  bool ok = wake_ >= 0 && length != 0;
  if (ok) {
    socket_ = ::socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ok = socket_ >= 0 && route.bindToTunnel && route.bindToTunnel(socket_) &&
         ::connect(socket_, reinterpret_cast<sockaddr*>(&server), length) == 0;
  }
  std::lock_guard<std::mutex> g(mu_);
  state_ = ok ? UdpSessionState::Ready : UdpSessionState::Failed;
}

void UdpSessionCore::run() {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    TunnelUdpSession::StateObserver observer;
    TunnelUdpSession::ReadHandler reader;
    std::deque<PendingWrite> writes;
    UdpSessionState state;
    bool cancelled;
    {
      std::lock_guard<std::mutex> g(mu_);
      cancelled = cancelled_;
      if (cancelled && state_ != UdpSessionState::Cancelled) {
        state_ = UdpSessionState::Cancelled;
        reportState_ = observer_ != nullptr;
      }
      if (reportState_) observer = observer_;
      reportState_ = false;
      state = state_;
      reader = reader_;
      writes.swap(writes_);
    }
    if (observer) observer(state);
    for (PendingWrite& w : writes) {
      OptionalError error;
      if (cancelled) {
        error = posixProviderError(ECANCELED);
      } else if (state != UdpSessionState::Ready) {
        error = posixProviderError(ENOTCONN);
      } else if (::send(socket_, w.datagram.data(), w.datagram.size(), MSG_NOSIGNAL) < 0) {
        const int code = errno;
        error = posixProviderError(code);
        if (code == ENODEV || code == ENXIO || code == ENETDOWN) setState(UdpSessionState::Failed);
      }
      if (w.completion) w.completion(error);
    }
    if (cancelled) {
      // Drop the callbacks: they may hold their owners.
      std::lock_guard<std::mutex> g(mu_);
      observer_ = nullptr;
      reader_ = nullptr;
      if (writes_.empty()) return;
      continue;
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {socket_, static_cast<short>(reader && state == UdpSessionState::Ready ? POLLIN : 0), 0}};
    const int ready = ::poll(fds, socket_ >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
    }
    if (socket_ >= 0 && (fds[1].revents & (POLLIN | POLLERR)) && reader) {
      const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
      if (n >= 0) {
        const std::vector<std::vector<uint8_t>> datagrams{std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)};
        reader(&datagrams, std::nullopt);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        reader(nullptr, posixProviderError(errno));
      }
    }
  }
}

class TunnelUdpSessionHandle final : public TunnelUdpSession {
 public:
  explicit TunnelUdpSessionHandle(std::shared_ptr<UdpSessionCore> core) : core_(std::move(core)) {}
  ~TunnelUdpSessionHandle() override { core_->cancel(); }

  UdpSessionState state() const override { return core_->state(); }
  void observeState(StateObserver observer) override { core_->observe(std::move(observer)); }
  void setReadHandler(ReadHandler handler, uint32_t) override { core_->setReadHandler(std::move(handler)); }
  void writeDatagram(std::vector<uint8_t> datagram, WriteCompletion completion) override {
    core_->write(std::move(datagram), std::move(completion));
  }
  void cancel() override { core_->cancel(); }

 private:
  const std::shared_ptr<UdpSessionCore> core_;
};

}  // namespace

std::shared_ptr<TunnelUdpSession> TunnelUdpSession::create(const std::string& host, uint16_t port,
                                                           const TunnelUdpRoute& route) {
  auto core = std::make_shared<UdpSessionCore>();
  core->open(host, port, route);
  core->startThread();
  return std::make_shared<TunnelUdpSessionHandle>(std::move(core));
}

}  // namespace krv::netext
