#include "testing/gateway/gateway_datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/packet_builder.h"

namespace gateway_datagram_test {

using krv::gateway::GatewayDatagramOptions;
using krv::gateway::GatewayDatagramServer;
using krv::gateway::GatewayDnsResolver;
using krv::gateway::GatewayUdpOrigin;
using krv::gateway::GwDnsRecord;
using krv::gateway::GwUdpEndpoint;
using krv::gateway::GwUdpPacket;
using krv::testing::Bytes;
using krv::testing::hexBytes;

struct Sent {
  uint64_t mapping;
  GwUdpEndpoint server;
  Bytes payload;
};

class MemoryOrigin : public GatewayUdpOrigin {
 public:
  void send(uint64_t mapping, const GwUdpEndpoint& server, const uint8_t* p, size_t n) override {
    sent.push_back({mapping, server, Bytes(p, p + n)});
  }
  void close(uint64_t mapping) override { closed.push_back(mapping); }
  std::vector<Sent> sent;
  std::vector<uint64_t> closed;
};

class FixedResolver : public GatewayDnsResolver {
 public:
  void resolve(const std::string& name, uint16_t type,
               std::function<void(uint8_t, std::vector<GwDnsRecord>)> done) override {
    asked.emplace_back(name, type);
    done(rcode, records);
  }
  uint8_t rcode = 0;
  std::vector<GwDnsRecord> records;
  std::vector<std::pair<std::string, uint16_t>> asked;
};

// 10.0.0.2:40000 -> 10.1.0.9:7 "ping", by hand with the test's own checksums.
Bytes pingPacket() {
  krv::testing::V4Options o;
  o.id = 0;
  Bytes b = krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4("10.1.0.9"),
                                     krv::testing::udpDatagram(40000, 7, hexBytes("70696e67")), o);
  return b;
}

class GatewayDatagramTest : public ::testing::Test {
 protected:
  GatewayDatagramServer& server(GatewayDatagramOptions options = {}) {
    server_ = std::make_unique<GatewayDatagramServer>(
        origin_, &resolver_, [this](uint16_t type, std::vector<uint8_t> p) { out_.emplace_back(type, std::move(p)); },
        std::move(options));
    return *server_;
  }
  MemoryOrigin origin_;
  FixedResolver resolver_;
  std::vector<std::pair<uint16_t, Bytes>> out_;
  std::unique_ptr<GatewayDatagramServer> server_;
};

TEST(GatewayDatagramCodec, UdpPacketsBothWays) {
  const Bytes packet = pingPacket();
  EXPECT_EQ(packet, hexBytes("4500 0020 0000 0000 4011 66c2 0a000002 0a010009"
                             "9c40 0007 000c 70b2 70696e67"));
  GwUdpPacket udp;
  ASSERT_EQ(krv::gateway::gwDecodeUdpPacket(packet.data(), packet.size(), &udp), kStatusSuccess);
  EXPECT_EQ(udp.source.family, 4);
  EXPECT_EQ(udp.source.port, 40000);
  EXPECT_EQ(udp.destination.port, 7);
  EXPECT_EQ(udp.payload, hexBytes("70696e67"));
  EXPECT_EQ(krv::gateway::gwEncodeUdpPacket(udp.source, udp.destination, udp.payload.data(), udp.payload.size()),
            packet);
  // Cut short, a UDP length past the packet, and another protocol.
  EXPECT_EQ(krv::gateway::gwDecodeUdpPacket(packet.data(), 27, &udp), kStatusCheckFailed);
  Bytes longUdp = packet;
  longUdp[25] = 0x40;
  EXPECT_EQ(krv::gateway::gwDecodeUdpPacket(longUdp.data(), longUdp.size(), &udp), kStatusCheckFailed);
  Bytes tcp = packet;
  tcp[9] = 6;
  EXPECT_EQ(krv::gateway::gwDecodeUdpPacket(tcp.data(), tcp.size(), &udp), kStatusNotSupported);
}

