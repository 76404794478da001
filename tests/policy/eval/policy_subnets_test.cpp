#include "policy/eval/policy_subnets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "policy/engine/policy_engine.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/eval/verdict_events.h"
#include "policy/image/policy_parser.h"
#include "policy/store/policy_store.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"

namespace subnet_list_test {

using krv::testing::EventCapture;
using krv::testing::FakeSessionCore;

Status emptyInterfaceTable(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(0), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(0));
  *out = block;
  return kStatusSuccess;
}

Status failingInterfaceTable(RoamTableBlock**) { return kStatusNoMemory; }

// The published list as "prefix/len:flag" texts, in order.
std::vector<std::string> published() {
  PolicySubnetList copy;
  EXPECT_EQ(subnetListSnapshot(&copy), kStatusSuccess);
  std::vector<std::string> out;
  for (PolicySubnet* e = lockedListPeek(&copy, static_cast<PolicySubnet*>(nullptr)); e; e = lockedListPeek(&copy, e)) {
    out.push_back(std::string(silNetToText(&e->m_address, 0).text) + ":" + std::to_string(e->m_kind));
  }
  return out;
}

std::vector<std::string> quarters(int flag) {
  const std::string f = ":" + std::to_string(flag);
  return {"0.0.0.0/2" + f, "64.0.0.0/2" + f, "128.0.0.0/2" + f, "192.0.0.0/2" + f};
}

class SubnetListTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    policySetTriggerInterfaceSource(emptyInterfaceTable);
    addService("policy engine", [] { return policyEngineInit(); },
               [] {
                 policyEngineShutdown();
                 devInfoReset();
                 globalSubnetListClear();
               });
  }
  void TearDown() override {
    policySetTriggerInterfaceSource(nullptr);
    EngineTest::TearDown();
  }
  // Loads one policy and runs the forced pass that ends with the subnet list.
  void load(const std::string& rules) {
    const std::string xml = "<policy name=\"P\" id=\"7\">" + rules + "</policy>";
    auto parser = PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0);
    ASSERT_EQ(parser->errorText(), "") << xml;
    ASSERT_EQ(policyLoadBuffer(parser->image().data(), parser->image().size(), 0), 1u);
    policyEvaluateNow();
  }
  static std::string rule(const std::string& name, const std::string& action, const std::string& addrs) {
    const std::string list = addrs.empty() ? "" : "<addrs>" + addrs + "</addrs>";
    return "<rule name=\"" + name + "\" priority=\"10\"><states><any/></states><actions><" + action + ">" + list +
           "</" + action + "></actions></rule>";
  }
  static std::string remote(const std::string& ip, int prefix) {
    return "<addr><remaddr><ip>" + ip + "</ip><prefix>" + std::to_string(prefix) + "</prefix></remaddr></addr>";
  }
  // The include entries of the first action of the first rule of the listed image.
  static std::vector<PolicyAddressPair> firstEntries(uint32_t* code = nullptr) {
    std::vector<PolicyAddressPair> out;
    PolicyBlob* cursor = nullptr;
    PolicyBlob* image = policyNextLoaded(&cursor);
    if (!image) return out;
    const PolicyRule& r = policyArray<PolicyRule>(image, image->rules)[0];
    const PolicyAction& a = policyArray<PolicyAction>(image, r.actions)[0];
    if (code) *code = a.code;
    const auto* params = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(a));
    for (const PolicyAddressPair& p : policyArray<PolicyAddressPair>(image, params->include)) out.push_back(p);
    policyRelease(image, false);
    return out;
  }

  FakeSessionCore session_{FakeSessionCore::Rpc::Inline};
};

TEST_F(SubnetListTest, NoLoadedPolicyPublishesAnEmptyList) {
  SilSockAddress a{};
  ASSERT_EQ(silSockAddressParseText("10.0.0.0", 8, &a, 0), kStatusSuccess);
  ASSERT_EQ(globalSubnetListAdd(&a, 8, 1, false, true), kStatusSuccess);
  EXPECT_FALSE(policyBuildSubnetList());
  EXPECT_TRUE(published().empty());
}

TEST_F(SubnetListTest, AnInterfaceTableThatCannotBeTakenPublishesAnEmptyList) {
  load(rule("all", "allow", ""));
  EXPECT_EQ(published(), quarters(1));
  policySetTriggerInterfaceSource(failingInterfaceTable);
  policyBuildSubnetList();
  EXPECT_TRUE(published().empty());
}

