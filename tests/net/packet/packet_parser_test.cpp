#include "net/packet/packet_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/status.h"
#include "tests/fixtures/packet_builder.h"

namespace {

using namespace krv::testing;

const Ip4 kSrc4 = {10, 0, 0, 1};
const Ip4 kDst4 = {192, 0, 2, 7};
const Ip6 kSrc6 = ip6("2001:db8::1");
const Ip6 kDst6 = ip6("2001:db8::2");

V4Options fragmented(uint16_t field) {
  V4Options o;
  o.fragment = field;
  return o;
}
V4Options withOptions(const Bytes& options) {
  V4Options o;
  o.options = options;
  return o;
}

PacketBuffer bufferOf(Bytes& b, uint32_t offset = 0) {
  return PacketBuffer{b.data(), offset, static_cast<uint32_t>(b.size())};
}

Status parse(PacketInfo& info, Bytes& b, int ifType = kIfTypeIp, bool allowTruncated = false) {
  info.m_allowTruncated = allowTruncated;
  return packetParse(info, bufferOf(b), ifType);
}

void expectReset(const PacketInfo& info, Status status) {
  EXPECT_EQ(info.m_status, status);
  EXPECT_EQ(info.m_pktBuf.data, nullptr);
  EXPECT_FALSE(info.m_allowTruncated);
  EXPECT_EQ(info.m_network.m_ipv4, nullptr);
  EXPECT_EQ(info.m_transport.m_tcp, nullptr);
  EXPECT_EQ(info.m_transport.m_data, nullptr);
  EXPECT_EQ(info.m_datalink.m_ethernet, nullptr);
  EXPECT_TRUE(info.m_transport.m_dataComplete);
}

// --- the main layers ------------------------------------------------------------

TEST(PacketParserTest, Ipv4TcpFillsEveryLayer) {
  Bytes b = ipv4Packet(6, kSrc4, kDst4, tcpSegment(40000, 443, 0x18, Bytes(100, 0xAB), Bytes{1, 1, 1, 0}));
  PacketInfo info;
  ASSERT_EQ(parse(info, b), kStatusSuccess);
  EXPECT_EQ(info.m_status, kStatusSuccess);
  EXPECT_EQ(info.m_datalink.m_ifType, kIfTypeIp);
  EXPECT_EQ(info.m_datalink.m_etherType, kEtherTypeIpv4);
  EXPECT_EQ(info.m_datalink.m_headerSize, 0u);
  EXPECT_EQ(info.m_datalink.m_trailerSize, 0u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(info.m_network.m_ipv4), b.data());
  EXPECT_EQ(info.m_network.m_headerSize, 20u);
  EXPECT_EQ(info.m_network.m_totalSize, b.size());
  EXPECT_FALSE(info.m_network.m_isFragment);
  EXPECT_EQ(info.m_network.m_identification, 0x1234u);
  EXPECT_EQ(info.m_transport.m_protocol, 6);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(info.m_transport.m_tcp), b.data() + 20);
  EXPECT_EQ(info.m_transport.m_headerSize, 24u);
  EXPECT_EQ(ntohs(info.m_transport.m_tcp->s_sourcePort), 40000);
  EXPECT_EQ(ntohs(info.m_transport.m_tcp->s_destPort), 443);
  EXPECT_EQ(info.m_transport.m_data, b.data() + 44);
  EXPECT_EQ(info.m_transport.m_dataSize, 100u);
  EXPECT_TRUE(info.m_transport.m_dataComplete);
  EXPECT_EQ(info.m_pktBuf.offset, 44u);
  EXPECT_EQ(packetChecksumField(info), b.data() + 20 + 16);
}

