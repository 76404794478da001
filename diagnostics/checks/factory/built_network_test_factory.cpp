#include "diagnostics/checks/factory/built_network_test_factory.h"

#include "diagnostics/model/diagnostic_test_parameters.h"
#include "diagnostics/checks/bandwidth/bandwidth_test.h"
#include "diagnostics/checks/http/http_test.h"
#include "diagnostics/checks/interface/network_interface_test.h"
#include "diagnostics/checks/latency/latency_test.h"
#include "diagnostics/checks/name_resolution/name_resolution_test.h"
#include "diagnostics/checks/ping/ping_test.h"
#include "diagnostics/checks/tcp/tcp_test.h"
#include "diagnostics/checks/traceroute/traceroute_test.h"
#include "diagnostics/checks/vpn/tessaru_vpn_test.h"
#include "diagnostics/checks/web_resource/web_resource_test.h"
#include "support/logging/logger.h"

namespace krv::diagnostics {

std::shared_ptr<NetworkTest> BuiltNetworkTestFactory::makeLatencyTest(
    const support::KRVURLSessionConfiguration& config, const std::string& serverURL,
    const BandwidthTestSettings& settings, const std::shared_ptr<BandwidthTestResult>& result) {
  return std::make_shared<LatencyTest>(serverURL, settings, result, LatencyTest::sessionParts(config));
}

std::shared_ptr<NetworkTest> BuiltNetworkTestFactory::makeDownloadTest(
    const support::KRVURLSessionConfiguration& config, const std::string& serverURL,
    const BandwidthTestSettings& settings, const std::shared_ptr<BandwidthTestResult>& result,
    uint32_t activeAdapterIndex) {
  return DownloadBandwidthTest::create(settings, serverURL, result, activeAdapterIndex,
                                       BandwidthTest::systemParts(config));
}

std::shared_ptr<NetworkTest> BuiltNetworkTestFactory::makeUploadTest(const support::KRVURLSessionConfiguration& config,
                                                                     const std::string& serverURL,
                                                                     const BandwidthTestSettings& settings,
                                                                     const std::shared_ptr<BandwidthTestResult>& result,
                                                                     uint32_t activeAdapterIndex) {
  return UploadBandwidthTest::create(settings, serverURL, result, activeAdapterIndex,
                                     BandwidthTest::systemParts(config));
}

std::shared_ptr<DiagnosticTest> BuiltNetworkTestFactory::makeDiagnosticTest(
    const DiagnosticTestParameters& parameters, std::optional<uint32_t> activeAdapterIndex) {
  switch (parameters.type) {
    case DiagnosticTestType::tessaruVpn:
      return std::make_shared<TessaruVPNTest>(parameters);
    case DiagnosticTestType::ping:
      return std::make_shared<PingTest>(parameters, PingTestType::Host);
    case DiagnosticTestType::http:
    case DiagnosticTestType::captivePortal:
      return std::make_shared<HttpTest>(parameters);
    case DiagnosticTestType::webResource:
      return std::make_shared<WebResourceTest>(parameters);
    case DiagnosticTestType::traceroute:
      return std::make_shared<TracerouteTest>(parameters, PingTestType::IPV4);
    case DiagnosticTestType::resolveName:
      return std::make_shared<NameResolutionTest>(parameters);
    case DiagnosticTestType::tcpConnect:
      return std::make_shared<TCPTest>(parameters);
    case DiagnosticTestType::localNetworkingStatus:
      return std::make_shared<NetworkInterfaceTest>(parameters, activeAdapterIndex);
    default:
      break;
  }
  support::Logger::debug("No diagnostics test of the type " + std::string(rawValue(parameters.type)) + ".");
  return nullptr;
}

}  // namespace krv::diagnostics
