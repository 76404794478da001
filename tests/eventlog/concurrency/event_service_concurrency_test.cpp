// The logging service under load: reporters on several threads while the
// logging thread drains, and snapshots, purges, resizes and flushes are
// requested from other threads; then a stop while reporters still run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "eventlog/event_call.h"
#include "eventlog/event_service.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/temp_dir.h"

namespace {

void onSnapshot(Status, const char* const*, uint32_t, void*) {}
void onSize(uint64_t, void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

class ServiceConcurrency : public krv::testing::EngineTest {
 protected:
  krv::testing::ConfigTestEnv config_;
  krv::testing::TempDir tmp_;
};

TEST_F(ServiceConcurrency, ReportersRaceWithWorkItemsAndStop) {
  ASSERT_EQ(evtStart(tmp_.file("logs").c_str(), false), kStatusSuccess);
  std::atomic<bool> stopReporting{false};
  std::vector<std::thread> reporters;
  for (uint32_t t = 0; t < 6; ++t) {
    reporters.emplace_back([&, t] {
      for (uint32_t i = 0; !stopReporting.load(); ++i) {
        evtReport(169, 6000 + t, kEvtLevelInfo, kEvtArgDec, i, kEvtArgAnsi, "some text of the report", kEvtArgEnd);
      }
    });
  }
  std::atomic<int> sizes{0};
  std::thread requests([&] {
    for (int i = 0; i < 40; ++i) {
      evtCaptureSnapshot(tmp_.file("logs").c_str(), onSnapshot, nullptr);
      evtReleaseSnapshot();
      evtGetTotalSize(tmp_.file("logs").c_str(), onSize, &sizes);
      evtSetDebugEnabled(i % 2 == 0);
      if (i % 10 == 0) evtPurgeLogs(tmp_.file("logs").c_str(), nullptr, nullptr);
      evtFlush();
    }
  });
  requests.join();
  EXPECT_EQ(sizes.load(), 40);
  evtStop();  // reporters are still running: their reports are dropped safely
  stopReporting = true;
  for (auto& r : reporters) r.join();
  EXPECT_FALSE(evtEnabled(169, kEvtLevelInfo));
}

}  // namespace
