// BuiltNetworkTestFactory: the executor's factory of the extension's tests:
// the bandwidth run's latency, download and upload tests over the HTTP
// client and the interface counters, and the diagnostics tests by type
// (HTTP and captive portal, VPN tunnel, interface, TCP connect, name
// resolution, ping, traceroute, web resource) over the probes, the tunnel's
// DNS and the policy check. The type "unknown" answers null (the executor
// never asks for it).
#pragma once

#include "diagnostics/checks/executor/network_test.h"

namespace krv::diagnostics {

class BuiltNetworkTestFactory final : public NetworkTestFactory {
 public:
  std::shared_ptr<NetworkTest> makeLatencyTest(const support::KRVURLSessionConfiguration& config,
                                               const std::string& serverURL, const BandwidthTestSettings& settings,
                                               const std::shared_ptr<BandwidthTestResult>& result) override;
  std::shared_ptr<NetworkTest> makeDownloadTest(const support::KRVURLSessionConfiguration& config,
                                                const std::string& serverURL, const BandwidthTestSettings& settings,
                                                const std::shared_ptr<BandwidthTestResult>& result,
                                                uint32_t activeAdapterIndex) override;
  std::shared_ptr<NetworkTest> makeUploadTest(const support::KRVURLSessionConfiguration& config,
                                              const std::string& serverURL, const BandwidthTestSettings& settings,
                                              const std::shared_ptr<BandwidthTestResult>& result,
                                              uint32_t activeAdapterIndex) override;
  std::shared_ptr<DiagnosticTest> makeDiagnosticTest(const DiagnosticTestParameters& parameters,
                                                     std::optional<uint32_t> activeAdapterIndex) override;
};

}  // namespace krv::diagnostics
