// The gateway's RPC TCP codec and its rules, pinned by hand-written bytes.
#include "testing/gateway/gateway_rpc_tcp.h"

#include <gtest/gtest.h>

#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/recording_tcp_origin.h"

namespace gateway_rpc_tcp_test {

using krv::testing::hexBytes;
using namespace krv::gateway;
using krv::testing::RecordingTcpOrigin;

struct Out {
  uint16_t type;
  std::vector<uint8_t> payload;
};

class GatewayRpcTcpTest : public ::testing::Test {
 protected:
  void make(GatewayRpcTcpOptions options = {}) {
    server = std::make_unique<GatewayRpcTcpServer>(
        origin, [this](uint16_t t, std::vector<uint8_t> p) { out.push_back({t, std::move(p)}); }, options);
    origin.server = server.get();
  }
  void send(uint16_t type, const char* hex) {
    auto b = hexBytes(hex);
    server->onClientMessage(type, b.data(), b.size());
  }
  RecordingTcpOrigin origin;
  std::unique_ptr<GatewayRpcTcpServer> server;
  std::vector<Out> out;
};

// An IPv4 create request for flow 0x0102 from 10.0.0.2:40000 to
// 192.168.1.10:443 with TLVs 6 ("a") and 5 ("h\0").
constexpr const char* kCreate =
    "0200 0000 02010000 34120000"
    "0c00 0200 0a000002 9c40 0000"
    "0c00 0200 c0a8010a 01bb 0000"
    "0600 0200 6100  0500 0200 6800";

TEST_F(GatewayRpcTcpTest, CreateRequestDecodesAndIsAnswered) {
  GwCreateRequest r;
  auto b = hexBytes(kCreate);
  ASSERT_EQ(gwDecodeCreateRequest(b.data(), b.size(), &r), 0);
  EXPECT_EQ(r.flowId, 0x0102u);
  EXPECT_EQ(r.processId, 0x1234u);
  EXPECT_EQ(r.remote.port, 443);
  EXPECT_EQ(r.local.port, 40000);
  EXPECT_EQ(r.remote.address[0], 0xc0);
  EXPECT_EQ(r.tlvs[5], hexBytes("6800"));
  EXPECT_EQ(r.tlvs[6], hexBytes("6100"));

  GatewayRpcTcpOptions options;
  options.segmentLimit = 1200;
  make(options);
  send(62, kCreate);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, 63);
  EXPECT_EQ(out[0].payload, hexBytes("0200 0000 02010000 0c00 0200 00000000 0000 0000 0700 0200 b004"));
}

TEST_F(GatewayRpcTcpTest, MalformedCreatesAreCountedRefusalsAnswered) {
  make();
  send(62, "0200 0000 02010000 34120000 0c00 0200 0a000002 9c40 0000");  // short
  send(62, "0200 0000 03010000 34120000 0c00 0200 0a000002 9c40 0000 0c00 0200 c0a8010a 01bb 0000 0600 0900 61");
  EXPECT_EQ(server->malformed(), 2u);
  EXPECT_TRUE(out.empty());
  origin.answerAtOnce = false;
  send(62, kCreate);
  server->originConnected(0x0102, static_cast<Status>(0x80000000u));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, hexBytes("0000 0180 02010000"));
}

TEST_F(GatewayRpcTcpTest, DataWindowAcknowledgementsAndDisconnects) {
  GatewayRpcTcpOptions options;
  options.window = 10;
  options.chunk = 4;
  options.ackThreshold = 3;
  make(options);
  send(62, kCreate);
  out.clear();
  // Client data: delivered in order, acknowledged at the threshold.
  send(66, "0000 0000 02010000 00000000 00000000 0200 6162");
  EXPECT_TRUE(out.empty());
  send(66, "0000 0000 02010000 02000000 00000000 0100 63");
  EXPECT_EQ(origin.bytes[0x0102], hexBytes("616263"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, hexBytes("0000 0000 02010000 00000000 03000000 0000"));
  out.clear();
  // Origin data: chunks of 4 up to the window of 10, the rest after an ack.
  std::vector<uint8_t> data(14);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  server->originData(0x0102, data.data(), data.size());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].payload, hexBytes("0000 0000 02010000 00000000 03000000 0400 00010203"));
  EXPECT_EQ(out[2].payload, hexBytes("0000 0000 02010000 08000000 03000000 0200 0809"));
  out.clear();
  server->originClosed(0x0102, false);
  EXPECT_TRUE(out.empty()) << "the disconnect waits behind the data";
  send(66, "0000 0000 02010000 03000000 06000000 0000");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload, hexBytes("0000 0000 02010000 0a000000 03000000 0400 0a0b0c0d"));
  EXPECT_EQ(out[1].type, 67);
  EXPECT_EQ(out[1].payload, hexBytes("0000 0000 02010000 00000000"));
  // Client disconnect with reset, status request, close request.
  send(67, "0000 0000 02010000 01000000");
  EXPECT_EQ(origin.shutdowns[0x0102], std::vector<bool>{true});
  out.clear();
  send(74, "0000 0000 02010000");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, hexBytes("0000 0000 02010000"));
  send(64, "0000 0000 02010000");
  EXPECT_EQ(origin.closes, std::vector<uint32_t>{0x0102});
  EXPECT_EQ(server->openFlows(), 0u);
  out.clear();
  send(74, "0000 0000 02010000");
  EXPECT_EQ(out[0].payload, hexBytes("0000 0180 02010000"));
}

