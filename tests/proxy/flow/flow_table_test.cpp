// The flow table: adding, finding and removing flows, limits and admission,
// purges, closing by type, policy refresh and enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_trace_events.h"
#include "core/timer.h"
#include "core/worker_pools.h"
#include "tests/proxy/flow/flow_test_support.h"

namespace tabletest {

using namespace flowtest;

FlowKey tcpKey(uint32_t n) {
  FlowKey k = flowKey(6, "10.0.0.1", static_cast<uint16_t>(1024 + n % 60000), "192.0.2.9", 443);
  k.remote.m_address.ipv4.addr_b[2] = static_cast<uint8_t>(n / 60000);
  return k;
}
FlowKey udpKey(uint32_t n) {
  FlowKey k = tcpKey(n);
  k.protocol = 17;
  return k;
}
FlowKey dnsKey(uint32_t n) {
  FlowKey k = udpKey(n);
  k.remote.m_address.ipv4.port = htons(53);
  return k;
}

// A context whose idle test runs a probe while the purge walk holds the flow.
class ProbeContext : public FlowContext {
 public:
  explicit ProbeContext(std::function<bool(FlowEntry&)> probe) : FlowContext(kLocalUdpContextKind), probe_(probe) {}
  bool isIdle(FlowEntry& flow) override { return probe_(flow); }
  void close(FlowEntry&) override { ++closes; }
  int closes = 0;

 private:
  std::function<bool(FlowEntry&)> probe_;
};

using FlowTableTest = FlowTest;

TEST_F(FlowTableTest, OneFlowWhateverTheDirectionOrScopeOfItsKey) {
  FlowKey scoped = flowKey(17, "fe80::1", 5353, "2001:db8::9", 443);
  scoped.local.m_address.ipv6.scope_id = 3;
  auto flow = add(scoped);
  ASSERT_TRUE(flow);
  FlowKey otherScope = scoped;
  otherScope.local.m_address.ipv6.scope_id = 7;
  otherScope.remote.m_address.ipv6.scope_id = 2;
  EXPECT_EQ(add(otherScope), flow);
  EXPECT_EQ(table()->findFlow(normalisedFlowKey(scoped)), flow);
  EXPECT_EQ(table()->lookupFlow(otherScope, "lookup"), flow);
  EXPECT_EQ(table()->findFlowByAddresses(scoped.remote, scoped.local, 17, 0), flow);
  EXPECT_EQ(table()->findFlowByAddresses(scoped.local, scoped.remote, 17, 1), flow);
  EXPECT_EQ(table()->findFlowByRemoteAddress(scoped.remote, 17), flow);
  EXPECT_FALSE(table()->findFlowByRemoteAddress(scoped.remote, 6));
  EXPECT_EQ(table()->flowCount(), 1u);

  krv::testing::Bytes reply = krv::testing::ipv6Packet(17, krv::testing::ip6("2001:db8::9"),
                                                       krv::testing::ip6("fe80::1"), {}, 17,
                                                       krv::testing::udpDatagram(443, 5353));
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{reply.data(), 0, static_cast<uint32_t>(reply.size())}, kIfTypeIp),
            kStatusSuccess);
  EXPECT_EQ(table()->findFlowByPacket(info, 0), flow);
  EXPECT_FALSE(table()->findFlowByPacket(info, 1));

  ASSERT_TRUE(flow->markRemoved());
  EXPECT_TRUE(table()->removeFlow(flow, "test"));  // the entry's own key carries scope 3
  EXPECT_FALSE(table()->removeFlow(flow, "test"));
  EXPECT_EQ(table()->flowCount(), 0u);
}

