// The multicast membership proxy: the report parsers (IGMPv2/v3, MLDv1/v2)
// as one table, admission and the table, golden message 78 for both
// families with the 40-entry split, the refused group left at its next
// report, the 300 s timeout, the two general queries checked with the
// test's own sums, and the query timer's periods on the virtual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <mutex>

#include "net/packet/packet_parser.h"
#include "policy/mcast/mcast_proxy.h"
#include "services/session/client_device.h"
#include "proxy/statistics/proxy_statistics.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/timer_service_test.h"
#include "testing/gateway/gateway_datagram_policy.h"

namespace mcast_proxy_test {

using Bytes = std::vector<uint8_t>;
using krv::testing::FakeSessionCore;
using krv::testing::finish;
using krv::testing::sumBytes;

std::mutex g_submittedMu;
std::vector<Bytes> g_submitted;
void recordSubmit(const PacketInfo& p) {
  std::lock_guard<std::mutex> g(g_submittedMu);
  const uint8_t* start = p.m_pktBuf.data + p.m_startOffset;
  g_submitted.emplace_back(start, start + p.m_network.m_totalSize);
}

Bytes igmpV3Record(uint8_t type, const Bytes& group, uint16_t sources, uint8_t auxWords = 0) {
  Bytes r = {type, auxWords, static_cast<uint8_t>(sources >> 8), static_cast<uint8_t>(sources)};
  r.insert(r.end(), group.begin(), group.end());
  for (uint16_t i = 0; i < sources; ++i) r.insert(r.end(), {10, 0, 0, static_cast<uint8_t>(i + 1)});
  for (uint8_t i = 0; i < auxWords; ++i) r.insert(r.end(), {0xAA, 0xAA, 0xAA, 0xAA});
  return r;
}

Bytes igmpV3(uint16_t count, const std::vector<Bytes>& records) {
  Bytes m = {0x22, 0, 0, 0, 0, 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  for (const Bytes& r : records) m.insert(m.end(), r.begin(), r.end());
  return m;
}

Bytes group6(uint8_t last) {
  Bytes g(16, 0);
  g[0] = 0xFF;
  g[1] = 0x0E;
  g[15] = last;
  return g;
}

Bytes mldV2Record(uint8_t type, const Bytes& group, uint16_t sources) {
  Bytes r = {type, 0, static_cast<uint8_t>(sources >> 8), static_cast<uint8_t>(sources)};
  r.insert(r.end(), group.begin(), group.end());
  for (uint16_t i = 0; i < sources; ++i) r.insert(r.end(), group.begin(), group.end());
  return r;
}

Bytes mldV2(uint16_t count, const std::vector<Bytes>& records) {
  Bytes m = {143, 0, 0, 0, 0, 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  for (const Bytes& r : records) m.insert(m.end(), r.begin(), r.end());
  return m;
}

std::vector<Bytes> groupsOf(const std::vector<McastGroupRecord>& records) {
  std::vector<Bytes> out;
  for (const McastGroupRecord& r : records) {
    EXPECT_EQ(r.operation, kMcastJoin);
    if (r.family == kSilFamilyIpv4) {
      out.emplace_back(r.group.m_address.ipv4.addr_b, r.group.m_address.ipv4.addr_b + 4);
    } else {
      out.emplace_back(r.group.m_address.ipv6.addr, r.group.m_address.ipv6.addr + 16);
    }
  }
  return out;
}

TEST(McastParse, ReportsAndTheirJoins) {
  const Bytes g1 = {239, 1, 1, 1};
  const Bytes g2 = {239, 2, 2, 2};
  Bytes truncated = igmpV3(2, {igmpV3Record(4, g1, 0), igmpV3Record(2, g2, 2)});
  truncated.resize(truncated.size() - 3);
  Bytes mldDone(24, 0);
  mldDone[0] = 132;
  Bytes mldV1(24, 0);
  mldV1[0] = 131;
  const Bytes first6 = group6(1);
  std::copy(first6.begin(), first6.end(), mldV1.begin() + 8);
  Bytes mldV1Long = mldV1;
  mldV1Long.push_back(0);
  struct Case {
    const char* name;
    bool mld;
    Bytes message;
    std::vector<Bytes> joins;
  };
  const std::vector<Case> cases = {
      {"IGMPv2 report", false, {0x16, 0, 0, 0, 239, 1, 1, 1}, {g1}},
      {"IGMPv2 report of group 0", false, {0x16, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"IGMPv2 leave", false, {0x17, 0, 0, 0, 239, 1, 1, 1}, {}},
      {"IGMPv2 report cut short", false, {0x16, 0, 0, 0, 239, 1, 1}, {}},
      {"IGMPv3 exclude none and allow", false, igmpV3(2, {igmpV3Record(2, g1, 0), igmpV3Record(5, g2, 1)}), {g1}},
      {"IGMPv3 empty include", false, igmpV3(2, {igmpV3Record(1, g1, 0), igmpV3Record(3, g2, 0)}), {}},
      {"IGMPv3 to-include with a source", false, igmpV3(1, {igmpV3Record(3, g1, 1)}), {g1}},
      {"IGMPv3 auxiliary word", false, igmpV3(2, {igmpV3Record(4, g1, 0, 1), igmpV3Record(4, g2, 0)}), {g1, g2}},
      {"IGMPv3 truncated record keeps earlier", false, truncated, {g1}},
      {"IGMPv3 count beyond the records", false, igmpV3(5, {igmpV3Record(4, g1, 0)}), {g1}},
      {"IGMPv3 no records", false, igmpV3(0, {igmpV3Record(4, g1, 0)}), {}},
      {"IGMP query", false, {0x11, 1, 0, 0, 0, 0, 0, 0}, {}},
      {"MLDv1 report", true, mldV1, {group6(1)}},
      {"MLDv1 report of 25 bytes", true, mldV1Long, {}},
      {"MLD done", true, mldDone, {}},
      {"MLDv2 report", true, mldV2(3, {mldV2Record(4, group6(2), 0), mldV2Record(1, group6(3), 0),
                                       mldV2Record(1, group6(4), 1)}),
       {group6(2), group6(4)}},
      {"MLDv2 unspecified group", true, mldV2(1, {mldV2Record(4, Bytes(16, 0), 0)}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = c.mld ? mcastParseMld(c.message.data(), static_cast<uint32_t>(c.message.size()))
                               : mcastParseIgmp(c.message.data(), static_cast<uint32_t>(c.message.size()));
    EXPECT_EQ(groupsOf(records), c.joins);
  }
}

class McastProxyTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    core_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Inline);
    core_->currentDevice = &device_;
    ProxyMulticastSettings m;
    m.multicastEnabled = true;
    m.serverMulticastCapable = true;
    core_->setMulticastSettings(m);
    engine_ = std::make_unique<krv::testing::FakePolicyEngine>();
    FlowVerdict allow{};
    allow.result = POLICY_RESULT_ALLOW;
    engine_->setFlowVerdict(allow);
    setMcastPacketSubmit(recordSubmit);
    {
      std::lock_guard<std::mutex> g(g_submittedMu);
      g_submitted.clear();
    }
    addService("mcast", [] { return succeeded(mcastProxyStart()); }, [] { mcastProxyStop(); });
  }
  void TearDown() override {
    TimerServiceTest::TearDown();
    setMcastPacketSubmit(nullptr);
    engine_.reset();
    core_.reset();
  }
  static SilSockAddress v4Group(uint8_t c, uint8_t d) {
    SilSockAddress s{};
    s.m_address.ipv4.addr_family = kSilFamilyIpv4;
    const uint8_t a[4] = {239, 1, c, d};
    std::memcpy(s.m_address.ipv4.addr_b, a, 4);
    return s;
  }
  void join(const SilSockAddress& g) { mcastProcessRecords({{kMcastJoin, kSilFamilyIpv4, g}}, kSilFamilyIpv4); }
  std::vector<FakeSessionCore::SentMessage> reports() { return core_->sentMessages(kRpcMsgMulticastMembership); }
  std::vector<Bytes> submitted() {
    std::lock_guard<std::mutex> g(g_submittedMu);
    return g_submitted;
  }

  ClientDevice device_{};
  std::unique_ptr<FakeSessionCore> core_;
  std::unique_ptr<krv::testing::FakePolicyEngine> engine_;
};

TEST_F(McastProxyTest, GoldenMembershipReportForIpv4AndIpv6) {
  join(v4Group(2, 3));
  SilSockAddress g6{};
  g6.m_address.ipv6.addr_family = kSilFamilyIpv6;
  std::memcpy(g6.m_address.ipv6.addr, group6(9).data(), 16);
  mcastProcessRecords({{kMcastJoin, kSilFamilyIpv6, g6}}, kSilFamilyIpv6);
  const auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].payload, (Bytes{2, 0, 1, 0, 1, 0, 0, 0, 12, 0, 2, 0, 239, 1, 2, 3, 0, 0, 0, 0}));
  Bytes v6 = {23, 0, 1, 0, 1, 0, 0, 0, 24, 0, 23, 0};
  const Bytes g = group6(9);
  v6.insert(v6.end(), g.begin(), g.end());
  v6.insert(v6.end(), {0, 0, 0, 0});
  EXPECT_EQ(r[1].payload, v6);
  EXPECT_EQ(mcastJoinedGroups().size(), 2u);
  // Reported again: nothing is sent.
  join(v4Group(2, 3));
  EXPECT_EQ(reports().size(), 2u);
}

// The gateway decodes what the client sends with a codec of its own.
TEST_F(McastProxyTest, TheGatewayRecordsTheJoinsAndLeaves) {
  join(v4Group(8, 1));
  join(v4Group(8, 2));
  FlowVerdict block{};
  block.result = POLICY_RESULT_BLOCKED;
  engine_->setFlowVerdict(block);
  join(v4Group(8, 2));
  krv::gateway::GatewayDatagramPolicyServer gateway([](uint16_t, Bytes) {});
  for (const auto& m : reports()) gateway.onClientMessage(m.type, m.payload.data(), m.payload.size());
  const auto r = gateway.memberships();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(gateway.malformed(), 0u);
  EXPECT_EQ(r[0].entries[0].first, kMcastJoin);
  EXPECT_EQ(r[0].entries[0].second.address[3], 1);
  EXPECT_EQ(r[2].entries[0].first, kMcastLeave);
  EXPECT_EQ(r[2].entries[0].second.address[3], 2);
}

TEST_F(McastProxyTest, FortyOneLeavesGoAsFortyAndOne) {
  std::vector<McastGroupRecord> leaves;
  for (uint8_t i = 0; i < 41; ++i) leaves.push_back({kMcastLeave, kSilFamilyIpv4, v4Group(0, i)});
  const uint64_t before = vpn::proxy::proxyStatistics().rpcProxy.s_mcast.s_groupMembershipReportsSent.load();
  mcastSendRecords(leaves, kSilFamilyIpv4);
  const auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].payload.size(), 4u + 40 * 16);
  EXPECT_EQ(r[0].payload[2], 40);
  EXPECT_EQ(r[1].payload.size(), 4u + 16);
  EXPECT_EQ(r[1].payload[2], 1);
  EXPECT_EQ(r[1].payload[4], 2);  // a leave
  EXPECT_EQ(r[1].payload[15], 40);
  EXPECT_EQ(vpn::proxy::proxyStatistics().rpcProxy.s_mcast.s_groupMembershipReportsSent.load(), before + 2);
}

