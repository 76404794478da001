// The gateway's RPC TCP side on the namespace bed: a client in dev speaks
// hand-written frames over UDP to the gateway in gw, whose kernel sockets
// re-originate the flow from gw to a TCP server in corp (which dev itself
// cannot reach), and the server's bytes come back in the gateway's frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "testing/gateway/gateway_flow_rpc.h"
#include "testing/gateway/gateway_rpc.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/tunnel_test_bed.h"
#include "tests/testing/gateway/gateway_rpc_peer.h"
#include "tests/testing/gateway/gateway_test_frames.h"
#include "tests/testing/gateway/udp_test_peer.h"

namespace gateway_flow_rpc_bed_test {

using namespace krv::gateway;
using krv::gwtest::Bytes;
using krv::gwtest::rpcMessage;
using krv::testing::TunnelTestBed;

TEST(GatewayFlowRpcBed, AFlowFromDevIsReoriginatedFromGwIntoCorp) {
  KRV_REQUIRE_PRIVILEGES();
  // The responders outlive the gateway; the originator stops before it.
  TestGateway* running = nullptr;
  RpcTcpFlowOriginator flows({}, [&](uint32_t clientId, const std::vector<uint8_t>& payload) {
    return running ? running->sendData(clientId, payload) : kStatusNotActive;
  });
  FlowRpcResponder rpc(flows, nullptr);
  TunnelTestBed bed;
  struct StopFirst {
    RpcTcpFlowOriginator& flows;
    ~StopFirst() { flows.stop(); }
  } stopFirst{flows};
  ASSERT_TRUE(bed.ok()) << bed.problem();

  // The server in corp.
  int listener = -1;
  bed.runInCorp([&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a;
    const socklen_t n = krv::gwtest::udpPeerAddress(krv::testing::kBedCorpAddress, 7100, &a);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), n), 0);
    ASSERT_EQ(listen(listener, 2), 0);
  });

  GatewayConfig config;
  std::memcpy(config.identity, krv::gwtest::kGatewayIdentity.data(), 32);
  config.fixedConnectionId = krv::gwtest::kGatewayIdValue;
  config.fixedInitialSequence = krv::gwtest::kGatewayIsn;
  config.seed = 7;
  GatewayResponders responders;
  responders.rpc = &rpc;
  running = bed.startGateway(config, responders);
  ASSERT_NE(running, nullptr) << bed.problem();

  std::unique_ptr<krv::gwtest::UdpTestPeer> peer;
  bed.runInDev([&] { peer = std::make_unique<krv::gwtest::UdpTestPeer>("0.0.0.0", 0); });
  ASSERT_EQ(peer->sendTo(krv::testing::kBedServiceAddress, 5008, krv::gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer->receive());

  const Bytes create = krv::gwtest::fromHex(
      "0200 0000 09000000 00000000 0c00 0200 0a0a0a02 9c40 0000 0c00 0200 0ac90302 1bbc 0000");  // 10.201.3.2:7100
  ASSERT_EQ(peer->sendTo(krv::testing::kBedServiceAddress, 5008,
                         krv::gwtest::clientData(0x1001, 0x20000001, 0x0101, rpcMessage(62, 1, create))),
            0);
  const auto findMessage = [&](uint16_t type) { return krv::gwtest::awaitRpcMessage(*peer, type); };
  auto response = findMessage(63);
  ASSERT_TRUE(response);
  EXPECT_EQ(krv::gwtest::toHex(Bytes(response->begin(), response->begin() + 8)),
            krv::gwtest::toHex(krv::gwtest::fromHex("0200 0000 09000000")));

  int accepted = -1;
  std::string fromDev;
  bed.runInCorp([&] {
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    accepted = accept(listener, reinterpret_cast<sockaddr*>(&from), &size);
    ASSERT_GE(accepted, 0);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, krv::testing::kBedGwCorpAddress) << "the connection comes from gw";
  });
  const Bytes data = rpcMessage(66, 2, krv::gwtest::fromHex("0000 0000 09000000 00000000 00000000 0300 646576"));
  ASSERT_EQ(peer->sendTo(krv::testing::kBedServiceAddress, 5008,
                         krv::gwtest::clientData(0x1002, 0x20000002, 0x0101, data)),
            0);
  char got[3] = {};
  ASSERT_EQ(recv(accepted, got, 3, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(got, 3), "dev");
  ASSERT_EQ(::send(accepted, "corp", 4, 0), 4);
  auto down = findMessage(66);
  ASSERT_TRUE(down);
  EXPECT_EQ(krv::gwtest::toHex(*down),
            krv::gwtest::toHex(krv::gwtest::fromHex("0000 0000 09000000 00000000 03000000 0400 636f7270")));
  // The server's close comes back as a disconnect.
  close(accepted);
  auto disconnect = findMessage(67);
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(krv::gwtest::toHex(*disconnect), krv::gwtest::toHex(krv::gwtest::fromHex("0000 0000 09000000 00000000")));

  close(listener);
}

}  // namespace gateway_flow_rpc_bed_test