TEST_F(FlowTableTest, TheTcpAndDnsLimitCountsEveryFlowAndLatches) {
  for (uint32_t i = 0; i < 2998; ++i) ASSERT_TRUE(add(tcpKey(i))) << i;
  ASSERT_TRUE(add(dnsKey(1)));
  ASSERT_TRUE(add(udpKey(1)));
  EXPECT_EQ(table()->flowCount(), 3000u);
  EXPECT_EQ(table()->datagramFlowCount(), 1u);  // the DNS flow is not a datagram flow here
  EXPECT_TRUE(add(udpKey(2)));                   // the other class is far from its limit
  EXPECT_EQ(table()->flowCount(), 3001u);

  EXPECT_FALSE(add(tcpKey(5000)));
  EXPECT_FALSE(add(dnsKey(2)));
  EXPECT_EQ(events.count(EV_FLOW_TABLE_FULL_PURGE), 1u);
  EXPECT_EQ(events.count(EV_FLOW_TABLE_PURGED_BLOCKED), 1u);
  EXPECT_EQ(events.count(EV_FLOW_TABLE_TCP_REFUSED), 1u);  // later refusals are silent

  auto gone = table()->findFlow(tcpKey(0));
  auto gone2 = table()->findFlow(tcpKey(1));
  for (auto& f : {gone, gone2}) {
    ASSERT_TRUE(f->markRemoved());
    ASSERT_TRUE(table()->removeFlow(f, nullptr));
  }
  EXPECT_TRUE(add(tcpKey(5000)));
  EXPECT_TRUE(events.reported(EV_FLOW_TABLE_TCP_ACCEPTED, 2999u, kTcpAndDnsFlowLimit));
}

