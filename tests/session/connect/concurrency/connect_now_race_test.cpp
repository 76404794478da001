// Starts of the running tunnel arrive on several threads while the engine
// thread runs and then stops: every ask gets an answer (the session's while
// the thread takes requests, "not active" once it refuses them, a flushed
// request's refusal while it stops), and every request is freed exactly
// once, whichever of the asker and the engine thread lets go last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "session/connect/session_connect.h"
#include "session/state/connection_state.h"
#include "services/session/client_device.h"
#include "tests/session/rpc/rpc_fixture.h"

namespace connect_now_race_test {

class ConnectNowRaceTest : public rpc_fixture::RpcThreadTest {};

TEST_F(ConnectNowRaceTest, EveryAskIsAnsweredWhileTheEngineThreadStops) {
  start();
  setSessionCoreReady(true);
  rpc_fixture::onEngine([this] { device()->connectionHandle = 7; });  // connected: nothing to open
  std::atomic<bool> stopped{false};
  std::atomic<int> answeredBySession{0};
  std::atomic<int> wrongAfterStop{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const bool stopDone = stopped.load();
        uint64_t due = 1;
        const Status s = sessionPostConnectNow(&due);
        if (s == kStatusAlreadyExists) {
          answeredBySession.fetch_add(1);
          if (stopDone) wrongAfterStop.fetch_add(1);
        } else if (s >= 0 || due != 0) {
          unexpected.fetch_add(1);
        }
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (answeredBySession.load() < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(rpcStopThread(), kStatusSuccess);
  stopped = true;
  for (auto& a : askers) a.join();
  EXPECT_EQ(wrongAfterStop.load(), 0) << "the session answered after its thread stopped";
  EXPECT_EQ(unexpected.load(), 0);
  setSessionCoreReady(false);
}

}  // namespace connect_now_race_test
