#include "proxy/rpc_tcp/rpc_tcp_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fixtures/hex_bytes.h"

namespace vpn::proxy {
namespace rpc_tcp_messages_test {

using krv::testing::hexBytes;

SilSockAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.port = htons(port);
  uint8_t bytes[4] = {a, b, c, d};
  std::memcpy(s.m_address.ipv4.addr_b, bytes, 4);
  return s;
}

SilSockAddress v6(uint8_t last, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv6.addr_family = kSilFamilyIpv6;
  s.m_address.ipv6.port = htons(port);
  s.m_address.ipv6.addr[0] = 0xfd;
  s.m_address.ipv6.addr[15] = last;
  return s;
}

TEST(RpcTcpMessagesTest, CreateRequestIpv4WithEveryTlv) {
  RpcTcpCreateRequest m;
  m.flowId = 0x01020304;
  m.connectorGroup = 5;
  m.processId = 0x1234;
  m.local = v4(10, 0, 0, 2, 40000);
  m.remote = v4(192, 168, 1, 10, 443);
  m.ruleName = u"ab";
  m.forceFlush = true;
  m.qosPriority = 3;
  m.hostName = "h";
  m.ztna = true;
  m.announcedMss = 1460;
  std::vector<uint8_t> out;
  rpcTcpEncodeCreateRequest(m, out);
  EXPECT_EQ(out, hexBytes("0200 0500 04030201  34120000"
                          "0c00 0200 0a000002 9c40 0000"
                          "0c00 0200 c0a8010a 01bb 0000"
                          "0600 0400 6100 6200"
                          "0200 0000"
                          "0300 0400 03000000"
                          "0500 0200 6800"
                          "0700 0400 b4050000"
                          "0800 0200 0500"));
}

TEST(RpcTcpMessagesTest, CreateRequestIpv6FollowsTheRemoteFamily) {
  RpcTcpCreateRequest m;
  m.flowId = 7;
  m.local = v4(10, 0, 0, 2, 1);  // not IPv6: a block of zeros
  m.remote = v6(1, 80);
  std::vector<uint8_t> out;
  rpcTcpEncodeCreateRequest(m, out);
  ASSERT_EQ(out.size(), 60u) << "no TLVs: qos 255, nothing else set";
  EXPECT_EQ(out, hexBytes("1700 0000 07000000 00000000"
                          "1800 0000 00000000000000000000000000000000 0000 0000"
                          "1800 1700 fd000000000000000000000000000001 0050 0000"));
}

TEST(RpcTcpMessagesTest, SmallMessagesAndTheDataHead) {
  std::vector<uint8_t> out;
  rpcTcpEncodeHeadOnly(0xAABBCCDD, 3, out);
  EXPECT_EQ(out, hexBytes("0000 0300 ddccbbaa"));
  out.clear();
  rpcTcpEncodeDisconnect(9, 3, true, out);
  EXPECT_EQ(out, hexBytes("0000 0300 09000000 01000000"));
  out.clear();
  rpcTcpEncodeDisconnect(9, 0, false, out);
  EXPECT_EQ(out, hexBytes("0000 0000 09000000 00000000"));
  uint8_t head[kRpcTcpDataHeadSize];
  rpcTcpWriteDataHead(head, 9, 2, 0xFFFFFFF0, 0x10000, 1400);
  EXPECT_EQ(std::vector<uint8_t>(head, head + sizeof head),
            hexBytes("0000 0200 09000000 f0ffffff 00000100 7805"));
}

TEST(RpcTcpMessagesTest, AcceptResponseCarriesServiceTlvsOnlyOnSuccess) {
  RpcTcpAcceptResponse m;
  m.flowId = 0x20;
  m.processId = 77;
  m.local = v4(10, 0, 0, 2, 8080);
  m.remote = v4(172, 16, 0, 9, 50000);
  m.acceptId = 0x0A0B0C0D;
  m.withServiceParameters = true;
  m.forceFlush = true;
  m.qosPriority = 1;
  std::vector<uint8_t> out;
  rpcTcpEncodeAcceptResponse(m, out);
  EXPECT_EQ(out, hexBytes("0200 0000 20000000 4d000000"
                          "0c00 0200 0a000002 1f90 0000"
                          "0c00 0200 ac100009 c350 0000"
                          "0d0c0b0a 0200 0000 0300 0400 01000000"));
  m.status = kRpcTcpAcceptRefused;
  m.flowId = 0;
  out.clear();
  rpcTcpEncodeAcceptResponse(m, out);
  EXPECT_EQ(out.size(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), hexBytes("0200 0180 00000000"));
}

TEST(RpcTcpMessagesTest, ReceiveValidation) {
  struct Case {
    const char* name;
    uint16_t type;
    const char* payload;
    Status expected;
  };
  const Case cases[] = {
      {"below the head", 75, "0000 0000 0100 00", kRpcTcpShortPayload},
      {"63 ok family 23 at 31 bytes", 63, "1700 0000 01000000 1800 1700 00000000000000000000000000000000 0050 00",
       kRpcTcpDropped},
      {"63 ok family 2 at 20 bytes", 63, "0200 0000 01000000 0c00 0200 0a000001 0050 0000", 0},
      {"63 error with any family and no body", 63, "1700 0280 01000000", 0},
      {"63 ok of another family", 63, "0700 0000 01000000", 0},
      {"66 acknowledgement", 66, "0000 0000 01000000 00000000 10000000 0000", 0},
      {"66 data longer than the payload", 66, "0000 0000 01000000 00000000 00000000 0300 aabb", kRpcTcpDropped},
      {"66 below its head", 66, "0000 0000 01000000 00000000 00000000 00", kRpcTcpDropped},
      {"67 at 11 bytes", 67, "0000 0000 01000000 010000", kRpcTcpDropped},
      {"67 at 12 bytes", 67, "0000 0000 01000000 01000000", 0},
      {"68 family 2 at 47 bytes", 68,
       "0200 0000 00000000 0c00 0200 0a000002 1f90 0000 0c00 0200 ac100009 c350 0000"
       "0c00 0200 01020304 0001 0000 0d0c0b",
       kRpcTcpDropped},
      {"68 family 7", 68, "0700 0000 00000000 00000000", kRpcTcpBadFamily},
      {"75", 75, "0000 0000 01000000", 0},
      {"unknown type", 70, "0000 0000 01000000", kRpcTcpDropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = hexBytes(c.payload);
    RpcTcpReceived r;
    EXPECT_EQ(rpcTcpDecode(c.type, bytes.data(), bytes.size(), r), c.expected);
  }
}

TEST(RpcTcpMessagesTest, ReceivedFieldsAreDecoded) {
  RpcTcpReceived r;
  auto bytes = hexBytes("0200 0000 05000000 0c00 0200 0a000001 0050 0000  0700 0400 b0040000");
  ASSERT_EQ(rpcTcpDecode(63, bytes.data(), bytes.size(), r), 0);
  EXPECT_EQ(r.flowId, 5u);
  EXPECT_EQ(r.segmentLimit, 0) << "a 4-byte TLV 7 is ignored";
  EXPECT_EQ(0, std::memcmp(&r.server, &(const SilSockAddress&)v4(10, 0, 0, 1, 80), sizeof r.server));

  bytes = hexBytes("1700 0000 05000000 1800 0000 fd000000000000000000000000000001 0050 0000  0700 0200 b004");
  ASSERT_EQ(rpcTcpDecode(63, bytes.data(), bytes.size(), r), 0);
  EXPECT_EQ(r.segmentLimit, 1200);
  EXPECT_EQ(0, std::memcmp(&r.server, &(const SilSockAddress&)v6(1, 80), sizeof r.server)) << "family 0 block";

  // A block whose family does not match its form gives an all-zero endpoint.
  bytes = hexBytes("0200 0000 05000000 0c00 1700 0a000001 0050 0000");
  ASSERT_EQ(rpcTcpDecode(63, bytes.data(), bytes.size(), r), 0);
  EXPECT_EQ(silFamily(r.server), 0);

  bytes = hexBytes("0000 0000 05000000 feffffff 20000000 0300 aabbcc");
  ASSERT_EQ(rpcTcpDecode(66, bytes.data(), bytes.size(), r), 0);
  EXPECT_EQ(r.sendOffset, 0xFFFFFFFEu);
  EXPECT_EQ(r.acknowledgement, 0x20u);
  ASSERT_EQ(r.dataLength, 3);
  EXPECT_EQ(r.data, bytes.data() + 18);

  bytes = hexBytes("0200 0000 00000000 0c00 0200 0a000002 1f90 0000 0c00 0200 ac100009 c350 0000"
                   "0c00 0200 01020304 0001 0000 0d0c0b0a");
  ASSERT_EQ(rpcTcpDecode(68, bytes.data(), bytes.size(), r), 0);
  EXPECT_EQ(r.acceptId, 0x0A0B0C0Du);
  EXPECT_EQ(0, std::memcmp(&r.local, &(const SilSockAddress&)v4(10, 0, 0, 2, 8080), sizeof r.local));
  EXPECT_EQ(0, std::memcmp(&r.remote, &(const SilSockAddress&)v4(172, 16, 0, 9, 50000), sizeof r.remote));
  EXPECT_EQ(0, std::memcmp(&r.server, &(const SilSockAddress&)v4(1, 2, 3, 4, 1), sizeof r.server));
}

}  // namespace rpc_tcp_messages_test
}  // namespace vpn::proxy