TEST_F(FlowTableTest, The501stDatagramFlowIsRefused) {
  for (uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(add(udpKey(i))) << i;
  ASSERT_TRUE(add(dnsKey(1)));
  EXPECT_FALSE(add(udpKey(500)));
  EXPECT_TRUE(events.reported(EV_FLOW_TABLE_OTHER_REFUSED, 500u, kOtherFlowLimit));
  EXPECT_TRUE(add(tcpKey(1)));  // the TCP class is untouched
  auto one = table()->findFlow(udpKey(7));
  ASSERT_TRUE(one->markRemoved());
  ASSERT_TRUE(table()->removeFlow(one, nullptr));
  EXPECT_TRUE(add(udpKey(500)));
  EXPECT_TRUE(events.reported(EV_FLOW_TABLE_OTHER_ACCEPTED, 499u, kOtherFlowLimit));
}

TEST_F(FlowTableTest, AFullTableMakesRoomByPurgingBlockedTcpFlows) {
  for (uint32_t i = 0; i < kTcpAndDnsFlowLimit; ++i) ASSERT_TRUE(add(tcpKey(i)));
  for (uint32_t i : {10u, 20u, 30u}) table()->findFlow(tcpKey(i))->blockReported = 1;
  auto added = add(tcpKey(9000));
  ASSERT_TRUE(added);
  EXPECT_EQ(table()->flowCount(), kTcpAndDnsFlowLimit - 2);
  EXPECT_FALSE(table()->findFlow(tcpKey(20)));
  EXPECT_TRUE(events.reported(EV_FLOW_TABLE_PURGED_BLOCKED, kTcpAndDnsFlowLimit - 3));
  EXPECT_EQ(events.count(EV_FLOW_TABLE_TCP_REFUSED), 0u);
}

TEST_F(FlowTableTest, ARemovedFlowStaysFoundWhileAWalkHoldsItAndItsHookRunsOnce) {
  auto flow = add(udpKey(1));
  ASSERT_TRUE(flow);
  bool foundInside = false;
  size_t hooksInside = 99;
  auto probe = std::make_shared<ProbeContext>([&](FlowEntry& f) {
    EXPECT_TRUE(f.markRemoved());
    EXPECT_TRUE(table()->removeFlow(flow, nullptr));
    EXPECT_FALSE(table()->removeFlow(flow, nullptr));
    foundInside = table()->findFlow(udpKey(1)) == flow;
    hooksInside = policy.releasedLocalPolicies().size();
    return false;
  });
  ASSERT_TRUE(flow->setContext(UndefinedProxy, flow->getContext(UndefinedProxy), probe));
  table()->purgeIdleFlows();  // the walk holds the flow while it asks whether it is idle
  EXPECT_TRUE(foundInside);
  EXPECT_EQ(hooksInside, 0u);
  EXPECT_FALSE(table()->findFlow(udpKey(1)));
  EXPECT_EQ(policy.releasedLocalPolicies().size(), 1u);  // the UDP flow's hook, once
  EXPECT_EQ(table()->flowCount(), 0u);
  EXPECT_EQ(probe->closes, 1);  // the hook released the contexts
}

TEST_F(FlowTableTest, TheRemovalHookReleasesWhatTheFlowHeld) {
  auto dns = add(dnsKey(1));
  auto tcp = add(tcpKey(1));
  ASSERT_TRUE(dns && tcp);
  tcp->datagramPolicyId = 42;
  // A datagram of the TCP flow's key in flight: its mapping goes with the flow.
  FragmentKey fk{};
  fk.identification = 7;
  fragmentKeyToFlowKeyTable().insertFlowKey(fk, tcpKey(1));
  EXPECT_EQ(table()->datagramFlowCount(), 0u);
  for (auto& f : {dns, tcp}) {
    ASSERT_TRUE(f->markRemoved());
    ASSERT_TRUE(table()->removeFlow(f, nullptr));
  }
  EXPECT_EQ(policy.cancelledDatagramPolicies(), std::vector<uint32_t>{42});
  EXPECT_TRUE(events.reported(EV_FLOW_CANCEL_DATAGRAM_POLICY, 42u, &tcp->key.local, &tcp->key.remote));
  EXPECT_EQ(policy.releasedLocalPolicies().size(), 1u);
  EXPECT_EQ(fragmentKeyToFlowKeyTable().entryCount(), 0u);
  EXPECT_TRUE(tcp->isClosed());
  ASSERT_TRUE(add(udpKey(3)));
  EXPECT_EQ(table()->datagramFlowCount(), 1u);  // the DNS count went back down
}

TEST_F(FlowTableTest, CloseAllFlowsEndsEveryFlowOnce) {
  std::vector<std::shared_ptr<ProbeContext>> contexts;
  std::vector<std::shared_ptr<FlowEntry>> flows;
  const uint32_t results[] = {POLICY_RESULT_ALLOW, POLICY_RESULT_PASSTHRU, POLICY_RESULT_UNDEFINED,
                              POLICY_RESULT_BLOCKED};
  for (uint32_t i = 0; i < 40; ++i) {
    auto flow = add(i % 2 ? udpKey(i) : tcpKey(i));
    ASSERT_TRUE(flow);
    updateFlowState(*flow, verdictOf(results[i % 4]), "test", nullptr);
    const auto type = static_cast<ProxyType>(flow->proxyType.load());
    auto context = std::make_shared<ProbeContext>([](FlowEntry&) { return false; });
    ASSERT_TRUE(flow->setContext(type, flow->getContext(type), context));
    contexts.push_back(context);
    flows.push_back(flow);
  }
  table()->closeFlowsOfType(LocalProxy);
  EXPECT_EQ(table()->flowCount(), 30u);
  table()->closeAllFlows();
  EXPECT_EQ(table()->flowCount(), 0u);
  for (size_t i = 0; i < flows.size(); ++i) {
    EXPECT_TRUE(flows[i]->isClosed());
    EXPECT_EQ(contexts[i]->closes, 1) << i;
  }
}

TEST_F(FlowTableTest, EnumerationThroughASmallBufferReportsEachFlowOnce) {
  std::set<uint32_t> expected;
  for (uint32_t i = 0; i < 150; ++i) {
    auto flow = add(i % 5 ? udpKey(i) : tcpKey(i));  // 30 TCP, 120 others
    ASSERT_TRUE(flow);
    expected.insert(flow->flowId);
  }
  auto hidden = add(udpKey(999));
  hidden->hidden = 1;

  uint64_t used = 0;
  EXPECT_EQ(table()->enumerateFlows(nullptr, 0, &used, nullptr), kStatusMoreData);
  EXPECT_EQ(used, 100u * sizeof(FlowSnapshot));

  std::vector<uint8_t> buffer(100 * sizeof(FlowSnapshot) + 1);  // + 1: records at an odd address
  FlowCursor cursor{0, 0};
  std::multiset<uint32_t> seen;
  std::vector<Status> statuses;
  for (int calls = 0; calls < 20; ++calls) {
    const Status s = table()->enumerateFlows(buffer.data() + 1, buffer.size() - 1, &used, &cursor);
    statuses.push_back(s);
    ASSERT_EQ(used % sizeof(FlowSnapshot), 0u);
    for (uint64_t at = 0; at < used; at += sizeof(FlowSnapshot)) {
      FlowSnapshot snapshot;
      std::memcpy(&snapshot, buffer.data() + 1 + at, sizeof snapshot);
      seen.insert(snapshot.s_flowId);
    }
    if (s == kStatusEndOfData) break;
    ASSERT_TRUE(s == kStatusSuccess || s == kStatusTooLong) << statusName(s);
  }
  ASSERT_EQ(statuses.back(), kStatusEndOfData);
  EXPECT_GT(statuses.size(), 2u);
  EXPECT_EQ(seen, std::multiset<uint32_t>(expected.begin(), expected.end()));

  cursor = FlowCursor{4097, 0};
  EXPECT_EQ(table()->enumerateFlows(buffer.data(), buffer.size(), &used, &cursor), kStatusInvalidArg);
}

TEST_F(FlowTableTest, ASnapshotCarriesTheFlowHeader) {
  policy.setCachedName(endpoint("192.0.2.9", 0), "service.example");
  auto flow = table()->addFlow(flowKey(17, "10.0.0.1", 5000, "192.0.2.9", 443), 2, 0xABCD, 1, 0);
  ASSERT_TRUE(flow);
  updateFlowState(*flow, verdictOf(POLICY_RESULT_ALLOW), "test", nullptr);
  flow->addBytesSent(12);
  FlowSnapshot s;
  flow->fillSnapshot(s);
  EXPECT_EQ(s.s_flowId, flow->flowId);
  EXPECT_EQ(s.protocol, 17);
  EXPECT_STREQ(s.s_protocol, "Udp");
  EXPECT_STREQ(s.s_remoteHostName, "service.example");
  EXPECT_EQ(s.s_bytesSent, 12u);
  EXPECT_EQ(s.s_isPassive, 1);
  EXPECT_EQ(s.s_osContext, 0xABCDu);
  EXPECT_EQ(s.s_proxyType, RpcProxy);
  EXPECT_EQ(s.s_policyResult, POLICY_RESULT_ALLOW);
  EXPECT_EQ(s.datagramPartFilled, 1);  // an RPC-carried datagram flow: the policy's part
  EXPECT_EQ(policy.snapshotDatagramFills.load(), 1);
}

TEST_F(FlowTableTest, RefreshPoliciesAppliesTheNewVerdictToEveryFlowButDns) {
  auto udp = add(udpKey(1));
  auto dns = add(dnsKey(1));
  ASSERT_TRUE(udp && dns);
  FlowVerdict provisional = verdictOf(POLICY_RESULT_ALLOW);
  provisional.provisional = 1;
  policy.setFlowVerdict(provisional);
  table()->refreshPolicies();
  EXPECT_EQ(udp->proxyType.load(), RpcProxy);
  EXPECT_EQ(dns->proxyType.load(), UndefinedProxy);
  EXPECT_TRUE(events.reported(EV_FLOW_POLICY_SYNCHRONIZE, udp->flowId, "Udp", &udp->key.local, &udp->key.remote,
                              kPolicyResultTextBase + POLICY_RESULT_UNDEFINED,
                              kPolicyResultTextBase + POLICY_RESULT_ALLOW));
  const auto updates = policy.datagramUpdates();  // the RPC-carried UDP flow's registration
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().local.m_address.ipv4.port, udp->key.local.m_address.ipv4.port);
  EXPECT_EQ(updates.back().appId, udp->pid);
}

