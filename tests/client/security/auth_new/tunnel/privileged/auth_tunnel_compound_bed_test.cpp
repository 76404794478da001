// The client's authentication engine over the real tunnel against a test
// gateway above SMR 5.15: the implicit authentication keys the binding
// before any user is named, alice logs on with NTLMv2 on the encrypted
// binding, and the compound continuity exchange (signer keys compounded
// from the session keys, the NTLM material and both nonces) binds her; a
// later connection presents her fast-reconnect token and is bound by the
// continuity exchange alone.
#include <algorithm>
#include <sstream>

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

INSTANTIATE_TEST_SUITE_P(Smr, CompoundBedTest, ::testing::Values(16u, 19u),
                         [](const auto& info) { return "5_" + std::to_string(info.param); });

}  // namespace auth_tunnel_compound_bed_test
