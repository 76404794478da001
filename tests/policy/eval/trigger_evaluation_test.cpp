#include "policy/eval/trigger_evaluation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "policy/engine/policy_engine.h"
#include "policy/eval/rule_conditions.h"
#include "policy/image/policy_parser.h"
#include "services/policy/policy_services.h"
#include "policy/store/policy_store.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "base/ip/subnet_list.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/timer_service_test.h"

namespace trigger_evaluation_test {

using krv::testing::FakeDiagsNotifications;
using krv::testing::FakeSessionCore;
using krv::testing::FakeTunnelProtocol;

// One interface holding the tunnel's local address 10.1.0.2.
Status oneInterface(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(1), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(1));
  block->count = 1;
  RoamInterface& r = block->records[0];
  r.adapter.linkConnected = 1;
  std::memcpy(r.adapter.interfaceName, u"en0", 8);
  SilSockAddress local{};
  silSockAddressParseText("10.1.0.2", 8, &local, 0);
  r.adapter.addressCount = 1;
  r.adapter.addresses[0].address = silNetWithPrefixLength(silNetFromSockAddress(&local), 16);
  *out = block;
  return kStatusSuccess;
}

Status noInterfaces(RoamTableBlock**) { return kStatusNoMemory; }

class TriggerEvaluationTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    policySetTriggerInterfaceSource(oneInterface);
    addService("policy engine", [] { return policyEngineInit(); },
               [] {
                 policyEngineShutdown();
                 devInfoReset();
               });
  }
  void TearDown() override {
    policySetTriggerInterfaceSource(nullptr);
    TimerServiceTest::TearDown();
  }
  // Compiles and loads a one-policy document, then runs the forced pass the
  // session core runs after a pushed policy.
  void load(const std::string& rules) {
    const std::string xml = "<policy name=\"P\">" + rules + "</policy>";
    auto parser = PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0);
    ASSERT_EQ(parser->errorText(), "") << xml;
    ASSERT_EQ(policyLoadBuffer(parser->image().data(), parser->image().size(), 0), 1u);
    policyEvaluateNow();
  }
  static std::string rule(const std::string& name, uint32_t priority, const std::string& states,
                          const std::string& actions) {
    return "<rule name=\"" + name + "\" priority=\"" + std::to_string(priority) + "\"><states>" + states +
           "</states><actions>" + actions + "</actions></rule>";
  }
  // The NAC status words of the naccompliance actions, by rule priority.
  static std::vector<std::pair<uint32_t, uint32_t>> nacStatuses() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    PolicyBlob* cursor = nullptr;
    while (PolicyBlob* image = policyNextLoaded(&cursor)) {
      for (const PolicyRule& r : policyArray<PolicyRule>(image, image->rules)) {
        for (const PolicyAction& a : policyArray<PolicyAction>(image, r.actions)) {
          if (a.code != kPolicyActionNacCompliance) continue;
          const auto* nac = policyRecordAt<PolicyNacParams>(image, policyActionU64(a));
          out.emplace_back(r.priority, nac ? policyWordLoad(nac->status) : 99);
        }
      }
    }
    return out;
  }

  FakeSessionCore session_{FakeSessionCore::Rpc::Inline};
  FakeTunnelProtocol tunnel_;
  FakeDiagsNotifications diags_;
};

TEST_F(TriggerEvaluationTest, ABurstOfRequestsGivesOnePassASecondAfterTheLast) {
  // The interface holding the tunnel's local address is the one tested.
  SilSockAddress server{}, local{};
  ASSERT_EQ(silSockAddressParseText("192.0.2.1", 9, &server, 0), kStatusSuccess);
  ASSERT_EQ(silSockAddressParseText("10.1.0.2", 8, &local, 0), kStatusSuccess);
  session_.setPeerAddresses(server, local);
  load(rule("wired", 10, "<iface><keyword>en</keyword></iface>", "<lclprint>true</lclprint>"));
  const int afterLoad = tunnel_.policyMarkerSets.load();
  EXPECT_EQ(afterLoad, 1);
  EXPECT_TRUE(policyTriggerMaskIncludes(kTriggerInterfaces));
  EXPECT_EQ(policyLocalPrinting(), 1u);
  // A kind of state no rule tests schedules nothing.
  EXPECT_EQ(policyScheduleEvaluationStatus(kTriggerProcess, false), static_cast<Status>(0x80000006));
  policyScheduleEvaluation(kTriggerInterfaces, 0);
  advanceMs(500);
  policyScheduleEvaluation(kTriggerInterfaces, 0);
  advanceMs(500);
  policyScheduleEvaluation(kTriggerInterfaces | kTriggerProcess, 0);
  advanceMs(960);
  EXPECT_EQ(tunnel_.policyMarkerSets.load(), afterLoad);
  advanceMs(60);
  EXPECT_EQ(tunnel_.policyMarkerSets.load(), afterLoad + 1);
  advanceMs(5000);
  EXPECT_EQ(tunnel_.policyMarkerSets.load(), afterLoad + 1);
}