TEST_F(SubnetListTest, ActionsContributeTheirSubnetsWithTheirTunnelFlag) {
  struct Case {
    const char* what;
    std::string rules;
    uint32_t useLocalProxy;
    std::vector<std::string> expected;
  } cases[] = {
      {"passthru without addresses: the quarters around the tunnel", rule("p", "passthru", ""), 0, quarters(0)},
      {"passthru through the local proxy goes into the tunnel", rule("p", "passthru", ""), 1, quarters(1)},
      {"a /16 then a /24 inside it: the /24 is not added",
       rule("a", "allow", remote("10.1.0.0", 16)) + rule("b", "allow", remote("10.1.2.0", 24)), 0,
       {"10.1.0.0/16:1"}},
      {"the opposite order adds both",
       rule("b", "allow", remote("10.1.2.0", 24)) + rule("a", "allow", remote("10.1.0.0", 16)), 0,
       {"10.1.2.0/24:1", "10.1.0.0/16:1"}},
      {"the flag plays no part in the inside test",
       rule("a", "allow", remote("10.0.0.0", 8)) + rule("p", "passthru", remote("10.1.0.0", 16)), 0,
       {"10.0.0.0/8:1"}},
      {"0.0.0.0/1 is the lower two quarters", rule("a", "block", remote("0.0.0.0", 1)), 0,
       {"0.0.0.0/2:1", "64.0.0.0/2:1"}},
      {"128.0.0.0/1 is the upper two quarters", rule("a", "allow", remote("128.0.0.0", 1)), 0,
       {"128.0.0.0/2:1", "192.0.0.0/2:1"}},
      {"an IPv6 /1 is the upper two IPv4 quarters", rule("a", "allow", remote("8000::", 1)), 0,
       {"128.0.0.0/2:1", "192.0.0.0/2:1"}},
      {"prefix 0 is every quarter", rule("a", "allow", remote("10.0.0.0", 0)), 0, quarters(1)},
      {"a name entry adds nothing",
       rule("a", "allow", "<addr><remaddr><dn>corp.example</dn></remaddr></addr>"), 0, {}},
      {"an inactive rule adds nothing",
       "<rule name=\"x\" priority=\"1\"><states><unreach>1</unreach></states><actions><allow/></actions></rule>", 0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_.useLocalProxyForPassthrough = c.useLocalProxy;
    policyStore()->removeById(0);
    load(c.rules);
    EXPECT_EQ(published(), c.expected);
  }
}

TEST_F(SubnetListTest, APassthroughEntryWithOnlyALocalAddressIsRemovedAndItsActionDisabled) {
  EventCapture events;
  load(rule("local only", "passthru", "<addr><lcladdr><ip>192.168.1.5</ip></lcladdr></addr>"));
  EXPECT_EQ(events.count(krv::policy::EV_ZAN_POLICY_IGNORE_RULE), 1u) << events.dump();
  uint32_t code = 99;
  EXPECT_TRUE(firstEntries(&code).empty());
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(published().empty());
}

TEST_F(SubnetListTest, ARemovedEntryLeavesTheOthersInOrder) {
  EventCapture events;
  load(rule("mixed", "passthru",
            "<addr><remaddr><port>80</port></remaddr></addr>" + remote("198.51.100.0", 24) +
                "<addr><lcladdr><ip>192.168.1.5</ip></lcladdr></addr>" + remote("203.0.113.0", 24)));
  EXPECT_EQ(events.count(krv::policy::EV_ZAN_POLICY_IGNORE_RULE), 2u) << events.dump();
  uint32_t code = 0;
  const std::vector<PolicyAddressPair> entries = firstEntries(&code);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(code, kPolicyActionPassthru);
  EXPECT_EQ(std::string(silNetToText(&entries[0].remote.address, 0).text), "198.51.100.0/24");
  EXPECT_EQ(std::string(silNetToText(&entries[1].remote.address, 0).text), "203.0.113.0/24");
  EXPECT_EQ(published(), (std::vector<std::string>{"198.51.100.0/24:0", "203.0.113.0/24:0"}));
}

TEST_F(SubnetListTest, APartialEntryLosesItsLocalAddressAndPortsOnceAndTheImageIsSwappedOnce) {
  EventCapture events;
  const std::string entry =
      "<addr><remaddr><ip>192.0.2.0</ip><prefix>24</prefix><port>443</port><port>8443</port></remaddr>"
      "<lcladdr><ip>192.168.1.5</ip><port>1000</port></lcladdr></addr>"
      "<addr><remaddr><ip>2001:db8::</ip><prefix>32</prefix><port>443</port></remaddr></addr>";
  // A reader holds the image as it was published.
  const std::string xml = "<policy name=\"P\" id=\"7\">" + rule("partial", "passthru", entry) + "</policy>";
  auto parser = PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0);
  ASSERT_EQ(parser->errorText(), "");
  ASSERT_EQ(policyLoadBuffer(parser->image().data(), parser->image().size(), kPolicyLoadNoEvaluation), 1u);
  PolicyBlob* holder = nullptr;
  PolicyBlob* original = policyNextLoaded(&holder);
  ASSERT_NE(original, nullptr);
  const uint32_t generation = policyGeneration();

  policyEvaluateNow();
  EXPECT_EQ(events.count(krv::policy::EV_ZAN_POLICY_IGNORE_RULE_PARTIAL), 2u) << events.dump();
  EXPECT_EQ(events.count(krv::policy::EV_ZAN_POLICY_IGNORE_RULE_IPV6), 1u);
  EXPECT_EQ(events.count(krv::policy::EV_ZAN_POLICY_IGNORE_RULE), 0u);
  EXPECT_EQ(published(), (std::vector<std::string>{"192.0.2.0/24:0", "2001:db8::/32:0"}));
  const std::vector<PolicyAddressPair> edited = firstEntries();
  ASSERT_EQ(edited.size(), 2u);
  EXPECT_EQ(silFamily(edited[0].local.address), kSilFamilyNone);
  EXPECT_EQ(edited[0].local.ports.count, 0u);
  EXPECT_EQ(edited[0].remote.ports.count, 0u);
  EXPECT_EQ(edited[1].remote.ports.count, 0u);
  EXPECT_GT(policyGeneration(), generation);

  // The copy carries the id and the rule's active word; the holder still reads the original.
  PolicyBlob* cursor = nullptr;
  PolicyBlob* current = policyNextLoaded(&cursor);
  ASSERT_NE(current, nullptr);
  EXPECT_NE(current, original);
  EXPECT_EQ(current->policyId, original->policyId);
  EXPECT_EQ(policyWordLoad(policyArray<PolicyRule>(current, current->rules)[0].active), 1u);
  EXPECT_EQ(policyNextLoaded(&cursor), nullptr);
  const PolicyRule& oldRule = policyArray<PolicyRule>(original, original->rules)[0];
  const auto* oldParams =
      policyRecordAt<PolicyTrafficParams>(original, policyActionU64(policyArray<PolicyAction>(original, oldRule.actions)[0]));
  const PolicyAddressPair& oldEntry = policyArray<PolicyAddressPair>(original, oldParams->include)[0];
  EXPECT_EQ(oldEntry.remote.ports.count, 2u);
  EXPECT_EQ(silFamily(oldEntry.local.address), kSilFamilyIpv4);

  // The fixed point: the next pass finds nothing to edit and swaps nothing.
  const uint32_t afterSwap = policyGeneration();
  policyEvaluateNow();
  EXPECT_EQ(events.count(krv::policy::EV_ZAN_POLICY_IGNORE_RULE_PARTIAL), 2u);
  EXPECT_EQ(events.count(krv::policy::EV_ZAN_POLICY_IGNORE_RULE_IPV6), 1u);
  PolicyBlob* again = nullptr;
  EXPECT_EQ(policyNextLoaded(&again), current);
  policyRelease(again, false);
  EXPECT_EQ(published(), (std::vector<std::string>{"192.0.2.0/24:0", "2001:db8::/32:0"}));
  // A forced pass moves the generation on by itself, once.
  EXPECT_EQ(policyGeneration(), afterSwap + 1);
  policyRelease(original, false);
}