TEST(PacketParserTest, Ipv6UdpAtAnOffsetWithLinkPadding) {
  Bytes packet = ipv6Packet(17, kSrc6, kDst6, {}, 17, udpDatagram(5353, 53, Bytes(12, 1)));
  Bytes b = concat({Bytes(6, 0xEE), packet, Bytes(4, 0)});
  PacketInfo info;
  ASSERT_EQ(packetParse(info, bufferOf(b, 6), kIfTypeIp), kStatusSuccess);
  EXPECT_EQ(info.m_startOffset, 6u);
  EXPECT_EQ(info.m_datalink.m_etherType, kEtherTypeIpv6);
  EXPECT_TRUE(info.m_network.m_dontFragment);
  EXPECT_EQ(info.m_network.m_headerSize, 40u);
  EXPECT_EQ(info.m_network.m_totalSize, packet.size());
  EXPECT_EQ(info.m_datalink.m_trailerSize, 4u);
  EXPECT_EQ(info.m_transport.m_protocol, 17);
  EXPECT_EQ(info.m_transport.m_headerSize, 8u);
  EXPECT_EQ(info.m_transport.m_dataSize, 12u);
  EXPECT_EQ(info.m_transport.m_data, b.data() + 6 + 48);
  EXPECT_EQ(packetChecksumField(info), b.data() + 6 + 40 + 6);

  // Parsing again from the record starts at the same offset.
  PacketInfo again;
  ASSERT_EQ(packetParseFrom(again, info), kStatusSuccess);
  EXPECT_EQ(again.m_transport.m_udp, info.m_transport.m_udp);
  ASSERT_EQ(packetParseFrom(info, info), kStatusSuccess);  // in place
  EXPECT_EQ(info.m_startOffset, 6u);
}

TEST(PacketParserTest, IcmpIgmpAndIcmpv6Headers) {
  Bytes icmp = ipv4Packet(1, kSrc4, kDst4, icmpMessage(8, 0, 0x00010002, Bytes(8, 0)));
  PacketInfo info;
  ASSERT_EQ(parse(info, icmp), kStatusSuccess);
  EXPECT_EQ(info.m_transport.m_icmp->s_type, 8);
  EXPECT_EQ(info.m_transport.m_headerSize, 4u);
  EXPECT_EQ(info.m_transport.m_dataSize, 12u);
  EXPECT_EQ(packetChecksumField(info), icmp.data() + 22);

  Bytes igmp = ipv4Packet(2, kSrc4, ip4("224.0.0.1"), Bytes{0x11, 100, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4});
  ASSERT_EQ(parse(info, igmp), kStatusSuccess);
  EXPECT_EQ(info.m_transport.m_igmp->s_type, 0x11);
  EXPECT_EQ(info.m_transport.m_headerSize, 12u);  // the whole message
  EXPECT_EQ(info.m_transport.m_dataSize, 0u);
  EXPECT_EQ(info.m_transport.m_data, nullptr);
  EXPECT_EQ(info.m_pktBuf.offset, igmp.size());

  Bytes icmp6 = ipv6Packet(58, kSrc6, kDst6, {}, 58, icmpMessage(1, 4, 0, Bytes(48, 0)));
  ASSERT_EQ(parse(info, icmp6), kStatusSuccess);
  EXPECT_EQ(info.m_transport.m_icmpv6->s_type, 1);
  EXPECT_EQ(icmp6ErrorInnerSize(info), 48u);
  Bytes shortError = ipv6Packet(58, kSrc6, kDst6, {}, 58, icmpMessage(1, 4, 0, Bytes(47, 0)));
  ASSERT_EQ(parse(info, shortError), kStatusSuccess);
  EXPECT_EQ(icmp6ErrorInnerSize(info), 0u);
  Bytes echo = ipv6Packet(58, kSrc6, kDst6, {}, 58, icmpMessage(128, 0, 0, Bytes(60, 0)));
  ASSERT_EQ(parse(info, echo), kStatusSuccess);
  EXPECT_EQ(icmp6ErrorInnerSize(info), 0u);
}

