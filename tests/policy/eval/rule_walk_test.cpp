#include "policy/eval/rule_walk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "policy/engine/policy_engine.h"
#include "policy/image/policy_parser.h"
#include "policy/store/policy_store.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"

namespace rule_walk_test {

class RuleWalkTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    addService("policy engine", [] { return policyEngineInit(); },
               [] {
                 policyEngineShutdown();
                 devInfoReset();
               });
  }
  // Loads an image of rules named "<image>.<n>" with the given priorities;
  // every third rule stays inactive.
  static void load(int image, const std::vector<uint32_t>& priorities) {
    std::string xml = "<policy name=\"I" + std::to_string(image) + "\">";
    for (size_t n = 0; n < priorities.size(); ++n) {
      xml += "<rule name=\"" + std::to_string(image) + "." + std::to_string(n) + "\" priority=\"" +
             std::to_string(priorities[n]) + "\"><states><any/></states><actions><allow/></actions></rule>";
    }
    xml += "</policy>";
    auto parser = PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0);
    ASSERT_EQ(parser->errorText(), "");
    ASSERT_EQ(policyLoadBuffer(parser->image().data(), parser->image().size(), kPolicyLoadNoEvaluation), 1u);
    PolicyBlob* cursor = nullptr;
    while (PolicyBlob* i = policyNextLoaded(&cursor)) {
      uint32_t n = 0;
      for (const PolicyRule& r : policyArray<PolicyRule>(i, i->rules)) {
        policyWordStore(const_cast<PolicyRule&>(r).active, n++ % 3 == 2 ? 0 : 1);
      }
    }
  }
  template <class Walk>
  static std::vector<std::string> order(Walk walk, size_t stopAfter = SIZE_MAX) {
    std::vector<std::string> out;
    walk([&](const PolicyBlob* image, const PolicyRule& rule) {
      const std::u16string_view name = policyText16(image, rule.name);
      out.emplace_back(name.begin(), name.end());
      return out.size() >= stopAfter;
    });
    return out;
  }
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
};

TEST_F(RuleWalkTest, TheMergedWalkVisitsTheRulesInTheRescanningWalksOrder) {
  std::mt19937 random(39);
  for (int image = 0; image < 4; ++image) {
    std::vector<uint32_t> priorities;
    for (int n = 0; n < 25; ++n) priorities.push_back(random() % 6 * 10);
    load(image, priorities);
  }
  const auto merged = [](auto&& visit) { policyWalkActiveRules(visit); };
  const auto rescan = [](auto&& visit) { policyWalkActiveRulesByRescan(visit); };
  const std::vector<std::string> expected = order(rescan);
  EXPECT_EQ(order(merged), expected);
  ASSERT_GT(expected.size(), 10u);
  // Stopping early stops both at the same rule, and releases every image.
  EXPECT_EQ(order(merged, 10), std::vector<std::string>(expected.begin(), expected.begin() + 10));
  policyRemoveById(0);
  EXPECT_EQ(policyStore()->listedCount(), 0u);
}

TEST_F(RuleWalkTest, EqualPrioritiesFollowTheStoreOrderThenTheImageOrder) {
  load(0, {5, 0, 5});
  load(1, {0, 5, 0, 5, 5, 5});
  const auto merged = [](auto&& visit) { policyWalkActiveRules(visit); };
  // Rules 0.2, 1.2 and 1.5 are inactive.
  EXPECT_EQ(order(merged), (std::vector<std::string>{"0.1", "1.0", "0.0", "1.1", "1.3", "1.4"}));
}

// The largest priority is walked like any other, last, by both walks.
TEST_F(RuleWalkTest, TheLargestPriorityIsWalkedLast) {
  load(0, {4294967295u, 3});
  load(1, {4294967295u, 4294967294u});
  const std::vector<std::string> expected = {"0.1", "1.1", "0.0", "1.0"};
  EXPECT_EQ(order([](auto&& visit) { policyWalkActiveRules(visit); }), expected);
  EXPECT_EQ(order([](auto&& visit) { policyWalkActiveRulesByRescan(visit); }), expected);
}

}  // namespace rule_walk_test
