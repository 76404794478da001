#include "diagnostics/checks/http/http_test.h"

#include "diagnostics/probes/policy_check/krv_policy_check.h"
#include "localization/localizations.h"
#include "reporting/model/tessaru_connection_state.h"
#include "core/clock.h"
#include "shared/dispatch_group.h"
#include "support/http/krv_localized_network_error.h"
#include "support/http/session/krv_url_session.h"
#include "support/logging/logger.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {

using support::ErrorMessage;
using support::KRVLocalizedNetworkError;
using support::Logger;

// One attempt on one address: over once its completion, its time-out or a
// cancel has decided it.
struct HttpTest::Attempt {
  bool over = false;
  bool success = false;
  std::shared_ptr<TestHttpTask> task;
  KRVDispatchGroup group;
};

namespace {

std::optional<platform::Url> urlOf(const std::optional<std::string>& text) {
  return text ? platform::Url::parse(*text) : std::nullopt;
}

}  // namespace

std::optional<int64_t> HttpTest::certificateErrorCode(KRVLocalizedNetworkError error) {
  switch (error) {
    case KRVLocalizedNetworkError::certificateErrorServerExpired:
      return -1201;
    case KRVLocalizedNetworkError::certificateErrorServerUntrusted:
    case KRVLocalizedNetworkError::certificateError:
      return -1202;
    case KRVLocalizedNetworkError::certificateErrorServerUnkownRoot:
      return -1203;
    case KRVLocalizedNetworkError::certificateErrorServerNotYetValid:
      return -1204;
    default:
      return std::nullopt;
  }
}

HttpTest::Parts HttpTest::sessionParts(const DiagnosticTestParameters& parameters) {
  const support::KRVURLSessionConfiguration config(!parameters.forceBypass.value_or(false), false, std::nullopt,
                                                   support::TCPConnection::DEFAULT_CONNECTION_TIMEOUT_SEC, 0, true);
  auto session = std::make_shared<support::KRVURLSession>(config);
  return Parts{
      [session](const platform::UrlRequest& request, support::KRVURLSessionDataTask::CompletionHandler handler) {
        const auto bytes = static_cast<int64_t>(HttpTestResult::HTTP_BODY_BYTES_TO_INCLUDE);
        return wrapDataTask(session->dataTask(request, bytes, bytes, std::move(handler)));
      },
      [](const std::optional<std::string>& address, uint8_t protocol) {
        return KRVPolicyCheck::isTunneledOrBlocked(address, protocol);
      }};
}

HttpTest::HttpTest(const DiagnosticTestParameters& parameters) : HttpTest(parameters, sessionParts(parameters)) {}

HttpTest::HttpTest(const DiagnosticTestParameters& parameters, Parts parts, int64_t attemptTimeoutSec)
    : parts_(std::move(parts)),
      attemptTimeoutSec_(attemptTimeoutSec),
      url_(urlOf(parameters.url)),
      url2_(urlOf(parameters.url2)),
      result_(std::make_shared<HttpTestResult>(parameters)) {
  if (parameters.url2) timeoutSec_ += DEFAULT_TIMEOUT_SEC;
}

std::string HttpTest::summary() {
  const auto text = [](const std::optional<platform::Url>& u) {
    return u ? std::optional<std::string>(u->absoluteString()) : std::nullopt;
  };
  return "Http (" + support::TextUtil::formatDictionary({{"url", text(url_)}, {"url2", text(url2_)}}) + ")";
}

void HttpTest::execute(TestConnectionState tessaruState) {
  if (!url_) {
    std::lock_guard g(lock_);
    result_->executionError = Localizations::MissingRequiredSettingsForTest();
    return;
  }
  bool allTunneled = false;
  if (parts_.isTunneledOrBlocked) {
    allTunneled = parts_.isTunneledOrBlocked(url_->host(), kProtocolTcp);
    if (allTunneled && url2_) allTunneled = parts_.isTunneledOrBlocked(url2_->host(), kProtocolTcp);
  }
  if (tessaruState && reporting::TessaruConnection::isConnectingOrUnreachable(*tessaruState) && allTunneled) {
    Logger::debug(ErrorMessage::EV_DIAGS_TEST_CANCEL, summary());
    {
      std::lock_guard g(lock_);
      result_->attemptedURLs.push_back(url_->absoluteString());
      if (url2_) result_->attemptedURLs.push_back(url2_->absoluteString());
      result_->executionError = Localizations::CanceledDueToUnreachable();
    }
    cancel();
    return;
  }
  if (!testUrl(*url_) && url2_) (void)testUrl(*url2_);
  done_.store(true);
}

