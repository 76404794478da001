#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/tunnel_provider/provider_events.h"
#include "orchestration/tunnel_provider/provider_network_settings.h"
#include "session/vpn_addresses.h"
#include "system_vpn/tunnel_dns.h"
#include "tests/orchestration/tunnel_provider/provider_fixture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/virtual_clock.h"
#include "config/config_store.h"

namespace provider_network_settings_test {

using provider_fixture::ProviderTest;
using namespace krv::netext;

VnicConfigInfoWithRoutes configuration(std::vector<std::pair<std::string, uint32_t>> vips,
                                       std::vector<std::pair<std::string, uint32_t>> include,
                                       std::vector<std::pair<std::string, uint32_t>> exclude, uint32_t mtu) {
  VnicConfigInfoWithRoutes c;
  for (const auto& [text, prefix] : vips) c.vnicConfig.ip[c.vnicConfig.ipCount++] = makeNetAddress(text, prefix);
  for (const auto& [text, prefix] : include) c.includeRoutes.add(makeNetAddress(text, prefix));
  for (const auto& [text, prefix] : exclude) c.excludeRoutes.add(makeNetAddress(text, prefix));
  c.mtu = mtu;
  return c;
}

// The session's configuration: virtual addresses, DNS servers and DHCP options.
VnicConfigInfo session(std::vector<std::pair<std::string, uint32_t>> vips, std::vector<std::string> dns,
                       std::vector<uint8_t> dhcp = {}) {
  VnicConfigInfo s;
  for (const auto& [text, prefix] : vips) s.ip[s.ipCount++] = makeNetAddress(text, prefix);
  for (const std::string& d : dns) {
    const SilAddress a = silAddressFromText(d);
    if (a.m_address.head.addr_family == kSilFamilyIpv6) {
      s.dns6[s.dns6Count++] = a;
    } else {
      s.dns[s.dnsCount++] = a;
    }
  }
  if (!dhcp.empty()) std::memcpy(s.dhcp4Options, dhcp.data(), dhcp.size());
  s.dhcp4OptionsLength = static_cast<uint32_t>(dhcp.size());
  return s;
}

std::vector<uint8_t> option(uint8_t code, const std::string& value) {
  std::vector<uint8_t> o{code, static_cast<uint8_t>(value.size())};
  o.insert(o.end(), value.begin(), value.end());
  return o;
}

class SettingsTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    makeProvider();
  }
  // The session's server, and the local address its transport sends from
  // (empty: none yet).
  void setServer(const std::string& text, const std::string& localText = "") {
    krv::testing::FakeSessionCore::Accessors a;
    SilSockAddress server{}, local{};
    const SilAddress s = silAddressFromText(text);
    std::memcpy(server.m_address.raw, s.m_address.raw, sizeof s.m_address.raw);
    if (!localText.empty()) {
      const SilAddress l = silAddressFromText(localText);
      std::memcpy(local.m_address.raw, l.m_address.raw, sizeof l.m_address.raw);
    }
    a.peers = std::make_pair(server, local);
    session_.setAccessors(a);
  }
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
};

