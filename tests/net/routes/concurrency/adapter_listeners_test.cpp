// Change deliveries of the adapter table across threads: deliveries never
// overlap, an unregistration from another thread waits for the running
// callback, and the shutdown waits for a running delivery before it frees
// the listeners.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/net/routes/adapter_table_fixture.h"
#include "tests/fixtures/bounded_wait.h"

namespace {

using krv::testing::AdapterTableTest;

// A callback that can be held inside until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  std::atomic<int> calls{0};

  static void callback(uint32_t, void* context) {
    auto* g = static_cast<Gate*>(context);
    g->calls.fetch_add(1);
    std::unique_lock<std::mutex> lk(g->mu);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lk, [&] { return g->open; });
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lk(mu);
    krv::testing::waitBounded(cv, lk, [&] { return entered; }, "a listener entering its gate");
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_calls{0};

void countingCallback(uint32_t, void*) {
  if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
  g_calls.fetch_add(1);
  std::this_thread::yield();
  g_inside.fetch_sub(1);
}

void otherCountingCallback(uint32_t flags, void* context) { countingCallback(flags, context); }

TEST_F(AdapterTableTest, DeliveriesNeverOverlap) {
  g_calls = 0;
  g_overlaps = 0;
  ASSERT_EQ(adapterTableRegisterListener(countingCallback, nullptr), kStatusSuccess);
  ASSERT_EQ(adapterTableRegisterListener(otherCountingCallback, nullptr), kStatusSuccess);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) adapterTableNotifyChange(i % 2 ? 0x1 : 0x2);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_calls.load(), 2 * kThreads * kEach);
  EXPECT_EQ(g_overlaps.load(), 0);
  EXPECT_EQ(adapterTableUnregisterListener(countingCallback), kStatusSuccess);
  EXPECT_EQ(adapterTableUnregisterListener(otherCountingCallback), kStatusSuccess);
}

TEST_F(AdapterTableTest, UnregisteringFromAnotherThreadWaitsForTheRunningCallback) {
  Gate gate;
  ASSERT_EQ(adapterTableRegisterListener(Gate::callback, &gate), kStatusSuccess);
  std::thread notifier([] { adapterTableNotifyChange(0x1); });
  gate.waitEntered();

  std::atomic<bool> returned{false};
  std::thread remover([&] {
    EXPECT_EQ(adapterTableUnregisterListener(Gate::callback), kStatusSuccess);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());  // still inside the callback
  gate.release();
  remover.join();
  notifier.join();
  EXPECT_TRUE(returned.load());
  adapterTableNotifyChange(0x1);
  EXPECT_EQ(gate.calls.load(), 1);  // gone
}

TEST_F(AdapterTableTest, ShutdownWaitsForARunningDelivery) {
  Gate gate;
  ASSERT_EQ(adapterTableRegisterListener(Gate::callback, &gate), kStatusSuccess);
  std::thread notifier([] { adapterTableNotifyChange(0x2); });
  gate.waitEntered();

  std::atomic<bool> done{false};
  std::thread stopper([&] {
    adapterTableShutdown();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  gate.release();
  stopper.join();
  notifier.join();
  EXPECT_TRUE(done.load());
  initialised_ = false;
}

}  // namespace

namespace {

// Readers copy and search the table while notifiers make it dirty: rebuilds
// may overlap, every reader sees a whole table.
TEST_F(AdapterTableTest, ReadersAndNotifiersTogether) {
  facts_.addLink("en0", 4, krv::platform::kInterfaceUp | krv::platform::kInterfaceRunning);
  facts_.addIpv4("en0", {192, 0, 2, 5}, 24);
  facts_.addLink("en1", 5, krv::platform::kInterfaceUp | krv::platform::kInterfaceRunning);
  facts_.addIpv4("en1", {198, 51, 100, 5}, 24);
  routes_.table = {{silNetIpv4Prefix(0, 0), silNetIpv4Prefix(htonl(0xC0000201), 32), 0x3, 4, "en0"}};
  std::atomic<bool> run{true};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (run) adapterTableNotifyChange(0x3);
    });
  }
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      SilAddress own{};
      own.m_address.ipv4.addr_family = kSilFamilyIpv4;
      own.m_address.ipv4.addr = htonl(0xC6336405);  // 198.51.100.5
      for (int n = 0; n < 200; ++n) {
        const auto all = records();
        if (all.size() != 2 || all[1].ifIndex != 5) bad.fetch_add(1);
        if (!adapterTableFindAddress(&own, 5)) bad.fetch_add(1);
        uint32_t needed = 0;
        if (routeTableCopy(0, nullptr, 0, &needed) != kStatusMoreData || needed != 4 + 80) bad.fetch_add(1);
      }
    });
  }
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  run = false;
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_NE(adapterTableGeneration(), 0u);
}

}  // namespace
