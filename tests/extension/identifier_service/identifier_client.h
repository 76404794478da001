// The client side of the process-identifier service for its tests: connect
// over loopback, read until the service closes, and count the provider's
// worker threads. Waits are bounded by poll, so a broken service fails a
// test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "extension/identifier_service/identifier_service.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/live_threads.h"

namespace krv::pid_client {

constexpr int kPidClientWaitMs = krv::testing::kTestWaitBoundMs;

// A connected socket to 127.0.0.1:port, or -1.
inline int connectToPid(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything received until the service closes the connection; nothing when
// the connection fails or the service neither sends nor closes in time.
// Closes `fd`.
inline std::optional<std::string> readToEnd(int fd) {
  if (fd < 0) return std::nullopt;
  std::string received;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPidClientWaitMs) <= 0) break;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      ::close(fd);
      return received;
    }
    if (n < 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// A socket listening on 127.0.0.1 at a free port (another holder of a port).
class LoopbackPortHolder {
 public:
  LoopbackPortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close();
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPortHolder() { close(); }
  LoopbackPortHolder(const LoopbackPortHolder&) = delete;
  LoopbackPortHolder& operator=(const LoopbackPortHolder&) = delete;

  uint16_t port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline std::optional<std::string> fetchPid(uint16_t port) { return readToEnd(connectToPid(port)); }

// Threads of this process named like the provider's worker and not exiting.
inline int pidWorkerThreads() { return krv::testing::liveThreadsNamed({"pid provider"}); }

// Waits until the provider serves or `ended` says its worker gave up; the
// bound fails the test.
template <typename Ended>
bool waitUntilServing(const PidProvider& provider, Ended ended) {
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (!provider.isRunning()) {
    if (ended()) return false;
    if (std::chrono::steady_clock::now() > giveUp) krv::testing::failStuckWait("the identifier service to start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool waitUntilServing(const PidProvider& provider) {
  return waitUntilServing(provider, [] { return false; });
}

}  // namespace krv::pid_client
