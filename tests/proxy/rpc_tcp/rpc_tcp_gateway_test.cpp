// The client's RPC TCP flows against the test gateway's RPC TCP side, joined
// in process: what the flows send goes to the gateway's decoder, what the
// gateway answers goes to rpcTcpReceiveMessage. The gateway re-originates
// into an in-memory peer; the application side is the endpoint's double.
#include <gtest/gtest.h>

#include <map>

#include "proxy/rpc_tcp/rpc_tcp_proxy.h"
#include "tests/proxy/rpc_tcp/rpc_tcp_memory_host.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/fake_vpn_tcp_socket.h"
#include "tests/fixtures/recording_tcp_origin.h"
#include "testing/gateway/gateway_rpc_tcp.h"

namespace vpn::proxy {
namespace rpc_tcp_gateway_test {

using krv::gateway::GatewayRpcTcpOptions;
using krv::gateway::GatewayRpcTcpServer;
using krv::testing::FakeVpnSocket;
using namespace rpc_tcp_testing;

class RpcTcpGatewayTest : public ::testing::Test {
 protected:
  void start(GatewayRpcTcpOptions options = {}) {
    rpcTcpSetHost(&host);
    gateway = std::make_unique<GatewayRpcTcpServer>(
        origin, [this](uint16_t type, std::vector<uint8_t> payload) { toClient.push_back({type, std::move(payload)}); },
        options);
    origin.server = gateway.get();
  }
  void TearDown() override {
    pump();
    rpcTcpSetHost(nullptr);
  }
  std::shared_ptr<RpcTcpFlow> open(uint32_t id) {
    auto socket = std::make_shared<FakeVpnSocket>(id);
    socket->closeAtOnce = true;
    RpcTcpFlow::Outbound setup;
    setup.socket = socket;
    setup.local = endpoint4(0x64400002, 40000);
    setup.remote = endpoint4(0xC6120001, 443);
    setup.connectParams.mss = 1460;
    std::shared_ptr<RpcTcpFlow> flow;
    EXPECT_EQ(RpcTcpFlow::createOutbound(host, setup, &flow), 0);
    socket->owner = flow.get();
    sockets[id] = socket;
    pump();
    return flow;
  }
  // Moves messages both ways and lets the application consume what it got,
  // until nothing moves.
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      host.drain();
      auto sent = std::move(host.sent);
      host.sent.clear();
      for (auto& m : sent) {
        moved = true;
        if (gateway) gateway->onClientMessage(m.type, m.payload.data(), m.payload.size());
        if (m.completion) m.completion(0);
      }
      auto answers = std::move(toClient);
      toClient.clear();
      for (auto& [type, payload] : answers) {
        moved = true;
        rpcTcpReceiveMessage(nullptr, type, 1, payload.data(), static_cast<uint32_t>(payload.size()));
      }
      host.drain();
      for (auto& [id, socket] : sockets) {
        size_t& seen = consumed[id];
        while (seen < socket->sent.size()) {
          TcpSendBuffer* b = socket->sent[seen++];
          appReceived[id].insert(appReceived[id].end(), b->begin(), b->begin() + b->length);
          socket->owner->socketSendCompleteEvent(b->length);
          moved = true;
        }
      }
    }
  }
  // The application writes `bytes` in segments of up to 1400 bytes, waiting
  // for the flow to resume it whenever it refuses one.
  void appWrite(uint32_t id, const std::vector<uint8_t>& bytes, int* refusals = nullptr) {
    auto& socket = sockets[id];
    for (size_t at = 0; at < bytes.size();) {
      size_t n = std::min<size_t>(1400, bytes.size() - at);
      TcpRecvBufferImpl* b = appSegment(static_cast<uint32_t>(n));
      std::copy(bytes.begin() + at, bytes.begin() + at + n, b->begin());
      Status s = socket->owner->socketReceiveEvent(b);
      if (s == makeStatus(0x80000020)) {
        delete b;
        if (refusals) ++*refusals;
        int enables = socket->enables;
        pump();
        ASSERT_GT(socket->enables, enables) << "a refused segment must be resumed";
        continue;
      }
      ASSERT_EQ(s, 0);
      at += n;
      if ((at / n) % 16 == 0) pump();
    }
    pump();
  }
  static std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed;
    for (auto& b : out) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    return out;
  }

  krv::testing::FakeTunnelProtocol tunnel;
  MemoryHost host;
  krv::testing::RecordingTcpOrigin origin;
  std::unique_ptr<GatewayRpcTcpServer> gateway;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> toClient;
  std::map<uint32_t, std::shared_ptr<FakeVpnSocket>> sockets;
  std::map<uint32_t, size_t> consumed;
  std::map<uint32_t, std::vector<uint8_t>> appReceived;
};

