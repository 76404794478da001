#include "net/packet/packet_rewrite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/fixtures/packet_builder.h"

namespace packet_rewrite_test {

using namespace krv::testing;

const Ip4 kClient = {10, 0, 0, 5};
const Ip4 kServer = {198, 51, 100, 20};
const Ip4 kRouter = {192, 0, 2, 254};
const Ip6 kClient6 = ip6("fd00::5");
const Ip6 kServer6 = ip6("2001:db8:1::20");
const Ip6 kRouter6 = ip6("2001:db8:ffff::1");

// --- an independent checker of every checksum in a packet ------------------------------

// Checks the packet at `at` (length by its own header when it fits, else what
// is there) and, for an ICMP error, the complete packet it quotes. `whole`
// says whether the transport checksum can be checked (all bytes present).
::testing::AssertionResult checksumsValid(const uint8_t* p, size_t n, bool quoted = false) {
  if (n < 20) return ::testing::AssertionFailure() << "short packet";
  const int version = p[0] >> 4;
  if (version == 4) {
    const size_t header = (p[0] & 0x0F) * 4u;
    if (finish(sumBytes(p, header)) != 0) return ::testing::AssertionFailure() << "IPv4 header checksum";
    const size_t total = (p[2] << 8) | p[3];
    if (total > n) return ::testing::AssertionSuccess();  // cut: nothing more to check
    const uint16_t fragment = static_cast<uint16_t>((p[6] << 8) | p[7]);
    if ((fragment & 0x3FFF) != 0) return ::testing::AssertionSuccess();
    const uint8_t* t = p + header;
    const size_t length = total - header;
    const uint8_t protocol = p[9];
    if (protocol == 6 || protocol == 17) {
      if (protocol == 17 && t[6] == 0 && t[7] == 0) return ::testing::AssertionSuccess();
      if (finish(sumBytes(t, length, pseudo4(p + 12, p + 16, protocol, static_cast<uint32_t>(length)))) != 0) {
        return ::testing::AssertionFailure() << (quoted ? "quoted " : "") << "IPv4 transport checksum";
      }
    }
    if (protocol == 1) {
      if (finish(sumBytes(t, length)) != 0) return ::testing::AssertionFailure() << (quoted ? "quoted " : "") << "ICMP checksum";
      const uint8_t type = t[0];
      if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12) return checksumsValid(t + 8, length - 8, true);
    }
    return ::testing::AssertionSuccess();
  }
  if (version == 6) {
    const size_t total = 40u + ((p[4] << 8) | p[5]);
    if (total > n) return ::testing::AssertionSuccess();
    const uint8_t next = p[6];
    if (next != 6 && next != 17 && next != 58) return ::testing::AssertionSuccess();
    const uint8_t* t = p + 40;
    const size_t length = total - 40;
    if (finish(sumBytes(t, length, pseudo6(p + 8, p + 24, next, static_cast<uint32_t>(length)))) != 0) {
      return ::testing::AssertionFailure() << (quoted ? "quoted " : "") << "IPv6 transport checksum";
    }
    if (next == 58 && t[0] >= 1 && t[0] <= 4) return checksumsValid(t + 8, length - 8, true);
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "version " << version;
}

::testing::AssertionResult checksumsValid(const Bytes& b) { return checksumsValid(b.data(), b.size()); }

PacketInfo parsed(Bytes& b) {
  PacketInfo info;
  EXPECT_EQ(packetParse(info, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeIp), kStatusSuccess);
  return info;
}

Ip4 at4(const Bytes& b, size_t at) { return Ip4{b[at], b[at + 1], b[at + 2], b[at + 3]}; }
Ip6 at6(const Bytes& b, size_t at) {
  Ip6 a{};
  std::memcpy(a.data(), b.data() + at, 16);
  return a;
}

// --- plain packets ---------------------------------------------------------------------------

TEST(PacketRewriteTest, TcpAndUdpKeepValidChecksums) {
  for (bool source : {true, false}) {
    Bytes tcp = ipv4Packet(6, kClient, kServer, tcpSegment(40000, 443, 0x18, Bytes(33, 0x5A)));
    ASSERT_TRUE(checksumsValid(tcp));
    PacketInfo info = parsed(tcp);
    ASSERT_EQ(packetRewriteAddress(info, silV4("100.127.255.7"), source), kStatusSuccess);
    EXPECT_EQ(at4(tcp, source ? 12 : 16), ip4("100.127.255.7"));
    EXPECT_EQ(at4(tcp, source ? 16 : 12), source ? kServer : kClient);
    EXPECT_TRUE(checksumsValid(tcp));

    Bytes udp6 = ipv6Packet(17, kClient6, kServer6, {}, 17, udpDatagram(5000, 53, Bytes(21, 3)));
    info = parsed(udp6);
    ASSERT_EQ(packetRewriteAddressV6(info, silV6("2001:db8::99"), source), kStatusSuccess);
    EXPECT_EQ(at6(udp6, source ? 8 : 24), ip6("2001:db8::99"));
    EXPECT_TRUE(checksumsValid(udp6));

    Bytes echo6 = ipv6Packet(58, kClient6, kServer6, {}, 58, icmpMessage(128, 0, 0x00070001, Bytes(10, 1)));
    info = parsed(echo6);
    ASSERT_EQ(packetRewriteAddressAnyFamily(info, silV6("fd00::77"), source), kStatusSuccess);
    EXPECT_TRUE(checksumsValid(echo6));
  }
}

TEST(PacketRewriteTest, WhatIsNotCoveredStaysUntouched) {
  // A later fragment: only the IP header checksum changes.
  V4Options later;
  later.fragment = 185;
  Bytes fragment = ipv4Packet(17, kClient, kServer, Bytes(64, 0x11), later);
  PacketInfo info = parsed(fragment);
  ASSERT_EQ(packetRewriteAddress(info, silV4("10.9.9.9"), false), kStatusSuccess);
  EXPECT_EQ(Bytes(fragment.begin() + 20, fragment.end()), Bytes(64, 0x11));
  EXPECT_TRUE(checksumsValid(fragment));

  // An ICMP echo: the ICMP checksum has no pseudo-header.
  Bytes echo = ipv4Packet(1, kClient, kServer, icmpMessage(8, 0, 0x12340001, Bytes(16, 7)));
  const Bytes icmpBefore(echo.begin() + 20, echo.end());
  info = parsed(echo);
  ASSERT_EQ(packetRewriteAddress(info, silV4("10.9.9.9"), true), kStatusSuccess);
  EXPECT_EQ(Bytes(echo.begin() + 20, echo.end()), icmpBefore);
  EXPECT_TRUE(checksumsValid(echo));

  // UDP without a checksum keeps none.
  V4Options noChecksum;
  noChecksum.transportChecksum = false;
  Bytes udp = ipv4Packet(17, kClient, kServer, udpDatagram(1, 2, Bytes(9, 9)), noChecksum);
  info = parsed(udp);
  ASSERT_EQ(packetRewriteAddress(info, silV4("10.9.9.9"), true), kStatusSuccess);
  EXPECT_EQ(get16(udp, 26), 0);

  // Rewriting to the same address changes nothing.
  Bytes same = ipv4Packet(6, kClient, kServer, tcpSegment(1, 2, 0x10));
  const Bytes copy = same;
  info = parsed(same);
  ASSERT_EQ(packetRewriteAddress(info, silV4("10.0.0.5"), true), kStatusSuccess);
  EXPECT_EQ(same, copy);
}

TEST(PacketRewriteTest, AdjustedUdpChecksumIsNeverZero) {
  // Choose two payload bytes so that after the rewrite the checksum's sum is
  // 0xFFFF: the computed field is 0, which means "no checksum" and must be
  // sent as 0xFFFF.
  const Ip4 rewritten = ip4("172.16.1.1");
  Bytes udp = udpDatagram(1234, 53, Bytes{0, 0, 1, 2, 3});
  const uint32_t sumAfter = sumBytes(udp.data(), udp.size(), pseudo4(rewritten.data(), kServer.data(), 17,
                                                                      static_cast<uint32_t>(udp.size())));
  const uint16_t word = static_cast<uint16_t>(0xFFFF - sumAfter);
  put16(udp, 8, word);
  Bytes packet = ipv4Packet(17, kClient, kServer, udp);
  PacketInfo info = parsed(packet);
  ASSERT_EQ(packetRewriteAddress(info, silV4("172.16.1.1"), true), kStatusSuccess);
  EXPECT_EQ(get16(packet, 26), 0xFFFF);
  EXPECT_TRUE(checksumsValid(packet));
}

TEST(PacketRewriteTest, RefusesWhatItCannotRewrite) {
  Bytes tcp = ipv4Packet(6, kClient, kServer, tcpSegment(1, 2, 0x02));
  PacketInfo info = parsed(tcp);
  const Bytes before = tcp;
  EXPECT_EQ(packetRewriteAddress(info, silV6("::1"), true), kStatusCheckFailed);
  EXPECT_EQ(packetRewriteAddressV6(info, silV6("::1"), true), kStatusCheckFailed);
  EXPECT_EQ(packetRewriteAddressAnyFamily(info, silV6("::1"), true), kStatusCheckFailed);
  EXPECT_EQ(packetRewriteAddressAnyFamily(info, SilAddress{}, true), kStatusCheckFailed);

  PacketInfo failedParse;
  Bytes gre = ipv4Packet(47, kClient, kServer, Bytes(8, 0));
  EXPECT_NE(packetParse(failedParse, PacketBuffer{gre.data(), 0, static_cast<uint32_t>(gre.size())}, kIfTypeIp),
            kStatusSuccess);
  EXPECT_EQ(packetRewriteAddress(failedParse, silV4("1.1.1.1"), true), kStatusCheckFailed);
  EXPECT_EQ(packetRewriteAddressAnyFamily(failedParse, silV4("1.1.1.1"), true), kStatusCheckFailed);

  // A TCP header cut before its checksum: the rewrite would leave it wrong.
  Bytes cut = tcp;
  cut.resize(30);
  PacketInfo truncated;
  truncated.m_allowTruncated = true;
  ASSERT_EQ(packetParse(truncated, PacketBuffer{cut.data(), 0, 30}, kIfTypeIp), kStatusSuccess);
  const Bytes cutBefore = cut;
  EXPECT_EQ(packetRewriteAddress(truncated, silV4("1.1.1.1"), true), kStatusCheckFailed);
  EXPECT_EQ(cut, cutBefore);
  EXPECT_EQ(tcp, before);
}

// --- ICMP errors -------------------------------------------------------------------------------

// The host itself reports its closed port: source = the quoted destination.
Bytes portUnreachable(const Bytes& quoted) {
  return ipv4Packet(1, kServer, kClient, icmpMessage(3, 3, 0, quoted));
}

TEST(PacketRewriteTest, ErrorFromTheHostRewrittenAtItsSource) {
  const Bytes original = ipv4Packet(17, kClient, kServer, udpDatagram(40000, 53, Bytes(20, 4)));
  Bytes error = portUnreachable(original);
  ASSERT_TRUE(checksumsValid(error));
  PacketInfo info = parsed(error);
  ASSERT_EQ(packetRewriteAddress(info, silV4("100.127.255.1"), true), kStatusSuccess);
  EXPECT_EQ(at4(error, 12), ip4("100.127.255.1"));       // outer source
  EXPECT_EQ(at4(error, 16), kClient);                     // outer destination
  EXPECT_EQ(at4(error, 28 + 12), kClient);                // quoted source
  EXPECT_EQ(at4(error, 28 + 16), ip4("100.127.255.1"));  // quoted destination
  EXPECT_EQ(get16(error, 48), 40000);                     // quoted ports unchanged
  EXPECT_EQ(get16(error, 50), 53);
  EXPECT_TRUE(checksumsValid(error));

  // The destination side: outer destination and quoted source.
  Bytes toClient = portUnreachable(original);
  info = parsed(toClient);
  ASSERT_EQ(packetRewriteAddress(info, silV4("172.20.0.9"), false), kStatusSuccess);
  EXPECT_EQ(at4(toClient, 12), kServer);
  EXPECT_EQ(at4(toClient, 16), ip4("172.20.0.9"));
  EXPECT_EQ(at4(toClient, 28 + 12), ip4("172.20.0.9"));
  EXPECT_EQ(at4(toClient, 28 + 16), kServer);
  EXPECT_TRUE(checksumsValid(toClient));

  SilAddress quotedSource{};
  SilAddress quotedDestination{};
  uint16_t icmpInfo[3] = {9, 9, 9};
  uint8_t protocol = 0;
  info = parsed(toClient);
  ASSERT_EQ(icmpErrorQuotedFlowGet(info, quotedSource, quotedDestination, icmpInfo, protocol), kStatusSuccess);
  EXPECT_EQ(protocol, 17);
  EXPECT_EQ(ntohs(quotedSource.m_address.ipv4.pad), 40000);
  EXPECT_EQ(ntohs(quotedDestination.m_address.ipv4.pad), 53);
  EXPECT_EQ(icmpInfo[0], 0);
}

TEST(PacketRewriteTest, ErrorFromARouterGetsThePlaceholder) {
  const Bytes original = ipv4Packet(6, kClient, kServer, tcpSegment(40000, 443, 0x02));
  Bytes error = ipv4Packet(1, kRouter, kClient, icmpMessage(11, 0, 0, original));
  PacketInfo info = parsed(error);
  ASSERT_EQ(packetRewriteAddress(info, silV4("100.127.255.1"), true), kStatusSuccess);
  EXPECT_EQ(at4(error, 12), ip4("203.0.113.253"));
  EXPECT_EQ(at4(error, 28 + 16), ip4("100.127.255.1"));
  EXPECT_TRUE(checksumsValid(error));

  const Bytes original6 = ipv6Packet(17, kClient6, kServer6, {}, 17, udpDatagram(5000, 443, Bytes(30, 1)));
  Bytes error6 = ipv6Packet(58, kRouter6, kClient6, {}, 58, icmpMessage(3, 0, 0, original6));
  ASSERT_TRUE(checksumsValid(error6));
  info = parsed(error6);
  ASSERT_EQ(packetRewriteAddressV6(info, silV6("fd00:1::1"), true), kStatusSuccess);
  EXPECT_EQ(at6(error6, 8), ip6("fdb3:7b2d:582:2::1"));
  EXPECT_EQ(at6(error6, 48 + 24), ip6("fd00:1::1"));
  EXPECT_TRUE(checksumsValid(error6));

  const SilAddress placeholder = icmpErrorPlaceholderAddress(true);
  EXPECT_EQ(silFamily(placeholder), kSilFamilyIpv4);
  EXPECT_EQ(std::memcmp(placeholder.m_address.ipv4.addr_b, ip4("203.0.113.253").data(), 4), 0);
  EXPECT_EQ(placeholder.m_address.ipv4.pad, 0);
}

TEST(PacketRewriteTest, QuotedEchoAndShortQuotes) {
  // An error quoting an echo request: identifier and sequence are kept.
  const Bytes ping = ipv4Packet(1, kClient, kServer, icmpMessage(8, 0, 0xBEEF0005, Bytes(8, 0)));
  Bytes error = ipv4Packet(1, kRouter, kClient, icmpMessage(11, 0, 0, ping));
  PacketInfo info = parsed(error);
  SilAddress qs{};
  SilAddress qd{};
  uint16_t icmpInfo[3] = {};
  uint8_t protocol = 0;
  ASSERT_EQ(icmpErrorQuotedFlowGet(info, qs, qd, icmpInfo, protocol), kStatusSuccess);
  EXPECT_EQ(protocol, 1);
  EXPECT_EQ(icmpInfo[1], 0xBEEF);
  EXPECT_EQ(icmpInfo[2], 5);
  ASSERT_EQ(packetRewriteAddress(info, silV4("10.200.0.1"), false), kStatusSuccess);
  EXPECT_EQ(get16(error, 28 + 20 + 4), 0xBEEF);
  EXPECT_TRUE(checksumsValid(error));

  // Only 8 bytes of the TCP segment quoted: ports compared, TCP checksum untouched.
  Bytes segment = ipv4Packet(6, kClient, kServer, tcpSegment(40000, 443, 0x02, Bytes(12, 0)));
  const Bytes quoted(segment.begin(), segment.begin() + 28);
  Bytes shortError = ipv4Packet(1, kServer, kClient, icmpMessage(3, 3, 0, quoted));
  info = parsed(shortError);
  ASSERT_EQ(packetRewriteAddress(info, silV4("10.200.0.1"), true), kStatusSuccess);
  EXPECT_EQ(at4(shortError, 28 + 16), ip4("10.200.0.1"));
  EXPECT_EQ(get16(shortError, 48), 40000);
  EXPECT_TRUE(checksumsValid(shortError));

  // A quoted ICMP message shorter than 4 bytes is not matched.
  const Bytes tiny(ping.begin(), ping.begin() + 22);
  Bytes tinyError = ipv4Packet(1, kRouter, kClient, icmpMessage(11, 0, 0, tiny));
  const Bytes tinyBefore = tinyError;
  info = parsed(tinyError);
  EXPECT_EQ(packetRewriteAddress(info, silV4("10.200.0.1"), true), kStatusWouldBlock);
  EXPECT_EQ(tinyError, tinyBefore);
}

TEST(PacketRewriteTest, MismatchedErrorsAreLeftAlone) {
  const Bytes original = ipv4Packet(17, kClient, kServer, udpDatagram(1, 2, Bytes(8, 0)));
  struct Case {
    const char* name;
    Bytes packet;
    Status expected;
  } cases[] = {
      {"error sent as a fragment",
       [&] {
         V4Options o;
         o.fragment = 0x2000;
         return ipv4Packet(1, kServer, kClient, icmpMessage(3, 3, 0, original), o);
       }(),
       kStatusWouldBlock},
      {"IPv6 quoted inside IPv4",
       ipv4Packet(1, kServer, kClient,
                  icmpMessage(3, 3, 0, ipv6Packet(17, kClient6, kServer6, {}, 17, udpDatagram(1, 2)))),
       kStatusWouldBlock},
      {"quoted GRE", ipv4Packet(1, kServer, kClient, icmpMessage(3, 3, 0, ipv4Packet(47, kClient, kServer, Bytes(8, 0)))),
       kStatusUnsupportedInput},
      {"nothing quoted", ipv4Packet(1, kServer, kClient, icmpMessage(3, 3, 0)), kStatusWouldBlock},
  };
  for (Case& c : cases) {
    PacketInfo info = parsed(c.packet);
    const Bytes before = c.packet;
    EXPECT_EQ(packetRewriteAddress(info, silV4("10.200.0.1"), true), c.expected) << c.name;
    EXPECT_EQ(c.packet, before) << c.name;
  }

  // The low-level step refuses a protocol other than the quoted one.
  Bytes error = portUnreachable(original);
  PacketInfo info = parsed(error);
  const Bytes before = error;
  const SilAddress a = silV4("1.2.3.4");
  EXPECT_EQ(icmpErrorRewriteAddresses(info, a, a, a, a, 0, 0, 6), kStatusWouldBlock);
  EXPECT_EQ(icmpErrorRewriteAddresses(info, a, a, silV6("::1"), a, 0, 0, 17), kStatusCheckFailed);
  EXPECT_EQ(error, before);
  PacketInfo quoted;
  Bytes notError = ipv4Packet(17, kClient, kServer, udpDatagram(1, 2));
  info = parsed(notError);
  EXPECT_EQ(icmpErrorQuotedPacketParse(info, quoted), kStatusCheckFailed);
}

// --- random packets -----------------------------------------------------------------------------

Bytes randomBytes(std::mt19937& random, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(random());
  return b;
}

Bytes randomTransportPacket(std::mt19937& random, bool v6, const Ip4& s4, const Ip4& d4, const Ip6& s6,
                            const Ip6& d6) {
  const Bytes payload = randomBytes(random, random() % 90);
  const uint16_t sport = static_cast<uint16_t>(random());
  const uint16_t dport = static_cast<uint16_t>(random());
  switch (random() % 3) {
    case 0:
      return v6 ? ipv6Packet(6, s6, d6, {}, 6, tcpSegment(sport, dport, 0x18, payload))
                : ipv4Packet(6, s4, d4, tcpSegment(sport, dport, 0x18, payload));
    case 1:
      return v6 ? ipv6Packet(17, s6, d6, {}, 17, udpDatagram(sport, dport, payload))
                : ipv4Packet(17, s4, d4, udpDatagram(sport, dport, payload));
    default:
      return v6 ? ipv6Packet(58, s6, d6, {}, 58, icmpMessage(128 + random() % 2, 0, static_cast<uint32_t>(random()), payload))
                : ipv4Packet(1, s4, d4, icmpMessage(random() % 2 ? 8 : 0, 0, static_cast<uint32_t>(random()), payload));
  }
}

TEST(PacketRewriteTest, RandomPacketsAndErrorsKeepValidChecksums) {
  std::mt19937 random(4242);
  for (int trial = 0; trial < 3000; ++trial) {
    const bool v6 = random() % 2;
    Ip4 s4, d4, n4;
    Ip6 s6, d6, n6;
    for (auto& x : s4) x = static_cast<uint8_t>(random());
    for (auto& x : d4) x = static_cast<uint8_t>(random());
    for (auto& x : n4) x = static_cast<uint8_t>(random());
    for (auto& x : s6) x = static_cast<uint8_t>(random());
    for (auto& x : d6) x = static_cast<uint8_t>(random());
    for (auto& x : n6) x = static_cast<uint8_t>(random());
    const bool error = random() % 2;
    Bytes packet;
    if (!error) {
      packet = randomTransportPacket(random, v6, s4, d4, s6, d6);
    } else {
      // An error about a packet from us (d -> s), reported by s itself or by a router.
      Bytes inner = randomTransportPacket(random, v6, d4, s4, d6, s6);
      if (random() % 3 == 0) inner.resize((v6 ? 48 : 28) + random() % (inner.size() - (v6 ? 47 : 27)));  // quoted in part
      const bool fromHost = random() % 2;
      packet = v6 ? ipv6Packet(58, fromHost ? s6 : kRouter6, d6, {}, 58, icmpMessage(1 + random() % 4, 0, 0, inner))
                  : ipv4Packet(1, fromHost ? s4 : kRouter, d4, icmpMessage(random() % 2 ? 3 : 11, 0, 0, inner));
    }
    ASSERT_TRUE(checksumsValid(packet)) << "trial " << trial;
    PacketInfo info = parsed(packet);
    SilAddress address{};
    if (v6) {
      address.m_address.ipv6.addr_family = kSilFamilyIpv6;
      std::memcpy(address.m_address.ipv6.addr, n6.data(), 16);
    } else {
      address.m_address.ipv4.addr_family = kSilFamilyIpv4;
      std::memcpy(address.m_address.ipv4.addr_b, n4.data(), 4);
    }
    const bool source = random() % 2;
    ASSERT_EQ(packetRewriteAddressAnyFamily(info, address, source), kStatusSuccess) << "trial " << trial;
    const size_t size = v6 ? 16 : 4;
    const size_t outer = v6 ? 8 : 12;
    const uint8_t* expected = v6 ? n6.data() : n4.data();
    if (!error || !source) {
      EXPECT_EQ(std::memcmp(packet.data() + outer + (source ? 0 : size), expected, size), 0) << "trial " << trial;
    }
    ASSERT_TRUE(checksumsValid(packet)) << "trial " << trial;
  }
}

}  // namespace packet_rewrite_test
