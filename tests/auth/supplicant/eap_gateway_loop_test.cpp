// The client's EAP layer and peer against the test gateway's EAP carriage,
// in process: the client's hello and answers travel as the attributes the
// binding would send, the gateway's requests come back as 0x1003
// attributes. A test-only type-4 method exporting a fixed MSK stands in for
// the method module.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "auth/supplicant/common_blob.h"
#include "auth/supplicant/eap_layer.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "auth/engine/eap_r3_service.h"
#include "services/auth/auth_services.h"
#include "testing/gateway/auth/eap/gateway_eap.h"
#include "tests/auth/supplicant/eap_layer_harness.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_auth_engine.h"
#include "config/config_store.h"

namespace eap_gateway_loop_test {

using krv::gateway::Bytes;
using Posted = krv::testing::FakeAuthEngine::PostedEvent;


Status loopCredentials(uint32_t, uint32_t, char16_t* user, uint32_t, char16_t* domain, uint32_t, char16_t* password,
                       uint32_t) {
  if (user != nullptr) std::memcpy(user, u"jane", 10);
  if (domain != nullptr) std::memcpy(domain, u"CORP", 10);
  if (password != nullptr) std::memcpy(password, u"pw", 6);
  return kStatusSuccess;
}

// The type-4 test method exports this MSK; its progress is gLoopProgress.
const Bytes kLoopMsk(64, 0x3C);
uint32_t& gLoopProgress = eap_layer_harness::fixedMskProgress();

class EapGatewayLoop : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    eap_layer_harness::setSupportedEapTypes(u"25,13,4");
    eap_layer_harness::startEapLayer(loopCredentials, eap_layer_harness::kFixedMskMethods);
    eap_layer_harness::fixedMsk() = kLoopMsk;
    gLoopProgress = kEapProgressSuccess;
    binding.bindingId = 3;
    binding.entityId = 0;
  }
  void TearDown() override {
    eap_layer_harness::stopEapLayer(binding);
    eapSetMethodList(nullptr);
    EngineTest::TearDown();
  }
  void run() { eap_layer_harness::runEapQueues(); }
  // The gateway's attribute into the client; the client's next event back.
  std::vector<Posted> toClient(const krv::gateway::GwAuthAttribute& attribute) {
    const Bytes wire = eap_layer_harness::serverAttribute(attribute.type, attribute.value);
    EXPECT_EQ(eapDeliverServerPacket(binding, wire.data(), wire.size(), 1), kStatusSuccess);
    run();
    return events.takePostedEvents();
  }

  krv::testing::ConfigTestEnv config;
  krv::testing::FakeAuthEngine events;
  EapBinding binding;
};

TEST_F(EapGatewayLoop, IdentityNakMethodSuccessWithAgreeingMsk) {
  const std::string identity = "CORP\\jane";
  Bytes identityResponse = {2, 1, 0, static_cast<uint8_t>(5 + identity.size()), 1};
  identityResponse.insert(identityResponse.end(), identity.begin(), identity.end());
  krv::gateway::ScriptedEapBackend backend({{{1, 1, 0, 5, 1}, identityResponse},
                                            {{1, 2, 0, 6, 26, 0}, {2, 2, 0, 8, 3, 25, 13, 4}},
                                            {{1, 3, 0, 6, 4, 0}, {2, 3, 0, 6, 4, 9}}},
                                           true, kLoopMsk);
  krv::gateway::GatewayEapCarriage gateway(backend);
  const Bytes hello = eapBuildHelloAttribute(kSmrIdEapHelloUser, 1, false, "anon", u"25,13,4");
  auto out = gateway.onClientMessage({0, {{kSmrIdEapHelloUser, Bytes(hello.begin() + 4, hello.end())}}});
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(backend.hello().has_value());
  EXPECT_EQ(backend.hello()->acceptedTypes, u"25,13,4");
  for (int turn = 0; turn < 3; ++turn) {
    auto posted = toClient(*out);
    ASSERT_EQ(posted.size(), 1u) << turn;
    ASSERT_EQ(posted[0].code, 14u) << turn;
    const Bytes& attribute = posted[0].payload;
    out = gateway.onClientMessage({0, {{kSmrIdEapPacket, Bytes(attribute.begin() + 4, attribute.end())}}});
    ASSERT_TRUE(out.has_value()) << turn;
  }
  EXPECT_EQ(gateway.outcome(), krv::gateway::GatewayEapCarriage::Outcome::Succeeded);
  auto posted = toClient(*out);
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(posted[0].code, 75u);
  const Bytes& accepted = posted[0].payload;
  uint32_t keyLength = 0;
  std::memcpy(&keyLength, accepted.data() + 4, 4);
  ASSERT_EQ(keyLength, gateway.msk().size());
  EXPECT_EQ(Bytes(accepted.begin() + 8, accepted.begin() + 8 + keyLength), gateway.msk());
}

TEST_F(EapGatewayLoop, FailureIsRejected) {
  krv::gateway::ScriptedEapBackend backend({{{1, 1, 0, 6, 4, 0}, {2, 1, 0, 6, 4, 7}}}, true, kLoopMsk);
  krv::gateway::GatewayEapCarriage gateway(backend);
  const Bytes hello = eapBuildHelloAttribute(kSmrIdEapHelloUser, 1, false, "", u"4");
  auto out = gateway.onClientMessage({0, {{kSmrIdEapHelloUser, Bytes(hello.begin() + 4, hello.end())}}});
  ASSERT_TRUE(out.has_value());
  auto posted = toClient(*out);
  ASSERT_EQ(posted.size(), 1u);
  out = gateway.onClientMessage({0, {{kSmrIdEapPacket, Bytes(posted[0].payload.begin() + 4, posted[0].payload.end())}}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(gateway.outcome(), krv::gateway::GatewayEapCarriage::Outcome::Failed);
  // A method at conditional success takes the Failure: the binding hears
  // CLNT_SIDE_REJECTED with the generic status.
  gLoopProgress = kEapProgressConditional;
  posted = toClient(*out);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].code, 74u);
  EXPECT_EQ(posted[0].payload, eapRejectedPayload(makeStatus(0x80070001)));
}

}  // namespace eap_gateway_loop_test
