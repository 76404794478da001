// The name-resolution test against a scripted resolver: the host it picks,
// the addresses it records and its verdict, the time-out in virtual time
// with a late answer ignored, cancel before and during the look-up, and the
// missing host.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "diagnostics/checks/name_resolution/name_resolution_test.h"
#include "localization/localizations.h"
#include "support/logging/error_message.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::diagnostics {
namespace {

using support::ErrorMessage;

DnsAddressData v4(const char* text) {
  DnsAddressData d;
  auto* in = reinterpret_cast<sockaddr_in*>(&d.address);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, text, &in->sin_addr);
  d.length = sizeof(sockaddr_in);
  return d;
}

DnsAddressData v6(const char* text) {
  DnsAddressData d;
  auto* in = reinterpret_cast<sockaddr_in6*>(&d.address);
  in->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &in->sin6_addr);
  d.length = sizeof(sockaddr_in6);
  return d;
}

// Holds the look-up's callback until the test answers.
struct ScriptedResolver {
  std::mutex mu;
  std::vector<std::string> queries;
  DnsCallback pending;
  std::atomic<int> cancels{0};

  NameResolutionTest::Resolver resolver() {
    return {[this](const std::string& host, DnsCallback callback) {
              std::lock_guard g(mu);
              queries.push_back(host);
              pending = std::move(callback);
            },
            [this] { ++cancels; }};
  }
  bool hasQuery() {
    std::lock_guard g(mu);
    return static_cast<bool>(pending);
  }
  void answer(const std::vector<DnsAddressData>& addresses) {
    DnsCallback callback;
    {
      std::lock_guard g(mu);
      callback = pending;
    }
    if (callback) callback(addresses);
  }
};

class NameResolutionTestTest : public ::testing::Test {
 protected:
  NameResolutionTestTest() : scope_(clock_) { parameters_.type = DiagnosticTestType::resolveName; }
  std::shared_ptr<NameResolutionTestResult> resultOf(NameResolutionTest& test) {
    return std::static_pointer_cast<NameResolutionTestResult>(test.getResult());
  }
  // execute on a thread; `then` once the look-up started; waits for the return.
  void executeThen(NameResolutionTest& test, const std::function<void()>& then) {
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      test.execute(std::nullopt);
      returned = true;
    });
    ASSERT_TRUE(testing::pollUntil([&] { return resolver_.hasQuery() || returned.load(); }));
    then();
    ASSERT_TRUE(testing::pollUntil([&] { return returned.load(); }));
    runner.join();
  }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_;
  testing::ServiceLogCapture log_;
  ScriptedResolver resolver_;
  DiagnosticTestParameters parameters_;
};

TEST_F(NameResolutionTestTest, TheAnswerIsRecordedAndPasses) {
  parameters_.host = "www.corp.test";
  parameters_.url = "https://ignored.test/x";
  NameResolutionTest test(parameters_, resolver_.resolver());
  executeThen(test, [&] { resolver_.answer({v4("10.1.0.5"), v6("fd00::5")}); });
  EXPECT_EQ(resolver_.queries, std::vector<std::string>{"www.corp.test"});
  const auto r = resultOf(test);
  EXPECT_EQ(r->addresses, (std::vector<std::string>{"10.1.0.5", "fd00::5"}));
  EXPECT_EQ(r->status, DiagnosticTestResultStatus::Pass);
  EXPECT_EQ(r->summaryCode(), std::optional<std::string>("NAME_PASS"));
  EXPECT_EQ(test.summary(), "NameResolution (host: www.corp.test)");
}

TEST_F(NameResolutionTestTest, AnEmptyAnswerFails) {
  parameters_.url = "https://www.corp.test:8443/path?q=1";
  NameResolutionTest test(parameters_, resolver_.resolver());
  EXPECT_EQ(test.host(), "www.corp.test");
  executeThen(test, [&] { resolver_.answer({}); });
  const auto r = resultOf(test);
  EXPECT_EQ(r->status, DiagnosticTestResultStatus::Fail);
  EXPECT_EQ(r->summaryCode(), std::optional<std::string>("NAME_FAIL"));
}

TEST_F(NameResolutionTestTest, NoAnswerTimesOutAndALateOneIsIgnored) {
  parameters_.host = "slow.corp.test";
  NameResolutionTest test(parameters_, resolver_.resolver());
  testing::runWhileAdvancing(clock_, 1000, [&] { test.execute(std::nullopt); });
  resolver_.answer({v4("10.1.0.9")});
  const auto r = resultOf(test);
  EXPECT_TRUE(r->didTimeOut);
  EXPECT_EQ(r->executionError, Localizations::TestTimedOut());
  EXPECT_FALSE(r->addresses);
  EXPECT_EQ(resolver_.cancels.load(), 0);  // the look-up itself is left alone
}

TEST_F(NameResolutionTestTest, ACancelEndsTheWaitAndCancelsTheLookUp) {
  parameters_.host = "www.corp.test";
  NameResolutionTest test(parameters_, resolver_.resolver());
  executeThen(test, [&] { test.cancel(); });
  EXPECT_EQ(resolver_.cancels.load(), 1);
  resolver_.answer({v4("10.1.0.5")});
  const auto r = resultOf(test);
  EXPECT_FALSE(r->didTimeOut);
  EXPECT_FALSE(r->addresses);

  ScriptedResolver other;
  NameResolutionTest early(parameters_, other.resolver());
  early.cancel();
  early.execute(std::nullopt);  // returns at once, asks nothing
  EXPECT_TRUE(other.queries.empty());
}

TEST_F(NameResolutionTestTest, WithoutAHostNothingIsAsked) {
  parameters_.url = "not a url";
  NameResolutionTest badUrl(parameters_, resolver_.resolver());
  EXPECT_TRUE(log_.logged(ErrorMessage::EV_DATAPIPE_URL_NOT_PARSED, support::Logger::kLevelError, {"not a url"}));
  badUrl.execute(std::nullopt);
  EXPECT_EQ(resultOf(badUrl)->executionError, Localizations::MissingRequiredSettingsForTest());
  parameters_.url.reset();
  NameResolutionTest none(parameters_, resolver_.resolver());
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_NO_HOST_DNS_TEST), 1u);
  EXPECT_EQ(none.summary(), "NameResolution (host: )");
  EXPECT_TRUE(resolver_.queries.empty());
}

}  // namespace
}  // namespace krv::diagnostics
