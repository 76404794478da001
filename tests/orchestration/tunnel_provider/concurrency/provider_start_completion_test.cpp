// The start's completion runs exactly once when a stop races the tunnel
// coming up (completePendingStart from an engine thread): with success when
// the tunnel came up first, with the stop's reason when the stop did.
#include <atomic>
#include <thread>

#include "tests/orchestration/tunnel_provider/provider_fixture.h"

namespace provider_start_completion_test {

using provider_fixture::ProviderTest;

TEST_F(ProviderTest, StartCompletesOnceWhenAStopRacesTheConnect) {
  for (int round = 0; round < 200; ++round) {
    provider_.reset();
    releaseKeptHost();
    providerStateResetForTesting();
    makeProvider();
    auto result = start();
    ASSERT_TRUE(provider_->hasPendingStart());
    ASSERT_TRUE(providerStateTransition(kProviderEventStop, nullptr, ""));
    std::atomic<bool> go{false};
    std::thread connect([&] {
      while (!go.load()) {
      }
      provider_->completePendingStart();
    });
    std::thread stopper([&] {
      while (!go.load()) {
      }
      provider_->stopTunnel(50);
    });
    go.store(true);
    connect.join();
    stopper.join();
    ASSERT_EQ(result->calls, 1) << "round " << round;
    if (result->error) EXPECT_EQ(result->error->code, 50) << "round " << round;
  }
}

}  // namespace provider_start_completion_test
