// The verdict chain: its rule order over every branch, the local-address
// rules of the policy query, the flow records and the close of reported
// flows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/extension/filter/filter_test_support.h"
#include "tests/net/routes/addresses.h"
#include "config/config_store.h"

namespace verdict_chain_test {

using namespace filtertest;
using krv::netext::FilterNewFlowVerdict;
using krv::netext::FilterReport;
using krv::netext::FilterReportEvent;
using krv::netext::ProcessImage;

constexpr uint32_t kNoPolicy = 0xFFFFFFFF;

struct ChainCase {
  const char* name;
  std::optional<std::string> identifier;  // of the flow's owner; none: "macOS Application"
  bool captivePortalRunning;
  bool connected;
  bool perApp;
  uint32_t policyResult;  // kNoPolicy: the policy must not be asked
  bool storeBlock;
  const char* vendorBlock;  // null: no such key
  bool profilePresent;
  const char* whitelist;  // null: no such key
  bool drop;
  bool shouldReport;
  const char* decision;  // the 19083 result text
  bool balloon;
};

// Not connected, blocking on through the store, a profile present: the
// state in which only the earlier rules let a flow pass.
const ChainCase kChainCases[] = {
    {"captive assistant", "com.apple.CaptiveNetworkAssistant", false, false, false, kNoPolicy, true, nullptr, true,
     nullptr, false, false, "allow (captive portal)", false},
    {"captive agent connected", "com.apple.captiveagent", false, true, false, kNoPolicy, false, nullptr, true, nullptr,
     false, true, "allow (captive portal)", false},
    {"webkit while the portal runs", "com.apple.WebKit.Networking", true, false, false, kNoPolicy, true, nullptr, true,
     nullptr, false, false, "allow (captive portal)", false},
    {"webkit without the portal", "com.apple.WebKit.Networking", false, false, false, kNoPolicy, true, nullptr, true,
     nullptr, true, false, "blocked (block if not connected)", true},
    {"configd", "com.apple.configd", false, false, false, kNoPolicy, true, nullptr, true, nullptr, false, false,
     "allow (configd)", false},
    {"per-app", "com.example.app", false, true, true, kNoPolicy, false, nullptr, true, nullptr, false, false,
     "allow (per-app)", false},
    {"policy 0", "com.example.app", false, true, false, 0, false, nullptr, true, nullptr, false, true,
     "POLICY_RESULT_UNDEFINED", false},
    {"policy 1", "com.example.app", false, true, false, 1, false, nullptr, true, nullptr, false, true,
     "POLICY_RESULT_PASSTHRU", false},
    {"policy 2", "com.example.app", false, true, false, 2, false, nullptr, true, nullptr, true, false,
     "POLICY_RESULT_BLOCKED", false},
    {"policy 3", "com.example.app", false, true, false, 3, false, nullptr, true, nullptr, false, true,
     "POLICY_RESULT_ALLOW", false},
    {"policy 4", "com.example.app", false, true, false, 4, false, nullptr, true, nullptr, true, false,
     "POLICY_RESULT_KILL", false},
    {"policy 5", "com.example.app", false, true, false, 5, false, nullptr, true, nullptr, false, true,
     "POLICY_RESULT_ALLOW_N_PASSTHRU", false},
    {"policy 6", "com.example.app", false, true, false, 6, false, nullptr, true, nullptr, false, true,
     "POLICY_RESULT_LOOPBACK", false},
    {"policy 7", "com.example.app", false, true, false, 7, false, nullptr, true, nullptr, false, true,
     "POLICY_RESULT_PASSTHRU_BY_ROUTE", false},
    {"policy 8", "com.example.app", false, true, false, 8, false, nullptr, true, nullptr, false, true,
     "POLICY_RESULT_PENDING", false},
    {"policy 9 has no name", "com.example.app", false, true, false, 9, false, nullptr, true, nullptr, false, true,
     "POLICY_RESULT_UNKNOWN", false},
    {"unknown owner connected", std::nullopt, false, true, false, 3, false, nullptr, true, nullptr, false, true,
     "POLICY_RESULT_ALLOW", false},
    {"not connected, no blocking", "com.example.app", false, false, false, kNoPolicy, false, "no", true, nullptr, false,
     false, "allow (not connected)", false},
    {"vendor blocking alone", "com.example.app", false, false, false, kNoPolicy, false, "yes", true, nullptr, true,
     false, "blocked (block if not connected)", true},
    {"store blocking alone", "com.example.app", false, false, false, kNoPolicy, true, "false", true, nullptr, true,
     false, "blocked (block if not connected)", true},
    {"no profile", "com.example.app", false, false, false, kNoPolicy, true, nullptr, false, nullptr, false, false,
     "allow (no config profile)", false},
    {"whitelisted in another case", "Com.Example.APP", false, false, false, kNoPolicy, true, nullptr, true,
     " com.example.other , COM.EXAMPLE.app", false, false, "allow (whitelist)", false},
    {"not whitelisted", "com.example.app", false, false, false, kNoPolicy, true, nullptr, true, "com.example.other",
     true, false, "blocked (block if not connected)", true},
    {"unknown owner not whitelisted", std::nullopt, false, false, false, kNoPolicy, true, nullptr, true,
     "com.example.app", true, false, "blocked (block if not connected)", true},
};

TEST_F(ContentFilterTest, EveryRuleOfTheChainInOrder) {
  for (const ChainCase& c : kChainCases) {
    SCOPED_TRACE(c.name);
    resolver = std::make_shared<krv::testing::FakeCodeIdentityResolver>();
    if (c.identifier) ownerIs(c.identifier);
    std::vector<ProcessImage> processes = {{1, "launchd", "/sbin/launchd"}};
    if (c.captivePortalRunning) processes.push_back({88, "Captive Network", krv::filter::kCaptivePortalPath});
    resolver->setSnapshot(processes);
    VpnExtensionInfo::setConnected(c.connected);
    VpnExtensionInfo::setPerAppVpn(c.perApp ? 1 : 0);
    VpnExtensionInfo::setProfilePresent(c.profilePresent);
    krv::configSetDword(c.storeBlock ? 1 : 0, "BlockIfNotConnected", nullptr, krv::ConfigScope::Global);
    PlistValue::Dictionary vendor;
    if (c.vendorBlock) vendor["BlockIfNotConnected"] = PlistValue(std::string(c.vendorBlock));
    if (c.whitelist) vendor["AppWhitelist"] = PlistValue(std::string(c.whitelist));
    policy.setFlowVerdict(krv::testing::FakePolicyEngine::verdictOf(c.policyResult == kNoPolicy ? 3 : c.policyResult));
    KRVContentFilterManagerOSX::resetNotificationDateForTesting();
    takeBalloon();
    events.clear();
    const int verdictsBefore = policy.verdictCalls.load();
    const uint32_t flowsBefore = appFlows();

    auto manager = chain(vendor);
    // An owner that cannot be had: no identity token at all.
    const std::optional<IdentityToken> owner = c.identifier ? std::optional(token(4242)) : std::nullopt;
    const uint16_t remotePort = 1000 + static_cast<uint16_t>(&c - kChainCases);  // one app flow per row
    const FilterFlow flow = flowOf("10.8.0.2", 50000, "192.0.2.10", remotePort, 6, owner);
    const FilterNewFlowVerdict verdict = manager->handleNewFlow(flow);

    EXPECT_EQ(verdict.drop, c.drop);
    EXPECT_EQ(verdict.shouldReport, c.shouldReport);
    EXPECT_EQ(lastResultText(), c.decision) << events.dump();
    EXPECT_EQ(events.count(19083), 1u);
    EXPECT_EQ(policy.verdictCalls.load() - verdictsBefore, c.policyResult == kNoPolicy ? 0 : 1);
    // Only allowed flows of a connected tunnel without per-app VPN are
    // recorded, under their owner's process.
    EXPECT_EQ(appFlows() - flowsBefore, c.shouldReport ? 1u : 0u);
    if (c.shouldReport) {
      EXPECT_EQ(appFlowOwner("192.0.2.10", remotePort, 6), c.identifier ? 4242u : 0u);
    }
    const auto balloon = takeBalloon();
    EXPECT_EQ(balloon.has_value(), c.balloon);
    if (balloon) {
      EXPECT_EQ(*balloon, "Connect Strandway to access the network");
    }
    const auto results = events.withId(19083);
    if (!results.empty()) {
      EXPECT_EQ(results.back().arguments[0].text(), c.identifier ? *c.identifier : "macOS Application");
    }
  }
}

TEST_F(ContentFilterTest, ThePolicyIsAskedWithTheOwnerAndTheContentFilterFlag) {
  ownerIs("com.example.app");
  VpnExtensionInfo::setConnected(true);
  policy.setFlowVerdict(krv::testing::FakePolicyEngine::verdictOf(3));
  auto manager = chain();
  manager->handleNewFlow(flowOf("192.0.2.50", 40000, "192.0.2.10", 443, 17));
  FilterFlow inbound = flowOf("192.0.2.50", 22, "198.51.100.7", 51000, 6);
  inbound.direction = FilterDirection::Inbound;
  manager->handleNewFlow(inbound);

  const auto queries = policy.verdictQueries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].kind, kPolicyQueryOutboundFlow);
  EXPECT_EQ(queries[0].appName, u"com.example.app");
  EXPECT_EQ(queries[0].pid, 4242u);
  EXPECT_EQ(queries[0].protocol, 17);
  EXPECT_TRUE(sameEndpoint(queries[0].local, endpoint("192.0.2.50", 40000)));
  EXPECT_TRUE(sameEndpoint(queries[0].remote, endpoint("192.0.2.10", 443)));
  EXPECT_EQ(queries[0].adapterGeneration, 0u);  // not one of the tunnel's addresses
  EXPECT_EQ(queries[0].passive, 0);
  EXPECT_EQ(queries[0].logDecision, 1);
  EXPECT_EQ(queries[0].final, 1);
  EXPECT_EQ(queries[1].kind, kPolicyQueryInboundFlow);  // inbound TCP
  EXPECT_EQ(queries[1].passive, 1);
}

