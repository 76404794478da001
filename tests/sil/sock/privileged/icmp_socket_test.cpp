// The ICMP datagram sockets on raw sockets, inside network namespaces:
// echo round trips over loopback through SILSock::socket with protocol 1
// and 58, the size of a waiting packet, the system's receive time of each
// datagram, the packets that may not be sent, errors quoted by a router in
// between, and the bound-interface options.
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <optional>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "sil/sock/bound_interface.h"
#include "sil/sock/datagram_socket.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/sil_datagram_test.h"
#include "tests/fixtures/sil_sock_test.h"

namespace {

using namespace SILSock;
using krv::testing::Bytes;
using krv::testing::CompletionLog;
using krv::testing::DatagramInbox;
using krv::testing::get16;
using krv::testing::ip4;
using krv::testing::ip6;
using krv::testing::ManagerPause;
using krv::testing::NetNamespace;

constexpr uint16_t kIdentifier = 0x4B52;

Bytes echoData() {
  Bytes data(56);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  return data;
}

Bytes echoV4(const char* from, const char* to, uint16_t sequence, uint8_t ttl = 64, uint8_t type = 8) {
  Bytes packet = krv::testing::ipv4Packet(
      1, ip4(from), ip4(to), krv::testing::icmpMessage(type, 0, (uint32_t{kIdentifier} << 16) | sequence, echoData()));
  packet[8] = ttl;  // the system fills in the header checksum
  return packet;
}

Bytes echoV6(const char* from, const char* to, uint16_t sequence, uint8_t hopLimit = 64, uint8_t trafficClass = 0,
             uint8_t type = 128) {
  Bytes packet = krv::testing::ipv6Packet(
      58, ip6(from), ip6(to), {}, 58,
      krv::testing::icmpMessage(type, 0, (uint32_t{kIdentifier} << 16) | sequence, echoData()));
  packet[0] = static_cast<uint8_t>(0x60 | (trafficClass >> 4));
  packet[1] = static_cast<uint8_t>(trafficClass << 4);
  packet[7] = hopLimit;
  return packet;
}

SilSockAddress address(const char* text) {
  SilSockAddress a{};
  if (std::strchr(text, ':')) {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    inet_pton(AF_INET6, text, a.m_address.ipv6.addr);
  } else {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  }
  return a;
}

class SilIcmpSockets : public krv::testing::SilSockTest {
 protected:
  void SetUp() override {
    krv::testing::SilSockTest::SetUp();
    problem_ = krv::testing::privilegeProblem();
  }

