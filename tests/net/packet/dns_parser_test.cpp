#include "net/packet/dns_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/packet_builder.h"

namespace {

using namespace krv::testing;

const Ip4 kClient = {10, 1, 1, 2};
const Ip4 kServer = {10, 1, 1, 53};

Bytes udpDns(const Bytes& message, uint16_t sport = 40000, uint16_t dport = 53) {
  return ipv4Packet(17, kClient, kServer, udpDatagram(sport, dport, message));
}
Bytes tcpDns(const Bytes& segmentPayload, uint16_t sport = 40000, uint16_t dport = 53) {
  return ipv4Packet(6, kClient, kServer, tcpSegment(sport, dport, 0x18, segmentPayload));
}
Bytes prefixed(const Bytes& message) {
  Bytes b;
  append16(b, static_cast<uint16_t>(message.size()));
  return concat({b, message});
}

Status parse(DnsPacketInfo& info, Bytes& b, int ifType = kIfTypeIp, bool allowTruncated = false,
             uint32_t framing = kDnsTcpFramingDetect) {
  info = DnsPacketInfo{};
  info.m_allowTruncated = allowTruncated;
  info.m_tcpFraming = framing;
  return packetInfoParse(info, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, ifType);
}

const Bytes kQueryName = dnsWireName("www.example.com");

Bytes aQuery(uint16_t id = 0x1234) { return concat({dnsHeader(id, 0x0100, 1, 0), dnsQuestion(kQueryName, 1)}); }

// A response with two A answers whose owner names point at the question (offset 12).
Bytes aResponse(uint16_t id = 0x1234) {
  return concat({dnsHeader(id, 0x8180, 1, 2), dnsQuestion(kQueryName, 1),
                 dnsRecord(dnsPointer(12), 1, 300, Bytes{192, 0, 2, 1}),
                 dnsRecord(dnsPointer(12), 1, 300, Bytes{192, 0, 2, 2})});
}

// --- parsing ---------------------------------------------------------------------------------

TEST(DnsParserTest, UdpQuery) {
  Bytes b = udpDns(aQuery());
  DnsPacketInfo info;
  ASSERT_EQ(parse(info, b), kStatusSuccess);
  EXPECT_EQ(info.m_dnsStatus, kStatusSuccess);
  EXPECT_EQ(info.m_status, kStatusSuccess);
  EXPECT_EQ(info.m_dnsOffset, 28u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(info.m_dnsHeader), b.data() + 28);
  EXPECT_EQ(info.m_dnsSize, aQuery().size());
  EXPECT_EQ(info.m_questionOffset, 40u);
  EXPECT_EQ(info.m_answerOffset, 40u + kQueryName.size() + 4);
  EXPECT_EQ(info.m_additionalOffset, info.m_answerOffset);
  EXPECT_EQ(dnsAnswerAt(info, 0).status, kStatusNotInitialized);

  const DnsQuestion q = dnsQuestionAt(info, 0);
  ASSERT_EQ(q.status, kStatusSuccess);
  EXPECT_STREQ(q.qname.text, "www.example.com");
  EXPECT_EQ(q.qtype, 1);
  EXPECT_EQ(dnsQuestionClass(q), 1);
  EXPECT_FALSE(dnsQuestionUnicastResponse(q));
  EXPECT_EQ(q.offset, 40u);
  EXPECT_EQ(dnsQuestionAt(info, 1).status, kStatusNotInitialized);
  EXPECT_STREQ(dnsFirstRecord(info).text, "www.example.com");
  EXPECT_TRUE(packetIsDnsQuery(info));
  EXPECT_FALSE(packetIsDnsResponse(info));
}

TEST(DnsParserTest, ResponseRecords) {
  Bytes b = udpDns(aResponse(), 53, 40000);
  DnsPacketInfo info;
  ASSERT_EQ(parse(info, b), kStatusSuccess);
  const DnsResourceRecord a0 = dnsAnswerAt(info, 0);
  ASSERT_EQ(a0.status, kStatusSuccess);
  EXPECT_STREQ(a0.name.text, "www.example.com");
  EXPECT_EQ(a0.type, 1);
  EXPECT_EQ(a0.ttl, 300u);
  EXPECT_EQ(a0.rdlength, 4);
  EXPECT_EQ(silFamily(a0.rdaddr), kSilFamilyIpv4);
  EXPECT_EQ(a0.rdaddr.m_address.ipv4.addr_b[3], 1);
  EXPECT_EQ(a0.base, info.m_dnsOffset);
  EXPECT_EQ(a0.cursor.offset, a0.rdataOffset + 4);
  const DnsResourceRecord a1 = dnsAnswerAt(info, 1);
  EXPECT_EQ(a1.rdaddr.m_address.ipv4.addr_b[3], 2);
  EXPECT_EQ(dnsAnswerAt(info, 2).status, kStatusNotInitialized);
  EXPECT_EQ(dnsFindRecord(info, 255).rdaddr.m_address.ipv4.addr_b[3], 1);
  EXPECT_EQ(dnsFindRecord(info, 0).start, a0.start);
  EXPECT_EQ(dnsFindAnswer(info, 28).status, kStatusNotInitialized);
  EXPECT_EQ(dnsFindAddressAnswer(info).rdaddr.m_address.ipv4.addr_b[3], 1);
  EXPECT_TRUE(packetIsDnsResponse(info));
  EXPECT_FALSE(packetIsDnsQuery(info));
}

TEST(DnsParserTest, EveryDecodedRecordType) {
  const Bytes zone = dnsWireName("example.com");
  Bytes soa = concat({dnsWireName("ns1.example.com"), dnsWireName("admin.example.com"), Bytes(20, 1)});
  Bytes mx = concat({Bytes{0, 10}, dnsWireName("mx.example.com")});
  Bytes srv = concat({Bytes{0, 1, 0, 2, 0x01, 0xBB}, dnsWireName("svc.example.com")});
  Bytes aaaa(16, 0);
  aaaa[0] = 0x20;
  aaaa[15] = 9;
  // Owner names and targets use pointers to the question's "example.com" at 12.
  const Bytes message = concat({
      dnsHeader(7, 0x8180, 1, 5, 2, 2), dnsQuestion(zone, 255),
      dnsRecord(dnsPointer(12), 5, 60, concat({Bytes{3, 'w', 'w', 'w'}, dnsPointer(12)})),
      dnsRecord(dnsPointer(12), 28, 60, aaaa),
      dnsRecord(dnsPointer(12), 15, 60, mx),
      dnsRecord(dnsPointer(12), 33, 60, srv),
      dnsRecord(dnsPointer(12), 99, 60, Bytes{1, 2, 3}),  // not decoded
      dnsRecord(dnsPointer(12), 2, 60, dnsWireName("ns1.example.com")),
      dnsRecord(dnsPointer(12), 6, 60, soa),
      dnsRecord(dnsWireName("1.2.0.192.in-addr.arpa"), 12, 60, dnsPointer(12)),
      dnsRecord(Bytes{0}, 41, 0, Bytes{}, 1232),
  });
  Bytes b = udpDns(message, 53, 40000);
  DnsPacketInfo info;
  ASSERT_EQ(parse(info, b), kStatusSuccess);

  EXPECT_STREQ(dnsAnswerAt(info, 0).rdname.text, "www.example.com");
  const DnsResourceRecord v6 = dnsAnswerAt(info, 1);
  EXPECT_EQ(silFamily(v6.rdaddr), kSilFamilyIpv6);
  EXPECT_EQ(v6.rdaddr.m_address.ipv6.addr[15], 9);
  EXPECT_STREQ(dnsAnswerAt(info, 2).rdname.text, "mx.example.com");
  const DnsResourceRecord s = dnsAnswerAt(info, 3);
  EXPECT_EQ(s.rdport, 443);
  EXPECT_STREQ(s.rdname.text, "svc.example.com");
  const DnsResourceRecord other = dnsAnswerAt(info, 4);
  EXPECT_EQ(other.status, kStatusSuccess);
  EXPECT_EQ(other.rdlength, 3);
  EXPECT_EQ(dnsAuthorityAt(info, 0).type, 2);
  EXPECT_STREQ(dnsFindAuthority(info, 6).rdname.text, "ns1.example.com");
  EXPECT_STREQ(dnsAdditionalAt(info, 0).rdname.text, "example.com");
  EXPECT_EQ(dnsFindAdditional(info, 41).type, 41);
  EXPECT_EQ(dnsRecordAt(info, 6).type, 6);  // across the sections
  EXPECT_EQ(dnsRecordAt(info, 8).type, 41);
  EXPECT_EQ(dnsRecordAt(info, 9).status, kStatusNotInitialized);
  EXPECT_EQ(dnsFindRecord(info, 12).start, dnsAdditionalAt(info, 0).start);
  EXPECT_EQ(dnsFindAddressAnswer(info).type, 28);  // no A, the first AAAA
  EXPECT_EQ(dnsFindQuestion(info, 255).qtype, 255);
  EXPECT_EQ(dnsFindQuestion(info, 1).status, kStatusNotInitialized);
}

TEST(DnsParserTest, MalformedRecordData) {
  struct Case {
    const char* name;
    Bytes record;
    Status expected;
  } cases[] = {
      {"A with no data", dnsRecord(dnsPointer(12), 1, 1, Bytes{}), kStatusSuccess},
      {"A with 6 bytes", dnsRecord(dnsPointer(12), 1, 1, Bytes(6, 1)), kStatusCheckFailed},
      {"AAAA with 4 bytes", dnsRecord(dnsPointer(12), 28, 1, Bytes(4, 1)), kStatusCheckFailed},
      {"OPT not at the root", dnsRecord(dnsPointer(12), 41, 1, Bytes{}), kStatusCheckFailed},
      {"MX without preference", dnsRecord(dnsPointer(12), 15, 1, Bytes{0}), kStatusCheckFailed},
      {"SRV too short", dnsRecord(dnsPointer(12), 33, 1, Bytes{0, 1, 0, 2, 0}), kStatusCheckFailed},
      {"SRV of 4 bytes ending the message", dnsRecord(dnsPointer(12), 33, 1, Bytes{0, 1, 0, 2}), kStatusCheckFailed},
      {"SOA without counters", dnsRecord(dnsPointer(12), 6, 1, concat({Bytes{0}, Bytes{0}, Bytes(19, 0)})),
       kStatusCheckFailed},
      {"CNAME running past its data", concat({dnsRecord(dnsPointer(12), 5, 1, Bytes{3, 'a', 'b'}), Bytes{'c', 0}}),
       kStatusCheckFailed},
      {"data length past the message", concat({dnsPointer(12), Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2}}),
       kStatusCheckFailed},
      {"fixed fields cut", concat({dnsPointer(12), Bytes{0, 1, 0, 1, 0}}), kStatusCheckFailed},
  };
  for (const Case& c : cases) {
    Bytes b = udpDns(concat({dnsHeader(1, 0x8180, 1, 1), dnsQuestion(kQueryName, 1), c.record}), 53, 9);
    b.shrink_to_fit();  // the record ends the buffer: a read past it is caught
    DnsPacketInfo info;
    EXPECT_EQ(parse(info, b), c.expected) << c.name;
    EXPECT_EQ(info.m_dnsStatus, c.expected) << c.name;
    if (c.expected != kStatusSuccess) {
      EXPECT_EQ(info.m_dnsHeader, nullptr) << c.name;
      EXPECT_EQ(info.m_transport.m_udp, nullptr) << c.name;
      EXPECT_EQ(info.m_status, kStatusNotInitialized) << c.name;
      EXPECT_EQ(dnsQuestionAt(info, 0).status, kStatusNotInitialized) << c.name;
      // Read as a message cut short, the record itself is refused when asked for.
      ASSERT_EQ(parse(info, b, kIfTypeIp, true), kStatusSuccess) << c.name;
      EXPECT_EQ(dnsAnswerAt(info, 0).status, kStatusCheckFailed) << c.name;
    } else {
      EXPECT_EQ(silFamily(dnsAnswerAt(info, 0).rdaddr), kSilFamilyNone);
    }
  }
}