TEST_F(ContentFilterTest, LocalAddressRules) {
  ownerIs("com.example.app");
  VpnExtensionInfo::setConnected(true);
  session.addVirtualAddress(krv::testing::ip("10.8.0.2"), 3);
  policy.setFlowVerdict(krv::testing::FakePolicyEngine::verdictOf(3));
  // An inbound flow the packet path already knows, on its tunnel address.
  vpn::proxy::FlowKey known{};
  known.local = endpoint("10.8.0.2", 5353);
  known.remote = endpoint("198.51.100.7", 5353);
  known.protocol = 17;
  ASSERT_TRUE(vpn::proxy::flowTable()->addFlow(known, 2, 0, 1, 0));

  struct LocalCase {
    const char* name;
    const char* local;
    uint16_t localPort;
    const char* remote;
    FilterDirection direction;
    uint32_t result;
    bool asked;
    const char* askedLocal;  // the local address the policy was given
    uint16_t askedPort;
    uint32_t tunnelIndex;
  };
  const LocalCase cases[] = {
      {"IPv4 multicast", "224.0.0.251", 5353, "224.0.0.251", FilterDirection::Outbound, 5, false, nullptr, 0, 0},
      {"IPv6 multicast", "ff02::fb", 5353, "ff02::fb", FilterDirection::Inbound, 5, false, nullptr, 0, 0},
      {"unbound outbound", "0.0.0.0", 0, "192.0.2.10", FilterDirection::Outbound, 5, false, nullptr, 0, 0},
      {"unbound IPv6 outbound", "::", 0, "2001:db8::10", FilterDirection::Outbound, 5, false, nullptr, 0, 0},
      {"unbound inbound, known flow", "0.0.0.0", 0, "198.51.100.7", FilterDirection::Inbound, 3, true, "10.8.0.2",
       5353, kTunnelIndex},
      {"unbound inbound, unknown flow", "0.0.0.0", 0, "198.51.100.8", FilterDirection::Inbound, 3, true, "0.0.0.0",
       0, 0},
      {"bound virtual address", "10.8.0.2", 40000, "192.0.2.10", FilterDirection::Outbound, 3, true, "10.8.0.2",
       40000, kTunnelIndex},
      {"bound other address", "192.168.1.5", 40000, "192.0.2.10", FilterDirection::Outbound, 3, true, "192.168.1.5",
       40000, 0},
  };
  auto manager = chain();
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = policy.verdictQueries().size();
    FilterFlow flow = flowOf(c.local, c.localPort, c.remote, 5353, 17);
    flow.direction = c.direction;
    EXPECT_EQ(manager->getPolicyForFlow(flow), c.result);
    const auto queries = policy.verdictQueries();
    ASSERT_EQ(queries.size() - before, c.asked ? 1u : 0u);
    if (!c.asked) continue;
    EXPECT_TRUE(sameEndpoint(queries.back().local, endpoint(c.askedLocal, c.askedPort)));
    EXPECT_EQ(queries.back().adapterGeneration, c.tunnelIndex);
  }

  FilterFlow notSocket = flowOf("10.8.0.2", 40000, "192.0.2.10", 443);
  notSocket.socketFlow = false;
  EXPECT_EQ(manager->getPolicyForFlow(notSocket), 0u);
  const uint32_t flows = appFlows();
  const FilterNewFlowVerdict verdict = manager->handleNewFlow(notSocket);
  EXPECT_FALSE(verdict.drop);
  EXPECT_EQ(appFlows(), flows);  // never recorded
}