TEST_F(TriggerEvaluationTest, WithoutPoliciesTheDefaultsApply) {
  EXPECT_TRUE(policyRunTriggerPass(false));  // "Please wait..." is new
  EXPECT_EQ(policyNacStateText(), u"Please wait...");
  EXPECT_FALSE(policyRunTriggerPass(false));  // the same again publishes nothing
  policySetConnectionState(1);
  EXPECT_TRUE(policyRunTriggerPass(false));
  EXPECT_EQ(policyCurrentNacState(), kNacStateUndefined);
  EXPECT_EQ(policyNacStateText(), u"Not defined");
  EXPECT_EQ(tunnel_.lastPolicyMarker.load(), kPolicyNoMarker);
  EXPECT_EQ(diags_.flowDataScope.load(), 0x7FFFFFFFu);
  EXPECT_EQ(session_.policyBypass.load(), 0u);
  EXPECT_EQ(policyTriggerMask(), 0u);
  // Without an interface list the pass does nothing.
  policySetTriggerInterfaceSource(noInterfaces);
  const int sets = tunnel_.policyMarkerSets.load();
  EXPECT_FALSE(policyRunTriggerPass(true));
  EXPECT_EQ(tunnel_.policyMarkerSets.load(), sets);
}

TEST_F(TriggerEvaluationTest, NacRulesByPriority) {
  policySetConnectionState(1);
  session_.setClientConnectionState(kClientStateConnected);
  load(rule("later", 20, "<any/>", "<naccompliance><level>5</level><desc>later</desc></naccompliance>") +
       rule("first", 10, "<any/>",
            "<naccompliance><level>1001</level><desc>fix it</desc><balloon>on</balloon></naccompliance>") +
       rule("inactive", 5, "<registrykey><key>k</key></registrykey>",
            "<naccompliance><level>7</level></naccompliance>"));
  EXPECT_EQ(policyCurrentNacState(), kNacStateDisconnect);
  EXPECT_EQ(policyNacStateText(), u"fix it");
  const auto statuses = nacStatuses();
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{20, 0}, {10, 2}, {5, 1}};
  EXPECT_EQ(statuses, expected);
  // Published: attribute 14, the device information sent at once, the balloon.
  const DevInfoAttribute* a = devInfoFindAttribute(kDevInfoNacState);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(policyLoadU32(a->value), kNacStateDisconnect);
  EXPECT_EQ(session_.deviceInfoSends.load(), 1);
  EXPECT_EQ(session_.balloons(), std::vector<std::u16string>{u"fix it"});
  // The same state again publishes nothing.
  EXPECT_FALSE(policyRunTriggerPass(false));
  EXPECT_EQ(session_.deviceInfoSends.load(), 1);
  EXPECT_EQ(session_.balloons().size(), 1u);
}

// The walk by priority reaches the largest priority too.
TEST_F(TriggerEvaluationTest, ANacRuleOfTheLargestPriorityIsTaken) {
  policySetConnectionState(1);
  load(rule("last", 4294967295u, "<any/>", "<naccompliance><level>5</level><desc>last</desc></naccompliance>"));
  EXPECT_EQ(policyNacStateText(), u"last");
  EXPECT_EQ(nacStatuses(), (std::vector<std::pair<uint32_t, uint32_t>>{{4294967295u, 2}}));
}

TEST_F(TriggerEvaluationTest, GenerationMovesOnlyOnSignificantChanges) {
  load(rule("block", 10, "<connected>true</connected>", "<block><addrs/></block>") +
       rule("route", 20, "<attended><compare>neq</compare>true</attended>", "<route><ip>10.1.0.0</ip></route>"));
  const uint32_t loaded = policyGeneration();
  policyRunTriggerPass(false);
  EXPECT_EQ(policyGeneration(), loaded);  // nothing changed
  session_.setClientConnectionState(kClientStateConnected);
  policyRunTriggerPass(false);
  EXPECT_EQ(policyGeneration(), loaded + 1);  // the block rule became active
  policyRunTriggerPass(false);
  EXPECT_EQ(policyGeneration(), loaded + 1);
  // A forced pass is significant.
  policyRunTriggerPass(true);
  EXPECT_EQ(policyGeneration(), loaded + 2);
}