TEST_F(FlowTableTest, StatusEventsGoToFlowsUsedSinceTheirLastEvent) {
  diags.collectionActive = true;
  auto busy = add(udpKey(1));
  auto quiet = add(udpKey(2));
  for (auto& f : {busy, quiet}) {
    updateFlowState(*f, verdictOf(POLICY_RESULT_ALLOW), "test", nullptr);
    f->addBytesSent(1);
  }
  clock->advanceMs(60000);
  busy->addBytesSent(1);
  clock->advanceMs(1);
  table()->postDiagnosticsStatus(30000);
  const auto status = diags.postedOfKind(FlowEventStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].flowId, busy->flowId);
  table()->resetDiagnostics();
  EXPECT_EQ(busy->eventOpen.load() + quiet->eventOpen.load(), 0u);
}

TEST_F(FlowTableTest, IdleTimeoutsFollowTheTableSize) {
  struct Case {
    uint32_t flows;
    uint32_t timeoutMs;
  } cases[] = {{500, 60000}, {501, 30000}, {2600, 3000}};
  uint32_t added = 0;
  auto probe = add(udpKey(100000));
  ++added;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flows);
    for (; added < c.flows; ++added) ASSERT_TRUE(add(tcpKey(added)));
    ASSERT_EQ(table()->flowCount(), c.flows);
    EXPECT_EQ(flowIdleTimeoutMs(c.flows), c.timeoutMs);
    probe->countBytes(1, true, true);
    clock->advanceMs(c.timeoutMs);
    EXPECT_FALSE(flowIsIdle(*probe));
    clock->advanceMs(1);
    EXPECT_TRUE(flowIsIdle(*probe));
  }
  EXPECT_EQ(purgeInterval(500), 30000u);
  EXPECT_EQ(purgeInterval(999), 15000u);
  EXPECT_EQ(purgeInterval(1500), 3000u);
  EXPECT_EQ(purgeInterval(2001), 1000u);
  EXPECT_EQ(flowIdleTimeoutMs(0), 60000u);
  EXPECT_EQ(flowIdleTimeoutMs(2500), 60000u);
}

