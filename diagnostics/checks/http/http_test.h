// HttpTest: the diagnostics test of the types "http" and "captive-portal"
// (and the web-resource test's HTTP step). It fetches the configured
// address through the system's HTTP client, or the second address when the
// first fails in transport, and records the response (its start), the time
// and the error in its HttpTestResult; the verdict is the result's. A
// server-certificate failure is a diagnostic, not a trust decision: it
// counts as transport success with its platform code (expired -1201,
// untrusted and other certificate errors -1202, unknown root -1203, not yet
// valid -1204). It is skipped while the tunnel is connecting or its server
// unreachable when the policy would tunnel or block every address.
//
// Each attempt waits at most 30 s. cancel() closes the request in flight
// and ends the attempt's wait at once; a completion that comes after its
// attempt is over (time-out, cancel) changes nothing. State changes happen
// under the test's lock, and nothing is called out of the test while it is
// held. The exchange and the policy check come from Parts (the HTTP
// client's data tasks and KRVPolicyCheck by default; tests hand in scripted
// ones).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/model/http_test_result.h"
#include "diagnostics/checks/executor/network_test.h"
#include "diagnostics/checks/executor/test_http_task.h"
#include "platform/url/url.h"
#include "support/http/session/krv_url_session_data_task.h"

namespace krv::diagnostics {

class HttpTest final : public DiagnosticTest {
 public:
  static constexpr int64_t DEFAULT_TIMEOUT_SEC = 30;
  static constexpr uint8_t kProtocolTcp = 6;

  struct Parts {
    // The exchange of the request; null when the HTTP client declines.
    std::function<std::shared_ptr<TestHttpTask>(const platform::UrlRequest&,
                                                support::KRVURLSessionDataTask::CompletionHandler)>
        makeTask;
    std::function<bool(const std::optional<std::string>&, uint8_t)> isTunneledOrBlocked;
  };
  // A KRVURLSession through the tunnel unless the parameters force a bypass,
  // without the trust requirement (a diagnostic), asking for at most the
  // first 256 bytes of the body; KRVPolicyCheck.
  static Parts sessionParts(const DiagnosticTestParameters& parameters);

  explicit HttpTest(const DiagnosticTestParameters& parameters);
  HttpTest(const DiagnosticTestParameters& parameters, Parts parts, int64_t attemptTimeoutSec = DEFAULT_TIMEOUT_SEC);

  void execute(TestConnectionState tessaruState) override;
  void cancel() override;
  std::string summary() override;
  std::shared_ptr<DiagnosticTestResult> getResult() override;
  int64_t timeoutSec() const override { return timeoutSec_; }

  // The platform code of a certificate failure; nothing for another error.
  static std::optional<int64_t> certificateErrorCode(support::KRVLocalizedNetworkError error);

 private:
  struct Attempt;
  bool testUrl(const platform::Url& address);

  const Parts parts_;
  const int64_t attemptTimeoutSec_;
  int64_t timeoutSec_ = DEFAULT_TIMEOUT_SEC;
  std::optional<platform::Url> url_;
  std::optional<platform::Url> url2_;
  const std::shared_ptr<HttpTestResult> result_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::shared_ptr<Attempt> attempt_;  // the attempt in progress
};

}  // namespace krv::diagnostics
