// The client's authentication engine over the real tunnel against a test
// gateway above SMR 5.15: the implicit authentication keys the binding
// before any user is named, alice logs on with NTLMv2 on the encrypted
// binding, and the compound continuity exchange (signer keys compounded
// from the session keys, the NTLM material and both nonces) binds her; a
// later connection presents her fast-reconnect token and is bound by the
// continuity exchange alone.
#include <algorithm>
#include <sstream>

#include "client/security/auth_new/engine/keyx_events.h"
#include "crypto/ima/ima_client_identity.h"
#include "tests/client/security/auth_new/tunnel/privileged/auth_tunnel_bed_fixture.h"
#include "tests/support/ima_test_keys.h"

namespace auth_tunnel_compound_bed_test {

using namespace auth_tunnel_bed;

std::string describeCompound(const std::optional<krv::gateway::GatewayAuthView>& v) {
  if (!v) return "no binding at the gateway";
  std::ostringstream out;
  out << "received";
  for (uint16_t t : v->received) out << " " << t;
  out << "; sent";
  for (uint16_t t : v->sent) out << " " << t;
  out << "; implicit " << v->implicitDone << " (" << v->implicitError << ") keyed " << v->keyed << " bound "
      << v->bound << " fr " << v->viaFastReconnect << " rejections " << v->rejections << " refused answers "
      << v->keyMessagesRefused << " opened " << v->dataOpened << " refused " << v->dataRefused;
  return out.str();
}

class CompoundBedTest : public AuthTunnelBedTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    AuthTunnelBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The client identity's RSA keys come from the test pool.
    imaSetTestKeySource(krv::testing::imaTestKey);
  }
  void TearDown() override {
    AuthTunnelBedTest::TearDown();
    imaSetTestKeySource(nullptr);
  }
  GatewayAuthConfig config() {
    GatewayAuthConfig c;
    c.smrMinor = GetParam();
    return c;
  }
  // One connection up to bound at the gateway and open to data.
  uint32_t openBound(krv::gateway::TestGateway* gateway) {
    const uint32_t handle = open();
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(eventually([&] {
      const auto v = gatewayView(gateway);
      return v && v->bound;
    })) << describeCompound(gatewayView(gateway))
        << " state " << stateOf(handle) << authTrace();
    EXPECT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }))
        << "RPC data allowed once bound; " << hvxGetConnectionStatus(handle) << authTrace(30);
    return handle;
  }
  void echoes(uint32_t handle, uint32_t id, krv::gateway::TestGateway* gateway) {
    const std::vector<uint8_t> message = rpcMessage(77, id, 48);
    std::vector<uint8_t> expected = receivedCopy();
    expected.insert(expected.end(), message.begin(), message.end());
    send(handle, message);
    EXPECT_TRUE(eventually([&] { return receivedCopy() == expected; }))
        << describeCompound(gatewayView(gateway)) << authTrace(30);
  }
};

TEST_P(CompoundBedTest, ImplicitAuthenticationThenNtlmToBoundWithDataBothWays) {
  krv::gateway::TestGateway* gateway = startAuthGateway(config());
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = openBound(gateway);
  const auto v = gatewayView(gateway);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->implicitDone);
  EXPECT_FALSE(v->viaFastReconnect);
  EXPECT_EQ(v->account, "CORP\\alice");
  EXPECT_EQ(std::count(v->received.begin(), v->received.end(), 4), 1) << "one NTLM logon";
  EXPECT_EQ(std::count(v->received.begin(), v->received.end(), 0x4002), 2)
      << "a hello before and one after the implicit authentication";
  EXPECT_EQ(v->keyMessagesRefused, 0u);
  echoes(handle, 1, gateway);
  EXPECT_GE(gatewayView(gateway)->dataOpened, 1u) << "the client's payload arrived sealed";
  EXPECT_EQ(gatewayView(gateway)->dataRefused, 0u);
  EXPECT_TRUE(closeConnection(handle));
  EXPECT_EQ(events_.count(krv::auth::EV_SSI_RELEASE_CONTEXT), 1u) << "the binding released once";
}

