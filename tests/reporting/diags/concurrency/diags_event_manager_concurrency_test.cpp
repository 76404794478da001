// The diagnostic event manager under concurrent producers: eight threads
// build and queue flow records (asking for a drain now and then) while the
// engine thread drains and a controller stops and starts sessions and copies
// events out. Every record taken is delivered or dropped, every refused one
// freed, and the heaps are empty at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "reporting/diags/manager/diags_event_manager.h"
#include "core/worker_pools.h"
#include "tests/reporting/diags/general_pool.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/recording_reporting_entry_points.h"

namespace diags {
namespace {

// Waits for the engine thread to run out of work (each settle waits up to a
// second; thirty of them are a watchdog far beyond any load).
bool settled(krv::testing::FakeSessionCore& rpc) {
  for (int i = 0; i < 30; ++i) {
    if (rpc.settle()) return true;
  }
  return false;
}

class DiagsEventManagerConcurrencyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    addService("toss", startGeneralPool, stopGeneralPool);
  }
};

TEST_F(DiagsEventManagerConcurrencyTest, EveryRecordIsDeliveredOrDropped) {
  krv::testing::FakeSessionCore rpc(krv::testing::FakeSessionCore::Rpc::Thread);
  krv::testing::RecordingReportingEntryPoints reporting;
  auto manager = std::make_unique<DiagsEventManager>();
  uint32_t session = 0;
  ASSERT_EQ(diagsStart(manager.get(), &session, 0), kStatusSuccess);

  constexpr int kProducers = 8;
  constexpr int kRecordsEach = 3000;
  std::atomic<uint64_t> made{0};
  std::atomic<bool> producing{true};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kRecordsEach; ++i) {
        FlowEventRecord* f = manager->createFlowEvent(i % 3 ? "host" : nullptr, u"rule", nullptr);
        if (!f) continue;
        f->kind = 1 + static_cast<uint32_t>((p + i) % 3);
        ++made;
        manager->postEvent(f, i % 10 == 9 ? 1 : 0);
        if (i % 500 == 0) manager->connectionStateChanged(static_cast<uint32_t>(i % 4));
      }
    });
  }
  std::thread controller([&] {
    std::vector<uint8_t> buffer(4096);
    while (producing) {
      uint32_t copied = 0;
      diagsCopyEvents(manager.get(), session, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, &copied);
      diagsStop(manager.get(), session, 0, true);
      diagsStart(manager.get(), &session, 0);
      std::this_thread::yield();
    }
  });
  for (std::thread& t : producers) t.join();
  producing = false;
  controller.join();
  manager->postEvent(nullptr, 1);
  ASSERT_TRUE(settled(rpc));
  tossFlushPool(kTossPoolGeneral);
  ASSERT_TRUE(settled(rpc));
  diagsStop(manager.get(), manager->sessionId(), 0, true);
  ASSERT_TRUE(settled(rpc));

  const DiagsEventManager::LifetimeCounts counts = manager->lifetimeCounts();
  EXPECT_EQ(counts.accepted, counts.delivered + counts.dropped);
  EXPECT_GE(counts.accepted + counts.refused, made.load());
  EXPECT_EQ(manager->queueStatistics().events, 0u);
  manager.reset();
}

}  // namespace
}  // namespace diags