TEST(DnsParserTest, ShortMessagesAndTruncation) {
  Bytes header = dnsHeader(1, 0x0100, 1, 0);
  header.insert(header.end(), {3, 'w'});  // 14 bytes: the question is cut
  Bytes b = udpDns(header);
  DnsPacketInfo info;
  EXPECT_EQ(parse(info, b), kStatusCheckFailed);
  ASSERT_EQ(parse(info, b, kIfTypeIp, true), kStatusSuccess);
  EXPECT_TRUE(info.m_truncated);
  EXPECT_EQ(info.m_dnsStatus, kStatusSuccess);
  ASSERT_NE(info.m_dnsHeader, nullptr);
  EXPECT_EQ(dnsQuestionAt(info, 0).status, kStatusCheckFailed);

  // Cut inside the answers: the questions read, the unreached sections do not.
  Bytes response = aResponse();
  response.resize(response.size() - 3);
  Bytes cut = udpDns(response, 53, 9);
  EXPECT_EQ(parse(info, cut), kStatusCheckFailed);
  ASSERT_EQ(parse(info, cut, kIfTypeIp, true), kStatusSuccess);
  EXPECT_EQ(dnsQuestionAt(info, 0).status, kStatusSuccess);
  EXPECT_EQ(dnsAnswerAt(info, 0).status, kStatusSuccess);
  EXPECT_EQ(dnsAnswerAt(info, 1).status, kStatusCheckFailed);
  EXPECT_EQ(dnsAdditionalAt(info, 0).status, kStatusNotInitialized);  // count 0

  Bytes tiny = udpDns(Bytes(11, 0));
  EXPECT_EQ(parse(info, tiny), kStatusCheckFailed);

  // An empty buffer.
  info = DnsPacketInfo{};
  EXPECT_EQ(packetInfoParse(info, PacketBuffer{nullptr, 0, 0}, kIfTypeIp), kStatusCheckFailed);
  EXPECT_EQ(info.m_dnsStatus, kStatusCheckFailed);
  info.m_allowTruncated = true;
  EXPECT_EQ(packetInfoParse(info, PacketBuffer{nullptr, 0, 0}, kIfTypeIp), kStatusSuccess);
  EXPECT_TRUE(info.m_truncated);

  // A packet that fails below DNS keeps the packet parser's code.
  Bytes gre = ipv4Packet(47, kClient, kServer, Bytes(8, 0));
  EXPECT_EQ(parse(info, gre), kStatusUnsupportedInput);
  EXPECT_EQ(info.m_dnsStatus, kStatusUnsupportedInput);
  EXPECT_EQ(info.m_tcpFraming, kDnsTcpFramingDetect);
}

