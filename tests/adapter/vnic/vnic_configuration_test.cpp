// The virtual adapter's configuration: route lists, the difference of two
// configurations, the pieces of the build, build-and-apply against a
// recording provider, and the release.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/routes/adapter_enum.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/vpn_addresses.h"
#include "adapter/vnic/vnic_configuration.h"
#include "adapter/vnic/vnic_events.h"
#include "adapter/vnic/vnic_include_routes.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/recording_packet_tunnel_provider.h"
#include "config/config_store.h"

namespace vnic_configuration_test {

using krv::testing::RecordingPacketTunnelProvider;

std::string routeText(const tagSIL_NETADDRESS_GENERIC& r) {
  return netAddressText(r) + "/" + std::to_string(silNetPrefixLength(r));
}

std::vector<std::string> texts(const VnicRouteList& list) {
  std::vector<std::string> out;
  for (const auto& r : list.entries()) out.push_back(routeText(r));
  return out;
}

SilSockAddress sock(const char* text) { return toSilSockAddress(makeNetAddress(text, 0)); }

TEST(VnicRouteList, SortedListKeepsOneOfEachRouteInOrder) {
  VnicRouteList list;
  EXPECT_EQ(list.add(makeNetAddress("10.0.0.0", 16)), 0);
  EXPECT_EQ(list.add(makeNetAddress("10.0.0.0", 8)), 0);
  EXPECT_EQ(list.add(makeNetAddress("10.0.0.0", 8)), kStatusAlreadyExists);
  EXPECT_EQ(list.add(makeNetAddress("2001:db8::", 32)), 0);
  EXPECT_EQ(list.add(makeNetAddress("9.0.0.0", 8)), 0);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "2001:db8::/32"}));

  VnicRouteList unsorted(false);
  unsorted.add(makeNetAddress("10.0.0.0", 8));
  unsorted.add(makeNetAddress("9.0.0.0", 8));
  EXPECT_EQ(texts(unsorted), (std::vector<std::string>{"10.0.0.0/8", "9.0.0.0/8"}));
}

VnicConfigInfoWithRoutes baseConfig() {
  VnicConfigInfoWithRoutes c;
  c.vnicConfig.ip[c.vnicConfig.ipCount++] = makeNetAddress("10.8.0.2", 24);
  c.includeRoutes.add(makeNetAddress("0.0.0.0", 1));
  c.excludeRoutes.add(makeNetAddress("128.0.0.0", 1));
  c.dnsServers = {sock("10.8.0.53"), sock("10.8.0.54")};
  c.mtu = 1500;
  return c;
}

TEST(VnicConfigDiff, NamesTheFirstDifferenceInOrder) {
  struct Case {
    const char* name;
    void (*change)(VnicConfigInfoWithRoutes&);
    const char* reason;
  };
  const Case cases[] = {
      {"equal", [](VnicConfigInfoWithRoutes&) {}, nullptr},
      {"mtu", [](VnicConfigInfoWithRoutes& c) { c.mtu = 1392; }, "mtu"},
      {"mtu before routes",
       [](VnicConfigInfoWithRoutes& c) {
         c.mtu = 1392;
         c.includeRoutes.add(makeNetAddress("10.0.0.0", 8));
       },
       "mtu"},
      {"one byte of the session record", [](VnicConfigInfoWithRoutes& c) { c.vnicConfig.dhcp6Options[1023] = 1; },
       "vnicConfig"},
      {"include", [](VnicConfigInfoWithRoutes& c) { c.includeRoutes.add(makeNetAddress("10.0.0.0", 8)); },
       "include routes"},
      {"exclude before dns",
       [](VnicConfigInfoWithRoutes& c) {
         c.excludeRoutes.clear();
         c.dnsServers.pop_back();
       },
       "exclude routes"},
      {"dns server at the same position", [](VnicConfigInfoWithRoutes& c) { c.dnsServers[1] = sock("10.8.0.55"); },
       "dns servers"},
      {"dns order only", [](VnicConfigInfoWithRoutes& c) { std::swap(c.dnsServers[0], c.dnsServers[1]); },
       "dns servers"},
      {"dns count", [](VnicConfigInfoWithRoutes& c) { c.dnsServers.push_back(sock("10.8.0.56")); }, "dns servers"},
      {"dns port only", [](VnicConfigInfoWithRoutes& c) { silSetPort(&c.dnsServers[0], 53); }, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const VnicConfigInfoWithRoutes a = baseConfig();
    VnicConfigInfoWithRoutes b = baseConfig();
    k.change(b);
    const char* reason = vnicConfigDiff(a, b);
    if (k.reason) {
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, k.reason);
    } else {
      EXPECT_EQ(reason, nullptr);
    }
  }
}

