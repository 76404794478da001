// WebResourceTest: the composite diagnostics test of the type
// "web-resource". It checks one web resource from several sides by running
// other tests one after the other on the same parameters: the host's name
// resolution (whose first IPv4 and IPv6 addresses the later steps use), a
// ping of the IPv4 address, a traceroute when that ping failed, the HTTP
// fetch, and, after a failed IPv4 ping, a ping of the IPv6 address and a
// traceroute when that failed too. Their results go into its
// WebResourceTestResult, whose evaluation gives the composite verdict. Its
// limit (60 s, plus 80 s for each address the parameters already carry) is
// checked once every step has ended: beyond it the result is marked timed
// out, with whatever the steps produced.
//
// cancel() may come from any thread: it cancels the sub-test running now
// (which each step records before it starts it) and returns without waiting
// for it; no later step starts, and 44027 is logged when the step ends.
// The sub-tests come from Parts (the built tests by default; tests hand in
// scripted ones).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "diagnostics/model/diagnostic_test_parameters.h"
#include "diagnostics/model/ping_test_result.h"
#include "diagnostics/model/web_resource_test_result.h"
#include "diagnostics/checks/executor/network_test.h"

namespace krv::diagnostics {

class WebResourceTest final : public DiagnosticTest {
 public:
  struct Parts {
    std::function<std::shared_ptr<DiagnosticTest>(const DiagnosticTestParameters&)> makeNameResolution;
    std::function<std::shared_ptr<DiagnosticTest>(const DiagnosticTestParameters&, PingTestType)> makePing;
    std::function<std::shared_ptr<DiagnosticTest>(const DiagnosticTestParameters&, PingTestType)> makeTraceroute;
    std::function<std::shared_ptr<DiagnosticTest>(const DiagnosticTestParameters&)> makeHttp;
  };
  // NameResolutionTest, PingTest, TracerouteTest and HttpTest as built.
  static Parts builtParts();

  explicit WebResourceTest(const DiagnosticTestParameters& parameters, Parts parts = builtParts());

  void execute(TestConnectionState tessaruState) override;
  void cancel() override;
  std::string summary() override { return "WebResource"; }
  std::shared_ptr<DiagnosticTestResult> getResult() override;
  int64_t timeoutSec() const override { return timeoutSec_; }

 private:
  // Runs one sub-test unless the test is over; its result, or null.
  std::shared_ptr<DiagnosticTestResult> runStep(const std::shared_ptr<DiagnosticTest>& test, TestConnectionState state);

  const Parts parts_;
  int64_t timeoutSec_ = 0;
  DiagnosticTestParameters settings_;
  const std::shared_ptr<WebResourceTestResult> result_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::shared_ptr<DiagnosticTest> currentTest_;
};

}  // namespace krv::diagnostics
