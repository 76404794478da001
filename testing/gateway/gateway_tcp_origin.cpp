#include "testing/gateway/gateway_tcp_origin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

namespace krv::gateway {
namespace {

constexpr uint64_t kOriginWakeKey = UINT64_MAX;
constexpr uint64_t kOriginListenerBit = uint64_t{1} << 62;
constexpr uint64_t kOriginAcceptBit = uint64_t{1} << 63;
constexpr size_t kOriginReadChunk = 64 * 1024;

socklen_t originSockaddr(const GwTcpEndpoint& e, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (e.family == 2) {
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, e.address.data(), 4);
    a->sin_port = htons(e.port);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(out);
  a->sin6_family = AF_INET6;
  std::memcpy(&a->sin6_addr, e.address.data(), 16);
  a->sin6_port = htons(e.port);
  return sizeof(sockaddr_in6);
}

GwTcpEndpoint originEndpoint(const sockaddr_storage& s) {
  GwTcpEndpoint e;
  if (s.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
    e.family = 2;
    std::memcpy(e.address.data(), &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
  } else if (s.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
    e.family = 23;
    std::memcpy(e.address.data(), &a->sin6_addr, 16);
    e.port = ntohs(a->sin6_port);
  }
  return e;
}

// The engine's meaning of a connect failure.
Status originConnectStatus(int error) {
  switch (error) {
    case ECONNREFUSED:
      return static_cast<Status>(0x8015001Bu);
    case ENETUNREACH:
      return static_cast<Status>(0x80150014u);
    case EHOSTUNREACH:
      return static_cast<Status>(0x80150015u);
    case ETIMEDOUT:
      return static_cast<Status>(0x80150004u);
    default:
      return static_cast<Status>(0x80150000u);
  }
}

void originResetClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

KernelTcpOrigin::~KernelTcpOrigin() { stop(); }

Status KernelTcpOrigin::start() {
  if (thread_.joinable()) return kStatusInvalidState;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) return kStatusFail;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kOriginWakeKey;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return kStatusFail;
  stopping_.store(false);
  thread_ = std::thread([this] { loop(); });
  return 0;
}

void KernelTcpOrigin::stop() {
  if (thread_.joinable()) {
    stopping_.store(true);
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  for (auto& [key, c] : connections_) {
    if (c.fd >= 0) ::close(c.fd);
  }
  connections_.clear();
  {
    std::lock_guard<std::mutex> g(mu_);
    sending_.clear();
  }
  for (auto& l : listeners_) ::close(l.fd);
  listeners_.clear();
  open_.store(0);
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
  wake_ = epoll_ = -1;
}

void KernelTcpOrigin::post(std::function<void()> fn) {
  bool wakeLoop = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A queue that holds calls already has its wake-up on the way: the loop
    // runs every call queued before it finds the queue empty.
    wakeLoop = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  if (!wakeLoop) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

uint16_t KernelTcpOrigin::listen(const std::string& address, uint16_t port, const GwTcpEndpoint& device) {
  // Made on the origin's thread so that it lives in the origin's namespace.
  std::mutex done;
  std::condition_variable cv;
  bool finished = false;
  uint16_t bound = 0;
  post([&] {
    GwTcpEndpoint at;
    in6_addr a6{};
    in_addr a4{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
      at.family = 2;
      std::memcpy(at.address.data(), &a4, 4);
    } else if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
      at.family = 23;
      std::memcpy(at.address.data(), &a6, 16);
    }
    at.port = port;
    if (at.family != 0) {
      sockaddr_storage s;
      socklen_t len = originSockaddr(at, &s);
      int fd = socket(s.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int on = 1;
      if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&s), len) == 0 && ::listen(fd, 16) == 0) {
        socklen_t size = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &size);
        at = originEndpoint(s);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kOriginListenerBit | listeners_.size();
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        listeners_.push_back(Listener{fd, device, at});
        bound = at.port;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    std::lock_guard<std::mutex> g(done);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> g(done);
  cv.wait(g, [&] { return finished; });
  return bound;
}

void KernelTcpOrigin::connect(uint32_t flowId, const GwTcpEndpoint& remote) {
  post([this, flowId, remote] {
    if (remote.family != 2 && remote.family != 23) {
      server_->originConnected(flowId, static_cast<Status>(0x80150000u));
      return;
    }
    sockaddr_storage s;
    socklen_t len = originSockaddr(remote, &s);
    int fd = socket(s.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      server_->originConnected(flowId, originConnectStatus(errno));
      return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 && errno != EINPROGRESS) {
      int error = errno;
      ::close(fd);
      server_->originConnected(flowId, originConnectStatus(error));
      return;
    }
    drop(flowId);
    Connection& c = connections_[flowId];
    c.fd = fd;
    c.connecting = true;
    ++open_;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = flowId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  });
}

void KernelTcpOrigin::send(uint32_t flowId, const uint8_t* data, size_t n) {
  // The bytes gather until the origin's thread takes them: one call (and one
  // write) for all that arrived meanwhile, posted with the first of those
  // bytes, so it runs before anything posted later. The caller (the
  // gateway's loop) goes on at once; the write, and the delivery to the
  // server it sets off in this host, cost the origin's thread.
  bool first = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint8_t>& gathered = sending_[flowId];
    first = gathered.empty();
    gathered.insert(gathered.end(), data, data + n);
  }
  if (!first) return;
  post([this, flowId] {
    std::vector<uint8_t> bytes;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto gathered = sending_.find(flowId);
      if (gathered == sending_.end()) return;
      bytes.swap(gathered->second);
      sending_.erase(gathered);
    }
    auto it = connections_.find(flowId);
    if (it == connections_.end() || it->second.fd < 0) return;
    Connection& c = it->second;
    if (c.outAt == c.out.size()) {
      c.out.clear();
      c.outAt = 0;
    }
    if (c.out.empty()) {
      c.out.swap(bytes);
    } else {
      c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    }
    if (!c.connecting) writeTo(flowId, c);
  });
}

void KernelTcpOrigin::shutdown(uint32_t flowId, bool reset) {
  post([this, flowId, reset] {
    auto it = connections_.find(flowId);
    if (it == connections_.end() || it->second.fd < 0) return;
    Connection& c = it->second;
    if (reset) {
      originResetClose(c.fd);
      c.fd = -1;
      --open_;
      return;
    }
    c.shutdownWanted = true;
    if (!c.connecting) writeTo(flowId, c);
  });
}

void KernelTcpOrigin::close(uint32_t flowId) {
  post([this, flowId] {
    auto it = connections_.find(flowId);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    // After an orderly disconnect the client's bytes are still owed to the
    // server: the connection goes once they are written and the sending
    // side is shut.
    if (c.fd >= 0 && c.shutdownWanted && !c.connecting && c.outAt < c.out.size()) {
      c.closeWanted = true;
      return;
    }
    drop(flowId);
  });
}

void KernelTcpOrigin::resume(uint32_t flowId) {
  post([this, flowId] {
    auto it = connections_.find(flowId);
    if (it == connections_.end() || it->second.fd < 0 || it->second.reading) return;
    it->second.reading = true;
    readFrom(flowId, it->second);
  });
}

void KernelTcpOrigin::acceptAnswered(uint32_t acceptId, uint32_t flowId, uint16_t status) {
  post([this, acceptId, flowId, status] {
    auto it = connections_.find(kOriginAcceptBit | acceptId);
    if (it == connections_.end()) return;
    Connection c = std::move(it->second);
    connections_.erase(it);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    if (status != 0 || connections_.count(flowId)) {
      originResetClose(c.fd);
      --open_;
      return;
    }
    Connection& placed = connections_[flowId] = std::move(c);
    placed.reading = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = flowId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, placed.fd, &ev);
    readFrom(flowId, placed);
  });
}

size_t KernelTcpOrigin::openConnections() { return open_.load(); }

void KernelTcpOrigin::drop(uint32_t flowId) {
  auto it = connections_.find(flowId);
  if (it == connections_.end()) return;
  if (it->second.fd >= 0) {
    ::close(it->second.fd);
    --open_;
  }
  connections_.erase(it);
}

void KernelTcpOrigin::runPosted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

void KernelTcpOrigin::loop() {
  epoll_event events[64];
  while (!stopping_.load()) {
    int n = epoll_wait(epoll_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kOriginWakeKey) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        continue;
      }
      onEvent(events[i].data.u64, events[i].events);
    }
    runPosted();
  }
}