TEST_F(ContentFilterTest, EndpointTextsThatAreNoAddressGiveAnEmptyAddress) {
  struct EndpointCase {
    krv::netext::FilterEndpoint endpoint;
    uint16_t family;
  };
  const EndpointCase cases[] = {
      {{true, "192.0.2.1", 80}, kSilFamilyIpv4},    {{true, "2001:db8::1", 80}, kSilFamilyIpv6},
      {{true, "example.com", 80}, 0},               {{true, "", 80}, 0},
      {{false, "192.0.2.1", 80}, 0},                {{true, "192.0.2.1.5", 80}, 0},
      {{true, std::string("10.0.0.1\0x", 10), 80}, 0},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.endpoint.hostname);
    const SilSockAddress a = KRVContentFilterManagerOSX::getAddressFromEndpoint(c.endpoint);
    EXPECT_EQ(silFamily(a), c.family);
    if (c.family != 0) {
      EXPECT_EQ(a.m_address.ipv4.port, htons(80));
    }
  }
}

TEST_F(ContentFilterTest, FlowRecordByTheOwnersCodeStatus) {
  VpnExtensionInfo::setConnected(true);
  setenv("TZ", "UTC0", 1);
  tzset();
  struct RecordCase {
    const char* name;
    int32_t status;
    bool built;
    const char* identifier;
    const char* path;
    const char* name_;
    const char* version;
    bool warning;
  };
  const RecordCase cases[] = {
      {"readable", krv::netext::kCodeStatusSuccess, true, "com.example.curl", "/usr/bin/curl", "curl", "8.1", false},
      {"not permitted", krv::netext::kCodeStatusNotPermitted, true, "macOS Application", "/usr/bin/curl", "", "",
       true},
      {"gone", krv::netext::kCodeStatusProcessGone, false, nullptr, nullptr, nullptr, nullptr, false},
      {"other failure", 5, true, "macOS Application", "", "", "", false},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    resolver = std::make_shared<krv::testing::FakeCodeIdentityResolver>();
    resolver->addProcess(token(4242), CodeInfo{"/usr/bin/curl", "com.example.curl", "curl", "8.1"}, c.status);
    events.clear();
    auto manager = chain();
    krv::policy::AppFlowRecord record;
    FilterFlow flow = flowOf("10.8.0.2", 40000, "192.0.2.10", 443);
    flow.hostText = "www.example.com";
    ASSERT_EQ(manager->buildFlowRecord(&record, flow), c.built);
    EXPECT_EQ(events.count(19085), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_TRUE(events.reported(krv::filter::EV_CF_FLOW_NO_CODE_ACCESS, 4242, "/usr/bin/curl"));
    }
    if (!c.built) continue;
    EXPECT_EQ(record.identifier, c.identifier);
    EXPECT_EQ(record.path, c.path);
    EXPECT_EQ(record.name, c.name_);
    EXPECT_EQ(record.version, c.version);
    EXPECT_EQ(record.pid, 4242u);
    EXPECT_EQ(record.url, "www.example.com");
    EXPECT_EQ(record.protocol, 6);
    EXPECT_TRUE(sameEndpoint(record.remote, endpoint("192.0.2.10", 443)));
    // Early on 2026-01-01 UTC on the virtual clock.
    EXPECT_EQ(record.timeText.substr(0, 20), "2026/01/01 00:00:00:");
    EXPECT_EQ(record.timeText.size(), 23u);
  }

  // A pid that names a later process (its start time differs) counts as gone.
  resolver = std::make_shared<krv::testing::FakeCodeIdentityResolver>();
  resolver->addProcess(IdentityToken{4242, 1, 501}, CodeInfo{"/usr/bin/curl", "com.example.curl", "", ""});
  auto manager = chain();
  krv::policy::AppFlowRecord record;
  EXPECT_FALSE(manager->buildFlowRecord(&record, flowOf("10.8.0.2", 40000, "192.0.2.10", 443)));

  // A remote endpoint that is no host endpoint gives no record.
  FilterFlow noHost = flowOf("10.8.0.2", 40000, "192.0.2.10", 443);
  noHost.remote.isHost = false;
  EXPECT_FALSE(manager->buildFlowRecord(&record, noHost));
}

