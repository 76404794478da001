// Posters on several threads race the engine thread's stop: every call that
// was accepted runs exactly once, every refused one is the poster's to free,
// and nothing is accepted after the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/session/rpc/rpc_fixture.h"

namespace rpc_refusal_race_test {

std::atomic<uint64_t> g_ran{0};

void countCall(uint64_t, uint64_t, uint32_t) { g_ran.fetch_add(1); }

class RpcRefusalRaceTest : public rpc_fixture::RpcThreadTest {};

TEST_F(RpcRefusalRaceTest, AcceptedCallsRunOnceAndRefusalsComeOnlyAfterTheStop) {
  start();
  g_ran = 0;
  std::atomic<uint64_t> accepted{0};
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> acceptedAfterStop{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (;;) {
        const bool stopDone = stopped.load();
        if (rpcPostCall(countCall, 0, 0, 0) == kStatusSuccess) {
          accepted.fetch_add(1);
          if (stopDone) acceptedAfterStop.fetch_add(1);
        } else {
          return;  // refused: the engine thread is stopping
        }
      }
    });
  }
  std::this_thread::yield();
  ASSERT_EQ(rpcStopThread(), kStatusSuccess);
  stopped = true;
  for (auto& p : posters) p.join();
  EXPECT_EQ(acceptedAfterStop.load(), 0u);
  EXPECT_EQ(g_ran.load(), accepted.load()) << "the last drain runs everything accepted before the stop";
}

TEST_F(RpcRefusalRaceTest, WorkRequestsQueuedWhileDrainingAreNeitherLostNorRunTwice) {
  start();
  std::atomic<int> ran{0};
  std::atomic<int> queued{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        rpc_fixture::WorkRequest* w = rpc_fixture::newWork(&ran);
        if (rpcQueueRequest(&w->block, 0) == kStatusSuccess) {
          queued.fetch_add(1);
        } else {
          heapDelete(w);
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  // Every accepted request has kicked the thread; wait for the drains.
  const auto deadline = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (ran.load() < queued.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(ran.load(), queued.load());
}

}  // namespace rpc_refusal_race_test