bool HttpTest::testUrl(const platform::Url& address) {
  if (done_.load()) return true;
  auto attempt = std::make_shared<Attempt>();
  attempt->group.enter();
  {
    std::lock_guard g(lock_);
    if (done_.load()) return true;
    result_->responseData.reset();
    result_->httpResponse.reset();
    result_->pageLoadTimeMS.reset();
    result_->executionError.reset();
    result_->certificateErrorCode.reset();
    result_->didTimeOut = false;
    result_->attemptedURLs.push_back(address.absoluteString());
    attempt_ = attempt;
  }
  const uint64_t startNs = processClock().monotonicNs();
  std::weak_ptr<Attempt> weakAttempt = attempt;
  // The handler holds the attempt weakly: once the attempt is over and gone
  // (it lives only during this call) a late completion does nothing.
  std::shared_ptr<TestHttpTask> task;
  if (parts_.makeTask) {
    task = parts_.makeTask(
        platform::UrlRequest(address),
        [this, weakAttempt, startNs](std::vector<uint8_t> data, std::optional<support::HttpConnectionResponse> response,
                                     std::optional<KRVLocalizedNetworkError> error) {
          const auto attempt = weakAttempt.lock();
          if (!attempt) return;
          const double elapsedMs = static_cast<double>(processClock().monotonicNs() - startNs) / 1e6;
          Logger::debug("HttpTest testUrl dataTask complete in " + support::describing(elapsedMs) +
                        "ms with response code: " + std::to_string(response ? response->statusCode : 0));
          bool leave = false;
          {
            std::lock_guard g(lock_);
            if (attempt->over) return;
            result_->responseData = std::move(data);
            if (response) result_->httpResponse = std::make_shared<const support::HttpConnectionResponse>(*response);
            result_->pageLoadTimeMS = elapsedMs;
            bool success = true;
            if (error) {
              if (const auto code = certificateErrorCode(*error)) {
                result_->certificateErrorCode = *code;
                Logger::debug("HttpTest certificate error. Treating as success.");
              } else {
                success = false;
                result_->executionError = support::errorDescription(*error);
                Logger::debug("HttpTest error: " + *result_->executionError +
                              ", code: " + std::string(support::debugString(*error)));
              }
            }
            attempt->over = true;
            attempt->success = success;
            leave = true;
          }
          if (leave) attempt->group.leave();
        });
  }
  {
    std::lock_guard g(lock_);
    attempt->task = task;
    if (!task) {
      attempt->over = true;
      attempt->success = false;
    }
  }
  if (task) {
    task->start();
  } else {
    attempt->group.leave();
  }
  if (!attempt->group.wait(static_cast<uint32_t>(attemptTimeoutSec_))) {
    std::lock_guard g(lock_);
    if (!attempt->over && !done_.load()) {
      result_->didTimeOut = true;
      result_->executionError = Localizations::TestTimedOut();
    }
    attempt->over = true;
  }
  std::shared_ptr<TestHttpTask> inFlight;
  bool success = false;
  {
    std::lock_guard g(lock_);
    inFlight = std::move(attempt->task);
    success = attempt->success;
    if (attempt_ == attempt) attempt_.reset();
  }
  if (inFlight) inFlight->close();
  Logger::debug("HttpTest test to " + address.absoluteString() + ", success=" + (success ? "true" : "false"));
  return success;
}

void HttpTest::cancel() {
  if (done_.exchange(true)) return;
  std::shared_ptr<Attempt> attempt;
  std::shared_ptr<TestHttpTask> inFlight;
  {
    std::lock_guard g(lock_);
    attempt = attempt_;
    if (attempt && !attempt->over) {
      attempt->over = true;
      inFlight = std::move(attempt->task);
    } else {
      attempt.reset();
    }
  }
  if (inFlight) inFlight->close();
  if (attempt) attempt->group.leave();
  Logger::debug("All queued tasks complete.");
}

std::shared_ptr<DiagnosticTestResult> HttpTest::getResult() {
  std::lock_guard g(lock_);
  result_->evaluateStatus();
  return result_;
}

}  // namespace krv::diagnostics
