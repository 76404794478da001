// Many RPC TCP flows on one worker thread while the endpoint's threads offer
// data and report consumed bytes and the "rpc" thread delivers server data
// and acknowledgements, all at once: every byte is sent exactly once, in
// order per flow, snapshots read consistent statistics meanwhile, and every
// flow closes cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "proxy/flow/flow_snapshot.h"
#include "proxy/rpc_tcp/rpc_tcp_flow.h"
#include "proxy/rpc_tcp/rpc_tcp_messages.h"
#include "proxy/rpc_tcp/rpc_tcp_table.h"
#include "services/session/session_services.h"
#include "tests/proxy/rpc_tcp/rpc_tcp_memory_host.h"
#include "tests/fixtures/fake_vpn_tcp_socket.h"

namespace vpn::proxy {
namespace rpc_tcp_worker_race_test {

using krv::testing::FakeVpnSocket;

// One worker thread; messages recorded per flow under a lock.
class ThreadHost final : public RpcTcpFlowHost {
 public:
  ThreadHost() {
    table_.setDeleteObserver(&rpcTcpFlowLeftTable);
    worker_ = std::thread([this] { run(); });
  }
  ~ThreadHost() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
    table_.clear();
  }
  Status sendMessage(uint16_t type, const RpcTcpPayload& message, bool, uint32_t, RpcTcpCompletion) override {
    std::vector<uint8_t> payload = message.bytes();
    std::lock_guard<std::mutex> g(sentMu_);
    if (type == kRpcTcpMsgData) {
      RpcTcpReceived r;
      EXPECT_EQ(rpcTcpDecode(type, payload.data(), payload.size(), r), 0);
      auto& bytes = dataBytes[r.flowId];
      EXPECT_EQ(r.sendOffset, static_cast<uint32_t>(bytes));
      bytes += r.dataLength;
    } else {
      ++control[type];
    }
    return 0;
  }
  Status schedule(std::function<void()> pass) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      queue_.push_back(std::move(pass));
    }
    cv_.notify_all();
    return 0;
  }
  uint64_t startTimer(uint32_t, std::function<void()>) override { return ++timers_; }
  void cancelTimer(uint64_t) override {}
  uint64_t nowMs() override { return 1000; }
  uint32_t connectionState() override { return kVpnConnected; }
  uint32_t flowOnWord() override { return 1; }
  uint32_t sendWindow() override { return 1u << 30; }
  uint32_t ackThreshold() override { return 4096; }
  uint32_t maxPayload() override { return 1372; }
  RpcTcpTable& table() override { return table_; }
  Status openLocal(std::shared_ptr<TcpSocket>*, const SilSockAddress&, const SilSockAddress&,
                   TcpSocketEvents*) override {
    return makeStatus(0x80000000);
  }

  // Waits until the worker has nothing left to run.
  void settle() {
    std::unique_lock<std::mutex> l(mu_);
    idleCv_.wait(l, [&] { return queue_.empty() && !busy_; });
  }

  std::mutex sentMu_;
  std::map<uint32_t, uint64_t> dataBytes;
  std::map<uint16_t, int> control;

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      auto pass = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      l.unlock();
      pass();
      l.lock();
      busy_ = false;
      if (queue_.empty()) idleCv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, idleCv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool busy_ = false;
  std::atomic<uint64_t> timers_{0};
  std::thread worker_;
  RpcTcpTable table_;
};

// A worker thread's host and the outbound flows of a case.
class RpcTcpWorkerRaceTest : public ::testing::Test {
 protected:
  // Flows with flow identifiers 100, 101, ..., created and answered.
  void openFlows(int count);

  ThreadHost host;
  std::vector<std::shared_ptr<FakeVpnSocket>> sockets;
  std::vector<std::shared_ptr<RpcTcpFlow>> flows;
};

void RpcTcpWorkerRaceTest::openFlows(int count) {
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_shared<FakeVpnSocket>(100 + i);
    RpcTcpFlow::Outbound setup;
    setup.socket = socket;
    setup.remote = rpc_tcp_testing::endpoint4(0xC6120001, 443);
    std::shared_ptr<RpcTcpFlow> flow;
    ASSERT_EQ(RpcTcpFlow::createOutbound(host, setup, &flow), 0);
    socket->owner = flow.get();
    flow->postCreateResponse(0, 0, SilSockAddress{});
    sockets.push_back(socket);
    flows.push_back(flow);
  }
  host.settle();
}