// --- DNS over TCP -------------------------------------------------------------------------------

TEST(DnsParserTest, TcpLengthPrefix) {
  Bytes withPrefix = tcpDns(prefixed(aQuery(0x0102)));
  DnsPacketInfo info;
  for (uint32_t framing : {kDnsTcpFramingDetect, 1u}) {
    ASSERT_EQ(parse(info, withPrefix, kIfTypeIp, false, framing), kStatusSuccess) << framing;
    EXPECT_EQ(info.m_dnsOffset, 42u);
    EXPECT_EQ(info.m_dnsSize, aQuery().size());
    EXPECT_EQ(packetRead16(&info.m_dnsHeader->id), 0x0102);
    EXPECT_STREQ(dnsQuestionAt(info, 0).qname.text, "www.example.com");
    EXPECT_TRUE(packetIsDnsQuery(info));
  }
  // Framing 0: the length bytes are read as the identifier.
  ASSERT_EQ(parse(info, withPrefix, kIfTypeIp, true, kDnsTcpFramingNone), kStatusSuccess);
  EXPECT_EQ(info.m_dnsOffset, 40u);
  EXPECT_EQ(packetRead16(&info.m_dnsHeader->id), aQuery().size());

  // Detection finds no prefix in a message sent without one.
  Bytes bare = tcpDns(aQuery(0x7777));
  ASSERT_EQ(parse(info, bare), kStatusSuccess);
  EXPECT_EQ(info.m_dnsOffset, 40u);
  EXPECT_EQ(packetRead16(&info.m_dnsHeader->id), 0x7777);

  // A prefix below 13.
  Bytes small = tcpDns(concat({Bytes{0, 12}, aQuery()}));
  EXPECT_EQ(parse(info, small, kIfTypeIp, false, 1), kStatusCheckFailed);
  // A prefix longer than the bytes: refused, accepted with truncation.
  Bytes partial = prefixed(aResponse());
  partial.resize(partial.size() - 10);
  Bytes cut = tcpDns(partial, 53, 40000);
  EXPECT_EQ(parse(info, cut, kIfTypeIp, false, 1), kStatusCheckFailed);
  ASSERT_EQ(parse(info, cut, kIfTypeIp, true), kStatusSuccess);
  EXPECT_EQ(info.m_dnsSize, aResponse().size());
  EXPECT_EQ(dnsAnswerAt(info, 0).status, kStatusSuccess);
  EXPECT_TRUE(packetIsDnsResponse(info));
}

