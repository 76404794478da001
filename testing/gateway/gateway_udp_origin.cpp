#include "testing/gateway/gateway_udp_origin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

namespace krv::gateway {

namespace {

// A connected UDP socket to the endpoint, or -1.
int connectedUdpSocket(const GwUdpEndpoint& to) {
  sockaddr_storage ss{};
  socklen_t length = 0;
  if (to.family == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(to.port);
    std::memcpy(&a->sin_addr, to.address.data(), 4);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(to.port);
    std::memcpy(&a->sin6_addr, to.address.data(), 16);
    length = sizeof *a;
  }
  const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SocketUdpOrigin::SocketUdpOrigin(Redirect redirect) : redirect_(std::move(redirect)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

SocketUdpOrigin::~SocketUdpOrigin() {
  stop_.store(true);
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  thread_.join();
  for (auto& [mapping, fd] : sockets_) ::close(fd);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void SocketUdpOrigin::send(uint64_t mapping, const GwUdpEndpoint& server, const uint8_t* payload, size_t n) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sockets_.find(mapping);
    if (it == sockets_.end()) {
      fd = connectedUdpSocket(redirect_ ? redirect_(server) : server);
      if (fd < 0) return;
      sockets_.emplace(mapping, fd);
      if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    } else {
      fd = it->second;
    }
    (void)!::send(fd, payload, n, 0);
  }
}

void SocketUdpOrigin::close(uint64_t mapping) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sockets_.find(mapping);
  if (it == sockets_.end()) return;
  ::close(it->second);
  sockets_.erase(it);
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

void SocketUdpOrigin::run() {
  std::vector<uint8_t> buffer(65536);
  while (!stop_.load()) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    std::vector<uint64_t> ids{0};
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [mapping, fd] : sockets_) {
        fds.push_back({fd, POLLIN, 0});
        ids.push_back(mapping);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t n = -1;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = sockets_.find(ids[i]);
        if (it == sockets_.end() || it->second != fds[i].fd) continue;
        n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      }
      GatewayDatagramServer* server = server_.load();
      if (n >= 0 && server) server->originReply(ids[i], buffer.data(), static_cast<size_t>(n));
    }
  }
}

void UdpDnsResolver::resolve(const std::string& name, uint16_t type,
                             std::function<void(uint8_t, std::vector<GwDnsRecord>)> done) {
  constexpr uint8_t kServerFailure = 2;
  const int fd = connectedUdpSocket(server_);
  if (fd < 0) {
    done(kServerFailure, {});
    return;
  }
  std::random_device random;
  const uint16_t id = static_cast<uint16_t>(random());
  const std::vector<uint8_t> query = gwBuildDnsQuery(id, name, type);
  std::vector<uint8_t> buffer(65536);
  uint8_t rcode = kServerFailure;
  std::vector<GwDnsRecord> records;
  if (::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, waitMs_) == 1) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 12 || buffer[0] != (id >> 8) || buffer[1] != (id & 0xFF)) continue;
      std::vector<GwDnsRecord> read;
      if (gwReadDnsResponse(buffer.data(), static_cast<size_t>(n), &rcode, &read) == kStatusSuccess) {
        records = std::move(read);
      } else {
        rcode = kServerFailure;
      }
      break;
    }
  }
  ::close(fd);
  done(rcode, std::move(records));
}

}  // namespace krv::gateway
