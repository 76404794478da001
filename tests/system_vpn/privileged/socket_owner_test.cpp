// The resolver on real sockets in a namespace of the test's own: it names
// the test process as the owner of its TCP and UDP sockets, and the destroy
// monitor reports each socket's close once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "system_vpn/code_identity_resolver_impl.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/netns.h"

namespace socket_owner_test {

using namespace krv::netext;

SilSockAddress loopback(uint16_t netPort) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.addr_b[0] = 127;
  a.m_address.ipv4.addr_b[3] = 1;
  a.m_address.ipv4.port = netPort;
  return a;
}

uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.sin_port;
}

TEST(SocketOwnerTest, TheTestOwnsItsSocketsAndTheirCloseIsReportedOnce) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace ns("owner");
  ASSERT_TRUE(ns.ok());
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string path(self, static_cast<size_t>(n));

  ns.runInside([&] {
    std::mutex mu;
    std::vector<SocketTuple> destroyed;
    auto monitor = SocketDestroyMonitor::start([&](const SocketTuple& t) {
      std::lock_guard<std::mutex> g(mu);
      destroyed.push_back(t);
    });
    ASSERT_TRUE(monitor);
    CodeIdentityResolverImpl resolver("/nonexistent");

    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    sockaddr_in to = any;
    to.sin_port = boundPort(listener);
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    sockaddr_in sink = any;
    sink.sin_port = htons(9);
    ASSERT_EQ(::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&sink), sizeof sink), 1);

    // A dual-stack socket sending to an IPv4 address; not bound, so its
    // destroy report names only its port.
    const int dual = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    mapped.sin6_port = htons(9);
    ASSERT_EQ(::sendto(dual, "x", 1, 0, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 1);
    sockaddr_in6 dualLocal{};
    socklen_t dualLength = sizeof dualLocal;
    ::getsockname(dual, reinterpret_cast<sockaddr*>(&dualLocal), &dualLength);

    const SocketTuple tcpTuple{loopback(boundPort(tcp)), loopback(to.sin_port), IPPROTO_TCP};
    const SocketTuple udpTuple{loopback(boundPort(udp)), loopback(htons(9)), IPPROTO_UDP};
    const SocketTuple dualTuple{loopback(dualLocal.sin6_port), loopback(htons(9)), IPPROTO_UDP};
    for (const SocketTuple& tuple : {tcpTuple, udpTuple, dualTuple}) {
      SCOPED_TRACE(static_cast<int>(tuple.protocol));
      const auto owner = resolver.socketOwnerNow(tuple);
      ASSERT_TRUE(owner);
      EXPECT_EQ(owner->pid, ::getpid());
      EXPECT_EQ(owner->uid, ::geteuid());
      CodeInfo code;
      ASSERT_EQ(resolver.copyCode(*owner, &code), kCodeStatusSuccess);
      EXPECT_EQ(code.path, path);
    }
    // No socket has these endpoints.
    EXPECT_FALSE(resolver.socketOwnerNow(SocketTuple{loopback(htons(1)), loopback(htons(2)), IPPROTO_TCP}));

    ::close(tcp);
    ::close(udp);
    ::close(dual);
    const auto counted = [&](const SocketTuple& want) {
      std::lock_guard<std::mutex> g(mu);
      int seen = 0;
      for (const SocketTuple& t : destroyed)
        seen += t.protocol == want.protocol && t.local.m_address.ipv4.port == want.local.m_address.ipv4.port;
      return seen;
    };
    // The kernel reports a destroyed socket from a work item: wait for it.
    krv::testing::pollUntil([&] { return counted(tcpTuple) != 0 && counted(udpTuple) != 0 && counted(dualTuple) != 0; });
    EXPECT_EQ(counted(tcpTuple), 1);
    EXPECT_EQ(counted(udpTuple), 1);
    EXPECT_EQ(counted(dualTuple), 1);
    ::close(listener);
  });
}

}  // namespace socket_owner_test
