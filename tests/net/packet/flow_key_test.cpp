#include "net/packet/flow_key.h"

#include <gtest/gtest.h>

#include "net/packet/packet_parser.h"
#include "base/ip/address.h"
#include "tests/fixtures/packet_builder.h"

namespace {

using namespace krv::testing;

struct Parsed {
  Bytes bytes;
  PacketInfo info;
  Status status;
  Parsed(Bytes b, bool allowTruncated = false) : bytes(std::move(b)) {
    info.m_allowTruncated = allowTruncated;
    status = packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp);
  }
};

// An ICMP error whose message is `messageSize` bytes: 8 bytes of header and
// the start of a quoted IPv4 echo request.
Bytes icmpError(uint8_t type, size_t messageSize, uint16_t fragment = 0) {
  const Bytes quoted = ipv4Packet(1, ip4("10.0.0.1"), ip4("192.0.2.9"), icmpMessage(8, 0, 0x00010002, Bytes(8, 0xAB)));
  Bytes payload(quoted.begin(), quoted.begin() + static_cast<long>(std::min(quoted.size(), messageSize - 8)));
  V4Options o;
  o.fragment = fragment;
  return ipv4Packet(1, ip4("198.51.100.1"), ip4("10.0.0.1"), icmpMessage(type, 0, 0, payload), o);
}

Bytes icmp6Error(uint8_t type, size_t messageSize) {
  const Bytes quoted = ipv6Packet(58, ip6("2001:db8::1"), ip6("2001:db8::9"), {}, 58, icmpMessage(128, 0, 0x00010002));
  Bytes payload(quoted.begin(), quoted.begin() + static_cast<long>(std::min(quoted.size(), messageSize - 8)));
  return ipv6Packet(58, ip6("2001:db8::fe"), ip6("2001:db8::1"), {}, 58, icmpMessage(type, 0, 0, payload));
}

