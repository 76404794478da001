// The daemon's wiring of the pushed settings: every hook of the applier is
// installed, and through them a pushed server condition (setting 1323)
// reaches the policy engine, whose serverexternal rule becomes active, while
// the diagnostics and reporting are told of the change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "core/heap.h"

#include "policy/engine/policy_engine.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/image/policy_parser.h"
#include "services/policy/policy_services.h"
#include "policy/store/policy_store.h"
#include "orchestration/conductor/rpc_session_parts_impl.h"
#include "session/settings/pushed_settings.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/timer_service_test.h"
#include "config/config_store.h"

namespace pushed_settings_wiring_test {

using krv::ConfigScope;

// The trigger pass's interface list: empty.
Status noInterfaces(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(0), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(0));
  *out = block;
  return kStatusSuccess;
}

class PushedSettingsWiringTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("gw1");
    policySetTriggerInterfaceSource(noInterfaces);
    addService("policy engine", [] { return policyEngineInit(); },
               [] {
                 policyEngineShutdown();
                 devInfoReset();  // the NAC state the passes published
               });
    sessionPushedSettingsResetForTesting();
    installSessionSettingsHooks();
  }
  void TearDown() override {
    sessionPushedSettingsResetForTesting();
    policySetTriggerInterfaceSource(nullptr);
    TimerServiceTest::TearDown();
  }
  // Stores a server setting as a push leaves it (hex id under "Settings",
  // beside the "LastVersion" of the current form).
  static void pushSetting(uint32_t id, const std::u16string& value) {
    const std::u16string version = u"1";
    ASSERT_EQ(krv::configSetWideString(version.c_str(), 2, "LastVersion", "Settings", ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
    char name[9];
    std::snprintf(name, sizeof name, "%08X", id);
    ASSERT_EQ(krv::configSetWideString(value.c_str(), static_cast<uint32_t>(value.size() + 1), name, "Settings",
                                       ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  }
  static bool ruleActive() {
    PolicyBlob* cursor = nullptr;
    bool active = false;
    while (PolicyBlob* image = policyNextLoaded(&cursor)) {
      for (const PolicyRule& r : policyArray<PolicyRule>(image, image->rules)) active |= policyWordLoad(r.active) != 0;
    }
    return active;
  }

  krv::testing::ConfigTestEnv config_;
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakeTunnelProtocol tunnel_;
  krv::testing::FakeDiagsNotifications diags_;
};

TEST_F(PushedSettingsWiringTest, EveryHookIsInstalled) {
  const PushedSettingsHooks& hooks = pushedSettingsHooks();
  EXPECT_TRUE(hooks.diagnosticsSettingsChanged);
  EXPECT_TRUE(hooks.reportingSettingsChanged);
  EXPECT_TRUE(hooks.reloadConditions);
  EXPECT_TRUE(hooks.secureWebGateway);
}

TEST_F(PushedSettingsWiringTest, APushedServerConditionMakesItsRuleActive) {
  const std::string xml =
      "<policy name=\"P\"><rule name=\"blue\" priority=\"10\"><states><serverexternal><name>colour</name>"
      "<cvalue valuetype=\"string\">blue</cvalue></serverexternal></states><actions><block><addrs/></block>"
      "</actions></rule></policy>";
  session_.setClientConnectionState(kClientStateConnected);
  auto parser = PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0);
  ASSERT_EQ(parser->errorText(), "");
  ASSERT_EQ(policyLoadBuffer(parser->image().data(), parser->image().size(), 0), 1u);
  policyEvaluateNow();
  EXPECT_FALSE(ruleActive());  // no server conditions yet

  pushSetting(1323, u"{\"colour\":\"blue\"}");
  sessionAnnounceSettingsChange(1323);
  advanceMs(1100);  // the re-evaluation a changed condition list arms
  EXPECT_TRUE(ruleActive());
  EXPECT_EQ(diags_.settingsChanged(), std::vector<uint32_t>{1323});
  EXPECT_EQ(diags_.reportingSettingsChanged(), std::vector<uint32_t>{1323});
}

}  // namespace pushed_settings_wiring_test

namespace pushed_settings_wiring_test {

// The diagnostics' own settings follow the announcement: every one of them
// for "all settings" (0), each at its default when not pushed, and only the
// named one otherwise; the change itself is told first.
TEST_F(PushedSettingsWiringTest, TheDiagnosticSettingsFollowEachChange) {
  pushSetting(24878, u"1");
  pushSetting(24832, u"5");
  sessionAnnounceSettingsChange(0);
  EXPECT_EQ(diags_.notes(), (std::vector<std::string>{"collectFlows 1", "collectBlockedFlows 0",
                                                       "dataFlowCollection 1", "reportingInterval 300000"}));
  EXPECT_EQ(diags_.settingsChanged(), std::vector<uint32_t>{0});
  pushSetting(24880, u"7");
  sessionAnnounceSettingsChange(24880);
  EXPECT_EQ(diags_.notes().back(), "collectBlockedFlows 1");
  EXPECT_EQ(diags_.notes().size(), 5u);
  EXPECT_EQ(diags_.settingsChanged(), (std::vector<uint32_t>{0, 24880}));
}

}  // namespace pushed_settings_wiring_test