TEST(GatewayDatagramCodec, DnsQueryAndAnswerMessages) {
  const Bytes query87 = hexBytes(
      "0f00 0800 0808 b0b3 0100 0000"
      "1300 1000 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
      "0600 1000 b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
      "1200 0400 03000000"
      "1000 0900 7376632e636f727000"
      "1100 0400 01000000");
  krv::gateway::GwDnsQuestion q;
  ASSERT_EQ(krv::gateway::gwDecodeDnsQuery(query87.data(), query87.size(), &q), kStatusSuccess);
  EXPECT_EQ(q.key, 0x00000001b3b00808ull);
  EXPECT_EQ(q.name, "svc.corp");
  EXPECT_EQ(q.type, 1u);
  EXPECT_EQ(q.groupIndex, 3u);
  EXPECT_EQ(q.secondId[15], 0xbf);
  EXPECT_EQ(krv::gateway::gwDecodeDnsQuery(query87.data(), query87.size() - 1, &q), kStatusCheckFailed);

  GwDnsRecord a{"svc.corp", 1, 30, {10, 1, 2, 3}, {10, 1, 2, 3}};
  EXPECT_EQ(krv::gateway::gwEncodeDnsAnswer(0x00000001b3b00808ull, 0, {a}),
            hexBytes("0f00 0800 0808 b0b3 0100 0000"
                     "1d00 0100 00"
                     "1500 2d00"
                     "  1600 0900 7376632e636f727000"
                     "  1700 0400 01000000"
                     "  1900 0400 1e000000"
                     "  1a00 0400 0a010203"
                     "  1b00 0400 0a010203"));
}

TEST(GatewayDatagramCodec, DnsResponsesWithCompressedNames) {
  // www.corp CNAME edge.corp (target compressed against the question), edge A 192.0.2.7.
  const Bytes response = hexBytes(
      "1234 8180 0001 0002 0000 0000"
      "03777777 04636f7270 00 0001 0001"
      "c00c 0005 0001 0000003c 0007 0465646765 c010"
      "c026 0001 0001 0000003c 0004 c0000207");
  uint8_t rcode = 9;
  std::vector<GwDnsRecord> records;
  ASSERT_EQ(krv::gateway::gwReadDnsResponse(response.data(), response.size(), &rcode, &records), kStatusSuccess);
  EXPECT_EQ(rcode, 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "www.corp");
  EXPECT_EQ(records[0].data, hexBytes("0465646765 04636f7270 00"));
  EXPECT_EQ(records[1].name, "edge.corp");
  EXPECT_EQ(records[1].address, hexBytes("c0000207"));
  // A pointer loop is refused.
  Bytes loop = hexBytes("1234 8180 0001 0000 0000 0000 c00c 0001 0001");
  records.clear();
  EXPECT_EQ(krv::gateway::gwReadDnsResponse(loop.data(), loop.size(), &rcode, &records), kStatusCheckFailed);
}

TEST_F(GatewayDatagramTest, DatagramsAreReoriginatedAndRepliesComeBackWhole) {
  auto& s = server();
  const Bytes packet = pingPacket();
  s.onClientMessage(61, packet.data(), packet.size());
  s.onClientMessage(61, packet.data(), packet.size());
  ASSERT_EQ(origin_.sent.size(), 2u);
  EXPECT_EQ(origin_.sent[0].mapping, origin_.sent[1].mapping);
  EXPECT_EQ(origin_.sent[0].server.port, 7);
  EXPECT_EQ(origin_.sent[0].payload, hexBytes("70696e67"));
  EXPECT_EQ(s.mappings(), 1u);
  const Bytes pong = hexBytes("706f6e67");
  s.originReply(origin_.sent[0].mapping, pong.data(), pong.size());
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].first, 61);
  krv::testing::V4Options o;
  o.id = 0;
  EXPECT_EQ(out_[0].second, krv::testing::ipv4Packet(17, krv::testing::ip4("10.1.0.9"), krv::testing::ip4("10.0.0.2"),
                                                     krv::testing::udpDatagram(7, 40000, pong), o));
  s.onClientMessage(61, packet.data(), 10);
  EXPECT_EQ(s.malformed(), 1u);
}

