// The virtual adapter's configuration applied through the packet-tunnel
// provider and the rtnetlink applier to a real tunnel interface "utunN" in a
// namespace of its own: addresses, routes and DNS servers arrive; a build
// that changes only the DNS servers' order applies again (the interface
// record carries the servers, so the change is named "vnicConfig"); an
// identical one is skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/defaults/app_group.h"
#include "system_vpn/netlink_settings_applier.h"
#include "system_vpn/tun_packet_flow.h"
#include "system_vpn/tunnel_provider_host.h"
#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "orchestration/tunnel_provider/provider_lock_files.h"
#include "orchestration/tunnel_provider/provider_state.h"
#include "session/vpn_addresses.h"
#include "adapter/vnic/vnic_configuration.h"
#include "adapter/vnic/vnic_events.h"
#include "adapter/vnic/vnic_include_routes.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_extension_services.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/recording_engine_host.h"
#include "tests/fixtures/temp_dir.h"

namespace vnic_apply_tun_test {

// The session's configuration and DNS servers from the fake session core;
// nothing of the device's adapters or routes.
class SessionSources final : public VnicConfigSources {
 public:
  explicit SessionSources(krv::testing::FakeSessionCore& session) : session_(session) {}
  Status adapters(std::vector<AdapterRecord>&) override { return 0; }
  bool policyTunnelsNothing(const VnicRouteList&) override { return false; }
  std::vector<SilSockAddress> dnsServers() override {
    std::vector<SilSockAddress> out;
    for (const SilAddress& a : vnicDnsServers(*session_.vnicConfig, silAddressFromText("8.8.8.8"))) {
      out.push_back(toSilSockAddress(silNetFromAddress(&a)));
    }
    return out;
  }
  Status policySubnets(PolicySubnetList&) override { return 0; }
  Status computeIncludeRoutes(PolicySubnetList& p, const VnicRouteList& l, const std::vector<SilSockAddress>& d,
                              VnicRouteList& i) override {
    return vnicComputeIncludeRoutes(p, l, d, i, VnicIncludeRouteOptions{});
  }
  std::vector<std::string> peerStateNames() override { return {}; }
  Status systemRoutes(std::vector<OsRoute>&) override { return 0; }
  VnicConfigInfo sessionConfig() override { return *session_.vnicConfig; }
  uint32_t tunnelMtu() override { return 1500; }

 private:
  krv::testing::FakeSessionCore& session_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VnicApplyTun, SessionConfigurationReachesTheTunnelInterface) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace dev("vnic");
  krv::testing::NetNamespace gw("vgw");
  ASSERT_TRUE(dev.ok() && gw.ok());
  ASSERT_TRUE(dev.linkTo(gw, "veth0", "10.1.0.2/24", "veth1", "10.1.0.1/24"));
  ASSERT_EQ(dev.exec("ip route add default via 10.1.0.1"), 0);

  krv::testing::TempDir temp;
  krv::testing::ConfigTestEnv config;
  krv::testing::FakeExtensionServices extension;
  krv::testing::FakeSessionCore session;
  krv::testing::ManualDispatch dispatch;
  providerStateResetForTesting();
  krv::provider::providerUnitResetForTesting();
  providerLockFilesResetForTesting();
  VpnExtensionInfo::resetForTesting();
  krv::platform::setAppGroupRoot(temp.path());
  const std::string resolvConf = temp.file("resolv.conf");

  std::unique_ptr<krv::netext::TunPacketFlow> flow;
  std::unique_ptr<krv::netext::NetlinkSettingsApplier> applier;
  Status status = kStatusFail;
  Status applierStatus = kStatusFail;
  dev.runInside([&] {
    flow = krv::netext::TunPacketFlow::create(&status);
    if (flow) applier = krv::netext::NetlinkSettingsApplier::create(flow->interfaceIndex(), resolvConf, &applierStatus);
  });
  ASSERT_TRUE(flow) << statusName(status);
  ASSERT_TRUE(applier) << statusName(applierStatus);
  const std::string name = flow->name();

  VnicConfigInfo info{};
  info.ip[info.ipCount++] = makeNetAddress("10.77.0.2", 24);
  info.dns[info.dnsCount++] = silAddressFromText("10.77.0.53");
  info.dns[info.dnsCount++] = silAddressFromText("10.77.0.54");
  session.vnicConfig = info;
  session.addVirtualAddress(silAddressFromText("10.77.0.2"), 3);
  SessionSources sources(session);
  setVnicConfigSources(&sources);
  vnicInitConfig();

  {
    auto host = new krv::testing::RecordingEngineHost();  // the provider takes over its reference
    krv::netext::TunnelProviderHost system(dispatch.dispatcher(), *flow, *applier);
    TunnelProtocolConfiguration protocol;
    protocol.serverAddress = "gw.example.test";
    std::shared_ptr<krv::provider::PacketTunnelProviderImpl> provider = krv::provider::PacketTunnelProviderImpl::create(system, protocol, 0, host);
    ASSERT_TRUE(provider);
    VpnExtensionInfo::setProvider(provider);

    krv::testing::EventCapture events;
    ASSERT_EQ(vnicBuildAndApplyConfig(false), 0) << events.dump();
    std::string addresses;
    std::string routes;
    dev.exec("ip -4 addr show dev " + name, &addresses);
    dev.exec("ip -4 route show dev " + name, &routes);
    EXPECT_NE(addresses.find("10.77.0.2"), std::string::npos) << addresses;
    EXPECT_NE(routes.find("10.77.0.53"), std::string::npos) << routes;
    EXPECT_NE(routes.find("224.0.0.0/5"), std::string::npos) << routes;
    const std::string resolv = readFile(resolvConf);
    EXPECT_NE(resolv.find("nameserver 10.77.0.53"), std::string::npos) << resolv;
    EXPECT_LT(resolv.find("10.77.0.53"), resolv.find("10.77.0.54")) << resolv;

    // The same servers in the other order: only the DNS list differs.
    std::swap(info.dns[0], info.dns[1]);
    session.vnicConfig = info;
    events.clear();
    ASSERT_EQ(vnicBuildAndApplyConfig(false), 0);
    EXPECT_EQ(events.count(krv::vnicev::EV_VNIC_CONFIG_CHANGE), 1u) << events.dump();
    EXPECT_TRUE(events.reported(krv::vnicev::EV_VNIC_CONFIG_CHANGE, "vnicConfig")) << events.dump();

    events.clear();
    ASSERT_EQ(vnicBuildAndApplyConfig(false), 0);
    EXPECT_EQ(events.count(krv::vnicev::EV_VNIC_UPDATE_SKIPPED), 1u) << events.dump();
    EXPECT_EQ(events.count(krv::vnicev::EV_VNIC_CONFIG_CHANGE), 0u);

    VpnExtensionInfo::setProvider(nullptr);
    provider.reset();
    dispatch.pump();
  }
  setVnicConfigSources(nullptr);
  vnicInitConfig();
  applier.reset();
  flow.reset();
  providerLockFilesResetForTesting();
  providerStateResetForTesting();
  krv::provider::providerUnitResetForTesting();
  VpnExtensionInfo::resetForTesting();
  krv::platform::setAppGroupRoot("");
}

}  // namespace vnic_apply_tun_test
