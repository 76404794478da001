// A flow's byte accounting, diagnostic events and close summaries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "proxy/flow/flow_trace_events.h"
#include "tests/proxy/flow/flow_test_support.h"

namespace eventtest {

using namespace flowtest;

class FlowEventsTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    diags.collectionActive = true;
  }
  std::shared_ptr<FlowEntry> flowOfType(uint32_t result, uint16_t port = 443) {
    auto flow = add(flowKey(17, "10.0.0.1", port, "192.0.2.9", 443));
    if (flow) updateFlowState(*flow, verdictOf(result), "test", nullptr);
    return flow;
  }
};

TEST_F(FlowEventsTest, TheReportModeDecidesWhichFlowsOpenARecord) {
  struct Case {
    const char* name;
    uint32_t settingsMode, policyMode, result;
    bool opens;
  } cases[] = {
      {"mode 1, local flow", 1, diags::kFlowCollectionNoOverride, POLICY_RESULT_PASSTHRU, true},
      {"mode 1, rpc flow", 1, diags::kFlowCollectionNoOverride, POLICY_RESULT_ALLOW, true},
      {"mode 2, local flow", 2, diags::kFlowCollectionNoOverride, POLICY_RESULT_PASSTHRU, false},
      {"mode 2, rpc flow", 2, diags::kFlowCollectionNoOverride, POLICY_RESULT_ALLOW, true},
      {"policy imposes 2", 1, 2, POLICY_RESULT_PASSTHRU, false},
      {"policy imposes 1", 2, 1, POLICY_RESULT_PASSTHRU, true},
      {"mode 0", 0, diags::kFlowCollectionNoOverride, POLICY_RESULT_ALLOW, false},
      {"discarded flow", 1, diags::kFlowCollectionNoOverride, POLICY_RESULT_BLOCKED, false},
  };
  uint16_t port = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diags.collectionMode = c.settingsMode;
    diags.policyCollectionMode = c.policyMode;
    diags.clearPosted();
    auto flow = flowOfType(c.result, port++);
    ASSERT_TRUE(flow);
    flow->addBytesSent(10);
    EXPECT_EQ(diags.postedOfKind(FlowEventOpen).size(), c.opens ? 1u : 0u);
    EXPECT_EQ(flow->eventOpen.load(), c.opens ? 1u : 0u);
  }
}

TEST_F(FlowEventsTest, StatusEventsCarryTheBytesSinceTheLastOneAndAddThemToTheTotals) {
  auto flow = flowOfType(POLICY_RESULT_ALLOW);
  ASSERT_TRUE(flow);
  flow->addBytesSent(100);
  flow->addBytesReceived(50);
  clock->advanceMs(1000);
  diagsPostStatus(*flow);
  flow->addBytesSent(30);
  clock->advanceMs(500);
  diagsPostStatus(*flow);
  const auto status = diags.postedOfKind(FlowEventStatus);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].bytesSent, 100u);
  EXPECT_EQ(status[0].bytesReceived, 50u);
  EXPECT_EQ(status[0].totalSent, 100u);
  EXPECT_EQ(status[0].intervalMs, 1000u);
  EXPECT_EQ(status[0].durationMs, 1000u);
  EXPECT_EQ(status[1].bytesSent, 30u);
  EXPECT_EQ(status[1].bytesReceived, 0u);
  EXPECT_EQ(status[1].totalSent, 130u);
  EXPECT_EQ(status[1].totalReceived, 50u);
  EXPECT_EQ(status[1].intervalMs, 500u);
  EXPECT_EQ(status[1].durationMs, 1500u);
  EXPECT_EQ(status[1].flowId, flow->flowId);
  EXPECT_EQ(status[1].protocol, 17u);
  EXPECT_EQ(status[1].proxyType, RpcProxy);
  EXPECT_TRUE(std::memcmp(&status[1].local, &flow->key.local, sizeof(SilSockAddress)) == 0);
  EXPECT_EQ(flow->packetsSent, 2u);
  EXPECT_EQ(flow->bytesSent, 130u);
}

TEST_F(FlowEventsTest, AClosedRecordPostsNothingUntilAPacketOpensItAgain) {
  auto flow = flowOfType(POLICY_RESULT_ALLOW);
  ASSERT_TRUE(flow);
  flow->addBytesSent(1);
  diagsPostClose(*flow);
  EXPECT_EQ(diags.postedOfKind(FlowEventClose).size(), 1u);
  diagsPostStatus(*flow);
  diagsPostClose(*flow);
  EXPECT_EQ(diags.posted().size(), 2u);  // the Open and the Close
  EXPECT_EQ(events.withId(EV_FLOW_STATE.id).back().arguments[0].text(), "diagsPostClose, diags NotOpen");
  flow->addBytesSent(1);
  EXPECT_EQ(diags.postedOfKind(FlowEventOpen).size(), 2u);
  flow->resetEvents();
  EXPECT_EQ(flow->eventOpen.load(), 0u);
  EXPECT_EQ(flow->lastEventTick, flow->startTick);
}

TEST_F(FlowEventsTest, WithoutARecordTheEventStateStillMoves) {
  diags.refuseRecords = true;
  auto flow = flowOfType(POLICY_RESULT_ALLOW);
  ASSERT_TRUE(flow);
  flow->addBytesSent(70);
  EXPECT_EQ(flow->eventOpen.load(), 1u);
  diagsPostStatus(*flow);
  EXPECT_EQ(flow->eventTotalSent, 70u);
  EXPECT_EQ(flow->eventBytesSent, 0u);
  EXPECT_TRUE(diags.posted().empty());
}

