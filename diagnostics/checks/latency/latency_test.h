// LatencyTest: the first test of a bandwidth run. It sends the configured
// number of small GET requests, one after another, to "<server>/latency"
// with the run's bearer token, times each exchange (from the request's
// write to the end of the response) and stores the smallest time in the
// run's BandwidthTestResult (`latencyMilliseconds`). A request that times
// out (30 s) is skipped; any other network error ends the run with its text
// in `errorDescription`; the whole test is bounded by 30 s per request.
//
// Only real measurements count: a response without timing statistics and a
// request cut short by cancel() add nothing, so the minimum is never a
// false 0.
//
// execute() runs the requests on the calling thread (the executor's queue);
// cancel() may come from any thread, ends the running request at once and
// skips the rest. The requests come from Parts (the HTTP client's data
// tasks by default; tests hand in scripted ones).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/checks/executor/network_test.h"
#include "diagnostics/checks/executor/test_http_task.h"
#include "platform/url/url.h"
#include "support/http/session/krv_url_session_data_task.h"

namespace krv::diagnostics {

class LatencyTest final : public NetworkTest {
 public:
  static constexpr int64_t ITERATION_TIMEOUT_SEC = 30;

  struct Parts {
    // A request whose outcome goes to the handler; null when none can be made.
    std::function<std::shared_ptr<TestHttpTask>(const platform::UrlRequest&,
                                                support::KRVURLSessionDataTask::CompletionHandler)>
        makeRequest;
  };
  // Data tasks of a KRVURLSession made from the configuration.
  static Parts sessionParts(const support::KRVURLSessionConfiguration& config);

  LatencyTest(const std::string& serverURL, const BandwidthTestSettings& settings,
              std::shared_ptr<BandwidthTestResult> result, Parts parts,
              int64_t iterationTimeoutSec = ITERATION_TIMEOUT_SEC);

  void execute(TestConnectionState tessaruState) override;
  void cancel() override;
  std::string summary() override;

  int64_t timeoutSec() const { return timeoutSec_; }
  const platform::UrlRequest& urlRequest() const { return urlRequest_; }

 private:
  class Instance;

  const std::shared_ptr<BandwidthTestResult> result_;
  const Parts parts_;
  const int64_t totalIterations_;
  const int64_t iterationTimeoutSec_;
  const int64_t timeoutSec_;
  platform::UrlRequest urlRequest_;
  std::atomic<bool> done_{false};
  std::mutex curTestLock_;
  std::shared_ptr<Instance> curTestIteration_;
};

}  // namespace krv::diagnostics
