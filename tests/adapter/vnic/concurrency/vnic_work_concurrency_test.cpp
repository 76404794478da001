// Coalescing of route updates and shutdown against running work, with the
// work thread and the posting threads racing (also run under TSan).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "adapter/vnic/vnic_work.h"
#include "tests/adapter/vnic/vnic_work_fixture.h"

namespace vnic_work_concurrency_test {

using namespace krv::vnic;
using vnic_work_fixture::VnicWorkTest;

TEST_F(VnicWorkTest, ThreeUpdatesQueuedBehindARunningOneApplyOnce) {
  connectUp();
  host.holdNextUpdate();
  VnicCompletion running;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &running);
  host.waitHeld();
  VnicCompletion queued[3];
  for (VnicCompletion& c : queued) vnicPostWork(kVnicWorkUpdateRoutes, false, &c);
  host.release();
  EXPECT_EQ(running.wait(), 0);
  EXPECT_EQ(queued[0].wait(), 0);
  EXPECT_EQ(queued[1].wait(), kStatusCancelled);
  EXPECT_EQ(queued[2].wait(), kStatusCancelled);
  EXPECT_EQ(host.count("update"), 2u);
}

TEST_F(VnicWorkTest, UpdateBehindADisconnectIsNotCancelled) {
  connectUp();
  host.holdNextUpdate();
  VnicCompletion running;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &running);
  host.waitHeld();
  VnicCompletion before;
  VnicCompletion disconnect;
  VnicCompletion after;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &before);
  vnicPostWork(kVnicWorkDisconnect, false, &disconnect);
  vnicPostWork(kVnicWorkUpdateRoutes, false, &after);
  host.release();
  EXPECT_EQ(before.wait(), 0);
  EXPECT_EQ(disconnect.wait(), 0);
  EXPECT_EQ(after.wait(), kStatusInvalidState) << "it ran (after the disconnect), it was not cancelled";
  EXPECT_EQ(host.count("update"), 2u);
}

TEST_F(VnicWorkTest, ShutdownWaitsForARunningUpdate) {
  connectUp();
  host.holdNextUpdate();
  vnicRequestUpdateRoutes("interfaces", false);
  host.waitHeld();
  std::thread stopper([&] {
    vnicShutdown();
    host.record("shutdown returned");
  });
  while (vnicComponentState() != kVnicStopping) std::this_thread::yield();
  VnicCompletion late;
  vnicPostWork(kVnicWorkUpdateRoutes, false, &late);
  EXPECT_EQ(late.wait(), kStatusCancelled) << "nothing is accepted while stopping";
  host.release();
  stopper.join();
  const std::vector<std::string> calls = host.calls();
  const auto ended = std::find(calls.begin(), calls.end(), "update ended");
  const auto returned = std::find(calls.begin(), calls.end(), "shutdown returned");
  ASSERT_NE(ended, calls.end());
  ASSERT_NE(returned, calls.end());
  EXPECT_LT(ended - calls.begin(), returned - calls.begin());
  EXPECT_EQ(vnicComponentState(), kVnicStopped);
  EXPECT_EQ(vnicConnectionState(), kVnicDown) << "the thread's exit takes the adapter down";
}

TEST_F(VnicWorkTest, PostersRacingShutdownEachCompleteOnce) {
  connectUp();
  std::atomic<int> completed{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        VnicCompletion c;
        vnicPostWork(kVnicWorkUpdateRoutes, false, &c);
        const Status s = c.wait();
        if (s == 0 || s == kStatusCancelled || s == kStatusInvalidState) completed.fetch_add(1);
      }
    });
  }
  vnicShutdown();
  for (std::thread& p : posters) p.join();
  EXPECT_EQ(completed.load(), 200);
}

}  // namespace vnic_work_concurrency_test