TEST(DnsParserTest, BareMessagesFromABuffer) {
  const Bytes reply = aResponse(0xBEEF);
  DnsPacketInfo info;
  packetInfoInitFromBuffer(info, reply.data(), static_cast<uint32_t>(reply.size()), kIfTypeOther);
  EXPECT_EQ(info.m_status, kStatusSuccess);
  EXPECT_EQ(info.m_dnsStatus, kStatusSuccess);
  ASSERT_NE(info.m_dnsHeader, nullptr);
  EXPECT_EQ(packetRead16(&info.m_dnsHeader->id), 0xBEEF);
  EXPECT_EQ(dnsAnswerAt(info, 1).rdaddr.m_address.ipv4.addr_b[3], 2);
  EXPECT_TRUE(packetIsDnsResponse(info));  // a bare payload needs no port

  const Bytes withPrefix = prefixed(reply);
  packetInfoInitFromBuffer(info, withPrefix.data(), static_cast<uint32_t>(withPrefix.size()), kIfTypeOther);
  EXPECT_EQ(info.m_dnsOffset, 2u);

  const Bytes junk(5, 0xFF);
  packetInfoInitFromBuffer(info, junk.data(), 5, kIfTypeOther);
  EXPECT_EQ(info.m_dnsStatus, kStatusCheckFailed);
  EXPECT_EQ(info.m_dnsHeader, nullptr);

  // Init from a parsed packet record.
  Bytes b = udpDns(aQuery());
  PacketInfo packet;
  ASSERT_EQ(packetParse(packet, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeIp),
            kStatusSuccess);
  DnsPacketInfo fromPacket;
  ASSERT_EQ(packetInfoParseFrom(fromPacket, packet), kStatusSuccess);
  EXPECT_EQ(fromPacket.m_dnsOffset, 28u);
  EXPECT_TRUE(packetIsDnsQuery(packet));
  EXPECT_FALSE(packetIsDnsResponse(packet));
}

