// Concurrency of the TCP endpoint (also run under ThreadSanitizer): a flow's
// work queue fed from many threads runs one item at a time and every item
// once, and timers cancelled while they fire never reach a freed flow.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/flow/flow_entry.h"
#include "proxy/tcp/tcp_flow.h"
#include "core/timer.h"
#include "core/worker_pools.h"
#include "tests/fixtures/engine_test.h"

namespace tcpconcurrency {
namespace {

using namespace vpn::proxy;

class TcpConcurrencyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    addService(
        "timer", [] { return tmrConfigure() == kStatusSuccess && tmrStart() == kStatusSuccess; },
        [] {
          tmrShutdown();
          tmrCleanup();
        });
    addService(
        "toss",
        [] {
          return tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0) == kTossPoolGeneral &&
                 tossConfigurePool("toss-device", kTossPoolDevice, 1, 1, 0) == kTossPoolDevice &&
                 tossStart() == kStatusSuccess;
        },
        [] {
          tossShutdown();
          tossCleanup();
        });
  }
  static std::shared_ptr<TcpFlow> newFlow(uint32_t id) {
    FlowKey key{};
    key.local.m_address.ipv4.addr_family = kSilFamilyIpv4;
    key.remote.m_address.ipv4.addr_family = kSilFamilyIpv4;
    key.protocol = 6;
    return std::make_shared<TcpFlow>(key, id, false, RpcProxy, nullptr, nullptr, nullptr);
  }
};

// Checks that no two items of one queue run at once.
class ExclusiveItem final : public WorkItem {
 public:
  ExclusiveItem(std::atomic<int>* running, uint64_t* counter) : running_(running), counter_(counter) {}
  void run() override {
    EXPECT_EQ(running_->fetch_add(1), 0) << "two items of one flow ran at once";
    ++*counter_;  // plain: a second runner would be a data race
    running_->fetch_sub(1);
  }

 private:
  std::atomic<int>* running_;
  uint64_t* counter_;
};

TEST_F(TcpConcurrencyTest, OneFlowsQueueRunsItemsOneAtATimeFromManyThreads) {
  auto flow = newFlow(1);
  std::atomic<int> running{0};
  uint64_t counter = 0;
  constexpr int kThreads = 4;
  constexpr int kItems = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        WorkItem* item = makeWorkItem<ExclusiveItem>(&running, &counter);
        if ((i + t) % 3 == 0) {
          flow->workQueue().enqueueThroughWorker(item, flow);
        } else {
          flow->workQueue().enqueue(item, i % 5 == 0, flow);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 1000 && (flow->workQueue().idle() == 0 || flow->workQueue().count() != 0); ++i) {
    tossFlushItemWorker(tcpFlowTossItemId());
  }
  EXPECT_EQ(flow->workQueue().idle(), 1u);
  EXPECT_EQ(flow->workQueue().count(), 0);
  EXPECT_EQ(counter, static_cast<uint64_t>(kThreads) * kItems);
}

TEST_F(TcpConcurrencyTest, CancelledTimersNeverReachAFreedFlow) {
  constexpr int kRounds = 300;
  // Flows whose timers run every millisecond while other threads cancel them
  // and drop the last references.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto flow = newFlow(static_cast<uint32_t>(t * kRounds + r));
        uint32_t id = 0;
        ASSERT_EQ(TcpFlowTimer::create(flow, flow.get(), &TcpFlow::onTimer, &id), kStatusSuccess);
        for (int k = 0; k < 5; ++k) TcpFlowTimer::start(id, 1 + static_cast<uint32_t>(k % 2));
        std::this_thread::yield();
        EXPECT_EQ(TcpFlowTimer::cancel(id), kStatusSuccess);
        // Gone from the table, or still held for a moment by a callback of
        // the timer thread that found it just before the cancel: either way
        // the cancelled timer cannot be started again.
        const Status again = TcpFlowTimer::start(id, 1);
        EXPECT_TRUE(again == kStatusNotFound || again == kStatusNotInitialized) << again;
        for (int i = 0; i < 100 && (flow->workQueue().idle() == 0 || flow->workQueue().count() != 0); ++i) {
          tossFlushItemWorker(tcpFlowTossItemId());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(TcpFlowTimer::count(), 0u);
  // Give the timer thread a cycle to finish any callback it had started.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace tcpconcurrency