TEST_F(TriggerEvaluationTest, LaunchActions) {
  load(rule("once", 10, "<connected>true</connected>", "<launch once=\"y\"><command>open -a Mail</command></launch>") +
       rule("always", 20, "<connected>true</connected>", "<launch><command>open -a Notes</command></launch>"));
  const auto launches = [&] {
    std::vector<std::u16string> out;
    for (const auto& [code, bytes] : session_.notifications()) {
      if (code != kClientNotifyLaunch) continue;
      out.emplace_back(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2 - 1);
    }
    return out;
  };
  EXPECT_TRUE(launches().empty());
  for (int round = 0; round < 2; ++round) {
    session_.setClientConnectionState(kClientStateConnected);
    policyRunTriggerPass(false);
    session_.setClientConnectionState(kClientStateIdle);
    policyRunTriggerPass(false);
  }
  const std::vector<std::u16string> expected = {u"open -a Mail", u"open -a Notes", u"open -a Notes"};
  EXPECT_EQ(launches(), expected);
}

TEST_F(TriggerEvaluationTest, ReauthenticationAndTestRequestsFireOnActivation) {
  load(rule("reauth", 10, "<connected>true</connected>",
            "<reauthuser/><launchdiagnostics><commenttext>slow</commenttext></launchdiagnostics>"));
  EXPECT_EQ(session_.reauthenticationRequests.load(), 0);
  session_.setClientConnectionState(kClientStateConnected);
  policyRunTriggerPass(false);
  EXPECT_EQ(session_.reauthenticationRequests.load(), 1);
  EXPECT_EQ(diags_.testRequests(), std::vector<std::string>{"diagnostics:slow"});
  // No change, no tick: nothing fires again.
  policyRunTriggerPass(false);
  EXPECT_EQ(session_.reauthenticationRequests.load(), 1);
  EXPECT_EQ(diags_.testRequests().size(), 1u);
}

TEST_F(TriggerEvaluationTest, ServiceParamsMarkerAndFlowDataScope) {
  session_.setClientConnectionState(kClientStateConnected);
  load(rule("tos", 10, "<any/>", "<serviceparams><typeofservice>46</typeofservice></serviceparams>") +
       rule("flows", 10, "<any/>", "<flowdata>Inside</flowdata>"));
  EXPECT_EQ(tunnel_.lastPolicyMarker.load(), 46u);
  EXPECT_EQ(policyTypeOfServiceMarker(), 46u);
  EXPECT_NE(diags_.flowDataScope.load(), 0x7FFFFFFFu);
}

TEST_F(TriggerEvaluationTest, FileNameRecords) {
  load(rule("files", 10, "<filename><value>/etc/a</value></filename><filename><value>/ETC/A</value></filename>"
                         "<filename><value>/etc/bb</value></filename>",
            ""));
  uint32_t length = 0;
  policyCollectFileNames(nullptr, 0, &length);
  // Header 4, "/etc/a" 4 + 16, "/etc/bb" 4 + 16.
  EXPECT_EQ(length, 44u);
  std::vector<uint8_t> buffer(length);
  uint32_t written = 0;
  policyCollectFileNames(buffer.data(), length, &written);
  EXPECT_EQ(written, length);
  uint16_t header[2];
  std::memcpy(header, buffer.data(), 4);
  EXPECT_EQ(header[0], 512);
  EXPECT_EQ(header[1], 0);
  std::memcpy(header, buffer.data() + 4, 4);
  EXPECT_EQ(header[0], 513);
  EXPECT_EQ(header[1], 16);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + 8)), u"/etc/a");
  // A buffer too small for the last record: its length still counts.
  uint32_t partial = 0;
  std::vector<uint8_t> small(30);
  policyCollectFileNames(small.data(), 30, &partial);
  EXPECT_EQ(partial, 44u);
}

TEST_F(TriggerEvaluationTest, ConnectionTimeConditionsReset) {
  session_.setClientConnectionState(kClientStateConnected);
  load(rule("reach", 10, "<reach>0</reach>", "<block><addrs/></block>"));
  PolicyBlob* cursor = nullptr;
  PolicyBlob* image = policyNextLoaded(&cursor);
  ASSERT_NE(image, nullptr);
  const PolicyRule& r = policyArray<PolicyRule>(image, image->rules)[0];
  EXPECT_EQ(policyWordLoad(r.active), 1u);
  policyResetConnectionTimeConditions();
  EXPECT_EQ(policyWordLoad(r.active), 0u);
  EXPECT_EQ(policyWordLoad(policyArray<PolicyCondition>(image, r.conditions)[0].state), 0u);
  policyRelease(image, false);
}

