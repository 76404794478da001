// Verdicts under concurrent use: eight threads ask for flow verdicts (with
// their snapshots and name interning) while the engine thread "rpc" runs
// trigger passes and images are loaded and removed. Nothing may race
// (ThreadSanitizer), every image reference is released and the heaps are
// empty at teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "policy/engine/policy_engine.h"
#include "policy/eval/flow_verdict.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/image/policy_parser.h"
#include "policy/store/policy_store.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"

namespace policy_verdict_concurrency_test {

Status emptyInterfaceTable(RoamTableBlock** out) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(0), 0));
  if (!block) return kStatusNoMemory;
  std::memset(block, 0, roamTableSize(0));
  *out = block;
  return kStatusSuccess;
}

std::vector<uint8_t> compile(int generation) {
  std::string xml = "<policy name=\"P\">";
  for (int i = 0; i < 10; ++i) {
    xml += "<rule name=\"r" + std::to_string(i) + "-" + std::to_string(generation) + "\" priority=\"" +
           std::to_string(i % 3) + "\"><states><connected>true</connected></states><actions><" +
           (i % 2 ? "block" : "allow") + "><addrs><addr><remaddr><ip>10." + std::to_string(i) +
           ".0.0</ip><mask>16</mask></remaddr></addr></addrs></" + (i % 2 ? "block" : "allow") +
           "></actions></rule>";
  }
  // A passthrough entry the subnet list edits: each load swaps in an edited copy.
  xml += "<rule name=\"edited\" priority=\"0\"><states><any/></states><actions><passthru><addrs><addr><remaddr>"
         "<ip>10.20.0.0</ip><mask>16</mask><port>443</port></remaddr><lcladdr><ip>192.168.1.5</ip></lcladdr>"
         "</addr></addrs></passthru></actions></rule>";
  xml += "</policy>";
  return PolicyParser::create(xml.data(), xml.size(), kPolicyTypeServerDocument, 0)->image();
}

class PolicyVerdictConcurrencyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    policySetTriggerInterfaceSource(emptyInterfaceTable);
    addService("policy engine", [] { return policyEngineInit(); },
               [] {
                 policyEngineShutdown();
                 devInfoReset();
               });
  }
  void TearDown() override {
    policySetTriggerInterfaceSource(nullptr);
    EngineTest::TearDown();
  }
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Thread};
};

TEST_F(PolicyVerdictConcurrencyTest, VerdictsWhileTriggerPassesLoadAndSwapImages) {
  session_.connectionState = kVpnConnected;
  session_.virtualAdapterIndex = 7;
  const std::vector<uint8_t> first = compile(0);
  ASSERT_EQ(policyLoadBuffer(first.data(), first.size(), 0), 1u);
  policyEvaluateNow();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      PolicyVerdict snapshot{};
      SilSockAddress local{}, remote{};
      silSockAddressParseText("0.0.0.0", 7, &local, 0);
      const std::string target = "10." + std::to_string(t == 7 ? 20 : t) + ".1.1";
      silSockAddressParseText(target.data(), target.size(), &remote, 0);
      silSetPort(&remote, 443);
      while (!stop.load()) {
        const uint32_t r = policyComputeFlowVerdict(kPolicyQueryOutboundFlow, u"App", 1, &local, &remote, 6, 7, 0, 1,
                                                    &snapshot, nullptr, 0);
        EXPECT_NE(r, POLICY_RESULT_UNDEFINED);
        (void)policyGetRuleName(snapshot.ruleNameId);
      }
    });
  }
  for (int round = 1; round <= 20; ++round) {
    const std::vector<uint8_t> next = compile(round);
    policyRemoveById(kPolicyTypeServerDocument);
    ASSERT_EQ(policyLoadBuffer(next.data(), next.size(), 0), 1u);
    policyEvaluateNow();
    session_.connectionState = round % 2 ? kVpnDisconnected : kVpnConnected;
    session_.setClientConnectionState(round % 2 ? kClientStateIdle : kClientStateConnected);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(session_.settle());
}

}  // namespace policy_verdict_concurrency_test