TEST_F(FlowTableTest, MulticastDnsFlowsIdleAfterTenSeconds) {
  auto mdns = add(flowKey(17, "10.0.0.1", 5353, "224.0.0.251", 5353));
  auto other = add(flowKey(17, "10.0.0.1", 5353, "192.0.2.9", 443));
  ASSERT_TRUE(mdns && other);
  clock->advanceMs(10001);
  EXPECT_TRUE(flowIsIdle(*mdns));
  EXPECT_FALSE(flowIsIdle(*other));
}

TEST_F(FlowTableTest, FlowIdsSkipZeroWhenTheCounterWraps) {
  flowIdCounterRestartAfter(0xFFFFFFFEu);
  auto last = add(udpKey(1));
  auto wrapped = add(udpKey(2));
  EXPECT_EQ(last->flowId, 0xFFFFFFFFu);
  EXPECT_EQ(wrapped->flowId, 1u);
  EXPECT_EQ(table()->addFlow(udpKey(3), 2, 0, 0, 77)->flowId, 77u);
}

TEST_F(FlowTableTest, AnUnknownOwnerIsResolvedAndRegisteredWhenTheFlowIsAdded) {
  const FlowKey key = udpKey(1);
  policy.setFlowOwner(key.remote, 17, 4242);
  policy.addProcess(4242, u"browser", /*inInventory=*/false);
  auto flow = add(key);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->pid, 4242u);
  EXPECT_EQ(flow->appName, u"browser");
  EXPECT_EQ(policy.processesAdded(), std::vector<uint64_t>{4242});
  EXPECT_EQ(flow->setApp(4242), kStatusInvalidState);  // recorded already

  // A flow of unknown owner picks it up later, once the table knows it.
  FlowKey lateKey = udpKey(2);
  lateKey.remote = endpoint("198.51.100.20", 8080);
  auto late = add(lateKey);
  EXPECT_EQ(late->pid, kUnknownProcessId);
  policy.setFlowOwner(lateKey.remote, 17, 4242);
  EXPECT_TRUE(late->updateApp());
  EXPECT_EQ(late->pid, 4242u);
  EXPECT_EQ(late->appName, u"browser");
  EXPECT_TRUE(events.reported(EV_FLOW_APP_RESOLVED, late->flowId, "Udp", &lateKey.local, &lateKey.remote,
                              u"browser", uint64_t{4242}));
  EXPECT_FALSE(late->updateApp());
  EXPECT_EQ(late->setApp(0), kStatusInvalidArg);
  EXPECT_EQ(add(udpKey(3))->setApp(999), kStatusNotFound);
}