TEST_F(FlowEventsTest, HiddenAndDiscardedFlowsCountOnlyWhatTheyMay) {
  auto hidden = flowOfType(POLICY_RESULT_ALLOW, 3000);
  ASSERT_TRUE(hidden);
  hidden->hidden = 1;
  const int64_t used = hidden->lastUsedTick;
  clock->advanceMs(10);
  hidden->addBytesSent(500);
  hidden->addBytesReceived(500);
  EXPECT_EQ(hidden->bytesSent + hidden->bytesReceived + hidden->packetsSent, 0u);
  EXPECT_EQ(hidden->lastUsedTick, used);
  EXPECT_EQ(hidden->eventOpen.load(), 0u);

  auto discarded = flowOfType(POLICY_RESULT_BLOCKED, 3001);
  ASSERT_TRUE(discarded);
  discarded->addBytesSent(40);
  discarded->addBytesReceived(2);
  EXPECT_EQ(discarded->bytesSent, 0u);
  EXPECT_EQ(discarded->discardedSent, 40u);
  EXPECT_EQ(discarded->discardedReceived, 2u);
  EXPECT_TRUE(diags.posted().empty());
}

TEST(FlowDurationSeconds, RoundsHalvesToEven) {
  EXPECT_EQ(flowDurationSeconds(1000, 3500), 2u);   // 2500 ms
  EXPECT_EQ(flowDurationSeconds(1000, 4500), 4u);   // 3500 ms
  EXPECT_EQ(flowDurationSeconds(0, 2501), 3u);
  EXPECT_EQ(flowDurationSeconds(0, 499), 0u);
  EXPECT_EQ(flowDurationSeconds(5, 0), 0u);
}

TEST_F(FlowEventsTest, CloseSummariesLeaveOutLocalServiceAndScopedUdpFlows) {
  struct Case {
    const char* name;
    FlowKey key;
    bool summarised;
  } cases[] = {
      {"tcp always", flowKey(6, "10.0.0.1", 53, "127.0.0.1", 53), true},
      {"plain udp", flowKey(17, "10.0.0.1", 40000, "192.0.2.9", 443), true},
      {"udp dns", flowKey(17, "10.0.0.1", 40000, "192.0.2.9", 53), false},
      {"udp mdns port", flowKey(17, "10.0.0.1", 5353, "192.0.2.9", 9), false},
      {"udp to the mdns group", flowKey(17, "10.0.0.1", 40000, "224.0.0.251", 9999), false},
      {"netbios", flowKey(17, "10.0.0.1", 138, "192.0.2.9", 9), false},
      {"dhcp v4", flowKey(17, "10.0.0.1", 68, "192.0.2.9", 67), false},
      {"dhcp ports over v6 are fine", flowKey(17, "2001:db8::1", 68, "2001:db8::9", 67), true},
      {"dhcpv6", flowKey(17, "2001:db8::1", 546, "2001:db8::9", 547), false},
      {"loopback", flowKey(17, "127.0.0.1", 4000, "127.0.0.1", 4001), false},
      {"link-local v4", flowKey(17, "10.0.0.1", 4000, "169.254.1.1", 4001), false},
      {"link-local v6", flowKey(17, "fe80::1", 4000, "2001:db8::9", 4001), false},
      {"broadcast", flowKey(17, "10.0.0.1", 4000, "255.255.255.255", 4001), false},
      {"v6 multicast", flowKey(17, "2001:db8::1", 4000, "ff05::2", 4001), false},
      {"icmp never", flowKey(1, "10.0.0.1", 0, "192.0.2.9", 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto flow = add(c.key);
    ASSERT_TRUE(flow);
    clock->advanceMs(2500);
    ASSERT_TRUE(flow->markRemoved());
    ASSERT_TRUE(table()->removeFlow(flow, nullptr));
    flow.reset();  // the last reference: the summary
    const size_t summaries = events.count(EV_FLOW_CLOSE_TCP) + events.count(EV_FLOW_CLOSE_UDP);
    EXPECT_EQ(summaries, c.summarised ? 1u : 0u);
    if (summaries) {
      const auto e = events.count(EV_FLOW_CLOSE_TCP) ? events.withId(EV_FLOW_CLOSE_TCP.id)[0]
                                                     : events.withId(EV_FLOW_CLOSE_UDP.id)[0];
      EXPECT_EQ(e.arguments[10].u64(), 2u);  // 2500 ms
      EXPECT_EQ(e.arguments[8].text(), "Outbound");
    }
  }
}

TEST_F(FlowEventsTest, AFlowThatNeverWasInTheTableReportsNoClose) {
  {
    FlowEntry flow(flowKey(6, "10.0.0.1", 1, "192.0.2.9", 2), kUnknownProcessId, 0, 0, 0);
    flow.addBytesSent(1);
  }
  EXPECT_EQ(events.count(EV_FLOW_CLOSE_TCP), 0u);
  EXPECT_TRUE(diags.postedOfKind(FlowEventClose).empty());
}

TEST_F(FlowEventsTest, TheDestructionOfAnOpenFlowPostsItsClose) {
  auto flow = flowOfType(POLICY_RESULT_ALLOW);
  ASSERT_TRUE(flow);
  flow->addBytesSent(5);
  ASSERT_TRUE(flow->markRemoved());
  table()->removeFlow(flow, "test");
  flow.reset();
  const auto closes = diags.postedOfKind(FlowEventClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].bytesSent, 5u);
}

}  // namespace eventtest

namespace eventtest {

TEST(FlowEventTable, IsWellFormedAndInTheCatalogue) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kFlowEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kFlowEvents));
}

}  // namespace eventtest