void KernelTcpOrigin::onEvent(uint64_t key, uint32_t events) {
  if (key & kOriginListenerBit && !(key & kOriginAcceptBit)) {
    onListener(static_cast<size_t>(key & ~kOriginListenerBit));
    return;
  }
  if (key & kOriginAcceptBit) return;  // waits for the client's answer
  const auto flowId = static_cast<uint32_t>(key);
  auto it = connections_.find(flowId);
  if (it == connections_.end() || it->second.fd < 0) return;
  Connection& c = it->second;
  if (c.connecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      drop(flowId);
      server_->originConnected(flowId, originConnectStatus(error));
      return;
    }
    c.connecting = false;
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &localSize);
    const GwTcpEndpoint here = originEndpoint(local);
    server_->originConnected(flowId, 0, &here);
    it = connections_.find(flowId);
    if (it == connections_.end() || it->second.fd < 0) return;
    writeTo(flowId, it->second);
    it = connections_.find(flowId);
    if (it == connections_.end() || it->second.fd < 0) return;
    readFrom(flowId, it->second);
    return;
  }
  if (events & EPOLLOUT) writeTo(flowId, c);
  it = connections_.find(flowId);
  if (it == connections_.end() || it->second.fd < 0) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) readFrom(flowId, it->second);
}