TEST_F(ContentFilterTest, FlowRecordTimesUseTheTwentyFourHourClock) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // 2026-01-01 15:04:05.678 UTC
  const int64_t ns = (1767225600ll + 15 * 3600 + 4 * 60 + 5) * 1'000'000'000ll + 678'000'000ll;
  EXPECT_EQ(krv::filter::formatFlowRecordTime(ns), "2026/01/01 15:04:05:678");
}

TEST_F(ContentFilterTest, TheHostIsTheFlowsOwnTextElseTheSnoopedName) {
  ownerIs("com.example.app");
  VpnExtensionInfo::setConnected(true);
  policy.setFlowVerdict(krv::testing::FakePolicyEngine::verdictOf(3));
  policy.setCachedName(endpoint("192.0.2.10", 0), "snooped.example.com");
  auto manager = chain();
  krv::policy::AppFlowRecord record;
  FilterFlow flow = flowOf("10.8.0.2", 40000, "192.0.2.10", 443);
  ASSERT_TRUE(manager->buildFlowRecord(&record, flow));
  EXPECT_EQ(record.url, "snooped.example.com");
  flow.hostText = "asked.example.com";
  ASSERT_TRUE(manager->buildFlowRecord(&record, flow));
  EXPECT_EQ(record.url, "asked.example.com");
  ASSERT_TRUE(manager->buildFlowRecord(&record, flowOf("10.8.0.2", 40000, "192.0.2.11", 443)));
  EXPECT_EQ(record.url, "");
}

