// Flow keys of parsed packets: directions, fragments, ICMP errors and
// multicast replies, through the real packet parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/flow/packet_flow_key.h"
#include "tests/proxy/flow/flow_test_support.h"

namespace keytest {

using namespace flowtest;
using krv::testing::Bytes;
using krv::testing::icmpMessage;
using krv::testing::ip4;
using krv::testing::ip6;
using krv::testing::ipv4Packet;
using krv::testing::ipv6Packet;
using krv::testing::tcpSegment;
using krv::testing::udpDatagram;
using krv::testing::V4Options;

// An IPv4 fragment of `transport` (bytes [from, from + n)) with the
// identification and the more-fragments flag.
Bytes v4Fragment(const Bytes& transport, size_t from, size_t n, uint16_t id, bool more, const char* src = "10.0.0.1",
                 const char* dst = "192.0.2.9", uint8_t protocol = 17) {
  V4Options o;
  o.id = id;
  o.fragment = static_cast<uint16_t>((more ? 0x2000 : 0) | (from / 8));
  return ipv4Packet(protocol, ip4(src), ip4(dst), Bytes(transport.begin() + static_cast<long>(from),
                                                       transport.begin() + static_cast<long>(from + n)), o);
}

struct KeyCase {
  const char* name;
  Bytes packet;
  bool sourceIsLocal;
  FlowKey expected;
};

class FlowKeyForPacketTest : public FlowTest {
 protected:
  FlowKey keyOf(Bytes& bytes, bool sourceIsLocal) {
    PacketInfo info;
    EXPECT_EQ(packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp),
              kStatusSuccess);
    return flowKeyForPacket(info, sourceIsLocal);
  }
};

TEST_F(FlowKeyForPacketTest, PacketsOfOneFlowGiveOneKey) {
  const Bytes datagram = udpDatagram(7000, 9000, Bytes(2000, 0x5A));
  // The device received 198.51.100.7:4000 -> 10.0.0.1:6000 and answers with
  // port unreachable, quoting the datagram.
  const Bytes inbound = ipv4Packet(17, ip4("198.51.100.7"), ip4("10.0.0.1"), udpDatagram(4000, 6000, Bytes(12, 1)));
  const Bytes unreachable = ipv4Packet(1, ip4("10.0.0.1"), ip4("198.51.100.7"), icmpMessage(3, 3, 0, inbound));
  Bytes badQuote(40, 0xEE);  // no IP header in the quote
  const Bytes icmp6Garbage = ipv6Packet(58, ip6("2001:db8::1"), ip6("2001:db8::9"), {}, 58, icmpMessage(1, 4, 0, badQuote));

  const KeyCase cases[] = {
      {"UDP leaving the device", ipv4Packet(17, ip4("10.0.0.1"), ip4("192.0.2.9"), udpDatagram(5000, 53)), true,
       flowKey(17, "10.0.0.1", 5000, "192.0.2.9", 53)},
      {"its answer", ipv4Packet(17, ip4("192.0.2.9"), ip4("10.0.0.1"), udpDatagram(53, 5000)), false,
       flowKey(17, "10.0.0.1", 5000, "192.0.2.9", 53)},
      {"TCP over IPv6 out", ipv6Packet(6, ip6("2001:db8::1"), ip6("2001:db8::9"), {}, 6, tcpSegment(40000, 443, 0x02)),
       true, flowKey(6, "2001:db8::1", 40000, "2001:db8::9", 443)},
      {"TCP over IPv6 back", ipv6Packet(6, ip6("2001:db8::9"), ip6("2001:db8::1"), {}, 6, tcpSegment(443, 40000, 0x12)),
       false, flowKey(6, "2001:db8::1", 40000, "2001:db8::9", 443)},
      {"first fragment", v4Fragment(datagram, 0, 1480, 0x4242, true), true,
       flowKey(17, "10.0.0.1", 7000, "192.0.2.9", 9000)},
      {"later fragment of the same datagram", v4Fragment(datagram, 1480, 528, 0x4242, false), true,
       flowKey(17, "10.0.0.1", 7000, "192.0.2.9", 9000)},
      {"lone later fragment", v4Fragment(datagram, 1480, 528, 0x9999, false), true,
       flowKey(17, "10.0.0.1", 0, "192.0.2.9", 0)},
      {"port unreachable about inbound UDP", unreachable, true, flowKey(17, "10.0.0.1", 6000, "198.51.100.7", 4000)},
      {"ICMPv6 error whose quote does not parse", icmp6Garbage, true, flowKey(58, "2001:db8::1", 0, "2001:db8::9", 0)},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.packet;
    const FlowKey got = keyOf(bytes, c.sourceIsLocal);
    EXPECT_TRUE(flowKeysEqual(got, c.expected));
  }
  EXPECT_EQ(fragmentKeyToFlowKeyTable().entryCount(), 1u);
}

