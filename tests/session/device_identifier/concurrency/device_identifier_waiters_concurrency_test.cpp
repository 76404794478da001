#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "session/device_identifier/device_identifier_unit.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"

namespace pid_waiters_concurrency_test {

struct Counter {
  std::atomic<int> calls{0};
};
void count(void* context, Status, uint32_t) { static_cast<Counter*>(context)->calls.fetch_add(1); }

class PidWaitersTest : public krv::testing::EngineTest {};

// Requests queued from many threads while closes complete the list: every
// waiter is completed exactly once.
TEST_F(PidWaitersTest, EachWaiterIsCompletedExactlyOnce) {
  krv::testing::FakeSessionCore core{krv::testing::FakeSessionCore::Rpc::Inline};
  ASSERT_EQ(pidRegisterHandlers(), kStatusSuccess);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::vector<std::unique_ptr<Counter>> counters;
  for (int i = 0; i < kThreads * kPerThread; ++i) counters.push_back(std::make_unique<Counter>());
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop.load()) pidClose(50);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Counter* c = counters[t * kPerThread + i].get();
        EXPECT_EQ(pidRequest(nullptr, count, c), kStatusPending);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  closer.join();
  pidClose(50);
  for (const auto& c : counters) EXPECT_EQ(c->calls.load(), 1);
  pidDestroy();
}

}  // namespace pid_waiters_concurrency_test