TEST_F(SettingsTest, ContentOverTheRecordingApplier) {
  struct Case {
    const char* name;
    VnicConfigInfoWithRoutes config;
    std::optional<VnicConfigInfo> session;
    bool connected;
    bool synthesizedIpv6;
    TunnelNetworkSettings expected;
  };
  const std::vector<uint8_t> twoDomains = option(15, "corp.example lab.example");
  std::vector<Case> cases;
  {
    TunnelNetworkSettings e;
    e.tunnelRemoteAddress = "192.0.2.7";
    e.mtu = 1500;
    e.ipv4.addresses = {"10.1.2.3"};
    e.ipv4.subnetMasks = {"255.255.255.0"};
    cases.push_back({"pass-through-all: addresses and MTU, no routes, no DNS",
                     configuration({{"10.1.2.3", 24}}, {}, {{"0.0.0.0", 1}}, 1500),
                     session({{"10.1.2.3", 24}}, {"10.0.0.53"}, twoDomains), true, false, e});
  }
  {
    TunnelNetworkSettings e;
    e.tunnelRemoteAddress = "192.0.2.7";
    e.mtu = 1500;
    e.ipv4.addresses = {"169.254.0.1"};
    e.ipv4.subnetMasks = {"255.255.255.255"};
    e.ipv4.includedRoutes = {ipv4DefaultRoute(), {"10.0.0.0", "255.0.0.0", "169.254.0.1"}};
    e.ipv4.excludedRoutes = {{"0.0.0.0", "128.0.0.0", ""}, {"128.0.0.0", "128.0.0.0", ""}};
    e.ipv6.includedRoutes = {ipv6DefaultRoute()};
    e.dns.servers = {"8.8.8.8"};
    cases.push_back({"before connection: 169.254.0.1 as address and gateway",
                     configuration({}, {{"10.0.0.0", 8}}, {{"0.0.0.0", 1}, {"128.0.0.0", 1}}, 1500), std::nullopt,
                     false, false, e});
  }
  {
    TunnelNetworkSettings e;
    e.tunnelRemoteAddress = "192.0.2.7";
    e.mtu = 1500;
    e.ipv4.includedRoutes = {ipv4DefaultRoute(), {"10.0.0.0", "255.0.0.0", ""}};
    e.ipv6.includedRoutes = {ipv6DefaultRoute()};
    e.dns.servers = {"8.8.8.8"};
    cases.push_back({"after connection without a virtual address: none",
                     configuration({}, {{"10.0.0.0", 8}}, {}, 1500), std::nullopt, true, false, e});
  }
  {
    TunnelNetworkSettings e;
    e.tunnelRemoteAddress = "192.0.2.7";
    e.mtu = 1500;
    e.ipv4.addresses = {"10.1.2.3"};
    e.ipv4.subnetMasks = {"255.255.255.0"};
    e.ipv4.includedRoutes = {ipv4DefaultRoute(), {"10.0.0.0", "255.0.0.0", "10.1.2.3"}};
    e.ipv6.addresses = {"fd36:769a:6da1:3f9f:a79:7cc8::"};
    e.ipv6.prefixLengths = {128};
    e.ipv6.includedRoutes = {ipv6DefaultRoute(), {"2001:db8::", 32, "fd36:769a:6da1:3f9f:a79:7cc8::"}};
    e.dns.servers = {"10.0.0.53", "2001:db8::53"};
    cases.push_back({"synthesized IPv6 address",
                     configuration({{"10.1.2.3", 24}}, {{"10.0.0.0", 8}, {"2001:db8::", 32}}, {}, 1500),
                     session({{"10.1.2.3", 24}}, {"10.0.0.53", "10.0.0.53", "2001:db8::53"}), true, true, e});
  }
  {
    TunnelNetworkSettings e;
    e.tunnelRemoteAddress = "192.0.2.7";
    e.mtu = 1392;
    e.tunnelOverheadBytes = 108;
    e.ipv4.addresses = {"10.1.2.3"};
    e.ipv4.subnetMasks = {"255.255.255.255"};
    e.ipv4.includedRoutes = {ipv4DefaultRoute(), {"10.0.0.0", "255.0.0.0", "10.1.2.3"}};
    e.ipv6.includedRoutes = {ipv6DefaultRoute()};
    e.dns.servers = {"10.0.0.53"};
    e.dns.domainName = "corp.example";
    e.dns.searchDomains = {"corp.example", "lab.example"};
    cases.push_back({"MTU 1392 and two search domains",
                     configuration({{"10.1.2.3", 32}}, {{"10.0.0.0", 8}}, {}, 1392),
                     session({{"10.1.2.3", 32}}, {"10.0.0.53"}, twoDomains), true, false, e});
  }
  setServer("192.0.2.7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.vnicConfig = c.session;
    session_.needsSynthesizedIpv6 = c.synthesizedIpv6;
    VpnExtensionInfo::setConnected(c.connected);
    events_.clear();
    ASSERT_EQ(provider_->setupVnic(c.config), kStatusSuccess);
    const auto applied = applier_.applied();
    ASSERT_TRUE(applied.back().has_value());
    EXPECT_EQ(*applied.back(), c.expected);
    EXPECT_EQ(events_.count(krv::providerev::EV_ADDING_SYNTHESIZED_IPV6_VIP), c.synthesizedIpv6 ? 1u : 0u);
    EXPECT_EQ(events_.count(krv::providerev::EV_VNIC_UPDATE_SUCCEEDED), 1u);
  }
}