// The gateway's view of the binding of a client other than `other`, once
// there is one.
std::optional<krv::gateway::GatewayAuthView> otherView(krv::gateway::TestGateway* gateway, GatewayAuthResponder& auth,
                                                       uint32_t other) {
  for (uint32_t client : gateway->clients())
    if (client != other) return auth.view(client);
  return std::nullopt;
}

// The first connection logs on with NTLM and is handed a token in the
// continuity message; the second presents it in its hello on the keyed
// binding, the gateway lets it in, and the continuity exchange alone binds
// alice: no NTLM, no prompt, data flowing.
TEST_P(CompoundBedTest, ASecondConnectionIsBoundByTheTokenAlone) {
  GatewayAuthConfig c = config();
  c.tokenInContinuity = true;
  krv::gateway::TestGateway* gateway = startAuthGateway(c);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t first = openBound(gateway);
  ASSERT_TRUE(eventually([&] { return aliceHoldsToken(); })) << "the token of the continuity message kept";
  const uint32_t firstClient = gateway->clients().front();
  ASSERT_TRUE(closeConnection(first));
  const size_t prompts = passwordPrompts().size();

  const uint32_t second = open();
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = otherView(gateway, *auth_, firstClient);
    return v && v->bound;
  })) << describeCompound(otherView(gateway, *auth_, firstClient))
      << authTrace();
  const krv::gateway::GatewayAuthView v = *otherView(gateway, *auth_, firstClient);
  EXPECT_TRUE(v.viaFastReconnect);
  EXPECT_TRUE(v.implicitDone);
  EXPECT_EQ(v.account, "CORP\\alice");
  EXPECT_EQ(std::count(v.received.begin(), v.received.end(), 2), 0) << "no NTLM negotiation";
  EXPECT_EQ(std::count(v.received.begin(), v.received.end(), 4), 0) << "no NTLM logon";
  EXPECT_EQ(v.keyMessagesRefused, 0u);
  EXPECT_EQ(passwordPrompts().size(), prompts) << "no prompt";
  EXPECT_GE(events_.count(krv::auth::EV_SSI_USING_FAST_RECONNECT), 1u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(second) == 0; })) << authTrace(30);
  echoes(second, 2, gateway);
  EXPECT_TRUE(aliceHoldsToken()) << "the exchange handed a new token";
  EXPECT_TRUE(closeConnection(second));
}

// A token the gateway no longer knows: the hello is refused without letting
// it in, the client drops the token and alice logs on with NTLM again; the
// refresh after that logon (attribute 66) hands her a new one.
TEST_P(CompoundBedTest, AStaleTokenFallsBackToNtlm) {
  GatewayAuthConfig c = config();
  c.refreshAfterLogon = true;
  krv::gateway::TestGateway* gateway = startAuthGateway(c);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t first = openBound(gateway);
  ASSERT_TRUE(eventually([&] { return aliceHoldsToken(); })) << "the refreshed token kept" << authTrace(30);
  const uint32_t firstClient = gateway->clients().front();
  ASSERT_TRUE(closeConnection(first));
  gateway->runOnLoop([&] { auth_->tokens().seed("CORP\\alice", krv::gateway::Bytes(32, 0x11)); });

  const uint32_t second = open();
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = otherView(gateway, *auth_, firstClient);
    return v && v->bound;
  })) << describeCompound(otherView(gateway, *auth_, firstClient))
      << authTrace();
  const krv::gateway::GatewayAuthView v = *otherView(gateway, *auth_, firstClient);
  EXPECT_FALSE(v.viaFastReconnect);
  EXPECT_EQ(std::count(v.received.begin(), v.received.end(), 4), 1) << "an NTLM logon";
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(second) == 0; })) << authTrace(30);
  echoes(second, 3, gateway);
  EXPECT_TRUE(eventually([&] { return aliceHoldsToken(); })) << "refreshed after the logon";
  EXPECT_TRUE(closeConnection(second));
}

INSTANTIATE_TEST_SUITE_P(Smr, CompoundBedTest, ::testing::Values(16u, 19u),
                         [](const auto& info) { return "5_" + std::to_string(info.param); });

}  // namespace auth_tunnel_compound_bed_test