AdapterRecord adapter(uint32_t flags, std::vector<std::pair<const char*, uint32_t>> addresses) {
  AdapterRecord r{};
  r.flags = flags;
  for (const auto& [text, prefix] : addresses) r.addresses[r.addressCount++].address = makeNetAddress(text, prefix);
  return r;
}

TEST(VnicLocalSubnets, OnlyAddressesShorterThanAHostOfOrdinaryAdapters) {
  std::vector<AdapterRecord> adapters;
  adapters.push_back(adapter(0, {{"192.168.1.20", 24}, {"192.168.7.7", 32}, {"fd00::5", 64}, {"fd00::6", 128}}));
  adapters.push_back(adapter(ADAPTER_FLAG_LOOPBACK, {{"127.0.0.1", 8}}));
  adapters.push_back(adapter(ADAPTER_FLAG_UTUN, {{"10.8.0.2", 24}}));
  VnicRouteList local;
  vnicLocalSubnets(adapters, local);
  EXPECT_EQ(texts(local), (std::vector<std::string>{"192.168.1.20/24", "fd00::5/64"}));
}

OsRoute hostRoute(const char* destination, const char* ifName) {
  OsRoute r{};
  r.destination = makeNetAddress(destination, 32);
  r.ifName = ifName;
  return r;
}

TEST(VnicSystemHostRoutes, HostRoutesOfPhysicalInterfacesInsideIncludeRoutesAreKept) {
  VnicRouteList include;
  include.add(makeNetAddress("10.0.0.0", 8));
  VnicRouteList peers;
  vnicPeerAddresses({"Peer-10.0.0.9", "Peer-", "Other-10.0.0.10", "Peer-not-an-address"}, peers);
  EXPECT_EQ(texts(peers), (std::vector<std::string>{"10.0.0.9/32"}));
  std::vector<OsRoute> routes{hostRoute("10.0.0.1", "en0"),   hostRoute("10.0.0.2", "utun3"),
                              hostRoute("10.0.0.3", "lo0"),   hostRoute("10.0.0.9", "en0"),
                              hostRoute("11.0.0.1", "en0")};
  OsRoute subnet = hostRoute("10.0.0.0", "en0");
  silNetSetPrefixLength(&subnet.destination, 24);
  routes.push_back(subnet);
  vnicAddSystemHostRoutes(routes, peers, include);
  EXPECT_EQ(texts(include), (std::vector<std::string>{"10.0.0.0/8", "10.0.0.1/32"}));
}

// The sources of a build: one adapter, the session's configuration, DNS
// servers and MTU as the test sets them.
class FakeSources final : public VnicConfigSources {
 public:
  Status adapters(std::vector<AdapterRecord>& out) override {
    out.push_back(adapter(0, {{"192.168.1.20", 24}}));
    return adapterStatus;
  }
  bool policyTunnelsNothing(const VnicRouteList&) override { return false; }
  std::vector<SilSockAddress> dnsServers() override { return dns; }
  Status policySubnets(PolicySubnetList&) override { return 0; }
  Status computeIncludeRoutes(PolicySubnetList& policy, const VnicRouteList& local,
                              const std::vector<SilSockAddress>& servers, VnicRouteList& include) override {
    return vnicComputeIncludeRoutes(policy, local, servers, include, VnicIncludeRouteOptions{});
  }
  std::vector<std::string> peerStateNames() override { return {}; }
  Status systemRoutes(std::vector<OsRoute>&) override { return 0; }
  VnicConfigInfo sessionConfig() override { return session; }
  uint32_t tunnelMtu() override { return mtu; }

