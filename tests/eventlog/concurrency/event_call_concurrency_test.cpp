// Reports from many threads while another thread changes the level mask and
// categories: every record that passes the filters arrives whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "eventlog/event_call.h"
#include "eventlog/typed_event.h"
#include "tests/fixtures/event_capture.h"

namespace {

#define KRV_RACE_EVENTS(EVENT) \
  EVENT(kRaceReport, 169, 6000, "thread %1$s report %2$s of %3$s", ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Text)
KRV_DECLARE_EVENTS(kRaceEvents, KRV_RACE_EVENTS)

TEST(EventCallConcurrency, ReportsRaceWithFilterChanges) {
  krv::testing::EventCapture events(kEvtLevelError | kEvtLevelInfo);
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kReports = 2000;
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    bool on = false;
    while (!stop.load()) {
      evtSetDebugEnabled(on);
      evtSetCategoryEnabled(170, on);
      on = !on;
    }
  });
  std::vector<std::thread> reporters;
  for (uint32_t t = 0; t < kThreads; ++t) {
    reporters.emplace_back([t] {
      for (uint32_t i = 0; i < kReports; ++i) {
        krv::evt::report(kRaceReport, kEvtLevelInfo, t, i, "info");
        krv::evt::report(kRaceReport, kEvtLevelDebug, t, i, "debug");  // recorded only while Debug is on
        evtReport(170, 6001, kEvtLevelInfo, kEvtArgDec, i, kEvtArgEnd);
      }
    });
  }
  for (auto& r : reporters) r.join();
  stop = true;
  toggler.join();
  size_t info = 0;
  for (const auto& e : events.withId(6000)) {
    ASSERT_EQ(e.arguments.size(), 3u);
    if (e.arguments[2].text() == "info") ++info;
  }
  EXPECT_EQ(info, size_t{kThreads} * kReports) << "Info stays enabled throughout";
  EXPECT_EQ(events.invalidRecords(), 0u);
}

}  // namespace
