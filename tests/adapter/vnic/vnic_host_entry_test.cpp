// The engine host's virtual-adapter entry points: apply for the session's
// address (or none before it has one), connect and update by the adapter's
// connection state.
#include <gtest/gtest.h>

#include "session/extension_state/vpn_extension_info.h"
#include "adapter/packet_bridge/packet_bridge_events.h"
#include "session/vpn_addresses.h"
#include "config/config_store.h"
#include "adapter/vnic/vnic_configuration.h"
#include "adapter/vnic/vnic_events.h"
#include "adapter/vnic/vnic_include_routes.h"
#include "adapter/vnic/vnic_work.h"
#include "tests/adapter/vnic/vnic_work_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_extension_services.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/recording_packet_tunnel_provider.h"

namespace vnic_host_entry_test {

using krv::testing::RecordingPacketTunnelProvider;

// Sources with nothing of the system: no adapters, no routes.
class EmptySources final : public VnicConfigSources {
 public:
  Status adapters(std::vector<AdapterRecord>&) override { return 0; }
  bool policyTunnelsNothing(const VnicRouteList&) override { return false; }
  std::vector<SilSockAddress> dnsServers() override { return {}; }
  Status policySubnets(PolicySubnetList&) override { return 0; }
  Status computeIncludeRoutes(PolicySubnetList& p, const VnicRouteList& l, const std::vector<SilSockAddress>& d,
                              VnicRouteList& i) override {
    return vnicComputeIncludeRoutes(p, l, d, i, VnicIncludeRouteOptions{});
  }
  std::vector<std::string> peerStateNames() override { return {}; }
  Status systemRoutes(std::vector<OsRoute>&) override { return 0; }
  VnicConfigInfo sessionConfig() override { return VnicConfigInfo{}; }
  uint32_t tunnelMtu() override { return 1500; }
};

class VnicHostEntryTest : public ::testing::Test {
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
  krv::testing::FakeSessionCore session;
  krv::testing::FakeExtensionServices extension;
  std::shared_ptr<RecordingPacketTunnelProvider> provider = std::make_shared<RecordingPacketTunnelProvider>();
  EmptySources sources;
};

TEST_F(VnicHostEntryTest, BeforeAnAddressNoSettingsUnlessTrafficIsBlocked) {
  EXPECT_EQ(providerApplyVnicForVip(false), 0);
  EXPECT_EQ(provider->noSettingsCalls, 1u);
  EXPECT_EQ(provider->setupCount(), 0u);

  krv::configSetDword(1, "BlockPreConnectedTraffic", nullptr, krv::ConfigScope::Global);
  EXPECT_EQ(providerApplyVnicForVip(false), 0);
  EXPECT_EQ(provider->setupCount(), 1u) << "blocked: the full configuration captures the traffic";

  session.addVirtualAddress(silAddressFromText("10.8.0.2"), 3);
  krv::configSetDword(0, "BlockPreConnectedTraffic", nullptr, krv::ConfigScope::Global);
  EXPECT_EQ(providerApplyVnicForVip(true), 0);
  EXPECT_EQ(provider->setupCount(), 2u);
  EXPECT_EQ(provider->noSettingsCalls, 1u);
}

TEST_F(VnicHostEntryTest, ConnectFinishesThePendingStartAndUpdateNeedsAConnection) {
  session.addVirtualAddress(silAddressFromText("10.8.0.2"), 3);
  EXPECT_EQ(providerVnicUpdate(false), kStatusFail) << "the adapter is down";
  EXPECT_EQ(providerVnicConnect(), 0);
  EXPECT_EQ(extension.startsFinished, 1);
  vnicResetConfig();  // so the next build differs and is applied
  provider->setupStatus = kStatusFail;
  EXPECT_EQ(providerVnicConnect(), kStatusFail);
  EXPECT_EQ(extension.startsFinished, 1) << "a failed apply does not finish the start";
}

TEST_F(VnicHostEntryTest, ConnectWhileConnectingAppliesNothing) {
  session.addVirtualAddress(silAddressFromText("10.8.0.2"), 3);
  vnic_work_fixture::RecordingVnicWorkHost host;
  krv::vnic::setVnicWorkHost(&host);
  ASSERT_EQ(krv::vnic::vnicConfigure(), 0);
  ASSERT_EQ(krv::vnic::vnicStart(), 0);
  krv::vnic::VnicCompletion up;
  krv::vnic::vnicPostWork(krv::vnic::kVnicWorkConnect, false, &up);
  ASSERT_EQ(up.wait(), 0);
  const size_t before = provider->setupCount();
  EXPECT_EQ(providerVnicConnect(), kStatusFail);
  EXPECT_EQ(provider->setupCount(), before);
  EXPECT_EQ(providerVnicUpdate(true), 0);
  EXPECT_EQ(provider->setupCount(), before + 1);
  krv::vnic::vnicShutdown();
  krv::vnic::vnicCleanup();
  krv::vnic::setVnicWorkHost(nullptr);
}

TEST(VnicEventTables, WellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::vnicev::kVnicEvents));
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::pktbev::kPacketBridgeEvents));
}

}  // namespace vnic_host_entry_test