// --- recognition ---------------------------------------------------------------------------------

TEST(DnsParserTest, Recognition) {
  struct Case {
    const char* name;
    Bytes message;
    uint16_t sport;
    uint16_t dport;
    bool query;
    bool response;
  } cases[] = {
      {"query to 53", aQuery(), 40000, 53, true, false},
      {"query to 5355", aQuery(), 40000, 5355, true, false},
      {"query to 80", aQuery(), 40000, 80, false, false},
      {"update request", concat({dnsHeader(1, 0x2800, 1, 0), dnsQuestion(kQueryName, 6)}), 9, 53, true, false},
      {"query with TC", concat({dnsHeader(1, 0x0300, 1, 0), dnsQuestion(kQueryName, 1)}), 9, 53, false, false},
      {"query with an answer", concat({dnsHeader(1, 0x0100, 1, 1), dnsQuestion(kQueryName, 1),
                                       dnsRecord(dnsPointer(12), 1, 1, Bytes(4, 0))}),
       9, 53, false, false},
      {"query with opcode 2", concat({dnsHeader(1, 0x1100, 1, 0), dnsQuestion(kQueryName, 1)}), 9, 53, false, false},
      {"response from 53", aResponse(), 53, 9, false, true},
      {"mdns answer without question", concat({dnsHeader(0, 0x8400, 0, 1), dnsRecord(kQueryName, 1, 120, Bytes(4, 1), 0x8001)}),
       5353, 5353, false, true},
      {"the same from 53", concat({dnsHeader(0, 0x8400, 0, 1), dnsRecord(kQueryName, 1, 120, Bytes(4, 1))}), 53, 9,
       false, false},
      {"NXDOMAIN", concat({dnsHeader(1, 0x8183, 1, 0), dnsQuestion(kQueryName, 1)}), 53, 9, false, true},
      {"13000 answers claimed", concat({dnsHeader(1, 0x8180, 1, 13000), dnsQuestion(kQueryName, 1)}), 53, 9, false,
       false},
  };
  for (const Case& c : cases) {
    Bytes b = udpDns(c.message, c.sport, c.dport);
    DnsPacketInfo info;
    parse(info, b, kIfTypeIp, true);
    EXPECT_EQ(packetIsDnsQuery(info), c.query) << c.name;
    EXPECT_EQ(packetIsDnsResponse(info), c.response) << c.name;
    PacketInfo plain;
    plain.m_allowTruncated = true;
    ASSERT_EQ(packetParse(plain, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeIp),
              kStatusSuccess);
    EXPECT_EQ(packetIsDnsQuery(plain), c.query) << c.name;
    EXPECT_EQ(packetIsDnsResponse(plain), c.response) << c.name;
  }

  // The mDNS bits of classes.
  Bytes mdns = udpDns(concat({dnsHeader(0, 0x8400, 1, 1), dnsQuestion(kQueryName, 1, 0x8001),
                              dnsRecord(dnsPointer(12), 1, 120, Bytes(4, 1), 0x8001)}),
                      5353, 5353);
  DnsPacketInfo info;
  ASSERT_EQ(parse(info, mdns), kStatusSuccess);
  EXPECT_TRUE(dnsQuestionUnicastResponse(dnsQuestionAt(info, 0)));
  EXPECT_EQ(dnsQuestionClass(dnsQuestionAt(info, 0)), 1);
  EXPECT_TRUE(dnsRecordCacheFlush(dnsAnswerAt(info, 0)));
  EXPECT_EQ(dnsRecordClass(dnsAnswerAt(info, 0)), 1);
}

