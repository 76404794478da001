// Proxy types from verdicts, and applying verdicts to flows.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/flow/flow_trace_events.h"
#include "tests/proxy/flow/flow_test_support.h"

namespace typetest {

using namespace flowtest;

// A context that counts its closes.
class CountingContext : public FlowContext {
 public:
  CountingContext() : FlowContext(kLocalUdpContextKind) {}
  bool isIdle(FlowEntry&) override { return false; }
  void close(FlowEntry&) override { ++closes; }
  std::atomic<int> closes{0};
};

TEST(ProxyTypeFor, FollowsTheTcpAndOtherTablesWithTheKillFlag) {
  struct Case {
    const char* name;
    uint8_t protocol;
    uint32_t cached, next;
    ProxyType current, expected;
    bool kill;
  } cases[] = {
      // TCP: decided once, a change of class ends the flow.
      {"tcp new allow", 6, POLICY_RESULT_UNDEFINED, POLICY_RESULT_ALLOW, UndefinedProxy, RpcProxy, false},
      {"tcp new allow-n-passthru", 6, POLICY_RESULT_UNDEFINED, POLICY_RESULT_ALLOW_N_PASSTHRU, UndefinedProxy, RpcProxy,
       false},
      {"tcp new passthru", 6, POLICY_RESULT_UNDEFINED, POLICY_RESULT_PASSTHRU, UndefinedProxy, LocalProxy, false},
      {"tcp new blocked", 6, POLICY_RESULT_UNDEFINED, POLICY_RESULT_BLOCKED, UndefinedProxy, DiscardProxy, false},
      {"tcp new kill", 6, POLICY_RESULT_UNDEFINED, POLICY_RESULT_KILL, UndefinedProxy, DiscardProxy, false},
      {"tcp same result", 6, POLICY_RESULT_ALLOW, POLICY_RESULT_ALLOW, RpcProxy, RpcProxy, false},
      {"tcp allow to allow-n-passthru", 6, POLICY_RESULT_ALLOW, POLICY_RESULT_ALLOW_N_PASSTHRU, RpcProxy, RpcProxy,
       false},
      {"tcp rpc turns passthru", 6, POLICY_RESULT_ALLOW, POLICY_RESULT_PASSTHRU, RpcProxy, DiscardProxy, true},
      {"tcp rpc turns undefined", 6, POLICY_RESULT_ALLOW, POLICY_RESULT_UNDEFINED, RpcProxy, DiscardProxy, true},
      {"tcp rpc turns blocked", 6, POLICY_RESULT_ALLOW, POLICY_RESULT_BLOCKED, RpcProxy, DiscardProxy, true},
      {"tcp local turns allow", 6, POLICY_RESULT_PASSTHRU, POLICY_RESULT_ALLOW, LocalProxy, DiscardProxy, true},
      {"tcp local turns kill", 6, POLICY_RESULT_PASSTHRU, POLICY_RESULT_KILL, LocalProxy, DiscardProxy, true},
      {"tcp blocked turns allow", 6, POLICY_RESULT_BLOCKED, POLICY_RESULT_ALLOW, DiscardProxy, DiscardProxy, false},
      {"tcp blocked turns passthru", 6, POLICY_RESULT_KILL, POLICY_RESULT_PASSTHRU, DiscardProxy, DiscardProxy, false},
      // Other protocols follow the newest verdict.
      {"udp rpc turns passthru", 17, POLICY_RESULT_ALLOW, POLICY_RESULT_PASSTHRU, RpcProxy, LocalProxy, false},
      {"udp rpc turns undefined", 17, POLICY_RESULT_ALLOW, POLICY_RESULT_UNDEFINED, RpcProxy, DiscardProxy, false},
      {"udp local turns allow", 17, POLICY_RESULT_PASSTHRU, POLICY_RESULT_ALLOW, LocalProxy, RpcProxy, false},
      {"udp blocked turns allow", 17, POLICY_RESULT_BLOCKED, POLICY_RESULT_ALLOW, DiscardProxy, RpcProxy, false},
      {"icmp blocked turns passthru", 1, POLICY_RESULT_BLOCKED, POLICY_RESULT_PASSTHRU, DiscardProxy, LocalProxy,
       false},
      {"udp allow turns kill", 17, POLICY_RESULT_ALLOW, POLICY_RESULT_KILL, RpcProxy, DiscardProxy, false},
      // Class 4: a new one keeps the type, a cached one counts as a new flow.
      {"tcp rpc turns pending", 6, POLICY_RESULT_ALLOW, POLICY_RESULT_PENDING, RpcProxy, RpcProxy, false},
      {"tcp local turns loopback", 6, POLICY_RESULT_PASSTHRU, POLICY_RESULT_LOOPBACK, LocalProxy, LocalProxy, false},
      {"tcp pending turns allow", 6, POLICY_RESULT_PENDING, POLICY_RESULT_ALLOW, RpcProxy, RpcProxy, false},
      {"tcp pending turns blocked", 6, POLICY_RESULT_PENDING, POLICY_RESULT_BLOCKED, RpcProxy, DiscardProxy, true},
      {"tcp new pending", 6, POLICY_RESULT_UNDEFINED, POLICY_RESULT_PENDING, UndefinedProxy, UndefinedProxy, false},
      {"udp unknown result", 17, POLICY_RESULT_PASSTHRU_BY_ROUTE, 99, UndefinedProxy, UndefinedProxy, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool kill = !c.kill;
    EXPECT_EQ(proxyTypeFor(c.protocol, c.cached, c.next, c.current, &kill), c.expected);
    EXPECT_EQ(kill, c.kill);
  }
}

TEST(ProxyTypeNames, NameEveryTypeAndResultAndTheRestAsUnknown) {
  EXPECT_STREQ(proxyTypeName(RpcProxy), "RpcProxy");
  EXPECT_STREQ(proxyTypeName(DiscardProxy), "DiscardProxy");
  EXPECT_STREQ(proxyTypeName(5), "UnknownProxy");
  EXPECT_STREQ(policyResultName(POLICY_RESULT_PENDING), "POLICY_RESULT_PENDING");
  EXPECT_STREQ(policyResultName(9), "POLICY_RESULT_UNKNOWN");
}

class UpdateFlowStateTest : public FlowTest {
 protected:
  // The suffix (last argument) and level of each 199/30248 report.
  std::vector<std::pair<std::string, uint32_t>> stateReports() {
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& e : events.withId(EV_FLOW_UPDATE_STATE.id)) out.emplace_back(e.arguments.back().text(), e.level);
    return out;
  }
  std::shared_ptr<CountingContext> attach(FlowEntry& flow) {
    auto counting = std::make_shared<CountingContext>();
    EXPECT_TRUE(flow.setContext(static_cast<ProxyType>(flow.proxyType.load()), flow.getContext(
        static_cast<ProxyType>(flow.proxyType.load())), counting));
    return counting;
  }
};

TEST_F(UpdateFlowStateTest, TheSameResultOnlyReplacesTheCachedVerdict) {
  auto flow = add(flowKey(17, "10.0.0.1", 5000, "192.0.2.9", 443));
  ASSERT_TRUE(flow);
  updateFlowState(*flow, verdictOf(POLICY_RESULT_ALLOW), "test", nullptr);
  ASSERT_EQ(flow->proxyType.load(), RpcProxy);
  auto context = attach(*flow);
  events.clear();
  FlowVerdict again = verdictOf(POLICY_RESULT_ALLOW);
  again.ruleId = 77;
  updateFlowState(*flow, again, "test", nullptr);
  EXPECT_EQ(flow->verdict.ruleId, 77);
  EXPECT_EQ(flow->proxyType.load(), RpcProxy);
  EXPECT_EQ(context->closes.load(), 0);
  EXPECT_EQ(flow->getContext(RpcProxy), context);
  ASSERT_EQ(stateReports().size(), 1u);
  EXPECT_EQ(stateReports()[0], std::make_pair(std::string(", NoChange"), kEvtLevelTrace));
}

TEST_F(UpdateFlowStateTest, ATcpFlowDiscardedBeforeItWasCarriedStaysDiscarded) {
  auto flow = add(flowKey(6, "10.0.0.1", 5000, "192.0.2.9", 443));
  ASSERT_TRUE(flow);
  updateFlowState(*flow, verdictOf(POLICY_RESULT_BLOCKED), "test", nullptr);
  EXPECT_EQ(flow->proxyType.load(), DiscardProxy);
  EXPECT_FALSE(flow->isClosed());
  events.clear();
  updateFlowState(*flow, verdictOf(POLICY_RESULT_ALLOW), "test", nullptr);
  EXPECT_EQ(flow->proxyType.load(), DiscardProxy);
  EXPECT_EQ(flow->verdict.result, POLICY_RESULT_ALLOW);
  EXPECT_FALSE(flow->isClosed());
  EXPECT_EQ(events.count(EV_FLOW_STATE), 1u);
  EXPECT_EQ(events.withId(EV_FLOW_STATE.id)[0].arguments[0].text(), "updateFlowState, ProxyTypeNotChanged");
  ASSERT_EQ(stateReports().size(), 1u);
  EXPECT_EQ(stateReports()[0], std::make_pair(std::string(""), kEvtLevelDebug));
}

TEST_F(UpdateFlowStateTest, AKillClosesBothContextsExactlyOnce) {
  auto flow = add(flowKey(6, "10.0.0.1", 5000, "192.0.2.9", 443));
  ASSERT_TRUE(flow);
  updateFlowState(*flow, verdictOf(POLICY_RESULT_ALLOW), "test", nullptr);
  auto proxy = attach(*flow);
  auto tcp = std::make_shared<CountingContext>();
  EXPECT_FALSE(flow->setTcpContext(tcp));  // there was none before
  events.clear();
  updateFlowState(*flow, verdictOf(POLICY_RESULT_PASSTHRU), "test", nullptr);
  EXPECT_EQ(flow->proxyType.load(), DiscardProxy);
  EXPECT_TRUE(flow->isClosed());
  EXPECT_EQ(proxy->closes.load(), 1);
  EXPECT_EQ(tcp->closes.load(), 1);
  flow->releaseContexts();
  EXPECT_EQ(proxy->closes.load(), 1);
  EXPECT_EQ(tcp->closes.load(), 1);
  ASSERT_EQ(stateReports().size(), 1u);
  EXPECT_EQ(stateReports()[0].first, ", Kill");
  // Closed: contexts are never replaced again.
  EXPECT_FALSE(flow->setTcpContext(std::make_shared<CountingContext>()));
  EXPECT_EQ(flow->getTcpContext(), tcp);
}

TEST_F(UpdateFlowStateTest, AChangeOfTypeWithoutKillReplacesTheContext) {
  auto flow = add(flowKey(17, "10.0.0.1", 5000, "192.0.2.9", 443));
  ASSERT_TRUE(flow);
  updateFlowState(*flow, verdictOf(POLICY_RESULT_ALLOW), "test", nullptr);
  auto proxy = attach(*flow);
  updateFlowState(*flow, verdictOf(POLICY_RESULT_PASSTHRU), "test", nullptr);
  EXPECT_EQ(flow->proxyType.load(), LocalProxy);
  EXPECT_FALSE(flow->isClosed());
  EXPECT_EQ(proxy->closes.load(), 1);
  const auto now = flow->getContext(LocalProxy);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->contextKind, kDefaultFlowContextKind);
  EXPECT_FALSE(flow->getContext(RpcProxy));
}