TEST(PacketParserTest, EthernetArpAndFrameTypes) {
  Bytes arp{0, 1, 0x08, 0x00, 6, 4, 0, 1, 1, 2, 3, 4, 5, 6, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
  Bytes frame = concat({Bytes(12, 0xFF), Bytes{0x08, 0x06}, arp, Bytes(18, 0)});
  PacketInfo info;
  ASSERT_EQ(parse(info, frame, kIfTypeEthernet), kStatusSuccess);
  EXPECT_EQ(info.m_datalink.m_ethernet, reinterpret_cast<EthernetHeader*>(frame.data()));
  EXPECT_EQ(info.m_datalink.m_headerSize, 14u);
  EXPECT_EQ(info.m_datalink.m_etherType, kEtherTypeArp);
  EXPECT_EQ(info.m_network.m_headerSize, 28u);
  EXPECT_EQ(info.m_network.m_totalSize, 28u);
  EXPECT_EQ(info.m_transport.m_protocol, 0);
  EXPECT_EQ(info.m_network.m_arp->s_targetIpAddress[3], 2);
  EXPECT_EQ(info.m_datalink.m_trailerSize, 18u);

  Bytes wideArp = arp;
  wideArp[4] = 8;  // hardware length 8
  Bytes wideFrame = concat({Bytes(12, 0xFF), Bytes{0x08, 0x06}, wideArp, Bytes(8, 0)});
  EXPECT_EQ(parse(info, wideFrame, kIfTypeEthernet), kStatusCheckFailed);

  Bytes ip = ipv4Packet(17, kSrc4, kDst4, udpDatagram(1, 2));
  Bytes ipFrame = concat({Bytes(12, 0), Bytes{0x08, 0x00}, ip});
  ASSERT_EQ(parse(info, ipFrame, kIfTypeEthernet), kStatusSuccess);
  EXPECT_EQ(info.m_transport.m_udp, reinterpret_cast<UdpHeader*>(ipFrame.data() + 34));

  struct Case {
    uint16_t type;
    Status expected;
  } cases[] = {{0x8100, kStatusUnsupportedInput}, {1500, kStatusCheckFailed}, {46, kStatusCheckFailed},
               {1501, kStatusUnsupportedInput}};
  for (const Case& c : cases) {
    Bytes f = concat({Bytes(12, 0), Bytes{static_cast<uint8_t>(c.type >> 8), static_cast<uint8_t>(c.type)}, ip});
    EXPECT_EQ(parse(info, f, kIfTypeEthernet), c.expected) << c.type;
    expectReset(info, c.expected);
  }
  Bytes runt(13, 0);
  EXPECT_EQ(parse(info, runt, kIfTypeEthernet), kStatusUnsupportedInput);
}

TEST(PacketParserTest, BarePayloadAndUnknownInterfaceType) {
  Bytes b(30, 7);
  PacketInfo info;
  ASSERT_EQ(packetParse(info, bufferOf(b, 10), kIfTypeOther), kStatusSuccess);
  EXPECT_EQ(info.m_transport.m_data, b.data() + 10);
  EXPECT_EQ(info.m_transport.m_dataSize, 20u);
  EXPECT_EQ(info.m_network.m_totalSize, 20u);
  EXPECT_EQ(info.m_network.m_ipv4, nullptr);
  EXPECT_EQ(info.m_datalink.m_trailerSize, 0u);
  EXPECT_EQ(parse(info, b, 71), kStatusUnsupportedInput);
}

// --- failures and truncation ---------------------------------------------------------

TEST(PacketParserTest, EmptyAndShortBuffers) {
  PacketInfo info;
  PacketBuffer empty{nullptr, 0, 0};
  EXPECT_EQ(packetParse(info, empty, kIfTypeIp), kStatusCheckFailed);
  expectReset(info, kStatusCheckFailed);
  info.m_allowTruncated = true;
  EXPECT_EQ(packetParse(info, empty, kIfTypeIp), kStatusSuccess);
  EXPECT_TRUE(info.m_truncated);
  EXPECT_TRUE(info.m_allowTruncated);

  Bytes b(30, 0);
  info = PacketInfo{};
  EXPECT_EQ(packetParse(info, bufferOf(b, 30), kIfTypeIp), kStatusCheckFailed);  // offset at the end
  EXPECT_EQ(packetParse(info, bufferOf(b, 31), kIfTypeIp), kStatusCheckFailed);  // offset past the end

  Bytes nineteen = ipv4Packet(17, kSrc4, kDst4, udpDatagram(1, 2));
  nineteen.resize(19);
  EXPECT_EQ(parse(info, nineteen), kStatusUnsupportedInput);
  Bytes six(20, 0);
  six[0] = 0x60;  // version 6 but no room for its header
  EXPECT_EQ(parse(info, six), kStatusUnsupportedInput);
  Bytes five(40, 0);
  five[0] = 0x50;
  EXPECT_EQ(parse(info, five), kStatusUnsupportedInput);
}

TEST(PacketParserTest, Ipv4LengthFields) {
  PacketInfo info;
  // Total length 0 takes the bytes present.
  Bytes zero = ipv4Packet(17, kSrc4, kDst4, udpDatagram(1, 2, Bytes(10, 0)), V4Options{});
  put16(zero, 2, 0);
  ASSERT_EQ(parse(info, zero), kStatusSuccess);
  EXPECT_EQ(info.m_network.m_totalSize, zero.size());
  EXPECT_EQ(info.m_transport.m_dataSize, 10u);

  struct Case {
    const char* name;
    uint8_t versionIhl;
    uint16_t totalLength;
    Status expected;
  } cases[] = {
      {"ihl below 5", 0x44, 0, kStatusCheckFailed},
      {"ihl beyond the bytes", 0x4F, 0, kStatusCheckFailed},
      {"total below header", 0x45, 19, kStatusCheckFailed},
      {"total beyond the bytes", 0x45, 200, kStatusCheckFailed},
  };
  for (const Case& c : cases) {
    Bytes b = ipv4Packet(17, kSrc4, kDst4, udpDatagram(1, 2, Bytes(4, 0)));
    b[0] = c.versionIhl;
    if (c.totalLength) put16(b, 2, c.totalLength);
    EXPECT_EQ(parse(info, b), c.expected) << c.name;
  }
  Bytes other = ipv4Packet(47, kSrc4, kDst4, Bytes(8, 0));
  EXPECT_EQ(parse(info, other), kStatusUnsupportedInput);
  expectReset(info, kStatusUnsupportedInput);
}

TEST(PacketParserTest, PayloadCutShort) {
  Bytes b = ipv4Packet(6, kSrc4, kDst4, tcpSegment(1000, 80, 0x10, Bytes(100, 0)));
  b.resize(b.size() - 30);
  PacketInfo info;
  EXPECT_EQ(parse(info, b), kStatusCheckFailed);
  expectReset(info, kStatusCheckFailed);
  ASSERT_EQ(parse(info, b, kIfTypeIp, true), kStatusSuccess);
  EXPECT_FALSE(info.m_truncated);  // no header was cut
  EXPECT_FALSE(info.m_transport.m_dataComplete);
  EXPECT_EQ(info.m_transport.m_dataSize, 100u);
  const uint8_t* view = nullptr;
  uint32_t size = 0;
  packetPayloadView(info, &view, &size);
  EXPECT_EQ(view, b.data() + 40);
  EXPECT_EQ(size, 70u);
}

TEST(PacketParserTest, TcpHeaderCutShort) {
  Bytes b = ipv4Packet(6, kSrc4, kDst4, tcpSegment(1000, 80, 0x02));
  b.resize(26);  // 6 bytes of the TCP header
  PacketInfo info;
  EXPECT_EQ(parse(info, b), kStatusCheckFailed);
  ASSERT_EQ(parse(info, b, kIfTypeIp, true), kStatusSuccess);
  EXPECT_TRUE(info.m_truncated);
  ASSERT_NE(info.m_transport.m_tcp, nullptr);
  EXPECT_EQ(info.m_transport.m_headerSize, 6u);
  EXPECT_EQ(ntohs(info.m_transport.m_tcp->s_sourcePort), 1000);
  EXPECT_EQ(packetChecksumField(info), nullptr);  // the field is not there

  Bytes doff = ipv4Packet(6, kSrc4, kDst4, tcpSegment(1000, 80, 0x02, Bytes(8, 0)));
  doff[32] = 0x40;  // data offset 4
  EXPECT_EQ(parse(info, doff), kStatusCheckFailed);
  doff[32] = 0xF0;  // 60 bytes, more than there are
  EXPECT_EQ(parse(info, doff), kStatusCheckFailed);
}

TEST(PacketParserTest, Ipv4Options) {
  struct Case {
    const char* name;
    Bytes options;
    Status expected;
  } cases[] = {
      {"nops and end", {1, 1, 1, 0}, kStatusSuccess},
      {"timestamp-like", {68, 4, 5, 0}, kStatusSuccess},
      {"travelled loose route", {131, 7, 8, 1, 2, 3, 4, 0}, kStatusSuccess},
      {"loose route not travelled", {131, 7, 4, 1, 2, 3, 4, 0}, kStatusCheckFailed},
      {"strict route not travelled", {137, 7, 7, 1, 2, 3, 4, 0}, kStatusCheckFailed},
      {"route length 2", {131, 2, 1, 0}, kStatusCheckFailed},
      {"length past the options", {68, 8, 0, 0}, kStatusCheckFailed},
      {"length 1", {68, 1, 0, 0}, kStatusCheckFailed},
      {"type without length byte", {1, 1, 1, 68}, kStatusCheckFailed},
  };
  for (const Case& c : cases) {
    Bytes b = ipv4Packet(17, kSrc4, kDst4, udpDatagram(1, 2), withOptions(c.options));
    PacketInfo info;
    EXPECT_EQ(parse(info, b), c.expected) << c.name;
    if (c.expected == kStatusSuccess) {
      EXPECT_EQ(info.m_network.m_headerSize, 20 + c.options.size());
      EXPECT_EQ(reinterpret_cast<uint8_t*>(info.m_transport.m_udp), b.data() + 20 + c.options.size());
    }
  }
}

TEST(PacketParserTest, Ipv4Fragments) {
  PacketInfo info;
  Bytes first = ipv4Packet(17, kSrc4, kDst4, udpDatagram(1, 2, Bytes(40, 0)), fragmented(0x2000));
  ASSERT_EQ(parse(info, first), kStatusSuccess);
  EXPECT_TRUE(info.m_network.m_isFragment);
  EXPECT_TRUE(info.m_network.m_moreFragments);
  EXPECT_NE(info.m_transport.m_udp, nullptr);

  Bytes later = ipv4Packet(17, kSrc4, kDst4, Bytes(64, 9), fragmented(0x4000 | 185));
  ASSERT_EQ(parse(info, later), kStatusSuccess);
  EXPECT_TRUE(info.m_network.m_isFragment);
  EXPECT_FALSE(info.m_network.m_moreFragments);
  EXPECT_TRUE(info.m_network.m_dontFragment);
  EXPECT_EQ(info.m_network.m_fragmentOffset, 1480u);
  EXPECT_EQ(info.m_transport.m_udp, nullptr);
  EXPECT_EQ(info.m_transport.m_headerSize, 0u);
  EXPECT_EQ(info.m_transport.m_data, later.data() + 20);
  EXPECT_EQ(info.m_transport.m_dataSize, 64u);
  EXPECT_EQ(packetChecksumField(info), nullptr);
}

// --- IPv6 extension headers --------------------------------------------------------------

TEST(PacketParserTest, Ipv6ExtensionChain) {
  Bytes ext = concat({extension8(60), extension8(44), fragmentHeader(17, 2960, true, 0xA1B2C3D4)});
  Bytes b = ipv6Packet(0, kSrc6, kDst6, ext, 17, Bytes(24, 1), false);
  PacketInfo info;
  ASSERT_EQ(parse(info, b), kStatusSuccess);
  EXPECT_EQ(info.m_network.m_headerSize, 40u + 24);
  EXPECT_TRUE(info.m_network.m_isFragment);
  EXPECT_TRUE(info.m_network.m_moreFragments);
  EXPECT_EQ(info.m_network.m_identification, 0xA1B2C3D4u);
  EXPECT_EQ(info.m_network.m_fragmentOffset, 2960u);
  EXPECT_EQ(info.m_transport.m_protocol, 17);
  EXPECT_EQ(info.m_transport.m_udp, nullptr);  // a later fragment
  EXPECT_EQ(info.m_transport.m_dataSize, 24u);

  // Authentication header: (byte 1 x 4) + 8 bytes.
  Bytes ah{6, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0};
  Bytes withAh = ipv6Packet(51, kSrc6, kDst6, ah, 6, tcpSegment(1, 2, 0x10));
  ASSERT_EQ(parse(info, withAh), kStatusSuccess);
  EXPECT_EQ(info.m_network.m_headerSize, 56u);
  EXPECT_EQ(info.m_transport.m_headerSize, 20u);

  struct Case {
    const char* name;
    uint8_t first;
    Bytes ext;
    Status expected;
  } cases[] = {
      {"hop-by-hop after the first place", 60, concat({extension8(0), extension8(17)}), kStatusCheckFailed},
      {"routing with segments left", 43, extension8(17, 0, 1), kStatusNotConfigured},
      {"routing fully travelled", 43, extension8(17, 0, 0), kStatusSuccess},
      {"mobility then tcp", 135, extension8(6), kStatusUnexpectedNextHeader},
      {"shim6 then tcp", 140, extension8(6), kStatusUnexpectedNextHeader},
      {"mobility then no next header", 135, extension8(59), kStatusUnsupportedInput},
      {"odd authentication length", 51, Bytes{17, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kStatusCheckFailed},
      {"header past the bytes", 60, Bytes{17, 4, 0, 0, 0, 0, 0, 0}, kStatusCheckFailed},
      {"esp ends the walk", 50, Bytes(16, 0), kStatusUnsupportedInput},
  };
  for (const Case& c : cases) {
    Bytes p = ipv6Packet(c.first, kSrc6, kDst6, c.ext, 17, udpDatagram(1, 2));
    EXPECT_EQ(parse(info, p), c.expected) << c.name;
  }

  // Extension headers longer than the payload length claims.
  Bytes longExt = ipv6Packet(60, kSrc6, kDst6, extension8(17), 17, udpDatagram(1, 2), true, 4);
  EXPECT_EQ(parse(info, longExt), kStatusCheckFailed);
}

TEST(PacketParserTest, Ipv6PayloadLength) {
  PacketInfo info;
  Bytes jumbo = ipv6Packet(17, kSrc6, kDst6, {}, 17, udpDatagram(1, 2, Bytes(20, 0)), true, 0);
  ASSERT_EQ(parse(info, jumbo), kStatusSuccess);
  EXPECT_EQ(info.m_network.m_totalSize, jumbo.size());
  EXPECT_EQ(info.m_transport.m_dataSize, 20u);

  Bytes cut = ipv6Packet(17, kSrc6, kDst6, {}, 17, udpDatagram(1, 2, Bytes(20, 0)), true, 100);
  EXPECT_EQ(parse(info, cut), kStatusCheckFailed);
  ASSERT_EQ(parse(info, cut, kIfTypeIp, true), kStatusSuccess);
  EXPECT_FALSE(info.m_transport.m_dataComplete);
  EXPECT_EQ(info.m_transport.m_dataSize, 92u);

  Bytes badVersion = ipv6Packet(17, kSrc6, kDst6, {}, 17, udpDatagram(1, 2));
  PacketInfo eth;
  Bytes frame = concat({Bytes(12, 0), Bytes{0x86, 0xDD}, badVersion});
  frame[14] = 0x40;
  EXPECT_EQ(parse(eth, frame, kIfTypeEthernet), kStatusCheckFailed);
}

// --- the truncated inner packet of an ICMP error ------------------------------------------

TEST(PacketParserTest, QuotedPacketKeepsItsPortsWhenCut) {
  Bytes inner = ipv4Packet(17, kDst4, kSrc4, udpDatagram(5000, 53, Bytes(50, 0)));
  inner.resize(24);  // the IP header and the ports only
  PacketInfo info;
  info.m_allowTruncated = true;
  ASSERT_EQ(packetParse(info, bufferOf(inner), kIfTypeIp), kStatusSuccess);
  EXPECT_TRUE(info.m_truncated);
  ASSERT_NE(info.m_transport.m_udp, nullptr);
  EXPECT_EQ(info.m_transport.m_headerSize, 4u);
  EXPECT_EQ(ntohs(info.m_transport.m_udp->s_destPort), 53);
}

// --- bounded copy ---------------------------------------------------------------------------

TEST(PacketParserTest, BufferCopy) {
  Bytes b{1, 2, 3, 4, 5};
  PacketBuffer buffer = bufferOf(b, 3);
  uint8_t out[8] = {};
  EXPECT_EQ(packetBufferCopy(buffer, out, 2, 1), 2u);  // counted from data, not from offset
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(packetBufferCopy(buffer, out, 8, 2), 3u);
  EXPECT_EQ(out[2], 5);
  EXPECT_EQ(packetBufferCopy(buffer, out, 8, 5), 0u);
  EXPECT_EQ(packetBufferCopy(buffer, nullptr, 8, 0), 0u);
  EXPECT_EQ(packetBufferCopy(buffer, out, 0, 0), 0u);
}

// --- handshake and DHCP accessors ----------------------------------------------------------

Bytes tlsHello() {
  Bytes b{22, 3, 1, 0, 44, 1, 0, 0, 40, 3, 3};
  b.resize(49, 0);
  return b;
}
Bytes dtlsHello() {
  Bytes b{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 58, 1, 0, 0, 46, 0, 0, 0, 0, 0, 0, 0, 46};
  b.resize(71, 0);
  return b;
}
Bytes quicInitial() {
  Bytes b{0xC0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x44, 0x00};
  b.resize(1200, 0);
  return b;
}

TEST(PacketParserTest, HandshakeRecognition) {
  struct Case {
    const char* name;
    Bytes packet;
    bool tls, dtls, quic;
  } cases[] = {
      {"TLS over TCP", ipv4Packet(6, kSrc4, kDst4, tcpSegment(1, 443, 0x18, tlsHello())), true, false, false},
      {"TLS bytes over UDP", ipv4Packet(17, kSrc4, kDst4, udpDatagram(1, 443, tlsHello())), false, false, false},
      {"DTLS over UDP", ipv6Packet(17, kSrc6, kDst6, {}, 17, udpDatagram(1, 443, dtlsHello())), false, true, false},
      {"QUIC over UDP", ipv4Packet(17, kSrc4, kDst4, udpDatagram(1, 443, quicInitial())), false, false, true},
      {"no payload", ipv4Packet(6, kSrc4, kDst4, tcpSegment(1, 443, 0x02)), false, false, false},
  };
  for (Case& c : cases) {
    PacketInfo info;
    ASSERT_EQ(parse(info, c.packet), kStatusSuccess) << c.name;
    EXPECT_EQ(packetIsTlsClientHello(info), c.tls) << c.name;
    EXPECT_EQ(packetIsDtlsClientHello(info), c.dtls) << c.name;
    EXPECT_EQ(packetIsQuicInitial(info), c.quic) << c.name;
  }
  // A hello cut short still shows the bytes that are there; bare payloads too.
  Bytes cut = ipv4Packet(6, kSrc4, kDst4, tcpSegment(1, 443, 0x18, concat({tlsHello(), Bytes(100, 0)})));
  cut.resize(cut.size() - 100);
  PacketInfo info;
  ASSERT_EQ(parse(info, cut, kIfTypeIp, true), kStatusSuccess);
  EXPECT_FALSE(info.m_transport.m_dataComplete);
  EXPECT_TRUE(packetIsTlsClientHello(info));
  Bytes bare = tlsHello();
  ASSERT_EQ(parse(info, bare, kIfTypeOther), kStatusSuccess);
  EXPECT_TRUE(packetIsTlsClientHello(info));
}

Bytes dhcpMessage(const Bytes& options) {
  Bytes b(236, 0);
  b[0] = 1;  // BOOTREQUEST
  return concat({b, Bytes{99, 130, 83, 99}, options});
}

TEST(PacketParserTest, DhcpAccessors) {
  Bytes discover = ipv4Packet(17, ip4("0.0.0.0"), ip4("255.255.255.255"),
                              udpDatagram(68, 67, dhcpMessage({53, 1, 1, 61, 2, 1, 2, 255})));
  PacketInfo info;
  ASSERT_EQ(parse(info, discover), kStatusSuccess);
  ASSERT_EQ(dhcpGetMessage(info), discover.data() + 28);
  EXPECT_EQ(dhcpGetOptions(info), discover.data() + 28 + 236);
  EXPECT_EQ(dhcpGetOptionsLength(info), 12u);
  EXPECT_EQ(dhcpGetMessageType(info), 1);
  ASSERT_NE(dhcpGetOption(info, 61), nullptr);
  EXPECT_EQ(dhcpGetOption(info, 61)[2], 1);
  EXPECT_EQ(dhcpGetOption(info, 50), nullptr);
  EXPECT_TRUE(dhcpIsValid(info));
  EXPECT_EQ(dhcp6GetMessage(info), nullptr);

  struct Case {
    const char* name;
    Bytes packet;
  } invalid[] = {
      {"wrong ports", ipv4Packet(17, kSrc4, kDst4, udpDatagram(68, 68, dhcpMessage({53, 1, 1, 255})))},
      {"message type length 2", ipv4Packet(17, kSrc4, kDst4, udpDatagram(67, 68, dhcpMessage({53, 2, 1, 1, 255})))},
      {"option past the end", ipv4Packet(17, kSrc4, kDst4, udpDatagram(67, 68, dhcpMessage({53, 1, 1, 12, 9, 1})))},
      {"too short", ipv4Packet(17, kSrc4, kDst4, udpDatagram(67, 68, Bytes(200, 0)))},
  };
  for (Case& c : invalid) {
    ASSERT_EQ(parse(info, c.packet), kStatusSuccess) << c.name;
    EXPECT_FALSE(dhcpIsValid(info)) << c.name;
  }

  Bytes solicit{1, 0xAA, 0xBB, 0xCC, 0, 1, 0, 2, 9, 9, 0, 6, 0, 2, 0, 23};
  Bytes v6 = ipv6Packet(17, ip6("fe80::1"), ip6("ff02::1:2"), {}, 17, udpDatagram(546, 547, solicit));
  ASSERT_EQ(parse(info, v6), kStatusSuccess);
  ASSERT_EQ(dhcp6GetMessage(info), v6.data() + 48);
  EXPECT_EQ(dhcp6GetOptions(info), v6.data() + 52);
  EXPECT_EQ(dhcp6GetOptionsLength(info), 12u);
  ASSERT_NE(dhcp6GetOption(info, 6), nullptr);
  EXPECT_EQ(dhcp6GetOption(info, 7), nullptr);
  EXPECT_TRUE(dhcp6IsValid(info));

  Bytes relay(34, 0);
  relay[0] = 12;
  Bytes relayPacket = ipv6Packet(17, ip6("fe80::1"), ip6("ff02::1:2"), {}, 17,
                                 udpDatagram(547, 547, concat({relay, Bytes{0, 9, 0, 0}})));
  ASSERT_EQ(parse(info, relayPacket), kStatusSuccess);
  EXPECT_EQ(dhcp6GetOptions(info), relayPacket.data() + 48 + 34);
  EXPECT_EQ(dhcp6GetOptionsLength(info), 4u);
  EXPECT_TRUE(dhcp6IsValid(info));
  Bytes shortRelay = ipv6Packet(17, ip6("fe80::1"), ip6("ff02::1:2"), {}, 17, udpDatagram(547, 546, Bytes{13, 0, 0, 0}));
  ASSERT_EQ(parse(info, shortRelay), kStatusSuccess);
  EXPECT_EQ(dhcp6GetOptions(info), nullptr);
  EXPECT_EQ(dhcp6GetOptionsLength(info), 0u);
}

// --- every view stays inside the packet ------------------------------------------------------

bool inside(const void* p, size_t n, const Bytes& b) {
  const auto* q = static_cast<const uint8_t*>(p);
  return q >= b.data() && q + n <= b.data() + b.size();
}

TEST(PacketParserTest, MutatedPacketsNeverPointOutside) {
  const Bytes seeds[] = {
      ipv4Packet(6, kSrc4, kDst4, tcpSegment(1, 2, 0x02, Bytes(10, 0), Bytes{2, 4, 5, 0xB4})),
      ipv4Packet(1, kSrc4, kDst4, icmpMessage(3, 3, 0, ipv4Packet(17, kDst4, kSrc4, udpDatagram(9, 53)))),
      ipv6Packet(0, kSrc6, kDst6, concat({extension8(44), fragmentHeader(58, 0, true, 7)}), 58,
                 icmpMessage(128, 0, 1, Bytes(8, 0))),
      ipv4Packet(17, kSrc4, kDst4, udpDatagram(67, 68, Bytes(240, 0)), withOptions({131, 3, 4, 0})),
  };
  std::mt19937 random(12345);
  for (const Bytes& seed : seeds) {
    for (int round = 0; round < 400; ++round) {
      Bytes b = seed;
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < flips; ++i) b[random() % b.size()] = static_cast<uint8_t>(random());
      b.resize(random() % (b.size() + 1));
      for (bool allow : {false, true}) {
        PacketInfo info;
        info.m_allowTruncated = allow;
        const Status s = packetParse(info, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeIp);
        if (failed(s)) {
          EXPECT_EQ(info.m_status, s);
          EXPECT_EQ(info.m_network.m_ipv4, nullptr);
          EXPECT_EQ(info.m_transport.m_tcp, nullptr);
          continue;
        }
        if (info.m_network.m_ipv4) {
          EXPECT_TRUE(inside(info.m_network.m_ipv4, info.m_datalink.m_etherType == kEtherTypeIpv4 ? 20 : 40, b));
        }
        if (info.m_transport.m_tcp) {
          EXPECT_TRUE(inside(info.m_transport.m_tcp, info.m_transport.m_headerSize, b));
        }
        if (uint8_t* field = packetChecksumField(info)) {
          EXPECT_TRUE(inside(field, 2, b));
        }
        const uint8_t* view = nullptr;
        uint32_t size = 0;
        packetPayloadView(info, &view, &size);
        if (size) {
          EXPECT_TRUE(inside(view, size, b));
        }
        EXPECT_LE(info.m_pktBuf.offset, b.size());
      }
    }
  }
}

}  // namespace
