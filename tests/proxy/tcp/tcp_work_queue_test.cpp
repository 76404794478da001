// The per-flow work queue: inline drains of at most 2 items, the hand-over
// to the "toss-device" worker, items queued at the front overtaking, and the
// work-item counters.
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/proxy/tcp/tcp_test_support.h"

namespace tcptest {
namespace {

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A work item that runs a function.
class FunctionItem final : public WorkItem {
 public:
  explicit FunctionItem(std::function<void()> f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  std::function<void()> f_;
};

class TcpWorkQueueTest : public TcpEndpointTest {
 protected:
  void SetUp() override {
    TcpEndpointTest::SetUp();
    if (HasFatalFailure()) return;
    flow_ = std::make_shared<TcpFlow>(key(), 1, false, RpcProxy, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    for (int i = 0; i < 100 && flow_->workQueue().idle() == 0; ++i) tossFlushItemWorker(tcpFlowTossItemId());
    flow_.reset();
    TcpEndpointTest::TearDown();
  }
  void queue(std::function<void()> f, bool front = false) {
    flow_->workQueue().enqueue(makeWorkItem<FunctionItem>(std::move(f)), front, flow_);
  }
  void record(const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back(what + "@" + threadName());
  }
  std::vector<std::string> log() {
    for (int i = 0; i < 100 && flow_->workQueue().idle() == 0; ++i) tossFlushItemWorker(tcpFlowTossItemId());
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }

  std::shared_ptr<TcpFlow> flow_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(TcpWorkQueueTest, AThirdItemQueuedDuringAnInlineDrainRunsOnTossDevice) {
  const std::string me = threadName();
  queue([&] {
    record("first");
    queue([&] { record("second"); });
    queue([&] { record("third"); });
  });
  const auto l = log();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "first@" + me);
  EXPECT_EQ(l[1], "second@" + me);
  EXPECT_EQ(l[2], "third@toss-device");
  EXPECT_EQ(flow_->workQueue().idle(), 1u);
}

TEST_F(TcpWorkQueueTest, FrontItemsOvertakeQueuedOnes) {
  queue([&] {
    queue([&] { record("back"); });
    queue([&] { record("front"); }, true);
  });
  const auto l = log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].substr(0, 5), "front");
  EXPECT_EQ(l[1].substr(0, 4), "back");
}

TEST_F(TcpWorkQueueTest, ThroughWorkerAlwaysRunsOnTossDevice) {
  flow_->workQueue().enqueueThroughWorker(makeWorkItem<FunctionItem>([&] { record("w"); }), flow_);
  EXPECT_EQ(log(), std::vector<std::string>{"w@toss-device"});
}

TEST_F(TcpWorkQueueTest, TossDrainRunsTenItemsPerRunAndAnItemOfNoFlowIsDropped) {
  std::vector<int> budgets;
  flow_->workQueue().enqueueThroughWorker(makeWorkItem<FunctionItem>([&] {
                                            // Inside a TOSS drain: 9 further iterations fit the budget of 10.
                                            int n = 0;
                                            while (!flow_->workQueue().budgetExhausted()) ++n;
                                            budgets.push_back(n);
                                          }),
                                          flow_);
  log();
  ASSERT_EQ(budgets.size(), 1u);
  EXPECT_EQ(budgets[0], 9);
  EXPECT_TRUE(flow_->workQueue().budgetExhausted()) << "outside a drain the budget is spent";
  // An item for an empty pointer is freed unrun.
  bool ran = false;
  flow_->workQueue().enqueue(makeWorkItem<FunctionItem>([&] { ran = true; }), false, nullptr);
  EXPECT_FALSE(ran);
}

TEST_F(TcpWorkQueueTest, WithoutTheWorkerItemsWaitForTheNextEnqueue) {
  tossShutdown();
  int ran = 0;
  queue([&] {
    queue([&] { ++ran; });
    queue([&] { ++ran; });
  });
  EXPECT_EQ(ran, 1) << "the third could not be handed over";
  EXPECT_EQ(flow_->workQueue().idle(), 1u);
  EXPECT_EQ(flow_->workQueue().count(), 1);
  queue([&] { ++ran; });
  EXPECT_EQ(ran, 3);
  tossCleanup();
  ASSERT_EQ(tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0), kTossPoolGeneral);
  ASSERT_EQ(tossConfigurePool("toss-device", kTossPoolDevice, 1, 1, 0), kTossPoolDevice);
  ASSERT_EQ(tossStart(), kStatusSuccess);
}

TEST_F(TcpWorkQueueTest, TypedWorkItemsAreCounted) {
  ProxyStatistics& s = proxyStatistics();
  const uint64_t created = s.tcpProxy.s_work.s_itemsCreated.load();
  const uint64_t deleted = s.tcpProxy.s_work.s_itemsDeleted.load();
  establish();
  EXPECT_EQ(s.tcpProxy.s_work.s_itemsCreated.load() - created, 3u) << "SYN, accept completion, ACK";
  EXPECT_EQ(s.tcpProxy.s_work.s_itemsDeleted.load() - deleted, 3u);
}

}  // namespace
}  // namespace tcptest