TEST_F(McastProxyTest, ARefusedGroupIsNotJoinedAndAJoinedOneIsLeftAtItsNextReport) {
  FlowVerdict block{};
  block.result = POLICY_RESULT_BLOCKED;
  engine_->setFlowVerdict(block);
  join(v4Group(5, 5));
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(mcastJoinedGroups().empty());

  FlowVerdict allow{};
  allow.result = POLICY_RESULT_ALLOW;
  engine_->setFlowVerdict(allow);
  join(v4Group(5, 5));
  ASSERT_EQ(reports().size(), 1u);
  engine_->setFlowVerdict(block);
  join(v4Group(5, 5));
  const auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].payload[4], 2);
  EXPECT_TRUE(mcastJoinedGroups().empty());
  // The verdict was asked for a kind-2 IGMP flow of the generic application.
  const auto q = engine_->verdictQueries().back();
  EXPECT_EQ(q.kind, 2u);
  EXPECT_EQ(q.pid, 2u);
  EXPECT_EQ(q.protocol, 2);
}

TEST_F(McastProxyTest, LinkLocalGroupsAndDisabledMulticastAreNotAdmitted) {
  SilSockAddress local{};
  local.m_address.ipv4.addr_family = kSilFamilyIpv4;
  const uint8_t a[4] = {224, 0, 0, 251};
  std::memcpy(local.m_address.ipv4.addr_b, a, 4);
  join(local);
  EXPECT_TRUE(mcastJoinedGroups().empty());
  core_->setMulticastSettings(ProxyMulticastSettings{});
  join(v4Group(1, 1));
  EXPECT_TRUE(mcastJoinedGroups().empty());
}