TEST_F(UpdateFlowStateTest, AClosedFlowOnlyCachesNewVerdicts) {
  auto flow = add(flowKey(17, "10.0.0.1", 5000, "192.0.2.9", 443));
  ASSERT_TRUE(flow);
  updateFlowState(*flow, verdictOf(POLICY_RESULT_ALLOW), "test", nullptr);
  flow->releaseContexts();
  updateFlowState(*flow, verdictOf(POLICY_RESULT_BLOCKED), "test", nullptr);
  EXPECT_EQ(flow->verdict.result, POLICY_RESULT_BLOCKED);
  EXPECT_EQ(flow->proxyType.load(), RpcProxy);
}

TEST_F(UpdateFlowStateTest, ABlockingChangeClosesTheOpenRecordAndRaisesABlockEvent) {
  diags.collectionActive = true;
  diags.blockedFlows = true;
  auto flow = add(flowKey(17, "10.0.0.1", 5000, "192.0.2.9", 443));
  ASSERT_TRUE(flow);
  updateFlowState(*flow, verdictOf(POLICY_RESULT_ALLOW), "test", nullptr);
  flow->addBytesSent(100);  // opens the record
  ASSERT_EQ(diags.postedOfKind(FlowEventOpen).size(), 1u);
  FlowVerdict block = verdictOf(POLICY_RESULT_BLOCKED);
  block.reportBlock = 1;
  block.modifiers = 0x8;
  updateFlowState(*flow, block, "DnsPolicy", "blocked.example");
  EXPECT_EQ(diags.postedOfKind(FlowEventClose).size(), 1u);
  const auto posted = diags.posted();
  ASSERT_EQ(posted.back().record.kind, FlowEventBlock);
  EXPECT_EQ(posted.back().remoteName, "blocked.example");
  EXPECT_EQ(posted.back().record.hostNameGiven, 1);
  EXPECT_TRUE(flow->isBlockReported());
  EXPECT_EQ(flow->eventOpen.load(), 0u);
  EXPECT_GE(diags.flushes.load(), 2);

  // A quiet block, or one with other modifiers, raises none.
  auto other = add(flowKey(17, "10.0.0.1", 5001, "192.0.2.9", 443));
  FlowVerdict quiet = block;
  quiet.quiet = 1;
  updateFlowState(*other, quiet, "test", nullptr);
  auto third = add(flowKey(17, "10.0.0.1", 5002, "192.0.2.9", 443));
  FlowVerdict modified = block;
  modified.modifiers = 0x9;
  updateFlowState(*third, modified, "test", nullptr);
  EXPECT_FALSE(other->isBlockReported());
  EXPECT_FALSE(third->isBlockReported());
}

TEST_F(UpdateFlowStateTest, TwoThreadsApplyingOneNewResultChangeTheFlowOnce) {
  for (int round = 0; round < 100; ++round) {
    auto flow = add(flowKey(6, "10.0.0.1", static_cast<uint16_t>(1000 + round), "192.0.2.9", 443));
    ASSERT_TRUE(flow);
    auto initial = attach(*flow);
    std::barrier start(2);
    auto apply = [&] {
      start.arrive_and_wait();
      updateFlowState(*flow, verdictOf(POLICY_RESULT_ALLOW), "race", nullptr);
    };
    std::thread a(apply), b(apply);
    a.join();
    b.join();
    EXPECT_EQ(initial->closes.load(), 1);
    EXPECT_EQ(flow->proxyType.load(), RpcProxy);
    EXPECT_FALSE(flow->isClosed());
    ASSERT_TRUE(flow->markRemoved());
    table()->removeFlow(flow, nullptr);
  }
}

}  // namespace typetest
