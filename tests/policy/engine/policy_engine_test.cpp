#include "policy/engine/policy_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "policy/eval/rule_conditions.h"
#include "policy/eval/trigger_evaluation.h"
#include "services/policy/policy_services.h"
#include "services/session/session_pushed_settings.h"
#include "core/heap.h"
#include "policy/store/policy_store.h"
#include "tests/policy/golden_images.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_session_core.h"

namespace {

class PolicyEngineTest : public krv::testing::EngineTest {
 protected:
  void TearDown() override {
    policyEngineShutdown();
    devInfoListFree();
    EngineTest::TearDown();
  }
  std::vector<std::u16string> walk() {
    std::vector<std::u16string> names;
    PolicyBlob* cursor = nullptr;
    while (PolicyBlob* p = policyNextLoaded(&cursor)) names.emplace_back(policyText16(p, p->name));
    return names;
  }

  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakeDiagsNotifications diags_;
};

TEST_F(PolicyEngineTest, WithoutTheEngineTheServicesAnswerAsStopped) {
  const std::string text = R"(<rule name="r"/>)";
  EXPECT_TRUE(policyParseDocuments(text.c_str(), text.size() + 1).empty());
  EXPECT_TRUE(buildBuiltinPolicies().empty());
  PolicyBlob* cursor = reinterpret_cast<PolicyBlob*>(8);
  EXPECT_EQ(policyNextLoaded(&cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
  const std::vector<uint8_t>& image = krv::testing::goldenImages()[1].image;
  EXPECT_EQ(policyLoadBuffer(image.data(), image.size(), 0), 0u);
  EXPECT_EQ(policySetDataGatewayPolicy(u"10.0.0.1", 2, 3, u"gw", 0), nullptr);
  EXPECT_EQ(policyCopyLoadedPolicies(nullptr, 0), 0u);
  uint32_t flags = 0;
  EXPECT_EQ(policyGetFeatureFlags(&flags, 6, 0), kStatusNotFound);
  char16_t names[4] = {u'x', 0};
  EXPECT_EQ(policyListNames(names, 4, 6, 0), kStatusSuccess);
  EXPECT_EQ(names[0], 0);
  EXPECT_EQ(policyGetUpdateState(), 0u);
  uint16_t index = 5;
  EXPECT_EQ(getConnectorGroupIndex(kFirstHopConnectorGroupId, &index, true), kStatusSuccess);
  EXPECT_EQ(index, 0);
  Guid other{};
  other.bytes[3] = 1;
  EXPECT_EQ(getConnectorGroupIndex(other, &index, true), kStatusNotFound);
}

TEST_F(PolicyEngineTest, ThePushedPolicyPath) {
  ASSERT_TRUE(policyEngineInit());
  EXPECT_FALSE(policyEngineInit());  // once

  // The session core's handling of a push: built-ins, the documents, the store.
  const std::vector<uint8_t> builtins = buildBuiltinPolicies();
  EXPECT_EQ(policyLoadBuffer(builtins.data(), builtins.size(), kPolicyLoadNoEvaluation), 4u);
  std::string text;
  for (const auto& g : krv::testing::goldenImages()) text += g.document + '\0';
  const std::vector<uint8_t> images = policyParseDocuments(text.data(), text.size());
  EXPECT_EQ(policyLoadBuffer(images.data(), images.size(), 0), 7u);
  EXPECT_EQ(walk().size(), 11u);
  uint32_t flags = 0;
  EXPECT_EQ(policyGetFeatureFlags(&flags, kPolicyTypeBuiltin, 0), kStatusSuccess);
  char16_t names[256];
  policyListNames(names, 256, kPolicyTypeServerDocument, 0);
  EXPECT_EQ(std::u16string(names).substr(0, 12), u"P [empty],R,");

  // A persisted copy loads back as it was.
  std::vector<uint8_t> saved(policyCopyLoadedPolicies(nullptr, 0));
  ASSERT_EQ(policyCopyLoadedPolicies(saved.data(), saved.size()), saved.size());
  policyRemoveById(kPolicyTypeServerDocument);
  EXPECT_EQ(walk().size(), 4u);
  policyRemoveById(0);
  EXPECT_EQ(policyLoadBuffer(saved.data(), saved.size(), kPolicyLoadNoEvaluation), 11u);

  PolicyBlob* gw = policySetDataGatewayPolicy(u"reports.example", kPolicyTypeBuiltin, 3, u"Diags Datapipe", 128);
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(walk().front(), u"Diags Datapipe");
  policyClearDataGatewayPolicy(gw);
  policySetUpdateState(kPolicyUpdateApplied);
  EXPECT_EQ(policyGetUpdateState(), kPolicyUpdateApplied);

  // The connector-group index is the engine's.
  Guid group{};
  group.bytes[0] = 0x77;
  std::vector<uint8_t> message = {90, 0, 0, 0, 0, 0, 22, 0, 1, 0, 18, 0, 5, 0};
  message.insert(message.end(), group.bytes, group.bytes + 16);
  EXPECT_EQ(connectorGroupIndexUpdate(message.data(), static_cast<uint32_t>(message.size())), kStatusSuccess);
  uint16_t index = 0;
  EXPECT_EQ(getConnectorGroupIndex(group, &index, false), kStatusSuccess);
  EXPECT_EQ(index, 5);
  connectorGroupIndexClear();
  EXPECT_EQ(getConnectorGroupIndex(group, &index, false), kStatusNotFound);

  // Services of parts not built yet answer as a stopped engine.
  PolicyBlob* cursor = nullptr;
  PolicyBlob* first = policyNextLoaded(&cursor);
  const PolicyRule& rule = policyArray<PolicyRule>(first, first->rules)[0];
  EXPECT_FALSE(policyEvaluateRuleOnRpcThread(first, &rule, nullptr, false, nullptr, nullptr, nullptr));
  policyRelease(first, false);
  EXPECT_FALSE(policyTriggerMaskIncludes(0xFFFFFFFF));

  policyEngineShutdown();
  EXPECT_TRUE(walk().empty());
  EXPECT_TRUE(policyParseDocuments(text.data(), text.size()).empty());
}

}  // namespace

namespace {

std::vector<uint8_t> nacRecord() {
  const int32_t needed = policyGetNacState(nullptr, 0);
  if (needed < 0) return {};
  std::vector<uint8_t> record(static_cast<size_t>(needed), 0xAA);
  EXPECT_EQ(policyGetNacState(record.data(), static_cast<uint32_t>(record.size())), needed);
  return record;
}

// The NAC record: a little-endian u32 state, the UTF-16 text and its
// terminator, and the spare unit the record's size counts; Undefined has
// no record. The text comes as a heap copy.
TEST_F(PolicyEngineTest, NacRecordLayout) {
  EXPECT_EQ(policyGetNacState(nullptr, 0), kStatusFail);  // stopped
  EXPECT_EQ(policyCopyNacStateText(), nullptr);
  ASSERT_TRUE(policyEngineInit());
  EXPECT_EQ(policyGetNacState(nullptr, 0), kStatusFail);  // Undefined
  ASSERT_TRUE(policySetNacState(kNacStateQuarantine, false, u"Fix"));
  const std::vector<uint8_t> record = nacRecord();
  const std::vector<uint8_t> expected = {0xEA, 0x03, 0, 0, 'F', 0, 'i', 0, 'x', 0, 0, 0, 0, 0};
  EXPECT_EQ(record, expected);
  uint8_t small[13];
  std::memset(small, 0xAA, sizeof small);
  EXPECT_EQ(policyGetNacState(small, sizeof small), 14);  // the size, nothing written
  EXPECT_EQ(small[0], 0xAA);
  char16_t* text = policyCopyNacStateText();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"Fix");
  heapFree(text);
  ASSERT_TRUE(policySetNacState(kNacStateHealthy, false, u""));
  EXPECT_EQ(nacRecord(), (std::vector<uint8_t>{0xE8, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(policyCopyNacStateText(), nullptr);
}

// Enforcement: Disconnect with a pushed 1125, or Quarantine with a pushed
// 1126; any other state or a zero threshold does not enforce.
TEST_F(PolicyEngineTest, NacEnforcementTable) {
  struct Case {
    uint32_t state;
    uint32_t disconnectBelow;  // 1125
    uint32_t quarantineBelow;  // 1126
    bool enforced;
  };
  const Case cases[] = {
      {kNacStateDisconnect, 3, 0, true},  {kNacStateDisconnect, 0, 3, false}, {kNacStateQuarantine, 0, 3, true},
      {kNacStateQuarantine, 3, 0, false}, {kNacStateHealthy, 3, 3, false},    {kNacStateWarn, 3, 3, false},
      {kNacStateUndefined, 3, 3, false},  {5, 3, 3, false},
  };
  EXPECT_FALSE(policyNacEnforcementActive());  // stopped
  ASSERT_TRUE(policyEngineInit());
  for (const Case& c : cases) {
    sessionPushedSettings().disconnectComplianceBelow = c.disconnectBelow;
    sessionPushedSettings().quarantineComplianceBelow = c.quarantineBelow;
    policySetCurrentNacState(c.state);
    EXPECT_EQ(policyNacEnforcementActive(), c.enforced) << c.state << " " << c.disconnectBelow << " " << c.quarantineBelow;
  }
  sessionPushedSettings() = sessionPushedSettingsInitial();
}

}  // namespace