TEST_F(McastProxyTest, AGroupSilentForFiveMinutesIsLeftAtTheNextQueryRun) {
  join(v4Group(7, 7));
  clock_->advanceMs(kMcastGroupTimeoutMs);
  mcastRunQuery();
  EXPECT_EQ(reports().size(), 1u);  // exactly 300 s: still joined
  clock_->advanceMs(1);
  mcastRunQuery();
  const auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].payload[4], 2);
  EXPECT_TRUE(mcastJoinedGroups().empty());
  mcastStopQueryTimerNow();
}

uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) { return sumBytes(p, n, sum); }

TEST_F(McastProxyTest, GeneralQueriesCarryTheirFieldsAndSoundChecksums) {
  const Bytes igmp = mcastBuildIgmpQuery(krv::testing::silV4("10.8.0.2"), 0x4321);
  ASSERT_EQ(igmp.size(), 36u);
  EXPECT_EQ(Bytes(igmp.begin(), igmp.begin() + 10), (Bytes{0x46, 0, 0, 36, 0x43, 0x21, 0, 0, 64, 2}));
  EXPECT_EQ(Bytes(igmp.begin() + 12, igmp.begin() + 24), (Bytes{10, 8, 0, 2, 224, 0, 0, 1, 0x94, 4, 0, 0}));
  EXPECT_EQ(finish(sum16(igmp.data(), 24)), 0);
  EXPECT_EQ(Bytes(igmp.begin() + 24, igmp.end()), (Bytes{0x11, 1, igmp[26], igmp[27], 0, 0, 0, 0, 2, 60, 0, 0}));
  EXPECT_EQ(finish(sum16(igmp.data() + 24, 12)), 0);

  const Bytes mld = mcastBuildMldQuery();
  ASSERT_EQ(mld.size(), 76u);
  EXPECT_EQ(Bytes(mld.begin(), mld.begin() + 8), (Bytes{0x60, 0, 0, 0, 0, 36, 0, 1}));
  EXPECT_EQ(Bytes(mld.begin() + 40, mld.begin() + 48), (Bytes{58, 0, 5, 2, 0, 0, 1, 0}));
  EXPECT_EQ(mld[48], 130);
  EXPECT_EQ(mld[53], 100);
  EXPECT_EQ(mld[72], 2);
  EXPECT_EQ(mld[73], 125);
  EXPECT_EQ(finish(sum16(mld.data() + 48, 28, krv::testing::pseudo6(mld.data() + 8, mld.data() + 24, 58, 28))), 0);
}

