// Attribute updates from other threads are carried out on the engine thread
// and waited for, while that thread also sends inventories and applies their
// responses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "net/devinfo/device_attributes.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "tests/net/devinfo/devinfo_fixture.h"

namespace {

using krv::testing::DevInfoTest;
using krv::testing::FakeSessionCore;

Status sendInventoryHere(void* context, Status) {
  devInfoSendInventory(0);
  pktFreeChain(static_cast<RequestBlock*>(context));
  return kStatusSuccess;
}

void postInventory() {
  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock), 0));
  ASSERT_NE(block, nullptr);
  block->completion = sendInventoryHere;
  block->completionContext = block;
  ASSERT_EQ(rpcQueueRequest(block, 0), kStatusSuccess);
}

TEST_F(DevInfoTest, UpdatesFromOtherThreadsRunOnTheEngineThread) {
  FakeSessionCore engine(FakeSessionCore::Rpc::Thread);
  engine.setDeviceIdDigest(digest());
  engine.onNotify = session_.onNotify;

  constexpr int kThreads = 4;
  constexpr uint32_t kUpdates = 200;
  std::atomic<int> changed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 1; i <= kUpdates; ++i) {
        if (devInfoPostAttribute(static_cast<uint16_t>(100 + t), &i, sizeof i)) ++changed;
        if (t == 0 && i % 50 == 0) postInventory();
        if (t == 1) devInfoSetStringAttribute(110, i % 2 ? u"odd" : u"even");
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(engine.settle());

  EXPECT_EQ(changed.load(), kThreads * static_cast<int>(kUpdates));
  for (int t = 0; t < kThreads; ++t) {
    const DevInfoAttribute* a = devInfoFindAttribute(static_cast<uint16_t>(100 + t));
    ASSERT_NE(a, nullptr);
    uint32_t value = 0;
    std::memcpy(&value, a->value, sizeof value);
    EXPECT_EQ(value, kUpdates);
  }
  EXPECT_TRUE(devInfoState().systemInfoReceived);
  EXPECT_EQ(devInfoState().inventorySequence, 1u + kUpdates / 50);
  EXPECT_GE(engine.reportsScheduled.load(), kThreads * static_cast<int>(kUpdates));
  std::vector<uint16_t> seen;
  for (const DevInfoAttribute* a = devInfoAttributeListHead(); a; a = a->next) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), a->id), 0) << "id " << a->id << " twice";
    seen.push_back(a->id);
  }
}

}  // namespace