// --- SVCB / HTTPS ---------------------------------------------------------------------------------

TEST(DnsParserTest, HttpsParameters) {
  Bytes params;
  append16(params, 1);  // alpn
  append16(params, 3);
  params.insert(params.end(), {2, 'h', '2'});
  append16(params, 3);  // port
  append16(params, 2);
  append16(params, 8443);
  Bytes bad = params;
  append16(bad, 4);  // ipv4hint whose value runs past the data
  append16(bad, 8);
  bad.insert(bad.end(), {1, 2, 3, 4});

  for (bool truncatedParam : {false, true}) {
    const Bytes data = concat({Bytes{0, 1}, dnsWireName("svc.example.net"), truncatedParam ? bad : params});
    Bytes b = udpDns(concat({dnsHeader(3, 0x8180, 1, 1), dnsQuestion(kQueryName, 65), dnsRecord(dnsPointer(12), 65, 60, data)}),
                     53, 9);
    DnsPacketInfo info;
    ASSERT_EQ(parse(info, b), kStatusSuccess);
    DnsResourceRecord r = dnsFindAnswer(info, 65);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.svcPriority, 1);
    EXPECT_STREQ(r.rdname.text, "svc.example.net");
    SvcParam p = svcbFirstParam(r.svcParams);
    EXPECT_EQ(p.key, 1);
    EXPECT_STREQ(svcbParamKeyName(p.key), "alpn");
    ASSERT_EQ(p.length, 3u);
    EXPECT_EQ(p.value[1], 'h');
    p = svcbNextParam(r.svcParams);
    EXPECT_EQ(p.key, 3);
    EXPECT_EQ(packetRead16(p.value), 8443);
    p = svcbNextParam(r.svcParams);
    if (truncatedParam) {
      EXPECT_EQ(p.key, 4);
      EXPECT_EQ(p.value, nullptr);
      EXPECT_EQ(p.length, 0u);
    }
    EXPECT_EQ(svcbNextParam(r.svcParams).key, 0xFFFF);
    // The walk starts over.
    EXPECT_EQ(svcbFirstParam(r.svcParams).key, 1);
  }
}

TEST(DnsParserTest, Names) {
  EXPECT_STREQ(dnsTypeName(1), "A");
  EXPECT_STREQ(dnsTypeName(65), "HTTPS");
  EXPECT_STREQ(dnsTypeName(0), "UNSPEC");
  EXPECT_STREQ(dnsTypeName(16), "OTHER");
  EXPECT_STREQ(svcbParamKeyName(2), "no-default-apln");
  EXPECT_STREQ(svcbParamKeyName(9), "tls-supported-groups");
  EXPECT_STREQ(svcbParamKeyName(10), "other");
}

TEST(DnsParserTest, LowLevelSteps) {
  Bytes b = udpDns(aResponse(), 53, 9);
  DnsPacketInfo info;
  ASSERT_EQ(parse(info, b), kStatusSuccess);
  info.m_pktBuf.offset = info.m_questionOffset;
  ASSERT_EQ(dnsSkipQuestion(info), kStatusSuccess);
  EXPECT_EQ(info.m_pktBuf.offset, info.m_answerOffset);
  ASSERT_EQ(dnsSkipRecord(info), kStatusSuccess);
  ASSERT_EQ(dnsSkipRecord(info), kStatusSuccess);
  EXPECT_EQ(info.m_pktBuf.offset, b.size());
  EXPECT_EQ(dnsSkipRecord(info), kStatusCheckFailed);
}

}  // namespace
