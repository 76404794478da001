#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/platform_core.h"
#include "tests/fixtures/engine_test.h"

namespace {

TEST(RtLockConcurrency, MutualExclusionUnderContention) {
  RtLock lock;
  rtLockInit(&lock);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        RtLockGuard g(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(EventListConcurrency, WaitersOnDifferentSlotsAllWake) {
  RtEventList* l = rtEventListCreate(4);
  ASSERT_NE(l, nullptr);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::thread> waiters;
    for (uint32_t i = 0; i < 4; ++i) {
      waiters.emplace_back([&, i] { EXPECT_EQ(rtEventListWait(l, i, nullptr), kStatusSuccess); });
    }
    for (uint32_t i = 0; i < 4; ++i) rtEventListSet(l, 3 - i);
    for (auto& w : waiters) w.join();
  }
  rtEventListDestroy(l);
}

}  // namespace
