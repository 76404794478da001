// A plain UDP socket that plays the client in the gateway's tests: it sends
// hand-written frames and reads the answers, with waits bounded far above
// what delivery takes. The socket belongs to the network namespace of the
// thread that makes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include "tests/fixtures/bounded_wait.h"

namespace krv::gwtest {

// An IPv4 or IPv6 socket address from text and a port.
inline socklen_t udpPeerAddress(const std::string& text, uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (text.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
    return sizeof *v4;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
  return sizeof *v6;
}

class UdpTestPeer {
 public:
  // Bound to address:port (IPv4 or IPv6 text; port 0 takes a free one).
  explicit UdpTestPeer(const std::string& address = "127.0.0.1", uint16_t port = 0) {
    sockaddr_storage local;
    const socklen_t length = udpPeerAddress(address, port, &local);
    fd_ = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), length) == 0;
  }
  ~UdpTestPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UdpTestPeer(const UdpTestPeer&) = delete;
  UdpTestPeer& operator=(const UdpTestPeer&) = delete;

  bool ok() const { return bound_; }
  int fd() const { return fd_; }

  // 0, or the errno of the send.
  int sendTo(const std::string& address, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_storage to;
    const socklen_t length = udpPeerAddress(address, port, &to);
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length) ==
        static_cast<ssize_t>(bytes.size())) {
      return 0;
    }
    return errno ? errno : -1;
  }
  // The next datagram within waitMs (0: only one already there; by default
  // the test wait bound), with the port it came from.
  std::optional<std::vector<uint8_t>> receive(int waitMs = krv::testing::kTestWaitBoundMs, uint16_t* fromPort = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return std::nullopt;
    std::vector<uint8_t> buffer(65536);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    if (fromPort) {
      *fromPort = from.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(from).sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6&>(from).sin6_port);
    }
    return buffer;
  }
  uint16_t port() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return local.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace krv::gwtest