TEST_F(RpcTcpWorkerRaceTest, ManyFlowsOnOneWorker) {
  constexpr int kFlows = 12;
  constexpr int kSegments = 200;
  constexpr uint32_t kSegment = 1000;
  ASSERT_NO_FATAL_FAILURE(openFlows(kFlows));

  std::vector<std::thread> threads;
  // The endpoint's side of each flow: data offered, consumed bytes reported.
  for (int i = 0; i < kFlows; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kSegments; ++k) {
        TcpRecvBufferImpl* b = rpc_tcp_testing::appSegment(kSegment, static_cast<uint8_t>(k));
        while (flows[i]->socketReceiveEvent(b) != 0) std::this_thread::yield();
        flows[i]->socketSendCompleteEvent(500);
      }
    });
  }
  // The "rpc" thread: server data for every flow, in order.
  threads.emplace_back([&] {
    for (int k = 0; k < 50; ++k) {
      for (int i = 0; i < kFlows; ++i) {
        TcpSendBuffer* b = nullptr;
        ASSERT_EQ(sockets[i]->allocateSendBuffer(sockets[i], nullptr, 100, &b), 0);
        flows[i]->postReceive({b}, 100, static_cast<uint32_t>(k * 100), 0, 0);
      }
    }
  });
  // Snapshots read each flow's statistics in its own work meanwhile; what
  // they see only grows.
  threads.emplace_back([&] {
    std::vector<uint64_t> seen(kFlows, 0);
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < kFlows; ++i) {
        FlowSnapshot snapshot{};
        ASSERT_EQ(flows[i]->getFlowStatistics(snapshot), 0);
        EXPECT_GE(snapshot.s_tcp.s_rpc.s_sendBytes, seen[i]);
        EXPECT_LE(snapshot.s_tcp.s_rpc.s_sendBytes, uint64_t{kSegments} * kSegment);
        seen[i] = snapshot.s_tcp.s_rpc.s_sendBytes;
      }
    }
  });
  for (auto& t : threads) t.join();
  host.settle();

  for (int i = 0; i < kFlows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(flows[i]->state(), RpcTcpFlowState::Established);
    {
      std::lock_guard<std::mutex> g(host.sentMu_);
      EXPECT_EQ(host.dataBytes[100 + i], uint64_t{kSegments} * kSegment);
    }
    std::lock_guard<std::mutex> g(sockets[i]->mu);
    EXPECT_EQ(sockets[i]->sent.size(), 50u);
  }
  for (auto& f : flows) f->terminate();
  host.settle();
  for (auto& s : sockets) s->owner = nullptr;
  for (auto& f : flows) EXPECT_EQ(f->state(), RpcTcpFlowState::Closed);
}

// Snapshots taken from another thread while the worker closes the flows
// and they leave the table: each sees the flow open or gone, never a flow
// half taken apart, and once gone it stays gone.
TEST_F(RpcTcpWorkerRaceTest, SnapshotsWhileFlowsLeaveTheTable) {
  constexpr int kFlows = 12;
  ASSERT_NO_FATAL_FAILURE(openFlows(kFlows));
  std::atomic<bool> closed{false};
  std::thread snapshots([&] {
    std::vector<bool> gone(kFlows, false);
    while (!closed.load()) {
      for (int i = 0; i < kFlows; ++i) {
        FlowSnapshot snapshot{};
        const Status s = flows[i]->getFlowStatistics(snapshot);
        EXPECT_TRUE(s == 0 || s == kStatusNoMemory) << s;
        if (gone[i]) EXPECT_EQ(s, kStatusNoMemory) << "flow " << i << " came back";
        gone[i] = s != 0;
      }
    }
  });
  for (auto& f : flows) f->terminate();
  host.settle();
  closed.store(true);
  snapshots.join();
  EXPECT_EQ(host.table().size(), 0u);
  for (int i = 0; i < kFlows; ++i) {
    FlowSnapshot snapshot{};
    EXPECT_EQ(flows[i]->getFlowStatistics(snapshot), kStatusNoMemory) << i;
    EXPECT_EQ(flows[i]->state(), RpcTcpFlowState::Closed) << i;
  }
  for (auto& s : sockets) s->owner = nullptr;
}

}  // namespace rpc_tcp_worker_race_test
}  // namespace vpn::proxy