void KernelTcpOrigin::onListener(size_t index) {
  if (index >= listeners_.size()) return;
  const Listener l = listeners_[index];
  for (;;) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const uint32_t acceptId = nextAcceptId_++;
    Connection& c = connections_[kOriginAcceptBit | acceptId];
    c.fd = fd;
    c.reading = false;
    ++open_;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = kOriginAcceptBit | acceptId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    server_->offerAccept(acceptId, l.device, originEndpoint(peer), l.server);
  }
}

void KernelTcpOrigin::readFrom(uint32_t flowId, Connection& c) {
  uint8_t buffer[kOriginReadChunk];
  while (c.reading && !c.eof && c.fd >= 0) {
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (!server_->originData(flowId, buffer, static_cast<size_t>(n))) c.reading = false;
      continue;
    }
    if (n == 0) {
      c.eof = true;
      server_->originClosed(flowId, false);
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EINTR) continue;
    // Reset by the peer (or another hard error): the flow ends with a reset.
    ::close(c.fd);
    c.fd = -1;
    --open_;
    server_->originClosed(flowId, true);
    return;
  }
}

void KernelTcpOrigin::writeTo(uint32_t flowId, Connection& c) {
  while (c.fd >= 0 && c.outAt < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
    if (n > 0) {
      c.outAt += static_cast<size_t>(n);
      server_->originConsumed(flowId, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (c.closeWanted) {
      drop(flowId);
      return;
    }
    ::close(c.fd);
    c.fd = -1;
    --open_;
    server_->originClosed(flowId, true);
    return;
  }
  if (c.fd >= 0 && c.outAt == c.out.size()) {
    c.out.clear();
    c.outAt = 0;
    if (c.shutdownWanted && !c.shutDown) {
      c.shutDown = true;
      ::shutdown(c.fd, SHUT_WR);
    }
    if (c.closeWanted) {
      drop(flowId);
      return;
    }
  }
}

}  // namespace krv::gateway