TEST_F(FlowKeyForPacketTest, MulticastReplyKeyAnswersFromTheVirtualAddressOfTheGroupsScope) {
  SilAddress v4Address = krv::testing::silV4("10.8.0.2");
  SilAddress v6Address = krv::testing::silV6("2001:db8:8::2");
  session.addVirtualAddress(v4Address, 3);
  session.addVirtualAddress(v6Address, 14);

  FlowKey key = flowKey(17, "239.1.2.3", 5353, "10.0.0.9", 5353);
  ASSERT_TRUE(multicastReplyKey(key, false));
  EXPECT_TRUE(flowKeysEqual(key, flowKey(17, "10.8.0.2", 5353, "239.1.2.3", 5353)));

  key = flowKey(17, "ff05::fb", 5353, "2001:db8::9", 5353);
  ASSERT_TRUE(multicastReplyKey(key, false));
  EXPECT_TRUE(flowKeysEqual(key, flowKey(17, "2001:db8:8::2", 5353, "ff05::fb", 5353)));

  struct Case {
    const char* name;
    FlowKey key;
    bool skip;
  } unchanged[] = {
      {"not a group", flowKey(17, "10.0.0.1", 5353, "10.0.0.9", 5353), false},
      {"no port", flowKey(17, "239.1.2.3", 0, "10.0.0.9", 5353), false},
      {"skipped", flowKey(17, "239.1.2.3", 5353, "10.0.0.9", 5353), true},
      {"no virtual address of scope 15", flowKey(17, "ff0f::1", 5353, "2001:db8::9", 1), false},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    FlowKey k = c.key;
    EXPECT_FALSE(multicastReplyKey(k, c.skip));
    EXPECT_TRUE(flowKeysEqual(k, c.key));
  }
}

TEST(FlowKeyOrder, OrdersByProtocolThenEndpointsWithPortsAsNumbers) {
  struct Case {
    const char* name;
    FlowKey a, b;
    int sign;
  } cases[] = {
      {"protocol first", flowKey(6, "10.0.0.9", 9, "10.0.0.9", 9), flowKey(17, "10.0.0.1", 1, "10.0.0.1", 1), -1},
      {"local before remote", flowKey(17, "10.0.0.1", 9, "10.0.0.9", 1), flowKey(17, "10.0.0.2", 1, "10.0.0.1", 1), -1},
      {"IPv4 address as a number", flowKey(17, "10.0.1.0", 1, "1.1.1.1", 1), flowKey(17, "10.0.0.255", 1, "1.1.1.1", 1),
       1},
      {"port in host order", flowKey(17, "10.0.0.1", 256, "1.1.1.1", 1), flowKey(17, "10.0.0.1", 2, "1.1.1.1", 1), 1},
      {"IPv6 port after address", flowKey(17, "::1", 2, "::2", 1), flowKey(17, "::1", 1, "::2", 1), 1},
      {"equal", flowKey(17, "::1", 1, "::2", 1), flowKey(17, "::1", 1, "::2", 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compareFlowKey(c.a, c.b), c.sign);
    EXPECT_EQ(compareFlowKey(c.b, c.a), -c.sign);
  }
}

}  // namespace keytest
