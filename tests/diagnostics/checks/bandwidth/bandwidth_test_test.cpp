// The download and upload tests against a scripted transfer and a scripted
// interface counter, on a manual main queue (the 50 ms polling) in virtual
// time: the requests they send, the figure they write into their own
// direction's fields, HTTP errors, the time limit, the settling delay after
// a timed-out test, cancel, and the runs they refuse (no task, a clear-text
// URL outside the tunnel, a data limit that overflows).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/checks/bandwidth/bandwidth_test.h"
#include "localization/localizations.h"
#include "support/logging/error_message.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/scripted_test_http_task.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::diagnostics {
namespace {

using support::ErrorMessage;

class BandwidthTestTest : public ::testing::Test {
 protected:
  BandwidthTestTest() : scope_(clock_) { result_ = std::make_shared<BandwidthTestResult>(); }

  BandwidthTestSettings settings(const std::string& extra = "") {
    const auto s = BandwidthTestSettings::fromJson(
        std::string(R"({"serverURL":"https://bw.corp.test","token":"tok","passthrough":false,)") +
        R"("maxReceiveMB":100,"maxReceiveSeconds":10,"maxSendMB":0,"maxSendSeconds":10)" + extra + "}");
    EXPECT_TRUE(s);
    return *s;
  }
  BandwidthTest::Parts parts() {
    return BandwidthTest::Parts{
        [this](const BandwidthTest::TransferRequest& request,
               support::KRVURLSessionDataTask::CompletionHandler handler) -> std::shared_ptr<TestHttpTask> {
          std::lock_guard g(mu_);
          ++made_;
          if (refuse_) return nullptr;
          request_ = request;
          transfer_ = std::make_shared<testing::ScriptedTestHttpTask>(request.request, std::move(handler));
          return transfer_;
        },
        [this] {
          reporting::KRVAdapterByteCounts other(3);
          reporting::KRVAdapterByteCounts active(7);
          active.recv = counter_.load();
          active.sent = counter_.load();
          return std::vector<reporting::KRVAdapterByteCounts>{other, active};
        }};
  }
  // Runs execute on a thread while the clock moves in 50 ms steps, the
  // counter growing by `bytesPerStep`; `completeAtMs` (when given) after the
  // transfer started, it completes with `status`. The clock runs while
  // execute's thread gets going, so the completion counts from the step that
  // first saw the transfer started, not from the loop's start (under load the
  // thread may start the transfer many steps late).
  void run(BandwidthTest& test, uint32_t bytesPerStep, std::optional<uint64_t> completeAtMs, int64_t status = 200,
           const std::function<void(uint64_t)>& atStep = nullptr) {
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      test.execute(std::nullopt);
      returned = true;
    });
    uint64_t elapsed = 0;
    std::optional<uint64_t> startedAt;
    bool completed = false;
    while (!returned.load()) {
      queues_.pump();
      const auto transfer = current();
      const bool started = transfer && transfer->started.load();
      // A completed transfer receives nothing more, however late execute's
      // thread gets to return (the clock keeps running until it does).
      if (started && !completed) counter_ += bytesPerStep;
      if (started && !startedAt) startedAt = elapsed;
      if (atStep) atStep(elapsed);
      if (completeAtMs && !completed && started && elapsed - *startedAt >= *completeAtMs) {
        completed = true;
        transfer->respond(testing::ScriptedTestHttpTask::Answer::withStatus(status));
      }
      clock_.advanceMs(50);
      elapsed += 50;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    runner.join();
    queues_.pump();
  }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_;
  testing::ManualDispatch queues_;
  testing::ServiceLogCapture log_;
  std::shared_ptr<BandwidthTestResult> result_;
  std::shared_ptr<testing::ScriptedTestHttpTask> current() {
    std::lock_guard g(mu_);
    return transfer_;
  }

  std::shared_ptr<testing::ScriptedTestHttpTask> transfer_;
  std::atomic<uint32_t> counter_{4000000000u};  // wraps during the runs
  std::mutex mu_;
  int made_ = 0;
  bool refuse_ = false;
  std::optional<BandwidthTest::TransferRequest> request_;
};

TEST_F(BandwidthTestTest, ADownloadRatesItsTransferFromTheReceiveCounter) {
  auto test = DownloadBandwidthTest::create(settings(), "https://bw.corp.test", result_, 7, parts());
  run(*test, 50000, 6000);  // 1 MB/s for 6 s
  ASSERT_TRUE(request_);
  EXPECT_EQ(request_->request.url->absoluteString(), "https://bw.corp.test/download");
  EXPECT_EQ(request_->request.value("Range"), "bytes=0-100000000");
  EXPECT_EQ(request_->request.value("Authorization"), "Bearer tok");
  EXPECT_FALSE(request_->body);
  EXPECT_NEAR(result_->receiveBytesPerSecond, 1e6, 2e4);
  EXPECT_FALSE(result_->receiveIsAccurate);  // 6 s: windowed, not accurate
  EXPECT_EQ(result_->sendBytesPerSecond, BandwidthTestResult::VALUE_NOT_SET);
  EXPECT_FALSE(result_->errorDescription);
  EXPECT_FALSE(result_->testTimedOut);
  EXPECT_GE(test->byteCountSamples().size(), 100u);
  EXPECT_EQ(transfer_->closes.load(), 1);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_BANDWIDTH_COMPLETE), 1u);
}

