// The shipped string table "DiagnosticSummaryStrings": every summary code
// that an evaluator can set has its text there, and the table holds no code
// that no evaluator sets.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "diagnostics/model/network_interface_test_result.h"
#include "diagnostics/model/web_resource_test_result.h"
#include "localization/catalogue.h"
#include "platform/bundle/bundle.h"
#include "platform/plist/property_list.h"
#include "tests/diagnostics/model/model_test_support.h"
#include "tests/fixtures/event_capture.h"

namespace krv::diagnostics {
namespace {

using reporting::NetworkTechnologyType;
using reporting::TessaruConnectionState;

// The build's resources as the main bundle, for the life of the object.
class ShippedBundle {
 public:
  ShippedBundle() {
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(testing::buildResourceDirectory(),
                                                                 std::vector<std::string>{"en"}));
    localization::resetTextStoreForTesting();
  }
  ~ShippedBundle() {
    platform::Bundle::setMain(nullptr);
    localization::resetTextStoreForTesting();
  }
};

// Collects the summary code of each evaluated result.
class CodeWalk {
 public:
  template <class Result>
  void evaluate(Result& result) {
    result.evaluateStatus();
    if (const auto& code = result.summaryCode()) {
      codes.insert(*code);
      if (result.summary == "CLDIAG_SUMMARY_" + *code) missing.insert(*code);
    }
  }
  std::set<std::string> codes;
  std::set<std::string> missing;  // codes whose summary fell back to the key
};

DiagnosticTestParameters parametersFor(DiagnosticTestType type) { return modeltest::parametersOf(type); }

std::shared_ptr<PingTestResult> pingRun(DiagnosticTestType type, int lost, int average, const char* error,
                                        bool unresolved) {
  auto ping = std::make_shared<PingTestResult>(parametersFor(type));
  ping->pingTarget = "192.0.2.7";
  if (average >= 0) {
    for (int i = 0; i < 4; ++i) ping->addPingPacketWithRttInMillis(average, PingErrorResponseCode::Success);
    ping->setSummaryStatsWithMinRttInMillis(average, average, average, lost);
  }
  if (error) ping->executionError = error;
  ping->nameResolutionFailed = unresolved;
  return ping;
}

void walkEveryEvaluator(CodeWalk& walk) {
  for (const auto type : {DiagnosticTestType::http, DiagnosticTestType::captivePortal}) {
    for (const int code : {0, 200, 401, 500}) {
      for (const char* body : {"Welcome", "Log in"}) {
        DiagnosticTestParameters parameters = parametersFor(type);
        parameters.captivePortalContent = "Welcome";
        HttpTestResult http(parameters);
        if (code) {
          http.httpResponse = modeltest::responseOf("HTTP/1.1 " + std::to_string(code) + " X");
          http.pageLoadTimeMS = 1;
        }
        http.responseData = modeltest::bytesOf(body);
        walk.evaluate(http);
      }
    }
  }
  for (int64_t raw = 0; raw <= 7; ++raw) {
    TessaruVPNTestResult vpn(parametersFor(DiagnosticTestType::tessaruVpn));
    vpn.tessaruState = reporting::tessaruConnectionStateFromRawValue(raw);
    walk.evaluate(vpn);
  }
  for (const bool found : {false, true}) {
    NameResolutionTestResult name(parametersFor(DiagnosticTestType::resolveName));
    if (found) name.addresses = std::vector<std::string>{"192.0.2.7"};
    walk.evaluate(name);
  }
  for (int scenario = 0; scenario < 4; ++scenario) {
    NetworkInterfaceTestResult nic(parametersFor(DiagnosticTestType::localNetworkingStatus));
    if (scenario > 0) {
      nic.activeAdapter = "en0";
      nic.ipv4RouteTableEntries = NetworkInterfaceTestResult::RouteEntries{
          std::make_shared<reporting::KRVRouteEntry>("default", "10.0.0.1", 3, "en0")};
      NetworkInterfaceStatus status;
      status.name = "en0";
      status.ipAddresses = std::vector<std::string>{scenario == 1 ? "169.254.1.1" : "10.0.0.2"};
      nic.networkInterfaces = {status};
    }
    if (scenario == 3) {
      nic.wifiStatus = WiFiStatus{"en1", std::nullopt, std::nullopt, false};
      nic.wwanStatus = WWANStatus{"pdp_ip0", true, NetworkTechnologyType::EDGE};
    }
    walk.evaluate(nic);
  }
  for (const auto type : {DiagnosticTestType::ping, DiagnosticTestType::webResource}) {
    for (const auto& ping : {pingRun(type, 0, 10, "failed", true), pingRun(type, 0, 10, "failed", false),
                             pingRun(type, 0, -1, nullptr, false), pingRun(type, 2, 10, nullptr, false),
                             pingRun(type, 0, 1001, nullptr, false), pingRun(type, 0, 10, nullptr, false)}) {
      walk.evaluate(*ping);
    }
  }
  for (const bool connected : {false, true}) {
    TCPTestResult tcp(parametersFor(DiagnosticTestType::tcpConnect));
    if (connected) tcp.connectTime = 0.01;
    walk.evaluate(tcp);
  }
  TCPTestResult tcpUnknown(parametersFor(DiagnosticTestType::tcpConnect));
  tcpUnknown.connectOutcomeUnknown = true;
  walk.evaluate(tcpUnknown);
  for (const bool unresolved : {false, true}) {
    TracerouteTestResult trace(parametersFor(DiagnosticTestType::traceroute));
    trace.nameResolutionFailed = unresolved;
    walk.evaluate(trace);
  }
  const auto webPing = [](int lost, int average) {
    auto ping = pingRun(DiagnosticTestType::webResource, lost, average, nullptr, false);
    ping->evaluateStatus();
    return ping;
  };
  const auto page = [](int code) {
    auto http = std::make_shared<HttpTestResult>(parametersFor(DiagnosticTestType::webResource));
    if (code) {
      http->httpResponse = modeltest::responseOf("HTTP/1.1 " + std::to_string(code) + " X");
      http->pageLoadTimeMS = 1;
    }
    http->evaluateStatus();
    return http;
  };
  for (const auto& ping : {webPing(0, 10), webPing(0, -1), webPing(2, 10), webPing(0, 1001)}) {
    WebResourceTestResult web(parametersFor(DiagnosticTestType::webResource));
    web.httpTestResult = page(200);
    web.ipv4PingTestResult = ping;
    walk.evaluate(web);
  }
  for (const int code : {0, 404}) {
    WebResourceTestResult web(parametersFor(DiagnosticTestType::webResource));
    web.httpTestResult = page(code);
    walk.evaluate(web);
  }
  WebResourceTestResult unresolved(parametersFor(DiagnosticTestType::webResource));
  unresolved.nameResolutionTestResult =
      std::make_shared<NameResolutionTestResult>(parametersFor(DiagnosticTestType::webResource));
  unresolved.nameResolutionTestResult->addresses = std::vector<std::string>{};
  walk.evaluate(unresolved);
}

TEST(DiagnosticSummaryTableTest, EveryCodeHasItsShippedText) {
  ShippedBundle bundle;
  CodeWalk walk;
  walkEveryEvaluator(walk);
  EXPECT_TRUE(walk.missing.empty()) << ::testing::PrintToString(walk.missing);

  const std::string path = testing::buildResourceDirectory() + "/en.lproj/DiagnosticSummaryStrings.strings";
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  platform::PlistValue table;
  ASSERT_TRUE(succeeded(platform::plistFromBytes(bytes, &table))) << path;
  const auto* entries = table.as<platform::PlistValue::Dictionary>();
  ASSERT_TRUE(entries);
  std::set<std::string> shipped;
  for (const auto& [key, text] : *entries) {
    ASSERT_TRUE(text.as<std::string>()) << key;
    if (key.starts_with("CLDIAG_SUMMARY_")) shipped.insert(key.substr(15));
  }
  EXPECT_EQ(shipped, walk.codes);  // no stale entry either
}

}  // namespace
}  // namespace krv::diagnostics
