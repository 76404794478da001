// The other end of a TCP connection over loopback, on plain blocking
// sockets, for tests and benchmarks of the socket layer's stream socket.
//
// LoopbackListener listens on 127.0.0.1 (or ::1) on a free port and accepts;
// the free functions read, write, drain and close an accepted descriptor the
// way a peer would (gracefully, or with a reset). Waits are bounded by a
// real-time safety limit (poll), so a broken test fails instead of hanging.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "runtime/ip/address.h"
#include "runtime/ip/sockaddr.h"
#include "tests/support/bounded_wait.h"

namespace krv::testing {

constexpr int kPeerWaitMs = kTestWaitBoundMs;

class LoopbackListener {
 public:
  explicit LoopbackListener(int family = AF_INET, int backlog = 16) : family_(family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    length = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    addressLength_ = length;
  }
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The listening address in the engine's form.
  SilSockAddress address() const {
    SilSockAddress out{};
    sockAddressFromSockaddr(&out, reinterpret_cast<const sockaddr*>(&address_), addressLength_);
    return out;
  }
  const sockaddr* systemAddress() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t systemAddressLength() const { return addressLength_; }

  // An accepted, blocking descriptor, or -1 after the safety limit.
  int accept(int timeoutMs = kPeerWaitMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int family_;
  int fd_ = -1;
  sockaddr_storage address_{};
  socklen_t addressLength_ = 0;
};

// Waits until the descriptor is readable (or hung up); false after the limit.
inline bool peerWaitReadable(int fd, int timeoutMs = kPeerWaitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// Reads exactly n bytes (fewer when the stream ends or fails first).
inline std::vector<uint8_t> peerReadExactly(int fd, size_t n, int timeoutMs = kPeerWaitMs) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n && peerWaitReadable(fd, timeoutMs)) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads until the end of the stream; *error receives errno of a failed read
// (0 on a clean end).
inline std::vector<uint8_t> peerReadToEnd(int fd, int* error = nullptr, int timeoutMs = kPeerWaitMs) {
  std::vector<uint8_t> out;
  uint8_t chunk[65536];
  if (error) *error = 0;
  for (;;) {
    if (!peerWaitReadable(fd, timeoutMs)) {
      if (error) *error = ETIMEDOUT;
      return out;
    }
    const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r == 0) return out;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno;
      return out;
    }
    out.insert(out.end(), chunk, chunk + r);
  }
}

inline bool peerWriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Closes with a reset instead of an orderly end.
inline void peerAbort(int fd) {
  const linger value{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
  ::close(fd);
}

// A small receive buffer, so that a peer that stops reading pushes back soon.
inline void peerSetReceiveBuffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// A deterministic byte pattern, so that the receiving side can check order.
inline std::vector<uint8_t> patternBytes(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace krv::testing
