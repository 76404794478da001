#include "diagnostics/probes/policy_check/krv_policy_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/routes/adapter_table.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_policy_engine.h"

namespace policy_check_test {

using krv::diagnostics::KRVPolicyCheck;

class PolicyCheckTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The check reads the adapter table's generation, which builds the
    // table; it is freed at the end.
    addService("adapter table", [] { return true; }, [] { adapterTableShutdown(); });
  }

  krv::testing::FakePolicyEngine policy_;
};

TEST_F(PolicyCheckTest, VerdictsTwoToFiveAreTunnelledOrBlocked) {
  for (uint32_t result = 0; result <= 9; ++result) {
    FlowVerdict verdict{};
    verdict.result = result;
    policy_.setFlowVerdict(verdict);
    const bool expected = result >= POLICY_RESULT_BLOCKED && result <= POLICY_RESULT_ALLOW_N_PASSTHRU;
    EXPECT_EQ(KRVPolicyCheck::isTunneledOrBlocked(std::string("10.201.5.2"), 1), expected) << result;
  }
}

TEST_F(PolicyCheckTest, TheSyntheticFlowAndWhatNeverReachesThePolicy) {
  FlowVerdict verdict{};
  verdict.result = POLICY_RESULT_ALLOW;
  policy_.setFlowVerdict(verdict);
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("far.corp.test"),
        std::optional<std::string>("10.201.5.300")}) {
    EXPECT_FALSE(KRVPolicyCheck::isTunneledOrBlocked(text, 6));
  }
  EXPECT_TRUE(policy_.verdictQueries().empty());  // no name lookup, no verdict asked

  EXPECT_TRUE(KRVPolicyCheck::isTunneledOrBlocked(std::string("fe80::1%1"), 58));
  EXPECT_TRUE(KRVPolicyCheck::isTunneledOrBlocked(std::string("10.201.5.2"), 6));
  const auto queries = policy_.verdictQueries();
  ASSERT_EQ(queries.size(), 2u);
  const auto& v6 = queries[0];
  EXPECT_EQ(v6.kind, 0u);
  EXPECT_EQ(v6.pid, 0u);
  EXPECT_EQ(v6.protocol, 58);
  EXPECT_TRUE(v6.appName.empty());
  EXPECT_EQ(silFamily(v6.remote), kSilFamilyIpv6);
  EXPECT_EQ(v6.remote.m_address.ipv6.scope_id, 1u);  // the scope is kept
  EXPECT_EQ(v6.remote.m_address.ipv6.port, 0);
  SilSockAddress unspecified6{};
  silSetFamily(&unspecified6, kSilFamilyIpv6);
  EXPECT_EQ(std::memcmp(&v6.local, &unspecified6, sizeof unspecified6), 0);
  EXPECT_EQ(silFamily(queries[1].local), kSilFamilyIpv4);
  EXPECT_EQ(queries[1].protocol, 6);
}

}  // namespace policy_check_test
