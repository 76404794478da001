// BuiltNetworkTestFactory: the executor's factory of the tests this build
// has: the bandwidth run's latency, download and upload tests, and the HTTP
// (and captive-portal), VPN tunnel, interface, TCP connect, name-resolution,
// ping and traceroute tests (not yet the web-resource test). A test type whose class is not built answers null, with a debug
// line, so a run leaves it out (and a request that keeps no test at all is
// refused as not configured) rather than reporting an outcome nobody
// measured.
#pragma once

#include "diagnostics/tests/executor/network_test.h"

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
