// The gateway's ICMP origin: its codec against hand-written packets (IP and
// ICMP checksums computed apart from the code under test), and the datagram
// server's re-origination and return path over an in-memory origin.
#include "testing/gateway/gateway_icmp_origin.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/gateway/gateway_datagram.h"

namespace gateway_icmp_origin_test {

using krv::gateway::GatewayDatagramServer;
using krv::gateway::GatewayIcmpOrigin;
using krv::gateway::GatewayUdpOrigin;
using krv::gateway::GwIcmpAnswer;
using krv::gateway::GwIcmpEcho;
using krv::gateway::GwIpAddress;

// --- the vectors -------------------------------------------------------------------------
// 10.77.0.5 (the client's virtual address) pings 10.201.5.2 with TTL 5,
// identifier 0x1234, sequence 7, data "abcdefgh".
const std::vector<uint8_t> kClientEcho4 = {0x45, 0x00, 0x00, 0x24, 0x00, 0x01, 0x00, 0x00, 0x05, 0x01, 0x9b, 0xbc, 0x0a, 0x4d, 0x00, 0x05, 0x0a, 0xc9, 0x05, 0x02, 0x08, 0x00, 0x54, 0x2f, 0x12, 0x34, 0x00, 0x07, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
// The same with TTL 1, and the gateway's time exceeded from 10.201.3.1.
const std::vector<uint8_t> kClientEcho4Ttl1 = {0x45, 0x00, 0x00, 0x24, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x9f, 0xbc, 0x0a, 0x4d, 0x00, 0x05, 0x0a, 0xc9, 0x05, 0x02, 0x08, 0x00, 0x54, 0x2f, 0x12, 0x34, 0x00, 0x07, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
const std::vector<uint8_t> kGatewayTimeExceeded4 = {0x45, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x62, 0xaa, 0x0a, 0xc9, 0x03, 0x01, 0x0a, 0x4d, 0x00, 0x05, 0x0b, 0x00, 0x86, 0x95, 0x00, 0x00, 0x00, 0x00, 0x45, 0x00, 0x00, 0x24, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x9f, 0xbc, 0x0a, 0x4d, 0x00, 0x05, 0x0a, 0xc9, 0x05, 0x02, 0x08, 0x00, 0x54, 0x2f, 0x12, 0x34, 0x00, 0x07};
// r1's time exceeded for the gateway's request (from 10.201.3.1, identifier
// 0x4000), as the gateway's raw socket reads it, and as the client gets it.
const std::vector<uint8_t> kRouterError4AtGateway = {0x0b, 0x00, 0x86, 0x95, 0x00, 0x00, 0x00, 0x00, 0x45, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x9c, 0x45, 0x0a, 0xc9, 0x03, 0x01, 0x0a, 0xc9, 0x05, 0x02, 0x08, 0x00, 0x26, 0x63, 0x40, 0x00, 0x00, 0x07};
const std::vector<uint8_t> kRouterError4ForClient = {0x45, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x61, 0xa9, 0x0a, 0xc9, 0x04, 0x02, 0x0a, 0x4d, 0x00, 0x05, 0x0b, 0x00, 0x86, 0x95, 0x00, 0x00, 0x00, 0x00, 0x45, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x9f, 0xbd, 0x0a, 0x4d, 0x00, 0x05, 0x0a, 0xc9, 0x05, 0x02, 0x08, 0x00, 0x54, 0x2f, 0x12, 0x34, 0x00, 0x07};
const std::vector<uint8_t> kEchoReply4AtGateway = {0x00, 0x00, 0x2e, 0x63, 0x40, 0x00, 0x00, 0x07, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
const std::vector<uint8_t> kEchoReply4ForClient = {0x45, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x60, 0xbd, 0x0a, 0xc9, 0x05, 0x02, 0x0a, 0x4d, 0x00, 0x05, 0x00, 0x00, 0x5c, 0x2f, 0x12, 0x34, 0x00, 0x07, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
// fd77::5 pings fd71:5::2 with hop limit 3, identifier 0x1234, sequence 9;
// r1 (fd71:4::2) answers the gateway's (fd71:3::1, identifier 0x4001) with
// time exceeded, and the client gets it with its own address and identifier
// in the quote and every checksum mended.
const std::vector<uint8_t> kClientEcho6 = {0x60, 0x00, 0x00, 0x00, 0x00, 0x10, 0x3a, 0x03, 0xfd, 0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xfd, 0x71, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x80, 0x00, 0xe0, 0xec, 0x12, 0x34, 0x00, 0x09, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
const std::vector<uint8_t> kRouterError6AtGateway = {0x03, 0x00, 0x67, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x10, 0x3a, 0x01, 0xfd, 0x71, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfd, 0x71, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x80, 0x00, 0xb3, 0x26, 0x40, 0x01, 0x00, 0x09, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
const std::vector<uint8_t> kRouterError6ForClient = {0x60, 0x00, 0x00, 0x00, 0x00, 0x40, 0x3a, 0x40, 0xfd, 0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xfd, 0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x03, 0x00, 0x67, 0xc9, 0x00, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x10, 0x3a, 0x01, 0xfd, 0x77, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xfd, 0x71, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x80, 0x00, 0xe0, 0xec, 0x12, 0x34, 0x00, 0x09, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};

GwIpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return GwIpAddress{a, b, c, d}; }
GwIpAddress v6(std::initializer_list<uint8_t> bytes) {
  GwIpAddress a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}
const GwIpAddress kVip = v4(10, 77, 0, 5);
const GwIpAddress kVip6 = v6({0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
const std::vector<uint8_t> kData = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};

TEST(GatewayIcmpCodec, EchoRequestsAreRead) {
  GwIcmpEcho echo;
  ASSERT_EQ(krv::gateway::gwDecodeIcmpEcho(kClientEcho4.data(), kClientEcho4.size(), &echo), kStatusSuccess);
  EXPECT_EQ(echo.family, 4);
  EXPECT_EQ(echo.source, kVip);
  EXPECT_EQ(echo.destination, v4(10, 201, 5, 2));
  EXPECT_EQ(echo.hopLimit, 5);
  EXPECT_EQ(echo.identifier, 0x1234);
  EXPECT_EQ(echo.sequence, 7);
  EXPECT_EQ(echo.data, kData);
  ASSERT_EQ(krv::gateway::gwDecodeIcmpEcho(kClientEcho6.data(), kClientEcho6.size(), &echo), kStatusSuccess);
  EXPECT_EQ(echo.family, 6);
  EXPECT_EQ(echo.source, kVip6);
  EXPECT_EQ(echo.hopLimit, 3);
  EXPECT_EQ(echo.sequence, 9);
  // Not an echo request, cut short, a UDP packet.
  std::vector<uint8_t> reply = kClientEcho4;
  reply[20] = 0;
  EXPECT_EQ(krv::gateway::gwDecodeIcmpEcho(reply.data(), reply.size(), &echo), kStatusNotSupported);
  EXPECT_EQ(krv::gateway::gwDecodeIcmpEcho(kClientEcho4.data(), 27, &echo), kStatusCheckFailed);
  std::vector<uint8_t> udp = kClientEcho4;
  udp[9] = 17;
  EXPECT_EQ(krv::gateway::gwDecodeIcmpEcho(udp.data(), udp.size(), &echo), kStatusNotSupported);
}

TEST(GatewayIcmpCodec, TimeExceededAndRestoredAnswersMatchTheVectors) {
  EXPECT_EQ(krv::gateway::gwEncodeIcmpPacket(4, v4(10, 201, 3, 1), kVip,
                                             krv::gateway::gwTimeExceededMessage(4, kClientEcho4Ttl1.data(),
                                                                                 kClientEcho4Ttl1.size())),
            kGatewayTimeExceeded4);
  struct Case {
    const char* name;
    uint8_t family;
    std::vector<uint8_t> atGateway;
    GwIpAddress from, client;
    GwIcmpAnswer::Kind kind;
    uint16_t gatewayIdentifier;
    std::vector<uint8_t> forClient;
  };
  const Case cases[] = {
      {"IPv4 echo reply", 4, kEchoReply4AtGateway, v4(10, 201, 5, 2), kVip, GwIcmpAnswer::Kind::kEchoReply, 0x4000,
       kEchoReply4ForClient},
      {"IPv4 time exceeded from a router", 4, kRouterError4AtGateway, v4(10, 201, 4, 2), kVip,
       GwIcmpAnswer::Kind::kError, 0x4000, kRouterError4ForClient},
      {"IPv6 time exceeded from a router", 6, kRouterError6AtGateway,
       v6({0xfd, 0x71, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), kVip6, GwIcmpAnswer::Kind::kError, 0x4001,
       kRouterError6ForClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GwIcmpAnswer answer = krv::gateway::gwReadIcmpAnswer(c.family, c.atGateway.data(), c.atGateway.size());
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.identifier, c.gatewayIdentifier);
    std::vector<uint8_t> message = c.atGateway;
    ASSERT_EQ(krv::gateway::gwRestoreIcmpAnswer(c.family, message, 0x1234, c.client), kStatusSuccess);
    EXPECT_EQ(krv::gateway::gwEncodeIcmpPacket(c.family, c.from, c.client, message), c.forClient);
  }
  // An error whose quote is cut inside the echo header answers nothing.
  EXPECT_EQ(krv::gateway::gwReadIcmpAnswer(4, kRouterError4AtGateway.data(), kRouterError4AtGateway.size() - 1).kind,
            GwIcmpAnswer::Kind::kNone);
  std::vector<uint8_t> request = kEchoReply4AtGateway;
  request[0] = 8;
  EXPECT_EQ(krv::gateway::gwReadIcmpAnswer(4, request.data(), request.size()).kind, GwIcmpAnswer::Kind::kNone);
}

class MemoryIcmpOrigin final : public GatewayIcmpOrigin {
 public:
  struct Sent {
    uint8_t family;
    GwIpAddress destination;
    uint8_t hopLimit;
    uint16_t identifier, sequence;
    std::vector<uint8_t> data;
  };
  void sendEcho(uint8_t family, const GwIpAddress& destination, uint8_t hopLimit, uint16_t identifier,
                uint16_t sequence, const std::vector<uint8_t>& data) override {
    sent.push_back({family, destination, hopLimit, identifier, sequence, data});
  }
  bool localAddressToward(uint8_t family, const GwIpAddress&, GwIpAddress* out) override {
    *out = family == 4 ? v4(10, 201, 3, 1) : v6({0xfd, 0x71, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    return true;
  }
  std::vector<Sent> sent;
};

class NoUdpOrigin final : public GatewayUdpOrigin {
 public:
  void send(uint64_t, const krv::gateway::GwUdpEndpoint&, const uint8_t*, size_t) override {}
  void close(uint64_t) override {}
};

TEST(GatewayIcmpOrigin, ReoriginatedWithTheGatewaysIdentifierAndAnsweredBack) {
  NoUdpOrigin udp;
  MemoryIcmpOrigin icmp;
  std::vector<std::vector<uint8_t>> toClient;
  GatewayDatagramServer server(udp, nullptr, [&](uint16_t type, std::vector<uint8_t> payload) {
    if (type == krv::gateway::kGwDatagram) toClient.push_back(std::move(payload));
  });
  // Without an origin the echo is dropped as before.
  server.onClientMessage(krv::gateway::kGwDatagram, kClientEcho4.data(), kClientEcho4.size());
  EXPECT_EQ(server.malformed(), 1u);
  server.attachIcmpOrigin(&icmp);
  server.onClientMessage(krv::gateway::kGwDatagram, kClientEcho4.data(), kClientEcho4.size());
  server.onClientMessage(krv::gateway::kGwDatagram, kClientEcho4.data(), kClientEcho4.size());
  ASSERT_EQ(icmp.sent.size(), 2u);
  EXPECT_EQ(icmp.sent[0].hopLimit, 4);  // one hop used by the gateway
  EXPECT_EQ(icmp.sent[0].destination, v4(10, 201, 5, 2));
  EXPECT_EQ(icmp.sent[0].sequence, 7);
  EXPECT_EQ(icmp.sent[0].data, kData);
  EXPECT_EQ(icmp.sent[1].identifier, icmp.sent[0].identifier);  // one identifier per (client, identifier)
  const uint16_t id = icmp.sent[0].identifier;

  // TTL 1: the gateway's own time exceeded.
  server.onClientMessage(krv::gateway::kGwDatagram, kClientEcho4Ttl1.data(), kClientEcho4Ttl1.size());
  ASSERT_EQ(toClient.size(), 1u);
  EXPECT_EQ(toClient[0], kGatewayTimeExceeded4);
  EXPECT_EQ(server.icmpExpired(), 1u);

  // The reply and a router's error come back with the client's identifier.
  std::vector<uint8_t> reply = krv::gateway::gwEchoMessage(4, true, id, 7, kData);
  server.originIcmp(4, v4(10, 201, 5, 2), reply.data(), reply.size());
  ASSERT_EQ(toClient.size(), 2u);
  EXPECT_EQ(toClient[1], kEchoReply4ForClient);
  // An answer to an identifier the gateway never used goes nowhere.
  reply = krv::gateway::gwEchoMessage(4, true, static_cast<uint16_t>(id + 1000), 7, kData);
  server.originIcmp(4, v4(10, 201, 5, 2), reply.data(), reply.size());
  EXPECT_EQ(toClient.size(), 2u);
  // IPv6 to its own mapping.
  server.onClientMessage(krv::gateway::kGwDatagram, kClientEcho6.data(), kClientEcho6.size());
  ASSERT_EQ(icmp.sent.size(), 3u);
  EXPECT_EQ(icmp.sent[2].family, 6);
  EXPECT_NE(icmp.sent[2].identifier, id);
  EXPECT_EQ(server.icmpForwarded(), 3u);
}

}  // namespace gateway_icmp_origin_test
