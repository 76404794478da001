// RPC TCP over the gateway's UDP transport, on loopback: hand-written client
// frames carry a create request and data in RPC messages; the gateway
// connects a kernel socket to a local listener, answers in its own Data
// frames, and passes the client's other RPC messages on unchanged.
#include "testing/gateway/gateway_flow_rpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "testing/gateway/gateway_rpc.h"
#include "testing/gateway/test_gateway.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/testing/gateway/gateway_rpc_peer.h"
#include "tests/testing/gateway/gateway_test_frames.h"
#include "tests/testing/gateway/udp_test_peer.h"

namespace gateway_flow_rpc_test {

using namespace krv::gateway;
using krv::gwtest::Bytes;
using krv::gwtest::rpcMessage;

GatewayConfig flowConfig() {
  GatewayConfig c;
  c.listen = {"127.0.0.1:0"};
  std::memcpy(c.identity, krv::gwtest::kGatewayIdentity.data(), 32);
  c.fixedConnectionId = krv::gwtest::kGatewayIdValue;
  c.fixedInitialSequence = krv::gwtest::kGatewayIsn;
  c.seed = 7;
  c.recordRpc = true;
  return c;
}

// The answers go out from the originator's own thread, or (postToLoop, as
// in krv-testgw) in batches posted to the gateway's loop.
void flowsCrossTheTransport(bool postToLoop) {
  // A local server for the flow.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 2), 0);
  socklen_t size = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
  const uint16_t serverPort = ntohs(a.sin_port);

  TestGateway* running = nullptr;
  RpcTcpFlowOriginator::Post post;
  if (postToLoop) {
    post = [&running](std::function<void()> sends) {
      if (running) {
        running->postOnLoop(std::move(sends));
      } else {
        sends();
      }
    };
  }
  RpcTcpFlowOriginator flows(
      {},
      [&](uint32_t clientId, const std::vector<uint8_t>& payload) {
        return running ? running->sendData(clientId, payload) : kStatusNotActive;
      },
      post);
  GatewayConfig config = flowConfig();
  RecordingRpcResponder rest(false, true);
  FlowRpcResponder rpc(flows, &rest);
  GatewayResponders responders;
  responders.rpc = &rpc;
  TestGateway gateway(config, responders);
  struct StopFirst {  // the originator stops before the gateway goes
    RpcTcpFlowOriginator& flows;
    ~StopFirst() { flows.stop(); }
  } stopFirst{flows};
  ASSERT_EQ(gateway.start(), kStatusSuccess) << gateway.error();
  running = &gateway;
  krv::gwtest::UdpTestPeer peer;
  ASSERT_EQ(peer.sendTo("127.0.0.1", gateway.port(), krv::gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer.receive());

  // A create request to the local server and an unrelated message 51 in one payload.
  Bytes create = krv::gwtest::fromHex("0200 0000 07000000 00000000 0c00 0200 7f000002 9c40 0000 0c00 0200 7f000001");
  create.push_back(static_cast<uint8_t>(serverPort >> 8));
  create.push_back(static_cast<uint8_t>(serverPort));
  create.insert(create.end(), {0, 0});
  Bytes payload = rpcMessage(62, 1, create);
  Bytes other = rpcMessage(51, 2, krv::gwtest::fromHex("01020304"));
  payload.insert(payload.end(), other.begin(), other.end());
  ASSERT_EQ(peer.sendTo("127.0.0.1", gateway.port(), krv::gwtest::clientData(0x1001, 0x20000001, 0x0101, payload)), 0);

  // The gateway's Data frames until one carries the create response.
  const auto findMessage = [&](uint16_t type) { return krv::gwtest::awaitRpcMessage(peer, type); };
  auto response = findMessage(63);
  ASSERT_TRUE(response);
  EXPECT_EQ(krv::gwtest::toHex(Bytes(response->begin(), response->begin() + 8)),
            krv::gwtest::toHex(krv::gwtest::fromHex("0200 0000 07000000")));
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  // Data both ways; the answer acknowledges the two bytes written.
  Bytes data = rpcMessage(66, 3, krv::gwtest::fromHex("0000 0000 07000000 00000000 00000000 0200 6869"));
  ASSERT_EQ(peer.sendTo("127.0.0.1", gateway.port(), krv::gwtest::clientData(0x1002, 0x20000002, 0x0101, data)), 0);
  char got[2] = {};
  ASSERT_EQ(recv(accepted, got, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
  ASSERT_EQ(::send(accepted, "yo", 2, 0), 2);
  auto down = findMessage(66);
  ASSERT_TRUE(down);
  EXPECT_EQ(krv::gwtest::toHex(*down),
            krv::gwtest::toHex(krv::gwtest::fromHex("0000 0000 07000000 00000000 02000000 0200 796f")));

  // A bulk answer goes in data messages that each fill one frame of the
  // client's MTU and no more: none is cut into fragments.
  Bytes bulk(20000);
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(::send(accepted, bulk.data(), bulk.size(), 0), static_cast<ssize_t>(bulk.size()));
  Bytes arrived;
  size_t largest = 0;
  while (arrived.size() < bulk.size()) {
    auto message = findMessage(66);
    ASSERT_TRUE(message) << arrived.size() << " bytes came in whole frames";
    ASSERT_GE(message->size(), 18u);
    const size_t n = (*message)[16] | (*message)[17] << 8;
    ASSERT_EQ(message->size(), 18 + n);
    arrived.insert(arrived.end(), message->begin() + 18, message->end());
    largest = std::max(largest, n);
  }
  EXPECT_EQ(arrived, bulk);
  EXPECT_EQ(gateway.stats().transport.fragmentsOut, 0u);
  EXPECT_EQ(largest, 1400u - 24 - 8 - 18) << "a frame of the Sync's MTU filled";

  // Message 51 reached the other responder on its own.
  auto records = rest.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(krv::gwtest::toHex(records[0].payload), krv::gwtest::toHex(other));
  EXPECT_EQ(flows.clients().size(), 1u);
  ASSERT_NE(flows.server(flows.clients()[0]), nullptr);
  EXPECT_EQ(flows.server(flows.clients()[0])->openFlows(), 1u);

  flows.stop();
  gateway.stop();
  close(accepted);
  close(listener);
}

TEST(GatewayFlowRpc, RpcTcpFlowsCrossTheUdpTransportAndOtherMessagesPassOn) {
  for (const bool postToLoop : {false, true}) {
    SCOPED_TRACE(postToLoop ? "answers posted to the gateway's loop" : "answers from the originator's thread");
    flowsCrossTheTransport(postToLoop);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace gateway_flow_rpc_test