TEST_F(TriggerEvaluationTest, WebGatewayPolicyFollowsTheSwgRules) {
  const std::vector<uint8_t> builtins = buildBuiltinPolicies();
  policyLibraryInstall(builtins.data(), builtins.size());
  EXPECT_FALSE(policyLibraryCopy(kPolicyIdWebGatewayInternal).empty());
  // A cut-off buffer installs what comes before the cut.
  policyLibraryInstall(builtins.data(), 100);
  load(rule("gateway", 10, "<connected>true</connected>", "<swg/>"));
  EXPECT_EQ(policyWebGatewayPolicy(), nullptr);
  const auto listed = [] {
    int n = 0;
    PolicyBlob* cursor = nullptr;
    while (PolicyBlob* image = policyNextLoaded(&cursor)) n += image->policyId == kPolicyIdWebGatewayInternal;
    return n;
  };
  session_.setClientConnectionState(kClientStateConnected);
  policyRunTriggerPass(false);
  const PolicyBlob* gateway = policyWebGatewayPolicy();
  ASSERT_NE(gateway, nullptr);
  EXPECT_EQ(listed(), 1);
  policyRunTriggerPass(false);
  EXPECT_EQ(policyWebGatewayPolicy(), gateway);  // loaded once
  EXPECT_EQ(listed(), 1);
  session_.setClientConnectionState(kClientStateIdle);
  policyRunTriggerPass(false);
  EXPECT_EQ(policyWebGatewayPolicy(), nullptr);
  EXPECT_EQ(listed(), 0);
}

}  // namespace trigger_evaluation_test

namespace trigger_evaluation_test {

TEST_F(TriggerEvaluationTest, AFifteenMinuteRecurrenceFiresItsTestRequestAgain) {
  load(rule("every quarter", 10,
            "<datetime><startDateTime>2020-01-01T00:00:00</startDateTime><recurrence>"
            "<minutely minuteFrequency=\"15\"/></recurrence></datetime>",
            "<launchdiagnostics><commenttext>quarter</commenttext></launchdiagnostics>"));
  const size_t first = diags_.testRequests().size();
  EXPECT_LE(first, 1u);
  // The pass arms the timer for the next tick; each quarter fires the request once more.
  for (int quarter = 1; quarter <= 2; ++quarter) {
    advanceMs(15 * 60 * 1000 + 2000);
    EXPECT_EQ(diags_.testRequests().size(), first + static_cast<size_t>(quarter)) << "quarter " << quarter;
  }
  for (const std::string& r : diags_.testRequests()) EXPECT_EQ(r, "diagnostics:quarter");
}

}  // namespace trigger_evaluation_test

namespace trigger_evaluation_test {

// The pass publishes its local printing value as the process-wide
// local-subnet pass-through flag the virtual adapter reads: the first
// lclprint action of an active rule in image order decides, an inactive
// rule's action takes nothing, and no active action clears the flag.
TEST_F(TriggerEvaluationTest, TheLocalPrintingValueIsTheLocalSubnetPassthroughFlag) {
  const std::string inactive = "<registrykey><key>k</key></registrykey>";
  struct Case {
    const char* what;
    std::string rules;
    bool flagBefore;
    bool expected;
  };
  const Case cases[] = {
      {"an active rule turns it on", rule("on", 10, "<any/>", "<lclprint>true</lclprint>"), false, true},
      {"an active rule turns it off", rule("off", 10, "<any/>", "<lclprint>false</lclprint>"), true, false},
      {"no lclprint action clears it", rule("other", 10, "<any/>", "<bypass>false</bypass>"), true, false},
      {"an inactive rule takes nothing", rule("inactive", 10, inactive, "<lclprint>true</lclprint>"), true, false},
      {"an inactive rule leaves the next active one deciding",
       rule("inactive", 10, inactive, "<lclprint>false</lclprint>") +
           rule("on", 20, "<any/>", "<lclprint>true</lclprint>"),
       false, true},
      {"the first active one in image order decides, whatever its priority",
       rule("on", 20, "<any/>", "<lclprint>true</lclprint>") + rule("off", 5, "<any/>", "<lclprint>false</lclprint>"),
       false, true},
  };
  for (const Case& c : cases) {
    policyRemoveById(kPolicyTypeServerDocument);
    policySetLocalSubnetPassthrough(c.flagBefore);
    load(c.rules);
    EXPECT_EQ(policyLocalSubnetPassthrough(), c.expected) << c.what;
    EXPECT_EQ(policyLocalPrinting(), c.expected ? 1u : 0u) << c.what;
  }
  policySetLocalSubnetPassthrough(false);
}

}  // namespace trigger_evaluation_test
