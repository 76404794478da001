// Cancel racing the connection's outcome: whichever comes first, the test
// ends once, with one outcome, and its connection closed.
#include <gtest/gtest.h>

#include <thread>

#include "tests/diagnostics/checks/tcp/tcp_test_support.h"

namespace krv::diagnostics {
namespace {

TEST(TcpTestRace, CancelRacingTheOutcomeLeavesOneOutcome) {
  for (int i = 0; i < 200; ++i) {
    testing_support::TcpTestBed bed;
    bed.connection->holdOpen();
    // A host name: its address is known only from a connection.
    TCPTest test(bed.parameters("host.example"), bed.parts());
    std::atomic<bool> returned{false};
    std::thread runner([&] {
      test.execute(reporting::TessaruConnectionState::Connected);
      returned = true;
    });
    ASSERT_TRUE(krv::testing::pollUntil([&] { return bed.connection->opens() == 1; }));
    std::thread canceller([&] { test.cancel(); });
    std::thread connector([&] {
      if (i % 2) {
        bed.connection->announceConnected("192.0.2.1");
      } else {
        bed.connection->announceFailure(support::KRVLocalizedNetworkError::connectionError);
      }
    });
    canceller.join();
    connector.join();
    ASSERT_TRUE(krv::testing::pollUntil([&] { return returned.load(); }));
    runner.join();
    const auto r = std::static_pointer_cast<TCPTestResult>(test.getResult());
    const bool connected = r->connectTime.has_value();
    const bool failed = r->executionError.has_value();
    EXPECT_FALSE(connected && failed);
    EXPECT_EQ(connected, r->ipAddress.has_value());
    EXPECT_EQ(bed.connection->closeCount(), 1);
  }
}

}  // namespace
}  // namespace krv::diagnostics
