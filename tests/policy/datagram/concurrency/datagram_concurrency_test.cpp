// Datagram policies under concurrency: the relay's lookups racing installs,
// cancels, answers and restarts on the engine thread; port bindings from
// several flow threads. Every policy is freed once and the heaps end empty
// (the fixture's check).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "policy/datagram/port_bindings.h"
#include "tests/policy/datagram/datagram_test_support.h"

namespace datagram_concurrency_test {

using namespace datagram_test;
using krv::testing::FakeSessionCore;

class DatagramConcurrencyTest : public DatagramEngineTest {
 protected:
  DatagramConcurrencyTest() : DatagramEngineTest(FakeSessionCore::Rpc::Thread) {}
};

TEST_F(DatagramConcurrencyTest, LookupsRaceInstallsCancelsAnswersAndRestarts) {
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> found{0};
  std::thread relay([&] {
    while (!stop.load()) {
      for (uint16_t port = 5000; port < 5008; ++port) {
        DatagramPolicyLockGuard guard;
        DatagramPolicyHandle* h = nullptr;
        if (datagramPolicyLookup(datagramFlowKey(v4(10, 8, 0, 2, port), v4(192, 0, 2, 7, 53), 17), &h)) {
          if (datagramPolicyOf(h)->state <= kDatagramPolicyCancelling) ++found;
          datagramPolicyRelease(h);
        }
      }
    }
  });
  std::thread flows([&] {
    for (int i = 0; i < kRounds; ++i) {
      const SilSockAddress local = v4(10, 8, 0, 2, static_cast<uint16_t>(5000 + i % 8));
      const SilSockAddress remote = v4(192, 0, 2, static_cast<uint8_t>(7 + i % 3), 53);
      PolicyServiceParams p = params();
      uint32_t id = 0;
      if (rpcqzPostDatagramPolicyRequest(1, &local, &remote, 17, 1, i % 2, &p, 0, &id) == kStatusSuccess) {
        if (i % 3 == 0) krv::policy::rpcqzCancelDatagramPolicy(id);
      }
    }
  });
  std::thread server([&] {
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t id = static_cast<uint32_t>(1 + i % 64);
      uint8_t answer[8] = {};
      std::memcpy(answer, &id, 4);
      struct Work {
        RequestBlock block;
        uint8_t answer[8];
        bool cancel;
      };
      auto* w = new Work{};
      std::memcpy(w->answer, answer, 8);
      w->cancel = i % 2 == 1;
      w->block.requestCode = kRpcRequestCallRoutine;
      w->block.completionContext = w;
      w->block.completion = [](void* c, Status) -> Status {
        auto* work = static_cast<Work*>(c);
        if (work->cancel) {
          rpcqzHandleCancelReplyPayload(work->answer, 6);
        } else {
          rpcqzHandlePolicyReplyPayload(work->answer, 8);
        }
        delete work;
        return kStatusSuccess;
      };
      rpcQueueRequest(&w->block, 0);
      if (i % 50 == 0) {
        auto* r = new RequestBlock{};
        r->requestCode = kRpcRequestCallRoutine;
        r->completionContext = r;
        r->completion = [](void* c, Status) -> Status {
          rpcqzClearDatagramPolicies();
          delete static_cast<RequestBlock*>(c);
          return kStatusSuccess;
        };
        rpcQueueRequest(r, 0);
      }
    }
  });
  flows.join();
  server.join();
  ASSERT_TRUE(core_->settle());
  stop = true;
  relay.join();
  SUCCEED() << found.load() << " lookups found a policy";
}

TEST_F(DatagramConcurrencyTest, PortBindingsFromSeveralFlowThreads) {
  addService("port bindings", [] { return succeeded(portBindingsStart()); }, [] { portBindingsStop(); });
  FlowVerdict block{};
  block.result = POLICY_RESULT_BLOCKED;
  engine_->setFlowVerdictForPort(0, block);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const SilSockAddress local = v4(10, 8, 0, 2, static_cast<uint16_t>(6000 + (i + t) % 5));
        const SilSockAddress remote = v4(192, 0, 2, 7, 9000);
        const uint32_t result = (i + t) % 3 == 0 ? POLICY_RESULT_BLOCKED : POLICY_RESULT_ALLOW;
        krv::policy::portPolicyBindUdpFlow(1, nullptr, 1, &local, &local, &remote, result, 1);
        if (i % 7 == 0) krv::policy::portPolicyDropBlock(&local);
        if (i % 11 == 0) krv::policy::portPolicyReleasePort(&local);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(core_->settle());
  for (uint16_t port = 6000; port < 6005; ++port) {
    const SilSockAddress local = v4(10, 8, 0, 2, port);
    krv::policy::portPolicyReleasePort(&local);
  }
  ASSERT_TRUE(core_->settle());
  EXPECT_EQ(portPolicyTableCount(), 0u);
}

}  // namespace datagram_concurrency_test