// A pushed domain the resolver would refuse is left out and logged on its
// own; the other domains and the servers are applied, and what is applied
// passes the resolvers' own check (which fails the whole apply).
TEST_F(SettingsTest, APushedNameThatIsNotADomainIsLeftOutAndTheRestApplied) {
  const std::string label(63, 'a');
  const std::string tooLong = label + "." + label + "." + label + "." + label.substr(1);  // 254 bytes
  struct Case {
    const char* name;
    std::vector<std::string> option15;  // one option each
    std::vector<std::string> applied;
    std::vector<std::string> leftOut;  // as logged
  };
  const std::vector<Case> cases = {
      {"a routing-only prefix", {"~corp.example lab.example"}, {"lab.example"}, {"\"~corp.example\""}},
      {"a comma", {"corp.example,lab.example int.example"}, {"int.example"}, {"\"corp.example,lab.example\""}},
      {"an IDN in UTF-8", {"b\xc3\xbc" "cher.example corp.example"}, {"corp.example"},
       {"\"b\\xc3\\xbccher.example\""}},
      {"an empty label", {"corp..example lab.example"}, {"lab.example"}, {"\"corp..example\""}},
      {"a leading dot", {".corp.example lab.example"}, {"lab.example"}, {"\".corp.example\""}},
      {"over 253 bytes", {tooLong, "lab.example"}, {"lab.example"}, {"\"" + tooLong.substr(0, 64) + "...\""}},
      {"two bad names in one option", {"~a.example b,example c.example"}, {"c.example"},
       {"\"~a.example\"", "\"b,example\""}},
      {"only bad names: servers without domains", {"~corp.example"}, {}, {"\"~corp.example\""}},
      {"good names only", {"corp.example lab.example."}, {"corp.example", "lab.example."}, {}},
  };
  setServer("192.0.2.7");
  VpnExtensionInfo::setConnected(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> options;
    for (const std::string& value : c.option15) {
      ASSERT_LE(value.size(), 255u);
      const std::vector<uint8_t> o = option(15, value);
      options.insert(options.end(), o.begin(), o.end());
    }
    session_.vnicConfig = session({{"10.1.2.3", 32}}, {"10.0.0.53"}, options);
    events_.clear();
    ASSERT_EQ(provider_->setupVnic(configuration({{"10.1.2.3", 32}}, {{"10.0.0.0", 8}}, {}, 1400)), kStatusSuccess);
    const auto applied = applier_.applied();
    ASSERT_TRUE(applied.back().has_value());
    const DnsSettings& dns = applied.back()->dns;
    EXPECT_EQ(dns.servers, std::vector<std::string>{"10.0.0.53"});
    EXPECT_EQ(dns.searchDomains, c.applied);
    EXPECT_EQ(dns.domainName, c.applied.empty() ? std::nullopt : std::optional<std::string>(c.applied.front()));
    std::string error;
    EXPECT_TRUE(checkTunnelDnsSettings(dns, &error)) << error;
    EXPECT_EQ(events_.count(krv::providerev::EV_DNS_DOMAIN_LEFT_OUT), c.leftOut.size()) << events_.dump();
    for (const std::string& logged : c.leftOut) {
      EXPECT_TRUE(events_.reported(krv::providerev::EV_DNS_DOMAIN_LEFT_OUT, logged)) << logged << events_.dump();
    }
  }
}

// The local address the transport sends from goes with the settings, so
// that the host route to the server goes through its uplink.
TEST_F(SettingsTest, TheTransportsLocalAddressGoesWithTheSettings) {
  VpnExtensionInfo::setConnected(true);
  setServer("192.0.2.7", "10.201.2.2");
  ASSERT_EQ(provider_->setupVnic(configuration({}, {{"10.0.0.0", 8}}, {}, 1500)), kStatusSuccess);
  ASSERT_TRUE(applier_.applied().back().has_value());
  EXPECT_EQ(applier_.applied().back()->tunnelRemoteAddress, "192.0.2.7");
  EXPECT_EQ(applier_.applied().back()->tunnelLocalAddress, "10.201.2.2");
}

TEST_F(SettingsTest, NoSettingsTakeThemOff) {
  EXPECT_EQ(provider_->applyVnicSettings(nullptr), kStatusSuccess);
  ASSERT_EQ(applier_.applied().size(), 1u);
  EXPECT_FALSE(applier_.applied()[0].has_value());
}

