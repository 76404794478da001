// The web-resource test over scripted sub-tests: which steps run for a ping
// that passes or fails and for the addresses the name resolution gives, the
// addresses handed on, the time limit checked once the steps have ended, and
// cancel during a step (the running sub-test is cancelled, no later step
// starts, and cancel does not wait for the step).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "diagnostics/model/http_test_result.h"
#include "diagnostics/model/tcp_and_traceroute_results.h"
#include "diagnostics/model/vpn_and_name_resolution_results.h"
#include "diagnostics/checks/web_resource/web_resource_test.h"
#include "localization/localizations.h"
#include "support/logging/error_message.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::diagnostics {
namespace {

using support::ErrorMessage;

// A sub-test that records its steps in the journal, runs `step` and answers
// a result of its own class.
template <class ResultT>
class ScriptedSubTest final : public DiagnosticTest {
 public:
  ScriptedSubTest(std::string name, std::vector<std::string>* journal, std::mutex* mu,
                  std::function<void(ResultT&)> step, const DiagnosticTestParameters& parameters)
      : name_(std::move(name)),
        journal_(journal),
        mu_(mu),
        step_(std::move(step)),
        result_(std::make_shared<ResultT>(parameters)) {}
  void execute(TestConnectionState) override {
    add("execute " + name_);
    if (step_) step_(*result_);
  }
  void cancel() override { add("cancel " + name_); }
  std::string summary() override { return name_; }
  std::shared_ptr<DiagnosticTestResult> getResult() override { return result_; }
  int64_t timeoutSec() const override { return 0; }

 private:
  void add(std::string entry) {
    std::lock_guard g(*mu_);
    journal_->push_back(std::move(entry));
  }
  std::string name_;
  std::vector<std::string>* journal_;
  std::mutex* mu_;
  std::function<void(ResultT&)> step_;
  std::shared_ptr<ResultT> result_;
};

class WebResourceTestTest : public ::testing::Test {
 protected:
  WebResourceTestTest() : scope_(clock_) {
    parameters_.type = DiagnosticTestType::webResource;
    parameters_.host = "www.corp.test";
    parameters_.url = "https://www.corp.test/";
  }
  WebResourceTest::Parts parts() {
    return WebResourceTest::Parts{
        [this](const DiagnosticTestParameters& p) {
          return std::make_shared<ScriptedSubTest<NameResolutionTestResult>>(
              "name", &journal_, &mu_, [this](NameResolutionTestResult& r) { r.addresses = addresses_; }, p);
        },
        [this](const DiagnosticTestParameters& p, PingTestType type) {
          const bool v6 = type == PingTestType::IPV6;
          seen_.push_back((v6 ? p.ipv6Address : p.ipv4Address).value_or("-"));
          const bool pass = v6 ? ping6Passes_ : ping4Passes_;
          return std::make_shared<ScriptedSubTest<PingTestResult>>(
              v6 ? "ping6" : "ping4", &journal_, &mu_,
              [pass](PingTestResult& r) {
                r.status = pass ? DiagnosticTestResultStatus::Pass : DiagnosticTestResultStatus::Fail;
              },
              p);
        },
        [this](const DiagnosticTestParameters& p, PingTestType type) {
          return std::make_shared<ScriptedSubTest<TracerouteTestResult>>(
              type == PingTestType::IPV6 ? "trace6" : "trace4", &journal_, &mu_, nullptr, p);
        },
        [this](const DiagnosticTestParameters& p) {
          return std::make_shared<ScriptedSubTest<HttpTestResult>>(
              "http", &journal_, &mu_,
              [this](HttpTestResult&) {
                if (httpStep_) httpStep_();
              },
              p);
        }};
  }
  std::vector<std::string> executed() {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& e : journal_) {
      if (e.rfind("execute ", 0) == 0) out.push_back(e.substr(8));
    }
    return out;
  }
  std::shared_ptr<WebResourceTestResult> resultOf(WebResourceTest& test) {
    return std::static_pointer_cast<WebResourceTestResult>(test.getResult());
  }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_;
  testing::ServiceLogCapture log_;
  DiagnosticTestParameters parameters_;
  std::mutex mu_;
  std::vector<std::string> journal_;
  std::vector<std::string> seen_;
  std::optional<std::vector<std::string>> addresses_ = std::vector<std::string>{"10.1.0.5", "fd00::5"};
  bool ping4Passes_ = true;
  bool ping6Passes_ = true;
  std::function<void()> httpStep_;
};

