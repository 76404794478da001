// The VPN tunnel test over the session core's double and an in-memory
// configuration store: the snapshot it records, its verdict, a cancel before
// execute.
#include <gtest/gtest.h>

#include <cstring>

#include "diagnostics/model/diagnostic_test_parameters.h"
#include "diagnostics/checks/vpn/tessaru_vpn_test.h"
#include "services/session/session_services.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_session_core.h"
#include "config/config_store.h"
#include "config/named_settings.h"

namespace krv::diagnostics {
namespace {

using reporting::TessaruConnectionState;

SilSockAddress ipv4(std::array<uint8_t, 4> address) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  std::memcpy(a.m_address.ipv4.addr_b, address.data(), 4);
  return a;
}

class VpnTestTest : public ::testing::Test {
 protected:
  VpnTestTest() {
    config_.profile->set("Work");
    setSessionCoreServices(&session_);
    parameters_.type = DiagnosticTestType::tessaruVpn;
    parameters_.name = "VPN";
  }
  ~VpnTestTest() override { setSessionCoreServices(nullptr); }
  std::shared_ptr<TessaruVPNTestResult> run(TestConnectionState state, bool cancelFirst = false) {
    TessaruVPNTest test(parameters_);
    if (cancelFirst) test.cancel();
    test.execute(state);
    test.cancel();  // after the snapshot: changes nothing
    return std::static_pointer_cast<TessaruVPNTestResult>(test.getResult());
  }

  testing::ConfigTestEnv config_;
  testing::FakeSessionCore session_;
  DiagnosticTestParameters parameters_;
};

TEST_F(VpnTestTest, NoStateAndNoSessionRecordAGracefulDisconnect) {
  const auto r = run(std::nullopt);
  EXPECT_EQ(r->tessaruState, TessaruConnectionState::Disconnected);
  EXPECT_FALSE(r->localAddress);
  EXPECT_FALSE(r->serverAddress);
  EXPECT_FALSE(r->serverName);
  EXPECT_EQ(r->disconnectReason, 0);
  EXPECT_EQ(r->wasDisconnectGraceful, true);
  EXPECT_FALSE(r->disconnectDescription);
  EXPECT_EQ(r->status, DiagnosticTestResultStatus::Warn);
  EXPECT_EQ(r->summaryCode(), std::optional<std::string>("TES_DISCONNECT"));
}

TEST_F(VpnTestTest, AConnectedTunnelPassesAndKeepsTheLastDisconnectReason) {
  session_.setClientConnectionState(kClientStateConnected);
  session_.setPeerAddresses(ipv4({203, 0, 113, 1}), ipv4({198, 51, 100, 7}));
  const std::string server = "vpn.corp.test";
  ASSERT_EQ(configSetGwsAddress(server.c_str(), static_cast<uint32_t>(server.size())), kStatusSuccess);
  ASSERT_EQ(configSetDword(7, "LastDisconnectReason", nullptr, ConfigScope::ProfileSettings), kStatusSuccess);
  const auto r = run(TessaruConnectionState::Connected);
  EXPECT_EQ(r->tessaruState, TessaruConnectionState::Connected);
  EXPECT_EQ(r->localAddress, "198.51.100.7");
  EXPECT_EQ(r->serverAddress, "203.0.113.1");
  EXPECT_EQ(r->serverName, server);
  EXPECT_EQ(r->disconnectReason, 7);
  EXPECT_EQ(r->wasDisconnectGraceful, false);
  EXPECT_TRUE(r->disconnectDescription);
  EXPECT_EQ(r->status, DiagnosticTestResultStatus::Pass);
  EXPECT_EQ(r->summaryCode(), std::optional<std::string>("TES_CONNECTED"));
  // An ungraceful disconnect fails.
  EXPECT_EQ(run(TessaruConnectionState::Disconnected)->status, DiagnosticTestResultStatus::Fail);
  EXPECT_EQ(run(TessaruConnectionState::Unreachable)->summaryCode(), std::optional<std::string>("TES_CONN_PROBLEM"));
}

TEST_F(VpnTestTest, ACancelBeforeExecuteRecordsNothing) {
  session_.setClientConnectionState(kClientStateConnected);
  session_.setPeerAddresses(ipv4({203, 0, 113, 1}), ipv4({198, 51, 100, 7}));
  const auto r = run(TessaruConnectionState::Connected, true);
  EXPECT_FALSE(r->tessaruState);
  EXPECT_FALSE(r->localAddress);
  EXPECT_EQ(r->status, DiagnosticTestResultStatus::Unknown);
}

}  // namespace
}  // namespace krv::diagnostics
