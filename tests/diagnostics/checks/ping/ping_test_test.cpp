// The ping test against a scripted probe: the probe's parameters (the echo
// timeout kept in milliseconds), completion with echoes, the error cases
// (time-out, a name that did not resolve, another error, no probe), the
// time limit with and without the probe answering its cancellation, cancel
// before and during the run, the skip while the tunnel cannot carry it, and
// a missing target.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "diagnostics/checks/ping/ping_test.h"
#include "localization/localizations.h"
#include "system_vpn/tunnel_udp_session.h"
#include "support/logging/error_message.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/scripted_icmp_probe.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::diagnostics {
namespace {

using reporting::TessaruConnectionState;
using support::ErrorMessage;
using Code = PingErrorResponseCode;

class PingTestTest : public ::testing::Test {
 protected:
  PingTestTest() : scope_(clock_) {
    parameters_.type = DiagnosticTestType::ping;
    parameters_.host = "www.corp.test";
    parameters_.ipv4Address = "10.1.0.5";
    parameters_.ipv6Address = "fd00::5";
  }
  PingTest::Parts parts() {
    return PingTest::Parts{[this](const KRVPingTestParameters& p) -> std::shared_ptr<IcmpProbe> {
                             made_.push_back(p);
                             return noProbe_ ? nullptr : probe_;
                           },
                           [this](const std::optional<std::string>&, uint8_t protocol) {
                             protocols_.push_back(protocol);
                             return tunneledOrBlocked_;
                           },
                           [this] { return timeoutMs_; }};
  }
  std::shared_ptr<PingTestResult> resultOf(PingTest& test) {
    return std::static_pointer_cast<PingTestResult>(test.getResult());
  }
  void executeThen(PingTest& test, TestConnectionState state, const std::function<void()>& then) {
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      test.execute(state);
      returned = true;
    });
    ASSERT_TRUE(testing::pollUntil([&] { return probe_->starts() == 1 || returned.load(); }));
    then();
    ASSERT_TRUE(testing::pollUntil([&] { return returned.load(); }));
    runner.join();
  }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_;
  testing::ServiceLogCapture log_;
  DiagnosticTestParameters parameters_;
  std::shared_ptr<testing::ScriptedIcmpProbe> probe_ = std::make_shared<testing::ScriptedIcmpProbe>();
  std::vector<KRVPingTestParameters> made_;
  std::vector<uint8_t> protocols_;
  bool tunneledOrBlocked_ = false;
  bool noProbe_ = false;
  uint32_t timeoutMs_ = 2000;
};

TEST_F(PingTestTest, TheProbesEchoesFillTheResult) {
  PingTest test(parameters_, PingTestType::Host, parts());
  executeThen(test, TessaruConnectionState::Connected, [&] {
    probe_->endPing({{12, Code::Success}, {-1, Code::TimedOut}}, std::nullopt);
  });
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0].hostName, "www.corp.test");
  EXPECT_EQ(made_[0].numAttempts, 20u);
  EXPECT_EQ(made_[0].echoTimeoutInMillis, 2000u);
  const auto r = resultOf(test);
  EXPECT_EQ(r->packets.size(), 2u);
  EXPECT_EQ(r->pingTestType, PingTestType::Host);
  EXPECT_EQ(r->pingTarget, "www.corp.test");
  EXPECT_EQ(r->numAttempts, 20);
  EXPECT_EQ(r->timeout, 2.0);
  EXPECT_EQ(r->totalTimeout, 20.0);
  EXPECT_FALSE(r->executionError);
  EXPECT_TRUE(protocols_.empty());  // connected: no policy check
  EXPECT_EQ(test.summary(), "Ping (target: www.corp.test)");
}

TEST_F(PingTestTest, TheEchoTimeoutKeepsItsMilliseconds) {
  for (const uint32_t ms : {999u, 2999u}) {
    timeoutMs_ = ms;
    made_.clear();
    probe_ = std::make_shared<testing::ScriptedIcmpProbe>();
    PingTest test(parameters_, PingTestType::IPV4, parts());
    executeThen(test, std::nullopt, [&] { probe_->endPing({}, std::nullopt); });
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_EQ(made_[0].echoTimeoutInMillis, ms);
    EXPECT_EQ(made_[0].hostName, "10.1.0.5");
    EXPECT_DOUBLE_EQ(*resultOf(test)->timeout, ms / 1000.0);
  }
}