TEST_F(GatewayRpcTcpTest, OutOfOrderClientDataIsCountedAndNoticesAreCounted) {
  make();
  send(62, kCreate);
  send(66, "0000 0000 02010000 05000000 00000000 0100 63");
  EXPECT_EQ(server->malformed(), 1u);
  EXPECT_TRUE(origin.bytes[0x0102].empty());
  server->onClientMessage(60, nullptr, 0);
  server->onClientMessage(60, nullptr, 0);
  EXPECT_EQ(server->notices(), 2u);
}

TEST_F(GatewayRpcTcpTest, AcceptRequestsAndTheirAnswers) {
  GwTcpEndpoint device{2, {100, 64, 0, 2}, 8080}, peer{2, {10, 1, 2, 3}, 50000}, here{2, {10, 0, 0, 1}, 7000};
  EXPECT_EQ(gwEncodeAcceptRequest(0x0d0c0b0a, device, peer, here),
            hexBytes("0200 0000 00000000 0c00 0200 64400002 1f90 0000 0c00 0200 0a010203 c350 0000"
                     "0c00 0200 0a000001 1b58 0000 0a0b0c0d"));
  GwAcceptResponse r;
  auto ok = hexBytes("0200 0000 81000000 44000000 0c00 0200 64400002 1f90 0000 0c00 0200 0a010203 c350 0000"
                     "0a0b0c0d 0200 0000");
  ASSERT_EQ(gwDecodeAcceptResponse(ok.data(), ok.size(), &r), 0);
  EXPECT_EQ(r.flowId, 0x81u);
  EXPECT_EQ(r.processId, 0x44u);
  EXPECT_EQ(r.local, device);
  EXPECT_EQ(r.remote, peer);
  EXPECT_EQ(r.acceptId, 0x0d0c0b0au);
  EXPECT_EQ(r.tlvs.count(2), 1u);
  auto shortOne = std::vector<uint8_t>(ok.begin(), ok.begin() + 39);
  EXPECT_NE(gwDecodeAcceptResponse(shortOne.data(), shortOne.size(), &r), 0);

  // An answer the gateway did not ask for is counted; a refusal reaches the origin.
  make();
  send(69, "0200 0000 81000000 44000000 0c00 0200 64400002 1f90 0000 0c00 0200 0a010203 c350 0000 0a0b0c0d");
  EXPECT_EQ(server->malformed(), 1u);
  server->offerAccept(0x0d0c0b0a, device, peer, here);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, 68);
  send(69, "0200 0180 00000000 00000000 0c00 0200 64400002 1f90 0000 0c00 0200 0a010203 c350 0000 0a0b0c0d");
  EXPECT_EQ(server->acceptsRefused(), 1u);
  EXPECT_EQ(server->openFlows(), 0u);
}

TEST(GatewayRpcTcpCodes, ConnectFailuresKeepTheirMeaningOnTheWire) {
  struct Case {
    uint32_t status;
    uint16_t wire;
  };
  for (const Case& c : {Case{0x8015001B, 0x800B}, Case{0x80150014, 0x8018}, Case{0x80150015, 0x8019},
                        Case{0x80150004, 0x8001}, Case{0x80000000, 0x8001}}) {
    EXPECT_EQ(gwCreateFailureCode(static_cast<Status>(c.status)), c.wire) << std::hex << c.status;
  }
}

}  // namespace gateway_rpc_tcp_test
