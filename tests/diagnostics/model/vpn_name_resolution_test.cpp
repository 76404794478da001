// The tunnel-connection and name-resolution results.
#include <gtest/gtest.h>

#include "diagnostics/model/vpn_and_name_resolution_results.h"
#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using reporting::TessaruConnectionState;
using Status = DiagnosticTestResultStatus;

TEST(TessaruVPNTestResultTest, EveryStateWithAndWithoutAGracefulDisconnect) {
  modeltest::FixtureBundle bundle;
  const struct {
    TessaruConnectionState state;
    Status status;
    Status gracefulStatus;
    std::optional<std::string> code;
    const char* label;
  } cases[] = {
      {TessaruConnectionState::Disconnected, Status::Fail, Status::Warn, "TES_DISCONNECT", "Disconnected"},
      {TessaruConnectionState::Idle, Status::Warn, Status::Warn, "TES_DISCONNECT", "Idle"},
      {TessaruConnectionState::Connecting, Status::Fail, Status::Fail, "TES_CONNECTING", "Connecting"},
      {TessaruConnectionState::Connected, Status::Pass, Status::Pass, "TES_CONNECTED", "Connected"},
      {TessaruConnectionState::Unreachable, Status::Fail, Status::Fail, "TES_CONN_PROBLEM", "Unreachable"},
      {TessaruConnectionState::Passthru, Status::Warn, Status::Warn, "TES_DISCONNECT", "Disconnected"},
      {TessaruConnectionState::Roaming, Status::Warn, Status::Warn, std::nullopt, "Unknown"},
      {TessaruConnectionState::Unloaded, Status::Warn, Status::Warn, "TES_DISCONNECT", "Unloaded"},
  };
  for (const auto& c : cases) {
    for (const std::optional<bool> graceful : {std::optional<bool>(), std::optional<bool>(false),
                                               std::optional<bool>(true)}) {
      SCOPED_TRACE(std::string(c.label) + " graceful " + (graceful ? (*graceful ? "true" : "false") : "absent"));
      TessaruVPNTestResult result(modeltest::parametersOf(DiagnosticTestType::tessaruVpn));
      result.tessaruState = c.state;
      result.wasDisconnectGraceful = graceful;
      result.evaluateStatus();
      EXPECT_EQ(result.status, graceful.value_or(false) ? c.gracefulStatus : c.status);
      EXPECT_EQ(result.summaryCode(), c.code);
      EXPECT_EQ(result.summary.has_value(), c.code.has_value());
      EXPECT_TRUE(result.details->starts_with(std::string("<p>Strandway status: ") + c.label + "</p>"));
    }
  }

  TessaruVPNTestResult stateless(modeltest::parametersOf(DiagnosticTestType::tessaruVpn));
  stateless.evaluateStatus();
  EXPECT_EQ(stateless.status, Status::Unknown);
  EXPECT_FALSE(stateless.summaryCode());
  EXPECT_FALSE(stateless.details);
}

TEST(TessaruVPNTestResultTest, GoldenDetails) {
  modeltest::FixtureBundle bundle;
  TessaruVPNTestResult result(modeltest::parametersOf(DiagnosticTestType::tessaruVpn));
  result.tessaruState = TessaruConnectionState::Disconnected;
  result.serverName = "gw.example.test";
  result.serverAddress = "192.0.2.1";
  result.localAddress = "10.0.0.5";
  result.evaluateStatus();
  EXPECT_EQ(result.details,
            "<p>Strandway status: Disconnected</p><p></p><table><tr><td>Server name</td><td>gw.example.test</td></tr>"
            "<tr><td>Server address</td><td>192.0.2.1</td></tr><tr><td>Local address</td><td>10.0.0.5</td></tr>"
            "</table>");

  result.disconnectDescription = "Server <closed> & gone";
  result.evaluateStatus();
  EXPECT_EQ(result.details,
            "<p>Strandway status: Disconnected</p><p>Disconnect reason: Server &lt;closed&gt; &amp; gone</p><p></p>");

  TessaruVPNTestResult connecting(modeltest::parametersOf(DiagnosticTestType::tessaruVpn));
  connecting.tessaruState = TessaruConnectionState::Connecting;
  connecting.connectingStatus = "Authenticating";
  connecting.disconnectDescription = "only shown when disconnected";
  connecting.evaluateStatus();
  EXPECT_EQ(connecting.details,
            "<p>Strandway status: Connecting</p><p>Connecting status: <b>Authenticating</b></p><p></p><p></p>"
            "<table></table>");
}

TEST(NameResolutionTestResultTest, StatusAndDetails) {
  modeltest::FixtureBundle bundle;
  DiagnosticTestParameters parameters = modeltest::parametersOf(DiagnosticTestType::resolveName);
  parameters.host = "www.example.test";
  const struct {
    const char* what;
    std::optional<std::vector<std::string>> addresses;
    std::optional<std::string> error;
    Status status;
    const char* details;
  } cases[] = {
      {"one address", std::vector<std::string>{"192.0.2.7"}, std::nullopt, Status::Pass,
       "<p>Host name www.example.test resolved to 1 address</p><h3>Addresses for host:</h3><p>192.0.2.7</p>"},
      {"two addresses", std::vector<std::string>{"192.0.2.7", "2001:db8::7"}, std::nullopt, Status::Pass,
       "<p>Host name www.example.test resolved to 2 addresses</p><h3>Addresses for host:</h3><p>192.0.2.7</p>"
       "<p>2001:db8::7</p>"},
      {"empty list", std::vector<std::string>{}, std::nullopt, Status::Fail,
       "<p>Host name www.example.test resolved to 0 addresses</p>"},
      {"no list", std::nullopt, std::nullopt, Status::Fail, ""},
      {"error", std::vector<std::string>{"192.0.2.7"}, "No <answer>", Status::Pass,
       "<p>Host name www.example.test resolved to 1 address</p><p>No &lt;answer&gt;</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NameResolutionTestResult result(parameters);
    EXPECT_EQ(result.hostName, "www.example.test");
    result.addresses = c.addresses;
    result.executionError = c.error;
    result.evaluateStatus();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.summaryCode(), c.status == Status::Pass ? "NAME_PASS" : "NAME_FAIL");
    EXPECT_EQ(result.details, c.details);
  }
}

TEST(NameResolutionTestResultTest, GetFirstAddress) {
  NameResolutionTestResult result(modeltest::parametersOf(DiagnosticTestType::resolveName));
  EXPECT_FALSE(result.getFirstAddress(2));
  result.addresses = std::vector<std::string>{"host.example.test", "2001:db8::1", "1.2.3", "192.0.2.7", "10.0.0.1"};
  EXPECT_EQ(result.getFirstAddress(NameResolutionTestResult::kFamilyIPv4), "192.0.2.7");
  EXPECT_EQ(result.getFirstAddress(NameResolutionTestResult::kFamilyIPv6), "2001:db8::1");
  for (int32_t other : {0, 10, 23, 31, -2}) EXPECT_FALSE(result.getFirstAddress(other)) << other;

  result.addresses = std::vector<std::string>{"fe80::1%", "fe80::1%en0", std::string("192.0.2.9\0x", 11)};
  EXPECT_EQ(result.getFirstAddress(30), "fe80::1%en0");  // a zone is kept as stored
  EXPECT_FALSE(result.getFirstAddress(2));                // an embedded NUL is no literal
  result.addresses = std::vector<std::string>{"only.names.test", "localhost"};
  EXPECT_FALSE(result.getFirstAddress(2));
  EXPECT_FALSE(result.getFirstAddress(30));
}

}  // namespace
}  // namespace krv::diagnostics