TEST_F(BandwidthTestTest, AnUploadSendsItsBodyUpToTheLimitAndWritesTheSendFields) {
  auto test =
      UploadBandwidthTest::create(settings(R"(,"maxSendSeconds":20)"), "https://bw.corp.test/", result_, 7, parts());
  run(*test, 100000, 12000);  // 2 MB/s for 12 s: accurate
  ASSERT_TRUE(request_);
  EXPECT_EQ(request_->request.url->absoluteString(), "https://bw.corp.test/upload");
  EXPECT_EQ(request_->request.httpMethod, "PUT");
  ASSERT_TRUE(request_->body);
  EXPECT_EQ(request_->body->size(), 10000u);
  EXPECT_EQ(request_->maxWriteBytes, 0);  // maxSendMB 0
  EXPECT_NEAR(result_->sendBytesPerSecond, 2e6, 4e4);
  EXPECT_TRUE(result_->sendIsAccurate);
  EXPECT_EQ(result_->receiveBytesPerSecond, BandwidthTestResult::VALUE_NOT_SET);
  EXPECT_EQ(test->summary(), "Upload Bandwidth (maxDataMB: 0, maxDurationS: 20.0)");
}

TEST_F(BandwidthTestTest, AnHttpErrorWritesItsTextAndNoFigure) {
  auto test = DownloadBandwidthTest::create(settings(), "https://bw.corp.test", result_, 7, parts());
  run(*test, 50000, 1000, 401);
  EXPECT_EQ(result_->errorDescription, "Unauthorized (401)");
  EXPECT_EQ(result_->receiveBytesPerSecond, BandwidthTestResult::VALUE_NOT_SET);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_BANDWIDTH_BAD_TOKEN), 1u);
}

TEST_F(BandwidthTestTest, TheTimeLimitStillGivesAFigureAndMarksTheRun) {
  auto test =
      DownloadBandwidthTest::create(settings(R"(,"maxReceiveSeconds":3)"), "https://bw.corp.test", result_, 7, parts());
  run(*test, 50000, std::nullopt);
  EXPECT_TRUE(result_->testTimedOut);
  EXPECT_NEAR(result_->receiveBytesPerSecond, 1e6, 5e4);  // from the samples so far
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_BANDWIDTH_TEST_TIMED_OUT), 1u);
  EXPECT_EQ(transfer_->closes.load(), 1);
}

TEST_F(BandwidthTestTest, AfterATimedOutTestTheTransferWaitsForTheSettlingDelay) {
  result_->testTimedOut = true;
  auto test = DownloadBandwidthTest::create(settings(), "https://bw.corp.test", result_, 7, parts());
  std::optional<uint64_t> startedAt;
  run(*test, 50000, 2000, 200, [&](uint64_t elapsed) {
    if (!startedAt && current() && current()->started.load()) startedAt = elapsed;
  });
  ASSERT_TRUE(startedAt);
  EXPECT_GE(*startedAt, 15000u);        // not before the delay (the test's thread may see it a little late)
  EXPECT_FALSE(result_->testTimedOut);  // cleared when the transfer starts
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_BANDWIDTH_TEST_DELAY_START), 1u);
}

TEST_F(BandwidthTestTest, CancelDuringTheSettlingOrTheTransferWritesNothing) {
  result_->testTimedOut = true;
  auto settlingTest = DownloadBandwidthTest::create(settings(), "https://bw.corp.test", result_, 7, parts());
  run(*settlingTest, 50000, std::nullopt, 200, [&](uint64_t elapsed) {
    if (elapsed == 1000) settlingTest->cancel();
  });
  EXPECT_EQ(made_, 0);
  result_->testTimedOut = false;
  auto test = DownloadBandwidthTest::create(settings(), "https://bw.corp.test", result_, 7, parts());
  std::optional<uint64_t> transferFrom;
  run(*test, 50000, std::nullopt, 200, [&](uint64_t elapsed) {
    if (!transferFrom && current() && current()->started.load()) transferFrom = elapsed;
    if (transferFrom && elapsed == *transferFrom + 2000) test->cancel();
  });
  EXPECT_EQ(result_->receiveBytesPerSecond, BandwidthTestResult::VALUE_NOT_SET);
  EXPECT_FALSE(result_->testTimedOut);
  EXPECT_GE(transfer_->closes.load(), 1);
  test->execute(std::nullopt);  // after the end: returns at once
}

TEST_F(BandwidthTestTest, RunsThatCannotOrMustNotSendRunNothing) {
  struct Case {
    const char* name;
    const char* url;
    std::string extra;
    bool refuse;
  };
  const Case cases[] = {
      {"no task", "https://bw.corp.test", "", true},
      {"clear text outside the tunnel", "http://bw.corp.test", R"(,"passthrough":true)", false},
      {"overflowing limit", "https://bw.corp.test", R"(,"maxReceiveMB":9300000000000)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    result_ = std::make_shared<BandwidthTestResult>();
    refuse_ = c.refuse;
    made_ = 0;
    auto test = DownloadBandwidthTest::create(settings(c.extra), c.url, result_, 7, parts());
    test->execute(std::nullopt);
    EXPECT_EQ(result_->errorDescription, Localizations::TestNotRun());
    EXPECT_EQ(made_, c.refuse ? 1 : 0);
  }
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_BANDWIDTH_REQUEST_NOT_CREATED), 3u);
  // Inside the tunnel a clear-text URL runs.
  refuse_ = false;
  result_ = std::make_shared<BandwidthTestResult>();
  auto inside = DownloadBandwidthTest::create(settings(), "http://bw.corp.test", result_, 7, parts());
  run(*inside, 50000, 1000);
  EXPECT_FALSE(result_->errorDescription);
}

}  // namespace
}  // namespace krv::diagnostics
