// The readiness check of peer programs: a port counts only while the
// process itself holds a socket on it, of the kind asked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/held_port.h"

namespace held_port_test {

using krv::testing::HeldPortKind;
using krv::testing::processHoldsPort;

// A socket of this process bound to a port of the system's choice on
// loopback; its port.
uint16_t bindLoopback(int fd, int family) {
  sockaddr_storage a{};
  socklen_t length;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) return 0;
  length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

TEST(HeldPortTest, APortCountsOnlyWhileThisProcessHoldsItsKindOfSocketOnIt) {
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const uint16_t udpPort = bindLoopback(udp, AF_INET);
  ASSERT_NE(udpPort, 0);
  EXPECT_TRUE(processHoldsPort(::getpid(), HeldPortKind::kUdp, udpPort));
  EXPECT_FALSE(processHoldsPort(::getpid(), HeldPortKind::kTcpListen, udpPort)) << "a UDP socket is no listener";

  const int tcp = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const uint16_t tcpPort = bindLoopback(tcp, AF_INET6);
  ASSERT_NE(tcpPort, 0);
  EXPECT_FALSE(processHoldsPort(::getpid(), HeldPortKind::kTcpListen, tcpPort)) << "bound, not yet listening";
  ASSERT_EQ(::listen(tcp, 1), 0);
  EXPECT_TRUE(processHoldsPort(::getpid(), HeldPortKind::kTcpListen, tcpPort)) << "IPv6 too";

  // Held by another process: not this one's.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  krv::testing::OwnedChild owned(::fork());
  const pid_t child = owned.pid();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int own = ::socket(AF_INET, SOCK_DGRAM, 0);
    const uint16_t port = bindLoopback(own, AF_INET);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  uint16_t childPort = 0;
  ASSERT_EQ(::read(ready[0], &childPort, sizeof childPort), static_cast<ssize_t>(sizeof childPort));
  EXPECT_TRUE(processHoldsPort(child, HeldPortKind::kUdp, childPort));
  EXPECT_FALSE(processHoldsPort(::getpid(), HeldPortKind::kUdp, childPort));
  owned.end(SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);

  ::close(udp);
  EXPECT_FALSE(processHoldsPort(::getpid(), HeldPortKind::kUdp, udpPort)) << "closed";
  ::close(tcp);
}

}  // namespace held_port_test