  Status adapterStatus = 0;
  std::vector<SilSockAddress> dns{sock("10.8.0.53")};
  VnicConfigInfo session{};
  uint32_t mtu = 1500;
};

class VnicApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VpnExtensionInfo::resetForTesting();
    VpnExtensionInfo::setProvider(provider);
    setVnicConfigSources(&sources);
    vnicInitConfig();
  }
  void TearDown() override {
    setVnicConfigSources(nullptr);
    vnicInitConfig();
    VpnExtensionInfo::resetForTesting();
  }
  krv::testing::ConfigTestEnv config;
  std::shared_ptr<RecordingPacketTunnelProvider> provider = std::make_shared<RecordingPacketTunnelProvider>();
  FakeSources sources;
};

TEST_F(VnicApplyTest, AppliesChangesOnlyAndNamesTheReason) {
  krv::testing::EventCapture events;
  ASSERT_EQ(vnicBuildAndApplyConfig(false), 0);
  ASSERT_EQ(provider->setupCount(), 1u);
  EXPECT_EQ(texts(provider->setups[0].excludeRoutes), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  const std::vector<std::string> include = texts(provider->setups[0].includeRoutes);
  for (const char* q : {"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2", "10.8.0.53/32"}) {
    EXPECT_NE(std::find(include.begin(), include.end(), q), include.end()) << q;
  }
  EXPECT_EQ(provider->setups[0].mtu, 1500u);

  ASSERT_EQ(vnicBuildAndApplyConfig(false), 0);
  EXPECT_EQ(provider->setupCount(), 1u);
  EXPECT_EQ(events.count(krv::vnicev::EV_VNIC_UPDATE_SKIPPED), 1u);

  // A new server also brings its host route, so the include routes differ first.
  sources.dns = {sock("10.8.0.53"), sock("10.8.0.54")};
  ASSERT_EQ(vnicBuildAndApplyConfig(false), 0);
  EXPECT_EQ(provider->setupCount(), 2u);
  EXPECT_TRUE(events.reported(krv::vnicev::EV_VNIC_CONFIG_CHANGE, "include routes")) << events.dump();
  sources.dns = {sock("10.8.0.54"), sock("10.8.0.53")};
  ASSERT_EQ(vnicBuildAndApplyConfig(false), 0);
  EXPECT_EQ(provider->setupCount(), 3u);
  EXPECT_TRUE(events.reported(krv::vnicev::EV_VNIC_CONFIG_CHANGE, "dns servers")) << events.dump();

  ASSERT_EQ(vnicBuildAndApplyConfig(true), 0);
  EXPECT_EQ(provider->setupCount(), 4u);
  EXPECT_TRUE(events.reported(krv::vnicev::EV_VNIC_CONFIG_CHANGE, "force"));
}

// A failed apply leaves the interface as it was, and the record with it: the
// next build applies the same configuration again rather than skipping it.
TEST_F(VnicApplyTest, FailedApplyKeepsTheOldRecordAndFailedBuildKeepsTheOld) {
  krv::testing::EventCapture events;
  krv::testing::FakeSessionCore session{krv::testing::FakeSessionCore::Rpc::Inline};
  provider->setupStatus = kStatusFail;
  const uint32_t mtuBefore = currentVnicConfig().mtu;
  sources.mtu = 1392;
  EXPECT_EQ(vnicBuildAndApplyConfig(false), kStatusFail);
  EXPECT_EQ(currentVnicConfig().mtu, mtuBefore) << "what the interface has";
  EXPECT_EQ(events.count(krv::vnicev::EV_VNIC_APPLY_SETTINGS_FAIL), 1u);
  // The session is told: one still coming up ends ("configuration failed").
  EXPECT_EQ(session.tunnelSettingsFailedReason.load(), 34u);

  provider->setupStatus = kStatusSuccess;
  EXPECT_EQ(vnicBuildAndApplyConfig(false), 0);
  EXPECT_EQ(provider->setupCount(), 2u) << "applied again, not skipped";
  EXPECT_EQ(currentVnicConfig().mtu, 1392u);

  sources.adapterStatus = kStatusNoMemory;
  sources.mtu = 1500;
  EXPECT_EQ(vnicBuildAndApplyConfig(false), kStatusNoMemory);
  EXPECT_EQ(currentVnicConfig().mtu, 1392u);
  EXPECT_EQ(events.count(krv::vnicev::EV_VNIC_INCLUDE_LIST_FAILURE), 1u);
}

// The connected report lets the application's requests in (its answer to
// the log-upload retry comes a few milliseconds after it); such a request
// is served only while the extension counts as connected, so the flag is
// set before the report: a request arriving inside the report is served.
TEST_F(VnicApplyTest, ARequestArrivingWithTheConnectedReportFindsTheTunnelConnected) {
  VpnExtensionInfo::setTunnelInterfaceIndex(7);  // the tunnel interface is known
  std::vector<bool> connectedAtReport;
  provider->onConnected = [&] { connectedAtReport.push_back(VpnExtensionInfo::isConnected()); };
  ASSERT_EQ(vnicBuildAndApplyConfig(true), 0);
  EXPECT_EQ(connectedAtReport, std::vector<bool>{true});
  EXPECT_TRUE(VpnExtensionInfo::isConnected());
  provider->onConnected = nullptr;
}

// Released to reconnect, the adapter keeps an empty record applied (or, when
// traffic before connection is blocked, what it had); released for good, the
// tunnel's settings come off the interface whatever blocks.
TEST_F(VnicApplyTest, ReleaseAppliesTheEmptyRecordWhenReconnectingAndNoSettingsForGood) {
  struct Case {
    bool reconnect;
    uint32_t block;
    size_t setups;
    uint32_t removals;
  };
  for (const Case& c : {Case{true, 0, 1, 0}, Case{true, 1, 0, 0}, Case{false, 0, 0, 1}, Case{false, 1, 0, 1}}) {
    provider->noSettingsCalls = 0;
    SCOPED_TRACE(c.reconnect ? "reconnect" : "no reconnect");
    krv::configSetDword(c.block, "BlockPreConnectedTraffic", nullptr, krv::ConfigScope::Global);
    ASSERT_EQ(vnicBuildAndApplyConfig(true), 0);
    provider->setups.clear();
    VpnExtensionInfo::setConnected(true);
    EXPECT_EQ(vnicReleaseConfig(c.reconnect), 0);
    EXPECT_EQ(provider->setupCount(), c.setups);
    EXPECT_EQ(provider->noSettingsCalls, c.removals);
    EXPECT_TRUE(currentVnicConfig().includeRoutes.empty());
    EXPECT_EQ(currentVnicConfig().mtu, 1500u) << "emptying keeps the MTU";
    EXPECT_FALSE(VpnExtensionInfo::isConnected());
  }
}

TEST_F(VnicApplyTest, PersistedInterfaceConfigurationReadsBackByteExact) {
  config.profile->set("Work");
  VnicConfigInfo info{};
  info.ip[info.ipCount++] = makeNetAddress("10.8.0.2", 24);
  info.wins[info.winsCount++] = sock("10.8.0.1");
  info.dhcp4OptionsLength = 3;
  info.dhcp4Options[0] = 15;
  info.dhcp4Options[1] = 1;
  info.dhcp4Options[2] = 'x';
  info.dhcp6Options[1023] = 0xAB;
  ASSERT_EQ(krv::configSetBinary(&info, sizeof info, "VirtualAddress", nullptr, krv::ConfigScope::ProfileState), 0);
  VnicConfigInfo back{};
  uint32_t size = sizeof back;
  ASSERT_EQ(krv::configGetBinary(&back, &size, "VirtualAddress", nullptr, krv::ConfigScope::ProfileState), 0);
  EXPECT_EQ(size, 2936u);
  EXPECT_EQ(std::memcmp(&info, &back, sizeof info), 0);
}

}  // namespace vnic_configuration_test