TEST_F(SettingsTest, RejectedSettingsFailWithTheSystemsDescription) {
  applier_.setAnswer(RecordingSettingsApplier::Answer::kError, ProviderError{"netext", 5, "address in use"});
  TunnelNetworkSettings s;
  EXPECT_EQ(provider_->applyNetworkSettings(&s), kStatusFail);
  EXPECT_TRUE(events_.reported(krv::providerev::EV_VNIC_UPDATE_FAILED, "address in use")) << events_.dump();
}

TEST_F(SettingsTest, TheApplyTimesOutAfterTenSecondsOfVirtualTimeAndIgnoresTheLateAnswer) {
  krv::testing::VirtualClock clock;
  krv::testing::VirtualClock::Scope scope(clock);
  applier_.setAnswer(RecordingSettingsApplier::Answer::kHold);
  TunnelNetworkSettings s;
  Status status = kStatusSuccess;
  krv::testing::runWhileAdvancing(clock, 500, [&] { status = provider_->applyNetworkSettings(&s); });
  EXPECT_EQ(status, kStatusTimeout);
  EXPECT_TRUE(events_.reported(krv::providerev::EV_VNIC_UPDATE_FAILED, "timeout")) << events_.dump();
  applier_.releaseHeld();
  applier_.join();
  EXPECT_EQ(events_.count(krv::providerev::EV_VNIC_UPDATE_SUCCEEDED), 0u);
  EXPECT_EQ(events_.count(krv::providerev::EV_VNIC_UPDATE_FAILED), 1u);
}

TEST_F(SettingsTest, ReadsWaitWhileSettingsAreApplied) {
  applier_.setAnswer(RecordingSettingsApplier::Answer::kHold);
  TunnelNetworkSettings s;
  std::thread apply([&] { (void)provider_->applyNetworkSettings(&s); });
  while (applier_.applied().empty()) std::this_thread::yield();
  std::thread read([&] { provider_->vnicReadAndQueuePackets(); });
  // The read cannot reach the flow while the apply holds the read lock.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_EQ(flow_.readsIssued(), 0u);
  applier_.releaseHeld();
  apply.join();
  read.join();
  EXPECT_EQ(flow_.readsIssued(), 1u);
}

TEST(BringUpVnicImmediately, PerAppTunnelsWaitUnlessAnOverrideSays) {
  struct Case {
    const char* name;
    uint32_t perApp;
    std::optional<uint32_t> globalPresent, globalValue, profilePresent, profileValue;
    bool expected;
  };
  const Case cases[] = {
      {"standard", 0, {}, {}, {}, {}, true},
      {"per-app", 1, {}, {}, {}, {}, false},
      {"per-app, app configuration says yes", 1, 1u, 1u, {}, {}, true},
      {"standard, app configuration says no", 0, 1u, 0u, {}, {}, false},
      {"per-app, override present without a value", 1, 1u, {}, {}, {}, true},
      {"per-app, vendor override says yes", 1, {}, {}, 1u, 1u, true},
      {"global override wins over vendor", 1, 1u, 0u, 1u, 1u, false},
  };
  for (const Case& c : cases) {
    krv::testing::ConfigTestEnv env;
    env.profile->set("Work");
    VpnExtensionInfo::resetForTesting();
    VpnExtensionInfo::setPerAppVpn(c.perApp);
    auto set = [](const std::optional<uint32_t>& v, const char* name, krv::ConfigScope scope) {
      if (v) {
        ASSERT_EQ(krv::configSetDword(*v, name, nullptr, scope), kStatusSuccess);
      }
    };
    set(c.globalPresent, "AppConfigVirtualAdapterInstantConfigurationOverridePresent", krv::ConfigScope::Global);
    set(c.globalValue, "VirtualAdapterInstantConfiguration", krv::ConfigScope::Global);
    set(c.profilePresent, "VendorVirtualAdapterInstantConfigurationOverridePresent",
        krv::ConfigScope::ProfileSettings);
    set(c.profileValue, "VirtualAdapterInstantConfiguration", krv::ConfigScope::ProfileSettings);
    EXPECT_EQ(krv::provider::bringUpVnicImmediately(), c.expected) << c.name;
  }
  VpnExtensionInfo::resetForTesting();
}

}  // namespace provider_network_settings_test