TEST_F(McastProxyTest, TheQueryTimerPollsWhileNotConnectedAndQueriesEveryTwoMinutesWhenConnected) {
  core_->addVirtualAddress(krv::testing::silV4("10.8.0.2"), 3);
  mcastStartQueryTimerNow();
  EXPECT_TRUE(mcastQueryTimerArmed());
  advanceMs(kMcastQueryIdleMs);
  EXPECT_TRUE(submitted().empty());  // not connected: it only polls again
  EXPECT_TRUE(mcastQueryTimerArmed());
  core_->connectionState = kVpnConnected;
  advanceMs(kMcastQueryIdleMs);
  auto s = submitted();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].size(), 36u);
  EXPECT_EQ(s[1].size(), 76u);
  const uint16_t firstId = static_cast<uint16_t>(s[0][4] << 8 | s[0][5]);
  advanceMs(kMcastQueryActiveMs - 40);
  EXPECT_EQ(submitted().size(), 2u);
  advanceMs(40);
  s = submitted();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(static_cast<uint16_t>(s[2][4] << 8 | s[2][5]), static_cast<uint16_t>(firstId + 1));
  // Stopping sends no leaves and empties the table.
  join(v4Group(3, 3));
  const size_t sent = reports().size();
  mcastStopQueryTimerNow();
  EXPECT_FALSE(mcastQueryTimerArmed());
  EXPECT_EQ(reports().size(), sent);
  EXPECT_TRUE(mcastJoinedGroups().empty());
}

TEST_F(McastProxyTest, WithoutAnIpv4VirtualAddressOnlyTheMldQueryGoes) {
  core_->connectionState = kVpnConnected;
  mcastRunQuery();
  const auto s = submitted();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].size(), 76u);
  mcastStopQueryTimerNow();
}

TEST_F(McastProxyTest, SnoopedPacketsPostTheirJoins) {
  const Bytes report = krv::testing::ipv4Packet(2, {10, 8, 0, 2}, {239, 1, 9, 9}, Bytes{0x16, 0, 0, 0, 239, 1, 9, 9});
  Bytes copy = report;
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{copy.data(), 0, static_cast<uint32_t>(copy.size())}, kIfTypeIp),
            kStatusSuccess);
  mcastSnoopIgmpPacket(info);
  EXPECT_EQ(mcastJoinedGroups().size(), 1u);
  core_->setMulticastSettings(ProxyMulticastSettings{});
  mcastStopQueryTimerNow();
  mcastSnoopIgmpPacket(info);
  EXPECT_TRUE(mcastJoinedGroups().empty());
}

}  // namespace mcast_proxy_test
