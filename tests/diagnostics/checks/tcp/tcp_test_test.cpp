// The TCP connect test against a scripted connection: connected (with and
// without an address), failed, timed out in virtual time, cancelled before
// and during the attempt, skipped while the tunnel is connecting or
// unreachable, missing settings; the connection is closed once the outcome
// is known.
#include <gtest/gtest.h>

#include <thread>

#include "localization/localizations.h"
#include "support/http/krv_localized_network_error.h"
#include "support/logging/error_message.h"
#include "tests/diagnostics/checks/tcp/tcp_test_support.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::diagnostics {
namespace {

using reporting::TessaruConnectionState;
using support::ErrorMessage;

std::shared_ptr<TCPTestResult> resultOf(TCPTest& test) {
  return std::static_pointer_cast<TCPTestResult>(test.getResult());
}

class TcpTestTest : public ::testing::Test {
 protected:
  TcpTestTest() : scope_(clock_) {}
  // Runs execute on a thread, waits for the attempt to open, runs `then`
  // and waits for execute to return.
  void executeThen(TCPTest& test, TestConnectionState state, const std::function<void()>& then) {
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      test.execute(state);
      returned = true;
    });
    ASSERT_TRUE(krv::testing::pollUntil([&] { return bed_.connection->opens() == 1 || returned.load(); }));
    then();
    ASSERT_TRUE(krv::testing::pollUntil([&] { return returned.load(); }));
    runner.join();
  }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_;
  testing::ServiceLogCapture log_;
  testing_support::TcpTestBed bed_;
};

TEST_F(TcpTestTest, AConnectionRecordsItsTimeAndAddressAndIsClosed) {
  bed_.connection->holdOpen();
  TCPTest test(bed_.parameters(), bed_.parts());
  executeThen(test, TessaruConnectionState::Connected, [&] {
    clock_.advanceMs(250);
    bed_.connection->announceConnected("192.0.2.1");
  });
  const auto r = resultOf(test);
  ASSERT_TRUE(r->connectTime);
  EXPECT_NEAR(*r->connectTime, 0.25, 1e-6);
  EXPECT_EQ(r->ipAddress, "192.0.2.1");
  EXPECT_FALSE(r->executionError);
  EXPECT_EQ(r->targetHost, "192.0.2.1");
  EXPECT_EQ(r->port, 443);
  EXPECT_EQ(bed_.connection->closeCount(), 1);
  EXPECT_EQ(bed_.connection->timeout(), 30);
  EXPECT_EQ(bed_.policyAsked.load(), 0);  // connected: the policy is not asked
  EXPECT_EQ(r->status, DiagnosticTestResultStatus::Pass);
}

TEST_F(TcpTestTest, AConnectionWithoutAnAddressStillRecordsItsTime) {
  bed_.connection->holdOpen();
  TCPTest test(bed_.parameters("host.example"), bed_.parts());
  executeThen(test, std::nullopt, [&] { bed_.connection->announceConnected(std::nullopt); });
  const auto r = resultOf(test);
  EXPECT_TRUE(r->connectTime);
  EXPECT_FALSE(r->ipAddress);
}

// The tunnel takes the device's end of a connection itself: connected is
// a pass only when the tunnel says the far end answered; otherwise the
// outcome is unknown, with no connect time, never a pass.
TEST_F(TcpTestTest, AConnectionTheTunnelCompletedByItselfIsUnknown) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the gateway said the server answered" : "completed by the tunnel");
    testing_support::TcpTestBed bed;
    bed.serverAnswered = answered;
    bed.connection->holdOpen();
    TCPTest test(bed.parameters(), bed.parts());
    std::thread runner([&] { test.execute(TessaruConnectionState::Connected); });
    ASSERT_TRUE(krv::testing::pollUntil([&] { return bed.connection->opens() == 1; }));
    bed.connection->announceConnected("192.0.2.1");
    runner.join();
    const auto r = resultOf(test);
    EXPECT_EQ(bed.outcomeAsked.load(), 1);
    EXPECT_EQ(r->connectTime.has_value(), answered);
    EXPECT_EQ(r->connectOutcomeUnknown, !answered);
    EXPECT_EQ(r->status, answered ? DiagnosticTestResultStatus::Pass : DiagnosticTestResultStatus::Unknown);
    EXPECT_EQ(r->summaryCode(), answered ? "TCP_PASS" : "TCP_UNKNOWN");
    EXPECT_EQ(bed.connection->closeCount(), 1);
  }
}

// An address given as the target is the address connected to, also when
// the attempt fails: nothing was resolved, so nothing failed to resolve.
TEST_F(TcpTestTest, AnAddressTargetIsTheAddressAlsoOfAFailedAttempt) {
  bed_.connection->failOpen(support::KRVLocalizedNetworkError::connectionError);
  TCPTest test(bed_.parameters("2001:db8::5", 81), bed_.parts());
  test.execute(TessaruConnectionState::Connected);
  const auto r = resultOf(test);
  EXPECT_EQ(r->status, DiagnosticTestResultStatus::Fail);
  EXPECT_EQ(r->ipAddress, "2001:db8::5");
  EXPECT_EQ(r->details->find(Localizations::CouldNotResolveHostName("2001:db8::5")), std::string::npos) << *r->details;
}