  // An ICMP socket made inside the namespace, its receive callback feeding
  // the inbox.
  CUnixDatagramSocket* openIn(const NetNamespace& ns, uint16_t family, DatagramInbox* inbox) {
    CSocket* s = nullptr;
    const int32_t protocol = family == kSilFamilyIpv4 ? kProtocolIcmp : kProtocolIcmpv6;
    ns.runInside([&] {
      EXPECT_EQ(SILSock::socket(provider(), family, kSocketTypeDatagram, protocol, inbox->context(), &s),
                kStatusSuccess);
    });
    if (s) {
      EXPECT_EQ(registerDatagramEventCallbacks(s, &DatagramInbox::callback), kStatusSuccess);
    }
    return static_cast<CUnixDatagramSocket*>(s);
  }
  // Sends a packet to `to`; the completion's status and bytes.
  CompletionLog::Entry sendPacket(CSocket* s, Bytes& packet, const char* to, int segments = 1) {
    CSGBuffer* b = nullptr;
    if (segments == 1) {
      EXPECT_EQ(provider()->createSGBuffer(packet.data(), packet.size(), &b), kStatusSuccess);
    } else {  // the same bytes in two segments
      EXPECT_EQ(provider()->createSGBuffer(packet.data(), 10, &b), kStatusSuccess);
      EXPECT_EQ(b->add(packet.data() + 10, packet.size() - 10), kStatusSuccess);
    }
    const SilSockAddress destination = address(to);
    CompletionLog log(factory());
    SILSock::sendTo(s, b, nullptr, &destination, 0, nullptr, log.context(1));
    EXPECT_TRUE(log.waitFor(1));
    release(b);
    return log.of(1);
  }
  void closeAndRelease(CSocket* s) {
    EXPECT_EQ(s->close(nullptr), kStatusSuccess);
    s->release();
  }
  std::string problem_;
};

#define REQUIRE_PRIVILEGES()                                                                    \
  do {                                                                                          \
    if (!problem_.empty()) {                                                                    \
      if (krv::testing::runningInCi()) FAIL() << "privileged test cannot run: " << problem_;    \
      GTEST_SKIP() << "privileged test skipped: " << problem_;                                  \
    }                                                                                           \
  } while (0)

TEST_F(SilIcmpSockets, AnIcmpv4EchoRoundTripPassesWholePacketsInNetworkOrder) {
  REQUIRE_PRIVILEGES();
  NetNamespace ns("icmp4");
  ASSERT_TRUE(ns.ok());
  DatagramInbox inbox;
  CUnixDatagramSocket* s = openIn(ns, kSilFamilyIpv4, &inbox);
  ASSERT_NE(s, nullptr);
  Bytes request = echoV4("127.0.0.1", "127.0.0.1", 1);
  const auto sent = sendPacket(s, request, "127.0.0.1");
  EXPECT_EQ(sent.status, kStatusSuccess);
  EXPECT_EQ(sent.bytes, 84u);
  ASSERT_TRUE(inbox.waitFor(1));
  const Bytes reply = inbox.datagrams()[0].bytes;
  ASSERT_EQ(reply.size(), 84u);
  EXPECT_EQ(reply[0], 0x45);
  EXPECT_EQ(get16(reply, 2), 84) << "total length in network order, header included";
  EXPECT_EQ(get16(reply, 6) & 0x1FFF, 0);
  EXPECT_EQ(reply[9], 1);
  EXPECT_EQ(reply[20], 0) << "the echo reply; the request itself is filtered out";
  EXPECT_EQ(get16(reply, 24), kIdentifier);
  EXPECT_EQ(get16(reply, 26), 1);
  EXPECT_EQ(Bytes(reply.begin() + 28, reply.end()), echoData());
  EXPECT_EQ(inbox.count(), 1u);
  EXPECT_EQ(silFamily(inbox.datagrams()[0].source), kSilFamilyIpv4);
  closeAndRelease(s);
}

TEST_F(SilIcmpSockets, AnIcmpv6EchoRoundTripBuildsTheHeaderInFrontOfTheMessage) {
  REQUIRE_PRIVILEGES();
  NetNamespace ns("icmp6");
  ASSERT_TRUE(ns.ok());
  DatagramInbox inbox;
  CUnixDatagramSocket* s = openIn(ns, kSilFamilyIpv6, &inbox);
  ASSERT_NE(s, nullptr);
  Bytes request = echoV6("::1", "::1", 7, 3, 0xB8);
  const auto sent = sendPacket(s, request, "::1");
  EXPECT_EQ(sent.status, kStatusSuccess);
  EXPECT_EQ(sent.bytes, 64u) << "only the ICMPv6 message goes out";
  int value = 0;
  socklen_t length = sizeof value;
  ::getsockopt(s->descriptor(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, &length);
  EXPECT_EQ(value, 3);
  ::getsockopt(s->descriptor(), IPPROTO_IPV6, IPV6_TCLASS, &value, &length);
  EXPECT_EQ(value, 0xB8);
  ASSERT_TRUE(inbox.waitFor(1));
  const Bytes reply = inbox.datagrams()[0].bytes;
  ASSERT_EQ(reply.size(), 104u);
  EXPECT_EQ(reply[0] >> 4, 6);
  EXPECT_EQ(get16(reply, 4), 64) << "payload length: the message";
  EXPECT_EQ(reply[6], 58);
  EXPECT_EQ(reply[7], 64) << "the hop limit the reply arrived with";
  const auto loop = ip6("::1");
  EXPECT_TRUE(std::equal(loop.begin(), loop.end(), reply.begin() + 8)) << "source";
  EXPECT_TRUE(std::equal(loop.begin(), loop.end(), reply.begin() + 24)) << "local destination";
  EXPECT_EQ(reply[40], 129);
  EXPECT_EQ(get16(reply, 44), kIdentifier);
  EXPECT_EQ(get16(reply, 46), 7);
  EXPECT_EQ(Bytes(reply.begin() + 48, reply.end()), echoData());
  EXPECT_EQ(inbox.count(), 1u) << "the request itself is filtered out";
  closeAndRelease(s);
}

// FIONREAD of a raw socket is the size of the first waiting packet: the
// whole IPv4 packet, the ICMPv6 message (to which the socket adds 40).
TEST_F(SilIcmpSockets, TheNextDatagramSizeIsThatOfTheWaitingPacket) {
  REQUIRE_PRIVILEGES();
  NetNamespace ns("icmpsz");
  ASSERT_TRUE(ns.ok());
  for (uint16_t family : {kSilFamilyIpv4, kSilFamilyIpv6}) {
    DatagramInbox inbox;
    CUnixDatagramSocket* s = openIn(ns, family, &inbox);
    ASSERT_NE(s, nullptr);
    {
      ManagerPause pause(manager());
      Bytes request = family == kSilFamilyIpv4 ? echoV4("127.0.0.1", "127.0.0.1", 2) : echoV6("::1", "::1", 2);
      const char* to = family == kSilFamilyIpv4 ? "127.0.0.1" : "::1";
      EXPECT_EQ(sendPacket(s, request, to).status, kStatusSuccess);
      int waiting = 0;
      for (int i = 0; i < 2000 && waiting == 0; ++i) {
        ::ioctl(s->descriptor(), FIONREAD, &waiting);
        if (waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const int64_t expected = family == kSilFamilyIpv4 ? 84 : 64 + 40;
      EXPECT_EQ(s->getNextDatagramSize(), expected);
      uint32_t size = 0;
      EXPECT_TRUE(s->peekDatagramSize(&size));
      EXPECT_EQ(size, expected);
    }
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.datagrams()[0].bytes.size(), family == kSilFamilyIpv4 ? 84u : 104u);
    closeAndRelease(s);
  }
}

// Each datagram comes with the system's receive time on the monotonic
// clock: after the send and no later than when it was seen waiting, however
// long the receiving thread then kept it waiting.
TEST_F(SilIcmpSockets, EachDatagramCarriesTheSystemsReceiveTime) {
  REQUIRE_PRIVILEGES();
  NetNamespace ns("icmpts");
  ASSERT_TRUE(ns.ok());
  std::optional<krv::testing::SystemReceiveStamping> stamping;
  ns.runInside([&] { stamping.emplace(); });
  ASSERT_TRUE(stamping->live());
  // What relating the system's real-time stamp to the monotonic clock may
  // be off by, and how long the receiving thread is held past the arrival:
  // well beyond it, so the time of the callback cannot pass for the stamp.
  constexpr uint64_t kClockSlackNs = 200'000;
  constexpr auto kHeld = std::chrono::milliseconds(2);
  krv::Clock& clock = krv::systemClock();
  for (uint16_t family : {kSilFamilyIpv4, kSilFamilyIpv6}) {
    SCOPED_TRACE(family);
    DatagramInbox inbox;
    CUnixDatagramSocket* s = openIn(ns, family, &inbox);
    ASSERT_NE(s, nullptr);
    uint64_t beforeSend = 0;
    uint64_t seenWaiting = 0;
    {
      ManagerPause pause(manager());
      Bytes request = family == kSilFamilyIpv4 ? echoV4("127.0.0.1", "127.0.0.1", 3) : echoV6("::1", "::1", 3);
      beforeSend = clock.monotonicNs();
      EXPECT_EQ(sendPacket(s, request, family == kSilFamilyIpv4 ? "127.0.0.1" : "::1").status, kStatusSuccess);
      ASSERT_TRUE(krv::testing::pollUntil([&] { return s->getNextDatagramSize() > 0; }));
      seenWaiting = clock.monotonicNs();
      std::this_thread::sleep_for(kHeld);
    }
    ASSERT_TRUE(inbox.waitFor(1));
    const uint64_t received = inbox.datagrams()[0].receivedNs;
    EXPECT_GE(received + kClockSlackNs, beforeSend);
    EXPECT_LE(received, seenWaiting + kClockSlackNs)
        << "received " << (received - beforeSend) / 1000 << " us after the send, seen waiting after "
        << (seenWaiting - beforeSend) / 1000 << " us";
    closeAndRelease(s);
  }
}

TEST_F(SilIcmpSockets, OnlyWholeEchoRequestsMayBeSent) {
  REQUIRE_PRIVILEGES();
  NetNamespace ns("icmpno");
  ASSERT_TRUE(ns.ok());
  DatagramInbox inbox4;
  DatagramInbox inbox6;
  CUnixDatagramSocket* v4 = openIn(ns, kSilFamilyIpv4, &inbox4);
  CUnixDatagramSocket* v6 = openIn(ns, kSilFamilyIpv6, &inbox6);
  ASSERT_NE(v4, nullptr);
  ASSERT_NE(v6, nullptr);
  Bytes reply4 = echoV4("127.0.0.1", "127.0.0.1", 1, 64, 0);
  EXPECT_EQ(sendPacket(v4, reply4, "127.0.0.1").status, kStatusSilProtocolNotSupported);
  Bytes tcp = krv::testing::ipv4Packet(6, ip4("127.0.0.1"), ip4("127.0.0.1"), krv::testing::tcpSegment(1, 2, 0x02));
  EXPECT_EQ(sendPacket(v4, tcp, "127.0.0.1").status, kStatusSilProtocolNotSupported);
  krv::testing::V4Options fragment;
  fragment.fragment = 0x2000;
  Bytes first = krv::testing::ipv4Packet(1, ip4("127.0.0.1"), ip4("127.0.0.1"),
                                         krv::testing::icmpMessage(8, 0, 1, echoData()), fragment);
  EXPECT_EQ(sendPacket(v4, first, "127.0.0.1").status, kStatusSilInvalidArg);
  Bytes split = echoV4("127.0.0.1", "127.0.0.1", 1);
  EXPECT_EQ(sendPacket(v4, split, "127.0.0.1", 2).status, kStatusSilInvalidArg);

  Bytes reply6 = echoV6("::1", "::1", 1, 64, 0, 129);
  EXPECT_EQ(sendPacket(v6, reply6, "::1").status, kStatusSilProtocolNotSupported);
  Bytes claimsMore = echoV6("::1", "::1", 1);
  krv::testing::put16(claimsMore, 4, static_cast<uint16_t>(claimsMore.size()));  // 40 bytes more than present
  EXPECT_EQ(sendPacket(v6, claimsMore, "::1").status, kStatusSilInvalidArg);
  Bytes split6 = echoV6("::1", "::1", 1);
  EXPECT_EQ(sendPacket(v6, split6, "::1", 2).status, kStatusSilInvalidArg);

  // Nothing went out, so nothing came back.
  Bytes good = echoV4("127.0.0.1", "127.0.0.1", 9);
  EXPECT_EQ(sendPacket(v4, good, "127.0.0.1").status, kStatusSuccess);
  ASSERT_TRUE(inbox4.waitFor(1));
  EXPECT_EQ(get16(inbox4.datagrams()[0].bytes, 26), 9);
  EXPECT_EQ(inbox6.count(), 0u);
  closeAndRelease(v4);
  closeAndRelease(v6);
}

// client -- router -- server: a request whose time-to-live ends at the
// router comes back as time exceeded, quoting it.
TEST_F(SilIcmpSockets, ErrorsQuotingTheRequestArriveWithTheQuotedHeaderInNetworkOrder) {
  REQUIRE_PRIVILEGES();
  NetNamespace client("icmpc");
  NetNamespace router("icmpr");
  NetNamespace server("icmps");
  ASSERT_TRUE(client.ok() && router.ok() && server.ok());
  ASSERT_TRUE(client.linkTo(router, "kc0", "10.71.1.1/24", "kr0", "10.71.1.2/24"));
  ASSERT_TRUE(router.linkTo(server, "kr1", "10.71.2.1/24", "ks0", "10.71.2.2/24"));
  ASSERT_EQ(client.exec("ip -6 addr add fd71:1::1/64 dev kc0 nodad"), 0);
  ASSERT_EQ(router.exec("ip -6 addr add fd71:1::2/64 dev kr0 nodad && ip -6 addr add fd71:2::1/64 dev kr1 nodad"),
            0);
  ASSERT_EQ(server.exec("ip -6 addr add fd71:2::2/64 dev ks0 nodad"), 0);
  ASSERT_EQ(router.exec("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"), 0);
  ASSERT_EQ(client.exec("ip route add 10.71.2.0/24 via 10.71.1.2 && ip -6 route add fd71:2::/64 via fd71:1::2"), 0);

  DatagramInbox inbox4;
  DatagramInbox inbox6;
  CUnixDatagramSocket* v4 = openIn(client, kSilFamilyIpv4, &inbox4);
  CUnixDatagramSocket* v6 = openIn(client, kSilFamilyIpv6, &inbox6);
  ASSERT_NE(v4, nullptr);
  ASSERT_NE(v6, nullptr);

  Bytes request4 = echoV4("10.71.1.1", "10.71.2.2", 3, 1);
  EXPECT_EQ(sendPacket(v4, request4, "10.71.2.2").status, kStatusSuccess);
  ASSERT_TRUE(inbox4.waitFor(1));
  const Bytes error4 = inbox4.datagrams()[0].bytes;
  ASSERT_GE(error4.size(), 20u + 8 + 20 + 8);
  EXPECT_EQ(get16(error4, 2), error4.size()) << "outer total length, header included";
  EXPECT_EQ(error4[20], 11) << "time exceeded";
  EXPECT_EQ(error4[28] >> 4, 4);
  EXPECT_EQ(get16(error4, 28 + 2), 84) << "the quoted header's total length, in network order";
  EXPECT_EQ(error4[28 + 9], 1);
  EXPECT_EQ(error4[48], 8) << "the quoted echo request";
  EXPECT_EQ(get16(error4, 48 + 6), 3);
  EXPECT_TRUE(std::equal(error4.begin() + 12, error4.begin() + 16, ip4("10.71.1.2").begin())) << "from the router";

  Bytes request6 = echoV6("fd71:1::1", "fd71:2::2", 4, 1);
  EXPECT_EQ(sendPacket(v6, request6, "fd71:2::2").status, kStatusSuccess);
  ASSERT_TRUE(inbox6.waitFor(1));
  const Bytes error6 = inbox6.datagrams()[0].bytes;
  ASSERT_GE(error6.size(), 40u + 8 + 40 + 8);
  EXPECT_EQ(get16(error6, 4), error6.size() - 40);
  EXPECT_EQ(error6[40], 3) << "time exceeded";
  EXPECT_EQ(error6[48] >> 4, 6);
  EXPECT_EQ(error6[48 + 40], 128) << "the quoted echo request";
  const auto routerAddress = ip6("fd71:1::2");
  EXPECT_TRUE(std::equal(routerAddress.begin(), routerAddress.end(), error6.begin() + 8));
  closeAndRelease(v4);
  closeAndRelease(v6);
}

TEST_F(SilIcmpSockets, TheBoundInterfaceOptionsBindTheDescriptorByIndex) {
  REQUIRE_PRIVILEGES();
  NetNamespace a("icmpbi");
  NetNamespace b("icmpbj");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.linkTo(b, "kb0", "10.72.1.1/24", "kb1", "10.72.1.2/24"));
  for (uint16_t family : {kSilFamilyIpv4, kSilFamilyIpv6}) {
    CSocket* s = nullptr;
    uint32_t index = 0;
    a.runInside([&] {
      index = if_nametoindex("kb0");
      EXPECT_EQ(provider()->socket(family, kSocketTypeDatagram, 0, 0, &s, 0), kStatusSuccess);
    });
    ASSERT_NE(s, nullptr);
    ASSERT_NE(index, 0u);
    const int32_t level = family == kSilFamilyIpv4 ? kLevelIpv4 : kLevelIpv6;
    // The index names an interface of the namespace: bound from inside it.
    a.runInside([&] {
      EXPECT_EQ(s->setSockOpt(level, kOptionBoundInterface, &index, 4, nullptr), kStatusSuccess);
      const uint32_t missing = 999999;
      EXPECT_EQ(s->setSockOpt(level, kOptionBoundInterface, &missing, 4, nullptr), kStatusSilNoDevice);
    });
    uint32_t bound = 0;
    EXPECT_EQ(silSockBoundInterface(static_cast<CUnixDatagramSocket*>(s)->descriptor(), &bound), kStatusSuccess);
    EXPECT_EQ(bound, index);
    closeAndRelease(s);
  }
}

}  // namespace