TEST_F(WebResourceTestTest, APassingPingSkipsTheRestOfTheAddressSteps) {
  WebResourceTest test(parameters_, parts());
  EXPECT_EQ(test.timeoutSec(), 60);
  test.execute(std::nullopt);
  EXPECT_EQ(executed(), (std::vector<std::string>{"name", "ping4", "http"}));
  EXPECT_EQ(seen_, std::vector<std::string>{"10.1.0.5"});
  const auto r = resultOf(test);
  EXPECT_TRUE(r->nameResolutionTestResult && r->ipv4PingTestResult && r->httpTestResult);
  EXPECT_FALSE(r->ipv4TracerouteTestResult || r->ipv6PingTestResult || r->ipv6TracerouteTestResult);
  EXPECT_FALSE(r->didTimeOut);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_DIAGS_WEBRESOURCE_TEST_START), 3u);
}

TEST_F(WebResourceTestTest, FailingPingsRunAllSixSteps) {
  ping4Passes_ = false;
  ping6Passes_ = false;
  WebResourceTest test(parameters_, parts());
  test.execute(std::nullopt);
  EXPECT_EQ(executed(), (std::vector<std::string>{"name", "ping4", "trace4", "http", "ping6", "trace6"}));
  EXPECT_EQ(seen_, (std::vector<std::string>{"10.1.0.5", "fd00::5"}));
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_WEBRESOURCE_PING4_FAILED), 1u);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_WEBRESOURCE_PING6_FAILED), 1u);
  EXPECT_TRUE(resultOf(test)->ipv6TracerouteTestResult);
}

TEST_F(WebResourceTestTest, WithoutAnIPv4AddressOnlyNameAndHttpRun) {
  addresses_ = std::vector<std::string>{"fd00::5"};
  ping4Passes_ = false;
  WebResourceTest test(parameters_, parts());
  test.execute(std::nullopt);
  EXPECT_EQ(executed(), (std::vector<std::string>{"name", "http"}));
  addresses_.reset();
  journal_.clear();
  WebResourceTest none(parameters_, parts());
  none.execute(std::nullopt);
  EXPECT_EQ(executed(), (std::vector<std::string>{"name", "http"}));
}

TEST_F(WebResourceTestTest, StepsBeyondTheLimitMarkTheResultOnceTheyHaveEnded) {
  parameters_.ipv4Address = "10.1.0.9";  // 140 s
  ping4Passes_ = false;
  ping6Passes_ = false;
  httpStep_ = [this] { clock_.advanceMs(141000); };
  WebResourceTest test(parameters_, parts());
  EXPECT_EQ(test.timeoutSec(), 140);
  test.execute(std::nullopt);
  EXPECT_EQ(executed().size(), 6u);  // every step still ran
  const auto r = resultOf(test);
  EXPECT_TRUE(r->didTimeOut);
  EXPECT_EQ(r->executionError, Localizations::TestTimedOut());
}

TEST_F(WebResourceTestTest, CancelDuringTheHttpStepCancelsItAndRunsNoLaterStep) {
  ping4Passes_ = false;
  std::mutex m;
  std::condition_variable cv;
  bool inHttp = false;
  bool release = false;
  httpStep_ = [&] {
    std::unique_lock l(m);
    inHttp = true;
    cv.notify_all();
    testing::waitBounded(
        cv, l, [&] { return release; }, "the test's release of the HTTP step");
  };
  WebResourceTest test(parameters_, parts());
  std::thread runner([&] { test.execute(std::nullopt); });
  {
    std::unique_lock l(m);
    testing::waitBounded(
        cv, l, [&] { return inHttp; }, "the HTTP step");
  }
  test.cancel();  // returns while the HTTP step still runs
  {
    std::lock_guard g(mu_);
    EXPECT_EQ(journal_.back(), "cancel http");
  }
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  runner.join();
  EXPECT_EQ(executed(), (std::vector<std::string>{"name", "ping4", "trace4", "http"}));
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_WEBRESOURCE_CANCEL_TEST), 1u);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_WEBRESOURCE_CANCEL_COMPLETE), 1u);
  EXPECT_FALSE(resultOf(test)->didTimeOut);
  test.cancel();  // again: nothing
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_WEBRESOURCE_CANCEL_TEST), 1u);
}

}  // namespace
}  // namespace krv::diagnostics