TEST_F(TcpTestTest, AFailureGivesTheConnectionsErrorText) {
  bed_.connection->failOpen(support::KRVLocalizedNetworkError::connectionError);
  TCPTest test(bed_.parameters(), bed_.parts());
  test.execute(TessaruConnectionState::Connected);
  const auto r = resultOf(test);
  EXPECT_EQ(r->executionError, support::errorDescription(support::KRVLocalizedNetworkError::connectionError));
  EXPECT_FALSE(r->connectTime);
  EXPECT_FALSE(r->didTimeOut);
  EXPECT_EQ(bed_.connection->closeCount(), 1);
}

TEST_F(TcpTestTest, NoOutcomeWithinTheLimitTimesOutAndClosesTheConnection) {
  bed_.connection->holdOpen();
  TCPTest test(bed_.parameters(), bed_.parts());
  testing::runWhileAdvancing(clock_, 1000, [&] { test.execute(TessaruConnectionState::Connected); });
  bed_.connection->announceConnected("192.0.2.1");  // late: ignored
  const auto r = resultOf(test);
  EXPECT_TRUE(r->didTimeOut);
  EXPECT_EQ(r->executionError, Localizations::TestTimedOut());
  EXPECT_FALSE(r->connectTime);
  EXPECT_EQ(bed_.connection->closeCount(), 1);
}

TEST_F(TcpTestTest, ACancelEndsTheAttemptAtOnceAndALateConnectIsIgnored) {
  bed_.connection->holdOpen();
  TCPTest test(bed_.parameters(), bed_.parts());
  executeThen(test, TessaruConnectionState::Connected, [&] { test.cancel(); });
  bed_.connection->announceConnected("192.0.2.1");
  test.cancel();  // after the end: nothing
  const auto r = resultOf(test);
  EXPECT_FALSE(r->connectTime);
  EXPECT_FALSE(r->didTimeOut);
  EXPECT_FALSE(r->executionError);
  EXPECT_EQ(bed_.connection->closeCount(), 1);

  TCPTest early(bed_.parameters(), bed_.parts());
  early.cancel();  // before execute: nothing is started
  early.execute(TessaruConnectionState::Connected);
  EXPECT_EQ(bed_.made.load(), 1);
}

TEST_F(TcpTestTest, TheTestIsSkippedWhileTheTunnelCannotCarryIt) {
  bed_.tunneledOrBlocked = true;
  for (const auto state : {TessaruConnectionState::Connecting, TessaruConnectionState::Unreachable}) {
    TCPTest test(bed_.parameters(), bed_.parts());
    test.execute(state);
    EXPECT_EQ(resultOf(test)->executionError, Localizations::CanceledDueToUnreachable());
  }
  EXPECT_EQ(bed_.made.load(), 0);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DIAGS_TEST_CANCEL), 2u);
  // Another state, or no state, does not ask the policy; an answer of false runs the test.
  TCPTest roaming(bed_.parameters(), bed_.parts());
  roaming.execute(TessaruConnectionState::Roaming);
  TCPTest none(bed_.parameters(), bed_.parts());
  none.execute(std::nullopt);
  EXPECT_EQ(bed_.policyAsked.load(), 2);
  bed_.tunneledOrBlocked = false;
  TCPTest direct(bed_.parameters(), bed_.parts());
  direct.execute(TessaruConnectionState::Connecting);
  EXPECT_EQ(bed_.policyAsked.load(), 3);
  EXPECT_EQ(bed_.made.load(), 3);
}

TEST_F(TcpTestTest, MissingSettingsRunNothingAndTheSummaryNamesTheTarget) {
  TCPTest noPort(bed_.parameters("192.0.2.1", std::nullopt), bed_.parts());
  noPort.execute(TessaruConnectionState::Connected);
  EXPECT_EQ(resultOf(noPort)->executionError, Localizations::MissingRequiredSettingsForTest());
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_HOST_PORT_NOT_SPECIFIED), 1u);
  EXPECT_EQ(bed_.made.load(), 0);
  EXPECT_EQ(noPort.summary(), "Tcp (host: 192.0.2.1, port: )");
  TCPTest test(bed_.parameters(), bed_.parts());
  EXPECT_EQ(test.summary(), "Tcp (host: 192.0.2.1, port: 443)");
  // An empty host and port 0 are handed on as they are.
  TCPTest empty(bed_.parameters("", 0), bed_.parts());
  empty.execute(TessaruConnectionState::Connected);
  EXPECT_EQ(bed_.made.load(), 1);
}

}  // namespace
}  // namespace krv::diagnostics
