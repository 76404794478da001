// Outside text in the details: every text a server, a network or the other
// program supplies reaches the HTML escaped, so markup in a header value, an
// SSID or a hop name can never become markup of the details.
#include <gtest/gtest.h>

#include "diagnostics/model/network_interface_test_result.h"
#include "diagnostics/model/web_resource_test_result.h"
#include "diagnostics/probes/test_classes/krv_traceroute_test.h"
#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using reporting::TessaruConnectionState;

const std::string kPayload = "<img src=x onerror=alert(1)>";
const std::string kEscapedPayload = "&lt;img src=x onerror=alert(1)&gt;";

TEST(DetailsEscapingTest, NamedCases) {
  modeltest::FixtureBundle bundle;
  HttpTestResult http(modeltest::parametersOf(DiagnosticTestType::http));
  http.httpResponse = modeltest::responseOf("HTTP/1.1 200 OK\r\nX-Note: " + kPayload + " 100%s");
  http.pageLoadTimeMS = 3;
  http.evaluateStatus();
  EXPECT_NE(http.details->find("x-note: " + kEscapedPayload + " 100%s<br/>"), std::string::npos) << *http.details;

  NetworkInterfaceTestResult nic(modeltest::parametersOf(DiagnosticTestType::localNetworkingStatus));
  nic.wifiStatus = WiFiStatus{"en0", "<b>", std::nullopt, true};
  nic.evaluateStatus();
  EXPECT_NE(nic.details->find("<td>SSID</td><td>&lt;b&gt;</td>"), std::string::npos) << *nic.details;

  TracerouteTestResult trace(modeltest::parametersOf(DiagnosticTestType::traceroute));
  krv::diagnostics::KRVTracerouteHop hop(1);
  hop.remoteHostAddress = "10.0.0.1";
  hop.remoteHostName = "a&b";
  hop.addPacket(5);
  trace.addTracerouteHop(hop);
  trace.evaluateStatus();
  EXPECT_NE(trace.details->find("<td>a&amp;b [10.0.0.1]</td>"), std::string::npos) << *trace.details;
}

// One result of every class with every outside text set to markup.
std::vector<std::shared_ptr<DiagnosticTestResult>> resultsFullOfMarkup() {
  std::vector<std::shared_ptr<DiagnosticTestResult>> results;
  DiagnosticTestParameters parameters = modeltest::parametersOf(DiagnosticTestType::webResource);
  parameters.host = kPayload;

  auto http = std::make_shared<HttpTestResult>(parameters);
  http->attemptedURLs = {kPayload};
  http->redirectURL = kPayload;
  http->httpResponse = modeltest::responseOf("HTTP/1.1 200 OK\r\nX-Note: " + kPayload);
  http->responseDescription = kPayload;
  http->pageLoadTimeMS = 3;
  http->responseData = modeltest::bytesOf(kPayload);
  results.push_back(http);
  auto failedHttp = std::make_shared<HttpTestResult>(parameters);
  failedHttp->attemptedURLs = {kPayload};
  failedHttp->executionError = kPayload;
  results.push_back(failedHttp);

  for (const auto state : {TessaruConnectionState::Disconnected, TessaruConnectionState::Connecting,
                           TessaruConnectionState::Connected}) {
    auto vpn = std::make_shared<TessaruVPNTestResult>(parameters);
    vpn->tessaruState = state;
    vpn->disconnectDescription = vpn->connectingStatus = vpn->serverName = vpn->serverAddress = vpn->localAddress =
        kPayload;
    results.push_back(vpn);
  }

  auto name = std::make_shared<NameResolutionTestResult>(parameters);
  name->addresses = std::vector<std::string>{kPayload};
  results.push_back(name);
  auto failedName = std::make_shared<NameResolutionTestResult>(parameters);
  failedName->addresses = std::vector<std::string>{kPayload};
  failedName->executionError = kPayload;
  results.push_back(failedName);

  auto nic = std::make_shared<NetworkInterfaceTestResult>(parameters);
  nic->activeAdapter = kPayload;
  nic->wifiStatus = WiFiStatus{kPayload, kPayload, kPayload, true};
  nic->wwanStatus = WWANStatus{kPayload, true, reporting::NetworkTechnologyType::LTE};
  nic->ethernetStatus = EthernetStatus{kPayload, true};
  NetworkInterfaceStatus status;
  status.name = kPayload;
  status.ipAddresses = std::vector<std::string>{kPayload, kPayload};
  nic->networkInterfaces = {status};
  const auto entry = std::make_shared<reporting::KRVRouteEntry>(kPayload, kPayload, 3, kPayload);
  nic->ipv4RouteTableEntries = NetworkInterfaceTestResult::RouteEntries{entry};
  nic->ipv6RouteTableEntries = NetworkInterfaceTestResult::RouteEntries{entry};
  results.push_back(nic);

  auto ping = std::make_shared<PingTestResult>(parameters);
  ping->pingTarget = kPayload;
  ping->addPingPacketWithRttInMillis(4, PingErrorResponseCode::Success);
  results.push_back(ping);
  auto failedPing = std::make_shared<PingTestResult>(parameters);
  failedPing->pingTarget = kPayload;
  failedPing->executionError = kPayload;
  results.push_back(failedPing);

  auto tcp = std::make_shared<TCPTestResult>(parameters);
  tcp->targetHost = tcp->ipAddress = tcp->executionError = kPayload;
  tcp->port = 443;
  results.push_back(tcp);
  auto unresolvedTcp = std::make_shared<TCPTestResult>(parameters);
  unresolvedTcp->targetHost = kPayload;
  results.push_back(unresolvedTcp);

  auto trace = std::make_shared<TracerouteTestResult>(parameters);
  trace->tracerouteTarget = trace->executionError = kPayload;
  for (const uint8_t limit : {1, 2}) {
    krv::diagnostics::KRVTracerouteHop hop(limit);
    hop.remoteHostAddress = kPayload;
    if (limit == 1) hop.remoteHostName = kPayload;
    hop.addPacket(5);
    trace->addTracerouteHop(hop);
  }
  results.push_back(trace);

  auto web = std::make_shared<WebResourceTestResult>(parameters);
  web->nameResolutionTestResult = name;
  web->httpTestResult = http;
  web->ipv4PingTestResult = ping;
  web->ipv6PingTestResult = failedPing;
  web->ipv4TracerouteTestResult = trace;
  results.push_back(web);
  return results;
}

TEST(DetailsEscapingTest, NoRawMarkupReachesAnyDetails) {
  modeltest::FixtureBundle bundle;
  for (const auto& result : resultsFullOfMarkup()) {
    result->evaluateStatus();  // the web-resource result comes last: its steps are evaluated first
    const DiagnosticTestResult& shown = *result;
    SCOPED_TRACE(typeid(shown).name());
    ASSERT_TRUE(result->details);
    EXPECT_EQ(result->details->find("<img"), std::string::npos) << *result->details;
    EXPECT_NE(result->details->find(kEscapedPayload), std::string::npos) << *result->details;
  }
}

}  // namespace
}  // namespace krv::diagnostics
