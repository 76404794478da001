// The traceroute test against the shared scripted probe: the target it
// picks for each test type, its limits (120 s, 60 s in a web-resource test)
// and the probe's settings it records, the hops the probe fills in, the
// protocol of the tunnel check, a name that did not resolve and a missing
// target. The run itself (limit, grace, cancel) is the ping test's, tested
// there.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diagnostics/checks/traceroute/traceroute_test.h"
#include "localization/localizations.h"
#include "support/logging/error_message.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/scripted_icmp_probe.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::diagnostics {
namespace {

using reporting::TessaruConnectionState;
using support::ErrorMessage;

class TracerouteTestTest : public ::testing::Test {
 protected:
  TracerouteTestTest() {
    parameters_.type = DiagnosticTestType::traceroute;
    parameters_.host = "www.corp.test";
    parameters_.ipv4Address = "10.1.0.5";
    parameters_.ipv6Address = "fd00::5";
  }
  TracerouteTest::Parts parts() {
    return TracerouteTest::Parts{[this](const KRVTracerouteTestParameters& p) -> std::shared_ptr<IcmpProbe> {
                                   made_.push_back(p);
                                   return probe_;
                                 },
                                 [this](const std::optional<std::string>&, uint8_t protocol) {
                                   protocols_.push_back(protocol);
                                   return true;
                                 },
                                 [] { return 999u; }};
  }
  std::shared_ptr<TracerouteTestResult> resultOf(TracerouteTest& test) {
    return std::static_pointer_cast<TracerouteTestResult>(test.getResult());
  }
  // Runs the test on a thread and ends the probe with `fill` and `error`.
  void runEnding(TracerouteTest& test, const IcmpProbe::Fill* fill, const netext::OptionalError& error) {
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      test.execute(std::nullopt);
      returned = true;
    });
    EXPECT_TRUE(testing::pollUntil([&] { return probe_->starts() == 1; }));
    probe_->end(fill, error);
    runner.join();
  }

  testing::ServiceLogCapture log_;
  DiagnosticTestParameters parameters_;
  std::shared_ptr<testing::ScriptedIcmpProbe> probe_ = std::make_shared<testing::ScriptedIcmpProbe>();
  std::vector<KRVTracerouteTestParameters> made_;
  std::vector<uint8_t> protocols_;
};

TEST_F(TracerouteTestTest, TheTargetFollowsTheTestType) {
  EXPECT_EQ(TracerouteTest(parameters_, PingTestType::IPV4, parts()).summary(), "Traceroute (target: www.corp.test)");
  EXPECT_EQ(TracerouteTest(parameters_, PingTestType::IPV6, parts()).summary(), "Traceroute (target: fd00::5)");
  DiagnosticTestParameters noHost = parameters_;
  noHost.host.reset();
  EXPECT_EQ(TracerouteTest(noHost, PingTestType::Host, parts()).summary(), "Traceroute (target: 10.1.0.5)");
  noHost.ipv4Address.reset();
  EXPECT_EQ(TracerouteTest(noHost, PingTestType::IPV4, parts()).summary(), "Traceroute (target: fd00::5)");
}

TEST_F(TracerouteTestTest, TheProbesSettingsAndHopsGoIntoTheResult) {
  TracerouteTest test(parameters_, PingTestType::IPV4, parts());
  EXPECT_EQ(test.timeoutSec(), 120);
  const IcmpProbe::Fill fill = [](DiagnosticTestResult& r) {
    auto& t = static_cast<TracerouteTestResult&>(r);
    t.addTracerouteHop(1, std::string("10.0.0.1"), std::string("gw.corp.test"), {3, 4, 5});
    t.addTracerouteHop(2, std::nullopt, std::nullopt, {-1, -1, -1});
  };
  runEnding(test, &fill, std::nullopt);
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(made_[0].remoteHostName, "www.corp.test");
  EXPECT_EQ(made_[0].echoTimeoutInMillis, 999u);  // the setting's milliseconds, unchanged
  EXPECT_EQ(made_[0].testTimeoutInMillis, 120000u);
  const auto r = resultOf(test);
  EXPECT_EQ(r->hops.size(), 2u);
  EXPECT_EQ(r->maxHops, 30);
  EXPECT_EQ(r->echoRequestsPerHop, 3);
  EXPECT_EQ(r->echoRequestTimeoutInMillis, 999);
  EXPECT_EQ(r->testTimeoutInMillis, 120000);
  EXPECT_EQ(r->pingTestType, PingTestType::IPV4);
  EXPECT_FALSE(r->executionError);

  DiagnosticTestParameters web = parameters_;
  web.type = DiagnosticTestType::webResource;
  EXPECT_EQ(TracerouteTest(web, PingTestType::IPV6, parts()).timeoutSec(), 60);
}

TEST_F(TracerouteTestTest, ANameThatDidNotResolveIsNamedWithTheHost) {
  TracerouteTest test(parameters_, PingTestType::IPV4, parts());
  runEnding(test, nullptr, netext::ProviderError{"kCFErrorDomainCFNetwork", -1006, "x"});
  const auto r = resultOf(test);
  EXPECT_EQ(r->nameResolutionFailed, true);
  EXPECT_EQ(r->executionError, Localizations::CouldNotResolveHostName("www.corp.test"));
}

TEST_F(TracerouteTestTest, TheTunnelCheckUsesTheFamilysProtocolAndAMissingTargetRunsNothing) {
  TracerouteTest v6(parameters_, PingTestType::IPV6, parts());
  v6.execute(TessaruConnectionState::Connecting);
  TracerouteTest v4(parameters_, PingTestType::IPV4, parts());
  v4.execute(TessaruConnectionState::Unreachable);
  EXPECT_EQ(protocols_, (std::vector<uint8_t>{58, 1}));
  EXPECT_EQ(resultOf(v4)->executionError, Localizations::CanceledDueToUnreachable());
  DiagnosticTestParameters none;
  none.type = DiagnosticTestType::traceroute;
  TracerouteTest missing(none, PingTestType::IPV4, parts());
  missing.execute(std::nullopt);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_TRACEROUTE_TARGET_NOT_SET), 1u);
  EXPECT_EQ(resultOf(missing)->executionError, Localizations::MissingRequiredSettingsForTest());
  EXPECT_TRUE(made_.empty());
}

}  // namespace
}  // namespace krv::diagnostics
