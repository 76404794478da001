// The WAN relay over loopback: a client's datagrams reach the server through
// the relay and the server's answers come back to that client, in order and
// not before the path's delay; a path that loses everything delivers
// nothing and counts the losses; two clients get one server-side socket each.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/tunnel/wan/wan_relay.h"
#include "tests/fixtures/bounded_wait.h"

namespace {

using krv::bench::WanDirection;
using krv::bench::WanRelay;
using krv::bench::WanRelayOptions;
using Clock = std::chrono::steady_clock;

// A UDP socket on 127.0.0.1 (port 0: any free one).
struct Udp {
  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Udp() { close(fd); }
  void sendTo(uint16_t to, uint32_t number) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, &number, sizeof number, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram's number and sender port; false when none came within
  // `ms` (the test's watchdog, or a short look for what should not come).
  bool receive(uint32_t* number, uint16_t* fromPort, int ms = krv::testing::kTestWaitBoundMs) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (recvfrom(fd, number, sizeof *number, 0, reinterpret_cast<sockaddr*>(&from), &length) != sizeof *number) {
      return false;
    }
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return true;
  }
  int fd = -1;
  uint16_t port = 0;
};

WanRelayOptions loopbackPath(uint16_t serverPort) {
  WanRelayOptions o;
  o.listen = "127.0.0.1:0";
  o.target = "127.0.0.1:" + std::to_string(serverPort);
  o.seed = 5;
  o.slots = 256;
  return o;
}

TEST(WanRelay, CarriesBothWaysInOrderAfterTheDelay) {
  Udp server, client;
  WanRelayOptions o = loopbackPath(server.port);
  o.up.delayUs = o.down.delayUs = 3000;
  WanRelay relay;
  std::string error;
  ASSERT_TRUE(relay.start(o, &error)) << error;
  constexpr uint32_t kCount = 200;
  const Clock::time_point sent = Clock::now();
  for (uint32_t i = 0; i < kCount; ++i) client.sendTo(relay.listenPort(), i);
  uint16_t relayPort = 0;
  for (uint32_t i = 0; i < kCount; ++i) {
    uint32_t n = 0;
    ASSERT_TRUE(server.receive(&n, &relayPort)) << "datagram " << i;
    ASSERT_EQ(n, i);
    server.sendTo(relayPort, n + 1000);
  }
  // The first datagram waited the delay at least (a busy machine only adds).
  EXPECT_GE(Clock::now() - sent, std::chrono::microseconds(o.up.delayUs));
  for (uint32_t i = 0; i < kCount; ++i) {
    uint32_t n = 0;
    uint16_t from = 0;
    ASSERT_TRUE(client.receive(&n, &from)) << "answer " << i;
    EXPECT_EQ(n, i + 1000);
    EXPECT_EQ(from, relay.listenPort()) << "answers come from the address the client sent to";
  }
  // The relay counts a batch once its send returned, which may be after the
  // client already read it.
  krv::testing::pollUntil([&] { return relay.counters(WanDirection::kDown).sent >= kCount; });
  EXPECT_EQ(relay.counters(WanDirection::kUp).sent, kCount);
  EXPECT_EQ(relay.counters(WanDirection::kDown).sent, kCount);
}

TEST(WanRelay, APathLosingEverythingDeliversNothingAndCountsIt) {
  Udp server, client;
  WanRelayOptions o = loopbackPath(server.port);
  o.up.lossPpm = 1000000;
  WanRelay relay;
  std::string error;
  ASSERT_TRUE(relay.start(o, &error)) << error;
  for (uint32_t i = 0; i < 50; ++i) client.sendTo(relay.listenPort(), i);
  for (;;) {
    if (relay.counters(WanDirection::kUp).lost == 50) break;
    ASSERT_LT(relay.counters(WanDirection::kUp).received, 51u);
    usleep(1000);  // the relay's thread counts them; the test case's own bound is the watchdog
  }
  uint32_t n = 0;
  EXPECT_FALSE(server.receive(&n, nullptr, 50));
  EXPECT_EQ(relay.counters(WanDirection::kUp).sent, 0u);
}

TEST(WanRelay, EachClientHasASocketOfItsOwnTowardTheServer) {
  Udp server, a, b;
  WanRelay relay;
  std::string error;
  ASSERT_TRUE(relay.start(loopbackPath(server.port), &error)) << error;
  a.sendTo(relay.listenPort(), 1);
  uint32_t n = 0;
  uint16_t forA = 0, forB = 0;
  ASSERT_TRUE(server.receive(&n, &forA));
  b.sendTo(relay.listenPort(), 2);
  ASSERT_TRUE(server.receive(&n, &forB));
  EXPECT_NE(forA, forB);
  server.sendTo(forB, 20);
  server.sendTo(forA, 10);
  ASSERT_TRUE(a.receive(&n, nullptr));
  EXPECT_EQ(n, 10u);
  ASSERT_TRUE(b.receive(&n, nullptr));
  EXPECT_EQ(n, 20u);
}

}  // namespace