TEST_F(ContentFilterTest, ACloseReportWhileConnectedEndsTheFlowOnce) {
  ownerIs("com.example.app");
  VpnExtensionInfo::setConnected(true);
  policy.setFlowVerdict(krv::testing::FakePolicyEngine::verdictOf(3));
  auto manager = chain();
  const FilterFlow flow = flowOf("10.8.0.2", 40000, "192.0.2.10", 443);
  ASSERT_TRUE(manager->handleNewFlow(flow).shouldReport);
  ASSERT_EQ(appFlows(), 1u);
  vpn::proxy::FlowKey key{};
  key.local = endpoint("10.8.0.2", 40000);
  key.remote = endpoint("192.0.2.10", 443);
  key.protocol = 6;
  auto entry = vpn::proxy::flowTable()->addFlow(key, 4242, 0, 0, 0);
  ASSERT_TRUE(entry);

  // Reports that do not close a socket flow change nothing.
  manager->handleReport(FilterReport{flow, FilterReportEvent::Statistics});
  FilterFlow notSocket = flow;
  notSocket.socketFlow = false;
  manager->handleReport(FilterReport{notSocket, FilterReportEvent::FlowClosed});
  EXPECT_EQ(vpn::proxy::flowTable()->flowCount(), 1u);
  EXPECT_EQ(appFlows(), 1u);

  // While the tunnel is down a close removes nothing.
  VpnExtensionInfo::setConnected(false);
  manager->handleReport(FilterReport{flow, FilterReportEvent::FlowClosed});
  EXPECT_EQ(vpn::proxy::flowTable()->flowCount(), 1u);
  EXPECT_EQ(appFlows(), 1u);
  EXPECT_EQ(events.count(19091), 0u);

  VpnExtensionInfo::setConnected(true);
  manager->handleReport(FilterReport{flow, FilterReportEvent::FlowClosed});
  EXPECT_TRUE(entry->isClosed());
  EXPECT_EQ(vpn::proxy::flowTable()->flowCount(), 0u);
  EXPECT_EQ(appFlows(), 0u);
  EXPECT_TRUE(events.reported(krv::filter::EV_CF_FLOW_CLOSED, "com.example.app", 4242, endpoint("10.8.0.2", 40000),
                              endpoint("192.0.2.10", 443), "Tcp", ""));
  // A second report of the same close finds nothing left to end.
  manager->handleReport(FilterReport{flow, FilterReportEvent::FlowClosed});
  EXPECT_FALSE(entry->markRemoved());
  EXPECT_EQ(vpn::proxy::flowTable()->flowCount(), 0u);

  // The close record names an owner it cannot identify "Unknown".
  resolver->addProcess(token(4242), CodeInfo{}, krv::netext::kCodeStatusProcessGone);
  manager->handleReport(FilterReport{flow, FilterReportEvent::FlowClosed});
  EXPECT_TRUE(events.reported(krv::filter::EV_CF_FLOW_CLOSED, "Unknown", 4242, endpoint("10.8.0.2", 40000),
                              endpoint("192.0.2.10", 443), "Tcp", ""));
}

