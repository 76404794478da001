// The records' reads of the running engine: adapters from the live roaming
// table (over the adapter table's fakes) matched against the session core's
// local address and named from the interface catalogue, and the connection
// state and configured server.
#include <gtest/gtest.h>

#include "reporting/model/adapter_info.h"
#include "reporting/model/engine/krv_tessaru_state.h"
#include "tests/net/roam/roam_table_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_interface_catalogue.h"
#include "config/named_settings.h"

namespace krv::reporting {
namespace {

using ReportingEngineFactsTest = testing::RoamTableTest;

SilSockAddress ipv4Local(std::array<uint8_t, 4> address) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  std::memcpy(a.m_address.ipv4.addr_b, address.data(), 4);
  return a;
}

TEST_F(ReportingEngineFactsTest, AdaptersOfTheLiveTable) {
  testing::FakeInterfaceCatalogue catalogue;
  catalogue.setInterfaces(std::vector<platform::CatalogueInterface>{{"eth0", "Uplink", "02:00:00:00:00:04", true}});
  addWired("eth0", 4, {192, 0, 2, 5});
  addWired("eth1", 6, {198, 51, 100, 7});
  EXPECT_TRUE(KRVAdapterInfo::adapters().empty());  // no table yet
  ASSERT_EQ(roamStart(), kStatusSuccess);

  auto adapters = KRVAdapterInfo::adapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_FALSE(adapters[0].isTessaruAdapter || adapters[1].isTessaruAdapter);

  session_->setPeerAddresses(ipv4Local({203, 0, 113, 1}), ipv4Local({198, 51, 100, 7}));
  adapters = KRVAdapterInfo::adapters();
  ASSERT_EQ(adapters.size(), 2u);
  for (const KRVAdapterInfo& a : adapters) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.isTessaruAdapter, a.name == "eth1");
    EXPECT_EQ(a.adapterType, kAdapterTypeWired);
    EXPECT_EQ(a.mtu, 1500);
    EXPECT_EQ(a.ipv4Addresses, std::vector<std::string>{a.name == "eth0" ? "192.0.2.5" : "198.51.100.7"});
    EXPECT_EQ(a.displayName, a.name == "eth0" ? std::optional<std::string>("Uplink") : std::nullopt);
  }
}

TEST_F(ReportingEngineFactsTest, ConnectionStateAndConfiguredServer) {
  testing::ConfigTestEnv config;
  config.profile->set("Work");  // the server address is a profile's setting
  EXPECT_EQ(KRVTessaruState::tessaruConnectionState(), kClientStateIdle);
  session_->setClientConnectionState(kClientStateConnected);
  EXPECT_EQ(KRVTessaruState::tessaruConnectionState(), 3);
  EXPECT_FALSE(KRVTessaruState::configuredTessaruServer());
  const std::string server = "vpn.example.com";
  ASSERT_EQ(configSetGwsAddress(server.c_str(), static_cast<uint32_t>(server.size())), kStatusSuccess);
  EXPECT_EQ(KRVTessaruState::configuredTessaruServer(), server);
  const KRVSessionDetails details = KRVTessaruState::tessaruSessionDetails();
  EXPECT_FALSE(details.connectingStatus);  // diagnostic code 0 has no text
}

}  // namespace
}  // namespace krv::reporting
