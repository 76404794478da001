// The HTTP test against scripted exchanges: a 200 and a 404 (no second
// address), a transport error that falls back to the second address, the
// certificate codes counted as success, a silent server timed out in
// virtual time, cancel before and during an attempt (which ends the wait at
// once), the skip while the tunnel cannot carry it, and missing settings.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "diagnostics/checks/http/http_test.h"
#include "localization/localizations.h"
#include "support/http/krv_localized_network_error.h"
#include "support/logging/error_message.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/scripted_test_http_task.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::diagnostics {
namespace {

using reporting::TessaruConnectionState;
using support::ErrorMessage;
using support::KRVLocalizedNetworkError;

using Answer = testing::ScriptedTestHttpTask::Answer;

class HttpTestTest : public ::testing::Test {
 protected:
  HttpTestTest() : scope_(clock_) {
    parameters_.type = DiagnosticTestType::http;
    parameters_.url = "https://www.corp.test/";
    parameters_.url2 = "https://backup.corp.test/";
  }
  HttpTest::Parts parts() {
    return HttpTest::Parts{
        [this](const platform::UrlRequest& request,
               support::KRVURLSessionDataTask::CompletionHandler handler) -> std::shared_ptr<TestHttpTask> {
          std::lock_guard g(mu_);
          if (answers_.empty()) return nullptr;
          auto e = std::make_shared<testing::ScriptedTestHttpTask>(request, std::move(handler), answers_.front());
          answers_.pop_front();
          made_.push_back(e);
          return e;
        },
        [this](const std::optional<std::string>& host, uint8_t protocol) {
          asked_.push_back(host.value_or("") + "/" + std::to_string(protocol));
          return tunneled_;
        }};
  }
  std::shared_ptr<HttpTestResult> resultOf(HttpTest& test) {
    return std::static_pointer_cast<HttpTestResult>(test.getResult());
  }
  size_t madeCount() {
    std::lock_guard g(mu_);
    return made_.size();
  }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_;
  testing::ServiceLogCapture log_;
  DiagnosticTestParameters parameters_;
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<std::shared_ptr<testing::ScriptedTestHttpTask>> made_;
  std::vector<std::string> asked_;
  bool tunneled_ = false;
};

TEST_F(HttpTestTest, AnyAnswerIsATransportSuccessAndTheSecondAddressIsNotTried) {
  for (const int64_t status : {200, 404}) {
    made_.clear();
    answers_ = {Answer::withStatus(status), Answer::withStatus(200)};
    HttpTest test(parameters_, parts());
    test.execute(TessaruConnectionState::Connected);
    const auto r = resultOf(test);
    EXPECT_EQ(made_.size(), 1u);
    EXPECT_EQ(r->attemptedURLs, std::vector<std::string>{"https://www.corp.test/"});
    ASSERT_TRUE(r->httpResponse);
    EXPECT_EQ(r->httpResponse->statusCode, status);
    EXPECT_TRUE(r->pageLoadTimeMS);
    EXPECT_EQ(r->responseData, (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_FALSE(r->executionError);
    EXPECT_EQ(made_[0]->closes.load(), 1);
    EXPECT_EQ(r->status, status == 200 ? DiagnosticTestResultStatus::Pass : DiagnosticTestResultStatus::Fail);
  }
  EXPECT_EQ(asked_.size(), 2u);  // the policy is asked (first address only), whatever the state
}

TEST_F(HttpTestTest, ATransportErrorFallsBackToTheSecondAddress) {
  answers_ = {Answer::withError(KRVLocalizedNetworkError::connectionError), Answer::withStatus(200)};
  HttpTest test(parameters_, parts());
  EXPECT_EQ(test.timeoutSec(), 60);
  test.execute(std::nullopt);
  const auto r = resultOf(test);
  EXPECT_EQ(r->attemptedURLs, (std::vector<std::string>{"https://www.corp.test/", "https://backup.corp.test/"}));
  EXPECT_FALSE(r->executionError);  // the result describes the last attempt
  EXPECT_EQ(r->httpResponse->statusCode, 200);
}

TEST_F(HttpTestTest, CertificateFailuresCountAsSuccessWithTheirCodes) {
  const std::pair<KRVLocalizedNetworkError, int64_t> cases[] = {
      {KRVLocalizedNetworkError::certificateErrorServerExpired, -1201},
      {KRVLocalizedNetworkError::certificateErrorServerUntrusted, -1202},
      {KRVLocalizedNetworkError::certificateError, -1202},
      {KRVLocalizedNetworkError::certificateErrorServerUnkownRoot, -1203},
      {KRVLocalizedNetworkError::certificateErrorServerNotYetValid, -1204},
  };
  for (const auto& [error, code] : cases) {
    made_.clear();
    answers_ = {Answer::withError(error)};
    HttpTest test(parameters_, parts());
    test.execute(std::nullopt);
    EXPECT_EQ(resultOf(test)->certificateErrorCode, code);
    EXPECT_FALSE(resultOf(test)->executionError);
    EXPECT_EQ(made_.size(), 1u);  // success: no second address
  }
  EXPECT_FALSE(HttpTest::certificateErrorCode(KRVLocalizedNetworkError::timedOut));
}

TEST_F(HttpTestTest, ASilentServerTimesOutEachAttempt) {
  answers_ = {Answer::none(), Answer::none()};
  HttpTest test(parameters_, parts());
  testing::runWhileAdvancing(clock_, 1000, [&] { test.execute(std::nullopt); });
  const auto r = resultOf(test);
  EXPECT_EQ(made_.size(), 2u);
  EXPECT_TRUE(r->didTimeOut);
  EXPECT_EQ(r->executionError, Localizations::TestTimedOut());
  EXPECT_EQ(made_[0]->closes.load(), 1);
  EXPECT_EQ(made_[1]->closes.load(), 1);
}

TEST_F(HttpTestTest, CancelEndsTheAttemptAtOnceAndTriesNothingMore) {
  answers_ = {Answer::none(), Answer::withStatus(200)};
  HttpTest test(parameters_, parts());
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    test.execute(std::nullopt);
    returned = true;
  });
  ASSERT_TRUE(testing::pollUntil([&] { return madeCount() == 1; }));
  test.cancel();  // the virtual clock stands still: only the cancel can end the wait
  ASSERT_TRUE(testing::pollUntil([&] { return returned.load(); }));
  runner.join();
  EXPECT_EQ(made_.size(), 1u);
  EXPECT_GE(made_[0]->closes.load(), 1);
  EXPECT_FALSE(resultOf(test)->didTimeOut);

  made_.clear();
  HttpTest early(parameters_, parts());
  early.cancel();
  early.execute(std::nullopt);
  EXPECT_TRUE(made_.empty());
  EXPECT_TRUE(resultOf(early)->attemptedURLs.empty());
}

TEST_F(HttpTestTest, TheTestIsSkippedOnlyWhenEveryAddressWouldBeTunneled) {
  tunneled_ = true;
  HttpTest skipped(parameters_, parts());
  skipped.execute(TessaruConnectionState::Unreachable);
  EXPECT_EQ(asked_, (std::vector<std::string>{"www.corp.test/6", "backup.corp.test/6"}));
  const auto r = resultOf(skipped);
  EXPECT_EQ(r->executionError, Localizations::CanceledDueToUnreachable());
  EXPECT_EQ(r->attemptedURLs.size(), 2u);
  EXPECT_TRUE(made_.empty());
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_TEST_CANCEL), 1u);
  tunneled_ = false;
  answers_ = {Answer::withStatus(200)};
  HttpTest runs(parameters_, parts());
  runs.execute(TessaruConnectionState::Connecting);
  EXPECT_EQ(made_.size(), 1u);
}

TEST_F(HttpTestTest, WithoutAValidFirstAddressNothingIsFetched) {
  parameters_.url.reset();
  parameters_.url2 = "not a url";
  HttpTest test(parameters_, parts());
  EXPECT_EQ(test.timeoutSec(), 60);
  test.execute(std::nullopt);
  EXPECT_EQ(resultOf(test)->executionError, Localizations::MissingRequiredSettingsForTest());
  EXPECT_TRUE(made_.empty());
  EXPECT_EQ(test.summary(), "Http (url: , url2: )");
}

}  // namespace
}  // namespace krv::diagnostics