TEST_F(RpcTcpGatewayTest, BytesBothWaysArriveExactly) {
  start();
  auto flow = open(0x101);
  ASSERT_EQ(flow->state(), RpcTcpFlowState::Established);
  EXPECT_EQ(origin.connects[0x101].port, 443);
  std::vector<uint8_t> up = pattern(2'000'000, 1), down = pattern(2'000'000, 2);
  appWrite(0x101, up);
  for (size_t at = 0; at < down.size(); at += 65536) {
    gateway->originData(0x101, down.data() + at, std::min<size_t>(65536, down.size() - at));
    pump();
  }
  EXPECT_TRUE(origin.bytes[0x101] == up);
  EXPECT_TRUE(appReceived[0x101] == down);
  EXPECT_EQ(gateway->malformed(), 0u);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Established);
}

TEST_F(RpcTcpGatewayTest, SmallWindowsForceRefusalsAndStillDeliverEveryByte) {
  GatewayRpcTcpOptions options;
  options.window = 8192;
  options.ackThreshold = 2048;
  start(options);
  host.window = 8192;
  host.threshold = 2048;
  auto flow = open(0x102);
  std::vector<uint8_t> up = pattern(300'000, 3), down = pattern(300'000, 4);
  int refusals = 0;
  appWrite(0x102, up, &refusals);
  EXPECT_GT(refusals, 0);
  gateway->originData(0x102, down.data(), down.size());
  pump();
  EXPECT_TRUE(origin.bytes[0x102] == up);
  EXPECT_TRUE(appReceived[0x102] == down);
}

TEST_F(RpcTcpGatewayTest, RefusedConnectionRefusesTheApplication) {
  start();
  origin.refuse = true;
  auto flow = open(0x103);
  auto& socket = sockets[0x103];
  ASSERT_EQ(socket->accepts.size(), 1u);
  EXPECT_NE(socket->accepts[0].status, 0);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closed);
  EXPECT_EQ(host.table().find(0x103), nullptr);
}

TEST_F(RpcTcpGatewayTest, TheGatewaysSegmentLimitBoundsWhatTheApplicationSends) {
  GatewayRpcTcpOptions options;
  options.segmentLimit = 1000;
  start(options);
  auto flow = open(0x106);
  ASSERT_EQ(flow->state(), RpcTcpFlowState::Established);
  EXPECT_EQ(flow->segmentSize(), 1000u);
  ASSERT_EQ(sockets[0x106]->accepts.size(), 1u);
  EXPECT_EQ(sockets[0x106]->accepts[0].params.mss, 1000u) << "the application's connection gets the limit";
}

TEST_F(RpcTcpGatewayTest, OrderlyCloseServerFirstThenApplication) {
  start();
  auto flow = open(0x104);
  gateway->originClosed(0x104, false);
  pump();
  EXPECT_EQ(sockets[0x104]->disconnects, std::vector<bool>{false});
  flow->socketDisconnectCompleteEvent(0);
  flow->socketDisconnectEvent(false);
  pump();
  EXPECT_EQ(origin.shutdowns[0x104], std::vector<bool>{false});
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Closed);
  EXPECT_EQ(origin.closes, std::vector<uint32_t>{0x104});
  EXPECT_EQ(gateway->openFlows(), 0u);
}

TEST_F(RpcTcpGatewayTest, ResetFromEitherSide) {
  start();
  auto a = open(0x105);
  a->socketDisconnectEvent(true);
  pump();
  EXPECT_EQ(origin.shutdowns[0x105], std::vector<bool>{true});
  EXPECT_EQ(a->state(), RpcTcpFlowState::Closed);

  auto b = open(0x106);
  gateway->originClosed(0x106, true);
  pump();
  EXPECT_EQ(sockets[0x106]->disconnects, std::vector<bool>{true});
  b->socketDisconnectCompleteEvent(0);
  pump();
  EXPECT_EQ(b->state(), RpcTcpFlowState::Closed);
}

TEST_F(RpcTcpGatewayTest, DelayedCreateResponseGoesThroughStatusRequestAndTimeout) {
  GatewayRpcTcpOptions options;
  options.delayCreateResponses = true;
  start(options);
  auto flow = open(0x107);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Connecting);
  host.advance(30000);
  pump();
  EXPECT_EQ(gateway->statusRequests(), 1u);
  EXPECT_EQ(flow->state(), RpcTcpFlowState::ConnectingStatusComplete) << "the gateway knows the flow";
  gateway->releaseCreateResponses();
  pump();
  EXPECT_EQ(flow->state(), RpcTcpFlowState::Established);
  EXPECT_EQ(sockets[0x107]->accepts.size(), 1u);
}

TEST_F(RpcTcpGatewayTest, GatewayCountsUnknownFlowNoticesAndStatusOfUnknownFlows) {
  start();
  // The client's notice for data of a flow it does not know.
  std::vector<uint8_t> data = krv::gateway::gwEncodeData(0x999, 0, 0, nullptr, 0);
  EXPECT_EQ(rpcTcpReceiveMessage(nullptr, 66, 1, data.data(), static_cast<uint32_t>(data.size())), 0);
  EXPECT_EQ(tunnel.unknownFlowNotices.load(), 1);
  gateway->onClientMessage(60, nullptr, 0);
  EXPECT_EQ(gateway->notices(), 1u);
}

}  // namespace rpc_tcp_gateway_test
}  // namespace vpn::proxy
