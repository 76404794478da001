// The latency test against scripted requests: the request it sends, the
// minimum of the measured times, a response without timing, a request that
// times out (skipped) and one that fails (ends the run), no iterations, and
// cancel before and during a request; the whole test's limit in virtual
// time.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/checks/latency/latency_test.h"
#include "localization/localizations.h"
#include "support/http/krv_localized_network_error.h"
#include "support/logging/error_message.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/scripted_test_http_task.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::diagnostics {
namespace {

using support::ErrorMessage;
using support::KRVLocalizedNetworkError;

using Answer = testing::ScriptedTestHttpTask::Answer;

// A timed answer (any status counts), an answer without timing, an error, silence.
Answer timed(double seconds) { return Answer::withStatus(401, seconds); }
Answer noStats() { return Answer::withStatus(200); }
Answer failure(KRVLocalizedNetworkError error) { return Answer::withError(error); }
Answer silent() { return Answer::none(); }

class LatencyTestTest : public ::testing::Test {
 protected:
  LatencyTestTest() : scope_(clock_) { result_ = std::make_shared<BandwidthTestResult>(); }
  std::unique_ptr<LatencyTest> make(int64_t iterations, std::deque<Answer> steps, const char* token = "tok") {
    steps_ = std::move(steps);
    std::string json = R"({"serverURL":"https://bw.corp.test","latencyIterations":)" + std::to_string(iterations);
    if (token) json += std::string(R"(,"token":")") + token + "\"";
    json += "}";
    const auto settings = BandwidthTestSettings::fromJson(json);
    EXPECT_TRUE(settings);
    LatencyTest::Parts parts{
        [this](const platform::UrlRequest& request,
               support::KRVURLSessionDataTask::CompletionHandler handler) -> std::shared_ptr<TestHttpTask> {
          std::lock_guard g(mu_);
          if (steps_.empty()) return nullptr;
          auto r = std::make_shared<testing::ScriptedTestHttpTask>(request, std::move(handler), steps_.front());
          steps_.pop_front();
          made_.push_back(r);
          return r;
        }};
    return std::make_unique<LatencyTest>("https://bw.corp.test", *settings, result_, parts);
  }
  size_t madeCount() {
    std::lock_guard g(mu_);
    return made_.size();
  }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_;
  testing::ServiceLogCapture log_;
  std::shared_ptr<BandwidthTestResult> result_;
  std::mutex mu_;
  std::deque<Answer> steps_;
  std::vector<std::shared_ptr<testing::ScriptedTestHttpTask>> made_;
};

TEST_F(LatencyTestTest, TheSmallestTimeIsStoredAndAnyAnswerCounts) {
  auto test = make(3, {timed(0.040), timed(0.025), timed(0.031)});
  test->execute(std::nullopt);
  EXPECT_DOUBLE_EQ(result_->latencyMilliseconds, 25);
  EXPECT_FALSE(result_->errorDescription);
  ASSERT_EQ(made_.size(), 3u);
  EXPECT_EQ(made_[0]->request.url->absoluteString(), "https://bw.corp.test/latency");
  EXPECT_EQ(made_[0]->request.value("Authorization"), "Bearer tok");
  EXPECT_EQ(made_[0]->closes.load(), 1);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_BANDWIDTH_LATENCY_VALUE), 3u);
  EXPECT_EQ(test->timeoutSec(), 90);
  EXPECT_EQ(test->summary(), "Latency (totalIterations: 3)");
}

TEST_F(LatencyTestTest, AResponseWithoutTimingAddsNoFalseZero) {
  auto test = make(2, {noStats(), timed(0.050)});
  test->execute(std::nullopt);
  EXPECT_DOUBLE_EQ(result_->latencyMilliseconds, 50);
}

TEST_F(LatencyTestTest, ATimedOutRequestIsSkippedAndAnotherErrorEndsTheRun) {
  auto test = make(3, {failure(KRVLocalizedNetworkError::timedOut), failure(KRVLocalizedNetworkError::connectionError),
                       timed(0.010)});
  test->execute(std::nullopt);
  EXPECT_EQ(made_.size(), 2u);
  EXPECT_EQ(made_[1]->cancels.load(), 1);
  EXPECT_EQ(result_->errorDescription, support::errorDescription(KRVLocalizedNetworkError::connectionError));
  EXPECT_EQ(result_->latencyMilliseconds, BandwidthTestResult::VALUE_NOT_SET);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_NO_LATENCY_RESULT), 1u);
}

TEST_F(LatencyTestTest, ASilentRequestTimesOutAfterThirtySeconds) {
  auto test = make(2, {silent(), timed(0.020)});
  testing::runWhileAdvancing(clock_, 1000, [&] { test->execute(std::nullopt); });
  EXPECT_EQ(made_.size(), 2u);
  EXPECT_EQ(made_[0]->cancels.load(), 1);
  EXPECT_DOUBLE_EQ(result_->latencyMilliseconds, 20);
  EXPECT_FALSE(result_->errorDescription);
}

TEST_F(LatencyTestTest, NoIterationsSendNothing) {
  auto test = make(0, {});
  test->execute(std::nullopt);
  EXPECT_TRUE(made_.empty());
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_NO_LATENCY_RESULT), 1u);
  EXPECT_EQ(result_->latencyMilliseconds, BandwidthTestResult::VALUE_NOT_SET);
}

TEST_F(LatencyTestTest, CancelEndsTheRunningRequestAndSkipsTheRest) {
  auto test = make(3, {timed(0.030), silent(), timed(0.001)});
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    test->execute(std::nullopt);
    returned = true;
  });
  ASSERT_TRUE(testing::pollUntil([&] { return madeCount() == 2; }));
  test->cancel();
  ASSERT_TRUE(testing::pollUntil([&] { return returned.load(); }));
  runner.join();
  EXPECT_EQ(made_.size(), 2u);
  EXPECT_DOUBLE_EQ(result_->latencyMilliseconds, 30);  // the cancelled request adds no 0
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_BANDWIDTH_LATENCY_CANCEL_COMPLETE), 1u);

  auto early = make(2, {timed(0.010)});
  early->cancel();
  early->execute(std::nullopt);
  EXPECT_EQ(made_.size(), 2u);
}

TEST_F(LatencyTestTest, WithoutATokenOrServicesIdTheRequestCarriesNoAuthorization) {
  auto test = make(1, {timed(0.010)}, nullptr);
  EXPECT_FALSE(test->urlRequest().value("Authorization"));
}

}  // namespace
}  // namespace krv::diagnostics
