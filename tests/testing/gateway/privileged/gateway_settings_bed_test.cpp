// The gateway's settings side on the namespace bed: a client in dev speaks
// hand-written frames over UDP to the gateway in gw; its settings
// synchronisation (35) is answered with the settings push (84) in multipart
// messages (81), and its policy request (56) with the policy (57).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "testing/gateway/gateway_rpc.h"
#include "testing/gateway/gateway_settings_rpc.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/tunnel_test_bed.h"
#include "tests/testing/gateway/gateway_rpc_peer.h"
#include "tests/testing/gateway/gateway_test_frames.h"
#include "tests/testing/gateway/udp_test_peer.h"

namespace gateway_settings_bed_test {

using namespace krv::gateway;
using krv::gwtest::Bytes;
using krv::gwtest::rpcMessage;
using krv::testing::TunnelTestBed;

TEST(GatewaySettingsBed, SyncIsAnsweredWithTheMultipartPushAndPolicyWithTheDocument) {
  KRV_REQUIRE_PRIVILEGES();
  GatewaySettingsOptions options;
  options.addresses = {{"10.9.0.5", 24}};
  options.dnsServers = {"10.201.3.2"};
  options.settings = {{1053, "20"}};
  options.policyDocument = "<policy/>";
  SessionSettingsResponder responder(options);
  TunnelTestBed bed;
  ASSERT_TRUE(bed.ok()) << bed.problem();

  GatewayConfig config;
  std::memcpy(config.identity, krv::gwtest::kGatewayIdentity.data(), 32);
  config.fixedConnectionId = krv::gwtest::kGatewayIdValue;
  config.fixedInitialSequence = krv::gwtest::kGatewayIsn;
  config.seed = 11;
  GatewayResponders responders;
  responders.rpc = &responder;
  ASSERT_NE(bed.startGateway(config, responders), nullptr) << bed.problem();

  std::unique_ptr<krv::gwtest::UdpTestPeer> peer;
  bed.runInDev([&] { peer = std::make_unique<krv::gwtest::UdpTestPeer>("0.0.0.0", 0); });
  ASSERT_EQ(peer->sendTo(krv::testing::kBedServiceAddress, 5008, krv::gwtest::kGoldenSync), 0);
  ASSERT_TRUE(peer->receive());

  const auto findMessage = [&](uint16_t type) { return krv::gwtest::awaitRpcMessage(*peer, type); };

  Bytes sync = {3, 0, 0, 0, 1, 0, 0, 0, 16, 0};
  sync.insert(sync.end(), 16, 0);
  sync.insert(sync.end(), {2, 0, 0, 0, 16, 0});
  sync.insert(sync.end(), 16, 0);
  sync.insert(sync.end(), {3, 0, 0, 0, 0, 0});
  ASSERT_EQ(peer->sendTo(krv::testing::kBedServiceAddress, 5008,
                         krv::gwtest::clientData(0x1001, 0x20000001, 0x0101, rpcMessage(35, 0, sync))),
            0);
  auto part = findMessage(81);
  ASSERT_TRUE(part);
  // One part: transfer id, inner type 84, total, offset 0, length, then the inner message.
  ASSERT_GT(part->size(), 16u + 8u);
  EXPECT_EQ((*part)[2], 84);
  const Bytes push = gatewayBuildSettingsPush(options);
  const Bytes inner(part->begin() + 16, part->end());
  EXPECT_EQ(Bytes(inner.begin() + 8, inner.end()), push);
  ASSERT_EQ(responder.syncRequests().size(), 1u);
  // The policy answer for the device follows the push.
  auto devicePolicy = findMessage(57);
  ASSERT_TRUE(devicePolicy);
  EXPECT_EQ(*devicePolicy, gatewayBuildPolicyAnswer(krv::gateway::kGatewayDeviceUser, "<policy/>"));

  Bytes request = {0x39, 0x30, 0, 0};
  request.insert(request.end(), 16, 0);
  ASSERT_EQ(peer->sendTo(krv::testing::kBedServiceAddress, 5008,
                         krv::gwtest::clientData(0x1002, 0x20000002, 0x0101, rpcMessage(56, 1, request))),
            0);
  auto policy = findMessage(57);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, gatewayBuildPolicyAnswer(0x3039, "<policy/>"));
}

}  // namespace gateway_settings_bed_test
