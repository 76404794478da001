// The client's policy messages against the test gateway's own codec, without
// the tunnel between them: what the inventory sends (51, 52, 53) decodes on
// the gateway's side, the gateway's answer 80 fills the client's reputation
// cache, and its flush 83 empties it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/dns/policy_caches.h"
#include "testing/gateway/gateway_policy_rpc.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"

namespace policy_rpc_gateway_test {

using namespace krv::testing;

class GatewaySessionStub final : public krv::gateway::GatewaySession {
 public:
  uint32_t clientId() const override { return 1; }
  const uint8_t* clientIdentity() const override { return identity_; }
  Status sendData(const uint8_t* payload, size_t length, bool) override {
    sent.emplace_back(payload, payload + length);
    return kStatusSuccess;
  }
  std::vector<std::vector<uint8_t>> sent;

 private:
  uint8_t identity_[32] = {};
};

class PolicyRpcGatewayTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    useVirtualClock();
    session_.currentDevice = reinterpret_cast<ClientDevice*>(0x1000);
    ReputationSettings s;
    s.blockLevel = 1;
    session_.setReputationSettings(s);
    addService("caches",
               [] {
                 return krv::policy::policyCachesStart([](uint64_t pid, uint64_t* start) {
                   *start = pid;
                   return true;
                 });
               },
               [this] {
                 krv::policy::policyCachesStop();
                 session_.pump();
               });
  }
  // Hands every message the client sent to the gateway as one RPC payload each.
  void deliver() {
    for (const auto& m : session_.sentMessages()) {
      const std::vector<uint8_t> rpc = krv::gateway::buildRpcMessage(m.type, m.sequence, m.payload);
      gateway_.onRpcData(gatewaySession_, rpc.data(), rpc.size());
    }
    session_.clearSentMessages();
  }
  FakeSessionCore session_{FakeSessionCore::Rpc::Queue};
  FakePolicyEngine engine_;
  FakeDiagsNotifications diags_;
  krv::gateway::PolicyRpcResponder gateway_;
  GatewaySessionStub gatewaySession_;
};

TEST_F(PolicyRpcGatewayTest, InventoryReportsDecodeOnTheGateway) {
  ASSERT_EQ(appTableAddProcess(100, u"com.example", u"/bin/example", u"Example", u"2 5", 0, 0x00020005, nullptr),
            kStatusSuccess);
  ASSERT_EQ(appTableAddProcess(101, u"com.example", u"/bin/example", u"Example", u"2 5", 0, 0x00020005, nullptr),
            kStatusSuccess);
  appTableReportProcess(nullptr, 100, false);
  appTableReportProcess(nullptr, 101, false);
  deliver();
  const auto defs = gateway_.messages(51);
  ASSERT_EQ(defs.size(), 1u);
  krv::gateway::GatewayAppDefinition d;
  ASSERT_TRUE(krv::gateway::decodeAppDefinition(defs[0].payload.data(), defs[0].payload.size(), &d));
  EXPECT_EQ(d.applicationId, 2u);
  EXPECT_EQ(d.text(5), "com.example");
  EXPECT_EQ(d.text(8), "/bin/example");
  EXPECT_EQ(d.number(4), 0x00020005u);
  EXPECT_EQ(gateway_.messages(52).size(), 2u);

  // After a reconnect both go out again.
  appTableForgetDevice(reinterpret_cast<ClientDevice*>(0x1000));
  session_.pump();
  appTableReportProcess(nullptr, 100, false);
  deliver();
  EXPECT_EQ(gateway_.messages(51).size(), 2u);
  EXPECT_EQ(gateway_.messages(52).size(), 3u);
}

TEST_F(PolicyRpcGatewayTest, GatewayAnswerFillsTheCacheAndItsFlushEmptiesIt) {
  krv::gateway::GatewayReputation r;
  r.risk = 80;
  r.categories = {12};
  gateway_.setReputation("bad.example", r);
  const std::vector<uint8_t> request = krv::gateway::buildRpcMessage(79, 1, {'b', 'a', 'd', '.', 'e', 'x', 'a', 'm',
                                                                            'p', 'l', 'e', 0});
  ASSERT_EQ(reputationStartQuery("bad.example", nullptr), kStatusSuccess);
  gateway_.onRpcData(gatewaySession_, request.data(), request.size());
  ASSERT_EQ(gatewaySession_.sent.size(), 1u);
  const std::vector<uint8_t>& answer = gatewaySession_.sent[0];
  ASSERT_EQ(answer[0], 80);
  ASSERT_EQ(rpcHandleReputationAnswer(answer.data() + 8, static_cast<uint32_t>(answer.size() - 8)), kStatusSuccess);
  ReputationRecord record{};
  ASSERT_EQ(reputationLookup("bad.example", &record, 0), kStatusSuccess);
  EXPECT_EQ(record.risk, 80u);
  EXPECT_EQ(record.categories[0], 12u);
  ASSERT_EQ(gateway_.sendFlush(gatewaySession_), kStatusSuccess);
  ASSERT_EQ(gatewaySession_.sent.back()[0], 83);
  EXPECT_EQ(rpcHandleReputationPurge(), kStatusSuccess);
  EXPECT_EQ(reputationLookup("bad.example", &record, 0), kStatusNotFound);
}

}  // namespace policy_rpc_gateway_test
