// Starts and stops of the SIL service from several threads: concurrent
// starts share one start of the tables, and a start that arrives while the
// last stop shuts the tables down fails with kStatusInvalidState.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/routes/adapter_table.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/sil_service_fixture.h"

namespace {

using krv::testing::SilServiceTest;

TEST_F(SilServiceTest, ConcurrentStartsShareOneStart) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (silServiceStart() == kStatusSuccess) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(routing_.openSockets(), 1u);  // the tables and their watch started once
  threads.clear();
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([] { silServiceStop(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(layerRunning());
  EXPECT_EQ(routing_.openSockets(), 0u);
}

// A listener that holds the delivery until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  static void callback(uint32_t, void* context) {
    auto* g = static_cast<Gate*>(context);
    std::unique_lock<std::mutex> lk(g->mu);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lk, [&] { return g->open; });
  }
};

TEST_F(SilServiceTest, AStartDuringTheLastStopFails) {
  ASSERT_EQ(silServiceStart(), kStatusSuccess);
  Gate gate;
  ASSERT_EQ(adapterTableRegisterListener(Gate::callback, &gate), kStatusSuccess);
  std::thread notifier([] { adapterTableNotifyChange(kAdapterChangeInterfaces); });
  {
    std::unique_lock<std::mutex> lk(gate.mu);
    krv::testing::waitBounded(gate.cv, lk, [&] { return gate.entered; }, "the listener entering its gate");
  }
  // The stop waits in the table shutdown for the delivery that runs.
  std::thread stopper([] { silServiceStop(); });
  if (!krv::testing::pollUntil([] { return silServiceStarts().stopping; })) krv::testing::failStuckWait("the stop under way");
  // The start counts itself and waits for the stop's end.
  Status late = kStatusSuccess;
  std::thread starter([&] { late = silServiceStart(); });
  if (!krv::testing::pollUntil([] { return silServiceStarts().count == 2; })) {
    krv::testing::failStuckWait("the start waiting for the stop");
  }
  {
    std::lock_guard<std::mutex> lk(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  notifier.join();
  stopper.join();
  starter.join();
  EXPECT_EQ(late, kStatusInvalidState);
  EXPECT_FALSE(layerRunning());

  // Afterwards the service starts normally.
  ASSERT_EQ(silServiceStart(), kStatusSuccess);
  silServiceStop();
}

}  // namespace