TEST_F(SubnetListTest, ParsedAddressTextsAndUnparsableTexts) {
  const SilSockAddress v4 = policyParseSilSockAddress("192.0.2.1", 9);
  EXPECT_EQ(silFamily(v4), kSilFamilyIpv4);
  const SilSockAddress v6 = policyParseSilSockAddress("2001:db8::1", 11);
  EXPECT_EQ(silFamily(v6), kSilFamilyIpv6);
  const SilSockAddress bad = policyParseSilSockAddress("not an address", 14);
  const SilSockAddress zero{};
  EXPECT_EQ(std::memcmp(&bad, &zero, sizeof zero), 0);
}

}  // namespace subnet_list_test

namespace subnet_list_test {

TEST_F(SubnetListTest, ThePushedPassthroughListRoutesAroundTheTunnel) {
  PolicyBlob* pushed = policyStore()->setDataGatewayPolicy(u"198.51.100.0/24", kPolicyTypePassthruList,
                                                           kPolicyActionPassthruByRoute, u"pushed", 0);
  ASSERT_NE(pushed, nullptr);
  ASSERT_NE(policyRuleIndex(pushed), nullptr);
  policyEvaluateNow();
  EXPECT_EQ(published(), (std::vector<std::string>{"198.51.100.0/24:0"}));
  policyStore()->clearDataGatewayPolicy(pushed);
}

}  // namespace subnet_list_test