TEST_F(PingTestTest, TheProbesErrorsBecomeTheResultsError) {
  struct Case {
    netext::ProviderError error;
    bool hasHost;
    std::string text;
    bool timedOut;
    bool nameFailed;
  };
  const Case cases[] = {
      {netext::posixProviderError(ETIMEDOUT), true, Localizations::TestTimedOut(), true, false},
      {netext::ProviderError{"kCFErrorDomainCFNetwork", -1006, "x"}, true,
       Localizations::CouldNotResolveHostName("www.corp.test"), false, true},
      {netext::ProviderError{"kCFErrorDomainCFNetwork", -1006, "x"}, false, Localizations::CouldNotResolveHost(), false,
       true},
      {netext::posixProviderError(EPERM), true, netext::posixProviderError(EPERM).description, false, false},
  };
  for (const Case& c : cases) {
    probe_ = std::make_shared<testing::ScriptedIcmpProbe>();
    DiagnosticTestParameters p = parameters_;
    if (!c.hasHost) p.host.reset();
    PingTest test(p, PingTestType::IPV4, parts());
    executeThen(test, std::nullopt, [&] { probe_->endPing({{5, Code::Success}}, c.error); });
    const auto r = resultOf(test);
    EXPECT_EQ(r->executionError, c.text);
    EXPECT_EQ(r->didTimeOut, c.timedOut);
    EXPECT_EQ(r->nameResolutionFailed, c.nameFailed);
    EXPECT_EQ(r->packets.size(), 1u);  // the echoes still reach the result
  }
}

TEST_F(PingTestTest, AtTheLimitTheProbeIsCancelledAndItsAnswerEndsTheTest) {
  probe_->endOnCancel = [](bool timedOut) {
    return netext::OptionalError(netext::posixProviderError(timedOut ? ETIMEDOUT : ECANCELED));
  };
  PingTest test(parameters_, PingTestType::Host, parts());
  testing::runWhileAdvancing(clock_, 500, [&] { test.execute(std::nullopt); });
  EXPECT_EQ(probe_->cancels(), std::vector<bool>{true});
  const auto r = resultOf(test);
  EXPECT_TRUE(r->didTimeOut);
  EXPECT_EQ(r->executionError, Localizations::TestTimedOut());
}

TEST_F(PingTestTest, AProbeThatDoesNotAnswerIsEndedOneSecondLater) {
  PingTest test(parameters_, PingTestType::Host, parts());
  testing::runWhileAdvancing(clock_, 500, [&] { test.execute(std::nullopt); });
  probe_->endPing({{5, Code::Success}}, std::nullopt);  // late: ignored
  const auto r = resultOf(test);
  EXPECT_TRUE(r->didTimeOut);
  EXPECT_TRUE(r->packets.empty());
}

TEST_F(PingTestTest, CancelEndsTheRunOnceAndALateEndChangesNothing) {
  PingTest test(parameters_, PingTestType::Host, parts());
  executeThen(test, std::nullopt, [&] { test.cancel(); });
  test.cancel();
  probe_->endPing({{5, Code::Success}}, std::nullopt);
  EXPECT_EQ(probe_->cancels(), std::vector<bool>{false});
  EXPECT_TRUE(resultOf(test)->packets.empty());
  EXPECT_FALSE(resultOf(test)->didTimeOut);

  PingTest early(parameters_, PingTestType::Host, parts());
  early.cancel();
  early.execute(std::nullopt);
  EXPECT_EQ(made_.size(), 1u);  // no second probe
}

TEST_F(PingTestTest, TheTestIsSkippedWhileTheTunnelCannotCarryIt) {
  tunneledOrBlocked_ = true;
  PingTest v6(parameters_, PingTestType::IPV6, parts());
  v6.execute(TessaruConnectionState::Unreachable);
  PingTest v4(parameters_, PingTestType::IPV4, parts());
  v4.execute(TessaruConnectionState::Connecting);
  EXPECT_EQ(protocols_, (std::vector<uint8_t>{58, 1}));
  EXPECT_EQ(resultOf(v6)->executionError, Localizations::CanceledDueToUnreachable());
  EXPECT_TRUE(made_.empty());
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_TEST_CANCEL), 2u);
}

TEST_F(PingTestTest, AMissingTargetOrProbeRunsNothing) {
  parameters_.ipv6Address = "";
  PingTest empty(parameters_, PingTestType::IPV6, parts());
  empty.execute(TessaruConnectionState::Connecting);
  EXPECT_EQ(resultOf(empty)->executionError, Localizations::MissingRequiredSettingsForTest());
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_PING_TARGET_NOT_SET), 1u);
  EXPECT_TRUE(protocols_.empty());
  EXPECT_TRUE(made_.empty());
  noProbe_ = true;
  PingTest noProbe(parameters_, PingTestType::Host, parts());
  noProbe.execute(std::nullopt);
  EXPECT_EQ(resultOf(noProbe)->executionError, netext::posixProviderError(ENOMEM).description);
  EXPECT_EQ(probe_->starts(), 0);
}

}  // namespace
}  // namespace krv::diagnostics
