// WebResourceTestResult: the result of the composite web-resource test,
// which resolves a resource's host name, loads the page, pings the host's
// IPv4 and IPv6 addresses and traces the route to them. Each step's result
// is held here (absent when the step did not run); evaluateStatus derives one
// status and one "WEBR_" summary code for the resource and joins the steps'
// details into one HTML text. The test sets each sub-result after the step
// ran and evaluated it, and calls this result's evaluateStatus last.
//
// The sub-results are shared with the test that ran them. The class adds no
// JSON keys and writes no sub-result: a report carries only the composite
// status, summary and details.
#pragma once

#include <memory>

#include "diagnostics/model/diagnostic_test_result.h"
#include "diagnostics/model/http_test_result.h"
#include "diagnostics/model/ping_test_result.h"
#include "diagnostics/model/tcp_and_traceroute_results.h"
#include "diagnostics/model/vpn_and_name_resolution_results.h"

namespace krv::diagnostics {

class WebResourceTestResult : public DiagnosticTestResult {
 public:
  explicit WebResourceTestResult(const DiagnosticTestParameters& parameters) : DiagnosticTestResult(parameters) {}
  explicit WebResourceTestResult(DecodingTag tag) : DiagnosticTestResult(tag) {}

  std::shared_ptr<NameResolutionTestResult> nameResolutionTestResult;
  std::shared_ptr<HttpTestResult> httpTestResult;
  std::shared_ptr<PingTestResult> ipv4PingTestResult;
  std::shared_ptr<PingTestResult> ipv6PingTestResult;
  std::shared_ptr<TracerouteTestResult> ipv4TracerouteTestResult;
  std::shared_ptr<TracerouteTestResult> ipv6TracerouteTestResult;

  // The worst of the statuses of the pings, the name resolution and the page
  // load (a step that passed never outweighs one that failed), then the
  // page-load and ping rules (the IPv6 ping stands in for an IPv4 ping that
  // got no answer or did not run); then createDetails.
  void evaluateStatus() override;
  // One paragraph per step's outcome, then each sub-result's details.
  void createDetails();
};

}  // namespace krv::diagnostics