TEST_F(ContentFilterTest, IdentityReferenceIsStoredOrDeleted) {
  FilterConfiguration withIdentity;
  withIdentity.identityReference = std::vector<uint8_t>{1, 2, 3};
  KRVContentFilterManagerOSX stored(withIdentity, resolver);
  EXPECT_EQ(krv::configCopyBinary("ContentFilterProfileCertificateRef", nullptr, krv::ConfigScope::Global),
            (std::vector<uint8_t>{1, 2, 3}));
  KRVContentFilterManagerOSX deleted(FilterConfiguration{}, resolver);
  EXPECT_FALSE(krv::configCopyBinary("ContentFilterProfileCertificateRef", nullptr, krv::ConfigScope::Global));
}

TEST_F(ContentFilterTest, CaptivePortalProcessNeedsItsWholePath) {
  auto manager = chain();
  struct SnapshotCase {
    const char* name;
    std::optional<std::vector<ProcessImage>> snapshot;
    bool running;
  };
  const std::string path = krv::filter::kCaptivePortalPath;
  const SnapshotCase cases[] = {
      {"running", std::vector<ProcessImage>{{9, "Captive Network", path}}, true},
      {"short command name", std::vector<ProcessImage>{{9, "Captive", path}}, true},
      {"other command", std::vector<ProcessImage>{{9, "bash", path}}, false},
      {"truncated path", std::vector<ProcessImage>{{9, "Captive Network", path.substr(0, 20)}}, false},
      {"empty path", std::vector<ProcessImage>{{9, "Captive Network", ""}}, false},
      {"longer path", std::vector<ProcessImage>{{9, "Captive Network", path + "X"}}, false},
      {"no snapshot", std::nullopt, false},
      {"no process", std::vector<ProcessImage>{}, false},
  };
  for (const SnapshotCase& c : cases) {
    SCOPED_TRACE(c.name);
    resolver->setSnapshot(c.snapshot);
    EXPECT_EQ(manager->isCaptivePortalRunning(), c.running);
  }
}

}  // namespace verdict_chain_test

namespace verdict_chain_test {

TEST(ContentFilterEventsTest, TableIsWellFormedAndInTheCatalogue) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::filter::kContentFilterEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(krv::filter::kContentFilterEvents));
}

}  // namespace verdict_chain_test