TEST_F(GatewayDatagramTest, ZtnaDatagramsCarryTheFlowAndEndWithNotice91) {
  auto& s = server();
  Bytes body = hexBytes("0d0c0b0a 0302 0000");
  const Bytes packet = pingPacket();
  body.insert(body.end(), packet.begin(), packet.end());
  s.onClientMessage(89, body.data(), body.size());
  ASSERT_EQ(origin_.sent.size(), 1u);
  const Bytes pong = hexBytes("706f6e67");
  s.originReply(origin_.sent[0].mapping, pong.data(), pong.size());
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].first, 89);
  EXPECT_EQ(Bytes(out_[0].second.begin(), out_[0].second.begin() + 8), hexBytes("0d0c0b0a 0302 0000"));
  const Bytes end = hexBytes("0d0c0b0a 0302 0000");
  s.onClientMessage(91, end.data(), end.size());
  EXPECT_EQ(s.mappings(), 0u);
  EXPECT_EQ(origin_.closed.size(), 1u);
  // A reply for the ended mapping goes nowhere.
  s.originReply(origin_.sent[0].mapping, pong.data(), pong.size());
  EXPECT_EQ(out_.size(), 1u);
}

TEST_F(GatewayDatagramTest, DnsQueryMessageIsAnsweredWith88) {
  auto& s = server();
  resolver_.records = {GwDnsRecord{"svc.corp", 1, 30, {10, 1, 2, 3}, {10, 1, 2, 3}}};
  const Bytes query87 = hexBytes("0f00 0800 0808 b0b3 0100 0000 1000 0900 7376632e636f727000 1100 0400 01000000");
  s.onClientMessage(87, query87.data(), query87.size());
  ASSERT_EQ(resolver_.asked.size(), 1u);
  EXPECT_EQ(resolver_.asked[0].first, "svc.corp");
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].first, 88);
  EXPECT_EQ(out_[0].second, krv::gateway::gwEncodeDnsAnswer(0x00000001b3b00808ull, 0, resolver_.records));
}

Bytes dnsQueryPacket(const char* server, uint16_t id) {
  krv::testing::V4Options o;
  o.id = 0;
  return krv::testing::ipv4Packet(17, krv::testing::ip4("10.0.0.2"), krv::testing::ip4(server),
                                  krv::testing::udpDatagram(41000, 53, krv::gateway::gwBuildDnsQuery(id, "a.corp", 1)),
                                  o);
}

TEST_F(GatewayDatagramTest, OptionsDriveTheClientsDnsFailurePaths) {
  GatewayDatagramOptions options;
  options.truncateFirstDnsReply = true;
  options.dropServers.push_back({10, 9, 0, 1});
  options.refuseServers.push_back({10, 9, 0, 3});
  options.holdAnswers = true;
  auto& s = server(options);
  // Dropped.
  Bytes q = dnsQueryPacket("10.9.0.1", 1);
  s.onClientMessage(61, q.data(), q.size());
  EXPECT_TRUE(origin_.sent.empty());
  EXPECT_EQ(s.dropped(), 1u);
  // Refused by the gateway itself.
  q = dnsQueryPacket("10.9.0.3", 2);
  s.onClientMessage(61, q.data(), q.size());
  EXPECT_TRUE(origin_.sent.empty());
  // Forwarded; its first reply truncated; all held until released.
  q = dnsQueryPacket("10.9.0.2", 3);
  s.onClientMessage(61, q.data(), q.size());
  ASSERT_EQ(origin_.sent.size(), 1u);
  const Bytes reply = hexBytes("0003 8180 0001 0001 0000 0000 0161 04636f7270 00 0001 0001 c00c 0001 0001 0000003c 0004 0a000001");
  s.originReply(origin_.sent[0].mapping, reply.data(), reply.size());
  s.originReply(origin_.sent[0].mapping, reply.data(), reply.size());
  EXPECT_TRUE(out_.empty());
  s.releaseHeld();
  ASSERT_EQ(out_.size(), 3u);
  GwUdpPacket udp;
  ASSERT_EQ(krv::gateway::gwDecodeUdpPacket(out_[0].second.data(), out_[0].second.size(), &udp), kStatusSuccess);
  EXPECT_EQ(udp.payload, hexBytes("0002 8185 0001 0000 0000 0000 0161 04636f7270 00 0001 0001"));
  ASSERT_EQ(krv::gateway::gwDecodeUdpPacket(out_[1].second.data(), out_[1].second.size(), &udp), kStatusSuccess);
  EXPECT_EQ(udp.payload, hexBytes("0003 8380 0001 0000 0000 0000 0161 04636f7270 00 0001 0001"));
  ASSERT_EQ(krv::gateway::gwDecodeUdpPacket(out_[2].second.data(), out_[2].second.size(), &udp), kStatusSuccess);
  EXPECT_EQ(udp.payload, reply);
}

}  // namespace gateway_datagram_test