// --- the purge cadence, on the timer service and the worker pool ---------------------

class FlowPurgeCadenceTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    if (HasFatalFailure()) return;
    addService(
        "timer", [] { return succeeded(tmrConfigure()) && succeeded(tmrStart()); },
        [] {
          tmrShutdown();
          tmrCleanup();
        });
    addService(
        "toss",
        [] {
          return tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0) == kTossPoolGeneral &&
                 succeeded(tossStart());
        },
        [] {
          tossShutdown();
          tossCleanup();
        });
    ASSERT_EQ(tmrSettle(), kStatusSuccess);
  }
  void TearDown() override {
    table()->stop();
    FlowTest::TearDown();
  }
  // Moves time in steps of the timer cycle and lets the purge work finish.
  void advance(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += kTimerCycleMs) {
      clock->advanceMs(kTimerCycleMs);
      ASSERT_EQ(tmrSettle(), kStatusSuccess);
      tossFlushPool(kTossPoolGeneral);
    }
  }
};

TEST_F(FlowPurgeCadenceTest, IdleFlowsGoAtTheFirstPurgeAfterTheirTimeout) {
  ASSERT_EQ(table()->start(), kStatusSuccess);
  EXPECT_TRUE(table()->isRunning());
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(add(udpKey(i)));
  advance(59000);
  EXPECT_EQ(table()->flowCount(), 10u);
  advance(3000);  // idle from 60 s on; purged by the purge that follows
  EXPECT_EQ(table()->flowCount(), 0u);
}

TEST_F(FlowPurgeCadenceTest, AFullerTablePurgesEverySecond) {
  ASSERT_EQ(table()->start(), kStatusSuccess);
  auto idle = add(udpKey(1));
  advance(3000);
  for (uint32_t i = 0; i < 2099; ++i) ASSERT_TRUE(add(tcpKey(i)));
  advance(1980);
  EXPECT_TRUE(table()->findFlow(udpKey(1)));  // 2100 flows: idle after 5 s
  advance(1100);
  EXPECT_FALSE(table()->findFlow(udpKey(1)));  // and purged within about a second
  EXPECT_EQ(table()->flowCount(), 2099u);
}

TEST_F(FlowPurgeCadenceTest, AStoppedTablePurgesNothing) {
  ASSERT_EQ(table()->start(), kStatusSuccess);
  auto flow = add(udpKey(1));
  table()->stop();
  EXPECT_FALSE(table()->isRunning());
  EXPECT_TRUE(flow->isClosed());  // stop closes every flow
  EXPECT_EQ(table()->flowCount(), 0u);
  ASSERT_TRUE(add(udpKey(2)));
  advance(70000);
  EXPECT_EQ(table()->flowCount(), 1u);
  EXPECT_EQ(tmrPendingCount(), 0u);
}

}  // namespace tabletest