TEST(IcmpErrorInnerPacket, QuotesOnlyErrorsLongEnoughToHoldAHeaderAndEightBytes) {
  struct Case {
    const char* name;
    Bytes packet;
    bool found;
  } cases[] = {
      {"time exceeded, 36 bytes", icmpError(11, 36), true},
      {"unreachable, 56 bytes", icmpError(3, 56), true},
      {"parameter problem", icmpError(12, 40), true},
      {"time exceeded, 35 bytes", icmpError(11, 35), false},
      {"echo reply", icmpError(0, 36), false},
      {"later fragment", icmpError(11, 36, 0x0002), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p(c.packet);
    ASSERT_EQ(p.status, kStatusSuccess);
    const uint8_t* inner = icmpErrorInnerPacket(p.info);
    if (c.found) {
      EXPECT_EQ(inner, p.bytes.data() + 28);
      EXPECT_EQ(inner[0], 0x45);
    } else {
      EXPECT_EQ(inner, nullptr);
    }
    EXPECT_EQ(icmp6ErrorInnerPacket(p.info), nullptr);
  }
}

TEST(IcmpErrorInnerPacket, RefusesAMessageThatRunsPastTheBytesPresent) {
  Bytes packet = icmpError(11, 56);
  packet.resize(packet.size() - 10);  // the IPv4 total length still claims the whole message
  Parsed p(packet, /*allowTruncated=*/true);
  ASSERT_EQ(p.status, kStatusSuccess);
  EXPECT_EQ(icmpErrorInnerPacket(p.info), nullptr);
}

TEST(Icmp6ErrorInnerPacket, QuotesErrorsOfTypesOneToFourOfAtLeast48Bytes) {
  struct Case {
    const char* name;
    Bytes packet;
    bool found;
  } cases[] = {
      {"time exceeded, 48 bytes", icmp6Error(3, 48), true},
      {"unreachable, 56 bytes", icmp6Error(1, 56), true},
      {"time exceeded, 47 bytes", icmp6Error(3, 47), false},
      {"echo request", icmp6Error(128, 56), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p(c.packet);
    ASSERT_EQ(p.status, kStatusSuccess);
    const uint8_t* inner = icmp6ErrorInnerPacket(p.info);
    EXPECT_EQ(inner, c.found ? p.bytes.data() + 48 : nullptr);
    EXPECT_EQ(icmpErrorInnerPacket(p.info), nullptr);
  }
}

TEST(IcmpEchoHeader, NeedsAnEchoTypeAndEightBytesOfMessage) {
  struct Case {
    const char* name;
    Bytes message;
    bool found;
  } cases[] = {
      {"reply of 8 bytes", icmpMessage(0, 0, 0x01020304), true},
      {"request with data", icmpMessage(8, 0, 0x01020304, Bytes(56, 1)), true},
      {"reply of 7 bytes", Bytes{0, 0, 0, 0, 1, 2, 3}, false},
      {"unreachable", icmpMessage(3, 1, 0, Bytes(28, 0)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p(ipv4Packet(1, ip4("192.0.2.1"), ip4("192.0.2.2"), c.message));
    ASSERT_EQ(p.status, kStatusSuccess);
    const IcmpHeader* header = PacketInfo::getIcmpEchoHeader(p.info);
    EXPECT_EQ(header, c.found ? reinterpret_cast<const IcmpHeader*>(p.bytes.data() + 20) : nullptr);
  }
  Parsed udp(ipv4Packet(17, ip4("192.0.2.1"), ip4("192.0.2.2"), udpDatagram(1, 2, Bytes(8, 0))));
  EXPECT_EQ(PacketInfo::getIcmpEchoHeader(udp.info), nullptr);
}

SilSockAddress sockV4(const char* text, uint16_t port = 0) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.port = port;
  const Ip4 b = ip4(text);
  std::memcpy(a.m_address.ipv4.addr_b, b.data(), 4);
  return a;
}

SilSockAddress v6(const char* text, uint32_t scope = 0, uint16_t port = 0) {
  SilSockAddress a{};
  a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  a.m_address.ipv6.port = port;
  a.m_address.ipv6.scope_id = scope;
  const Ip6 b = ip6(text);
  std::memcpy(a.m_address.ipv6.addr, b.data(), 16);
  return a;
}

TEST(CompareSilSockAddress, OrdersByFamilyAddressAndScopeButNotPort) {
  struct Case {
    const char* name;
    SilSockAddress a, b;
    int sign;
  } cases[] = {
      {"IPv4 before IPv6", sockV4("255.255.255.255"), v6("::"), -1},
      {"IPv4 as a big-endian number", sockV4("10.0.0.2"), sockV4("9.255.255.255"), 1},
      {"IPv4 equal, ports differ", sockV4("10.0.0.1", 80), sockV4("10.0.0.1", 443), 0},
      {"IPv6 by address bytes", v6("2001:db8::1"), v6("2001:db8::1:0"), -1},
      {"IPv6 high half decides", v6("2001:db9::"), v6("2001:db8::ffff"), 1},
      {"IPv6 equal address, scope decides", v6("fe80::1", 2), v6("fe80::1", 3), -1},
      {"IPv6 equal, ports differ", v6("fe80::1", 2, 1), v6("fe80::1", 2, 9), 0},
      {"other families equal", SilSockAddress{}, SilSockAddress{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int forward = compareSilSockAddress(&c.a, &c.b);
    const int backward = compareSilSockAddress(&c.b, &c.a);
    EXPECT_EQ((forward > 0) - (forward < 0), c.sign);
    EXPECT_EQ((backward > 0) - (backward < 0), -c.sign);
  }
  const SilSockAddress any = sockV4("0.0.0.0");
  EXPECT_LT(compareSilSockAddress(nullptr, &any), 0);
  EXPECT_GT(compareSilSockAddress(&any, nullptr), 0);
  EXPECT_EQ(compareSilSockAddress(nullptr, nullptr), 0);
}

}  // namespace
