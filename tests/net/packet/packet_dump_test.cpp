#include <gtest/gtest.h>

#include <string>

#include "net/packet/packet_trace.h"
#include "tests/fixtures/packet_builder.h"

namespace packet_dump_test {

using namespace krv::testing;

const Ip4 kClient = {10, 0, 0, 1};
const Ip4 kServer = {192, 0, 2, 53};

PacketInfo parsed(Bytes& b, int ifType = kIfTypeIp) {
  PacketInfo info;
  EXPECT_EQ(packetParse(info, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, ifType), kStatusSuccess);
  return info;
}

std::string summary(const PacketInfo& info, const char* tag = nullptr, Status* result = nullptr) {
  ::testing::internal::CaptureStdout();
  const Status s = packetSummaryLine(info, tag);
  if (result) *result = s;
  return ::testing::internal::GetCapturedStdout();
}

std::string hex16(const Bytes& b, size_t at) { return std::to_string(get16(b, at)); }

TEST(PacketDumpTest, SummaryLines) {
  Bytes udp = ipv4Packet(17, kClient, kServer, udpDatagram(40000, 53, Bytes(4, 0)));
  EXPECT_EQ(summary(parsed(udp), "[in]"),
            "UDP[in]: 10.0.0.1:40000 --> 192.0.2.53:53 ipLen 32, ipHdrLen 20, id 4660, frag 0, ipChksum " +
                hex16(udp, 10) + ", udpLen 12, udpChksum " + hex16(udp, 26) + "\n");

  Bytes tcp = ipv4Packet(6, kClient, kServer, tcpSegment(40000, 443, 0x12));
  EXPECT_EQ(summary(parsed(tcp)), "TCP: 10.0.0.1:40000 --> 192.0.2.53:443 ipLen 40, ipHdrLen 20, ipChksum " +
                                      hex16(tcp, 10) + ", tcpHdrLen 20, tcpChksum " + hex16(tcp, 36) +
                                      ", flags A..S.\n");

  Bytes echo = ipv4Packet(1, kClient, kServer, icmpMessage(8, 0, 0x00070009));
  EXPECT_EQ(summary(parsed(echo)), "ICMP-ECHO: 10.0.0.1 --> 192.0.2.53 ipLen 28, ipHdrLen 20, ipChksum " +
                                       hex16(echo, 10) + ", type 8, code 0, checksum " + hex16(echo, 22) +
                                       ", identifier 7, sequence 9\n");

  const Bytes quoted = ipv4Packet(17, kServer, kClient, udpDatagram(53, 40000, Bytes(8, 0)));
  Bytes error = ipv4Packet(1, kClient, kServer, icmpMessage(3, 3, 0, quoted));
  Status result = kStatusFail;
  EXPECT_EQ(summary(parsed(error), nullptr, &result),
            "ICMP-ERROR: 10.0.0.1 --> 192.0.2.53 ipLen 64, ipHdrLen 20, ipChksum " + hex16(error, 10) +
                ", type 3, code 3, checksum " + hex16(error, 22) + ", innerPacketSize 40\n");
  EXPECT_EQ(result, kStatusSuccess);
  Bytes badQuote = ipv4Packet(1, kClient, kServer, icmpMessage(3, 3, 0, ipv4Packet(47, kServer, kClient, Bytes(20, 0))));
  summary(parsed(badQuote), nullptr, &result);
  EXPECT_EQ(result, kStatusUnsupportedInput);  // the quoted packet's parse

  Bytes unreachable6 = ipv6Packet(58, ip6("2001:db8::1"), ip6("2001:db8::2"), {}, 58, icmpMessage(135, 0, 0, Bytes(20, 0)));
  EXPECT_EQ(summary(parsed(unreachable6)).rfind("ICMPV6: 2001:db8::1 --> 2001:db8::2 ipLen 68, ipHdrLen 40, ipChksum 0, type 135", 0), 0u);

  V4Options later;
  later.fragment = 100;
  Bytes fragment = ipv4Packet(17, kClient, kServer, Bytes(16, 0), later);
  EXPECT_EQ(summary(parsed(fragment)), "IP: 10.0.0.1 --> 192.0.2.53 ipLen 36, ipHdrLen 20, id 4660, frag 1, ipChksum " +
                                           hex16(fragment, 10) + "\n");

  Bytes arp{0, 1, 0x08, 0x00, 6, 4, 0, 2, 1, 2, 3, 4, 5, 6, 10, 0, 0, 1, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 10, 0, 0, 2};
  Bytes frame = concat({Bytes(12, 0xFF), Bytes{0x08, 0x06}, arp});
  EXPECT_EQ(summary(parsed(frame, kIfTypeEthernet), "!"),
            "ARP[2]!: 01-02-03-04-05-06(10.0.0.1) --> 0A-0B-0C-0D-0E-0F(10.0.0.2), HaType 1, ProtoType 0x0800\n");

  Bytes bare(10, 0);
  EXPECT_EQ(summary(parsed(bare, kIfTypeOther)), "OTHER:  -->  totalSize 10\n");
}

TEST(PacketDumpTest, FieldDump) {
  Bytes tcp = ipv4Packet(6, kClient, kServer, tcpSegment(40000, 443, 0x18, Bytes(5, 1)));
  ::testing::internal::CaptureStdout();
  packetInfoDump(parsed(tcp), "== packet");
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const char* line : {"== packet\n", "m_pktBuf.totalSize: 45\n", "m_network.m_ipv4->s_sourceIp: 10.0.0.1\n",
                           "m_network.m_ipv4->s_destIp: 192.0.2.53\n", "m_network.m_dontFragment false\n",
                           "m_network.m_headerSize: 20\n", "m_transport.m_protocol: 6\n",
                           "m_transport.m_tcp flags: AP...\n", "m_transport.m_tcp->s_destPort: 443\n",
                           "m_transport.m_headerSize: 20\n", "m_transport.m_dataSize: 5\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");  // ends with an empty line

  // A TLS hello with its server name.
  Bytes hello{22, 3, 1, 0, 0, 1, 0, 0, 0, 3, 3};
  hello.resize(11 + 32 + 1 + 2 + 2 + 2, 0);  // random, session id, ciphers, compression
  hello[11 + 32 + 1 + 1] = 2;                // one cipher suite
  hello[11 + 32 + 1 + 4] = 1;                // one compression method
  const std::string name = "www.example.com";
  Bytes extensions{0, 0};
  append16(extensions, static_cast<uint16_t>(name.size() + 5));
  append16(extensions, static_cast<uint16_t>(name.size() + 3));
  extensions.push_back(0);
  append16(extensions, static_cast<uint16_t>(name.size()));
  extensions.insert(extensions.end(), name.begin(), name.end());
  append16(hello, static_cast<uint16_t>(extensions.size()));
  hello = concat({hello, extensions});
  put16(hello, 3, static_cast<uint16_t>(hello.size() - 5));
  hello[6] = 0;
  put16(hello, 7, static_cast<uint16_t>(hello.size() - 9));
  Bytes tls = ipv4Packet(6, kClient, kServer, tcpSegment(40000, 443, 0x18, hello));
  ::testing::internal::CaptureStdout();
  packetInfoDump(parsed(tls), nullptr);
  const std::string tlsOut = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(tlsOut.find("m_transport.m_data.tls.hello: true\nm_transport.m_data.tls.hostname: www.example.com\n"),
            std::string::npos)
      << tlsOut;
}

// --- DNS ---------------------------------------------------------------------------

DnsPacketInfo parsedDns(Bytes& b) {
  DnsPacketInfo info;
  EXPECT_EQ(packetInfoParse(info, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeOther),
            kStatusSuccess);
  return info;
}

std::string dnsSummary(const DnsPacketInfo& info, const char* tag = nullptr) {
  ::testing::internal::CaptureStdout();
  dnsPacketSummary(info, tag);
  return ::testing::internal::GetCapturedStdout();
}

const Bytes kName = dnsWireName("host.example");

TEST(PacketDumpTest, DnsSummaries) {
  Bytes query = concat({dnsHeader(77, 0x0100, 1, 0), dnsQuestion(kName, 28)});
  EXPECT_EQ(dnsSummary(parsedDns(query), "/q"), "DNS/q: 77 Q 0 Q host.example 28 AAAA\n");

  Bytes answer = concat({dnsHeader(77, 0x8180, 1, 2), dnsQuestion(kName, 1),
                         dnsRecord(dnsPointer(12), 5, 60, dnsWireName("alias.example")),
                         dnsRecord(dnsWireName("alias.example"), 1, 60, Bytes{192, 0, 2, 9})});
  EXPECT_EQ(dnsSummary(parsedDns(answer)), "DNS: 77 QR 0 Q: host.example 1 A A: (2) 1 A alias.example 192.0.2.9 \n");

  Bytes nx = concat({dnsHeader(78, 0x8183, 1, 0), dnsQuestion(kName, 1)});
  EXPECT_EQ(dnsSummary(parsedDns(nx)), "DNS: 78 QX 3 Q: host.example 1 A A: (0) 0 UNSPEC   \n");

  Bytes update = concat({dnsHeader(79, 0x2800, 1, 0), dnsQuestion(dnsWireName("example"), 6)});
  EXPECT_EQ(dnsSummary(parsedDns(update)), "DNS: 79 U 0 Z: example 6 SOA P: (0) 0 UNSPEC   \n");

  DnsPacketInfo invalid;
  EXPECT_EQ(dnsSummary(invalid, "x"), "DNSx: not valid\n");
}

TEST(PacketDumpTest, DnsHeaderDump) {
  Bytes answer = concat({dnsHeader(5, 0x8580, 1, 1, 0, 1), dnsQuestion(kName, 33, 0x8001),
                         dnsRecord(dnsPointer(12), 33, 30, concat({Bytes{0, 1, 0, 1, 0x01, 0xBB}, dnsWireName("srv.example")}), 0x8001),
                         dnsRecord(Bytes{0}, 41, 0, {}, 1232)});
  ::testing::internal::CaptureStdout();
  dnsHeaderDump(parsedDns(answer), "== dns");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "== dns\n"
            "dns.id: 5\ndns.rd: 1\ndns.tc: 0\ndns.aa: 1\ndns.opcode: 0 Query\ndns.qr: 1 Response\ndns.rcode: 0\n"
            "dns.cd: 0\ndns.ad: 0\ndns.ra: 1\n"
            "dns.qdcount: 1\ndns.ancount: 1\ndns.nscount: 0\ndns.arcount: 1\n"
            "dns.qd[0].qname: host.example\ndns.qd[0].qtype: 33\ndns.qd[0].qclass: 1\ndns.qd[0].unicastResponse: 1\n"
            "dns.an[0].name: host.example\ndns.an[0].type: 33 SRV\ndns.an[0].rclass: 1\ndns.an[0].ttl: 30\n"
            "dns.an[0].rdlength: 19\ndns.an[0].rdname: srv.example\ndns.an[0].rdport: 443\ndns.an[0].cacheFlush: 1\n"
            "dns.ar[1].name: \ndns.ar[1].type: 41 OPT\ndns.ar[1].rclass: 1232\ndns.ar[1].ttl: 0\ndns.ar[1].rdlength: 0\n"
            "\n");

  ::testing::internal::CaptureStdout();
  dnsHeaderDump(DnsPacketInfo{}, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "not valid\n");
}

}  // namespace packet_dump_test
