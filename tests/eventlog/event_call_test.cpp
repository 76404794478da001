// The event call and its filters: the truth table of evtEnabled, the event
// log's own error events, the setters and the rate limiter.
#include "eventlog/event_call.h"

#include <gtest/gtest.h>

#include <string>

#include "eventlog/event_config.h"
#include "eventlog/eventlog_events.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace {

using krv::testing::EventCapture;

EventLogConfig defaultConfig() {
  EventLogConfig c;
  evtApplyCategorySettings(&c, nullptr, 0);
  return c;
}

TEST(EventCall, EverythingIsOffWhileTheLogIsStopped) {
  EXPECT_FALSE(evtEnabled(1, kEvtLevelError));
  EXPECT_FALSE(evtEnabled(169, kEvtLevelForced));
  EXPECT_FALSE(evtLevelEnabled(kEvtLevelError));
  EXPECT_EQ(evtGetLevelMask(), 0xFFFFFFFFu);
  uint32_t count = 0, size = 0;
  evtGetLogLimits(&count, &size);
  EXPECT_EQ(count, 150u) << "the stopped mask reads as all bits";
  EXPECT_EQ(size, 1048576u);
  EXPECT_EQ(evtReport(169, 1, kEvtLevelError, kEvtArgEnd), 0);
  EXPECT_FALSE(evtIsCategoryEnabled(169));
}

struct FilterCase {
  const char* what;
  uint32_t category;
  uint32_t level;
  bool expected;
};

TEST(EventCall, FilterTruthTableWithTheDefaults) {
  EventCapture events;
  events.setConfig(defaultConfig());
  const FilterCase cases[] = {
      {"own category at Debug", 1, kEvtLevelDebug, true},
      {"own category at level 0", 1, 0, true},
      {"enabled category, Info", 169, kEvtLevelInfo, true},
      {"enabled category, Debug off", 169, kEvtLevelDebug, false},
      {"enabled category, Trace off", 169, kEvtLevelTrace, false},
      {"enabled category, level 0", 169, 0, false},
      {"forced Debug", 169, kEvtLevelForcedDebug, true},
      {"forced alone", 169, kEvtLevelForced, true},
      {"disabled category, Info", 222, kEvtLevelInfo, false},
      {"disabled category, Error", 222, kEvtLevelError, false},
      {"disabled category, forced", 226, kEvtLevelForcedDebug, true},
      {"category outside the table", 5, kEvtLevelError, false},
      {"category 234", 234, kEvtLevelError, false},
      {"category 235, Error", 235, kEvtLevelError, false},
      {"category 235, forced", 235, kEvtLevelForced, true},
      {"category 300", 300, kEvtLevelInfo, false},
  };
  for (const FilterCase& c : cases) EXPECT_EQ(evtEnabled(c.category, c.level), c.expected) << c.what;
  EXPECT_TRUE(evtLevelEnabled(kEvtLevelError));
  EXPECT_TRUE(evtLevelEnabled(kEvtLevelInfo));
  EXPECT_FALSE(evtLevelEnabled(kEvtLevelDebug));
}

TEST(EventCall, SettersMoveTheFilters) {
  EventCapture events;
  events.setConfig(defaultConfig());
  evtSetDebugEnabled(true);
  EXPECT_TRUE(evtEnabled(169, kEvtLevelDebug));
  EXPECT_TRUE(evtLevelEnabled(kEvtLevelDebug));
  EXPECT_EQ(evtGetLevelMask(), 15u);
  uint32_t count = 0, size = 0;
  evtGetLogLimits(&count, &size);
  EXPECT_EQ(count, 150u);
  evtSetDebugEnabled(false);
  evtGetLogLimits(&count, &size);
  EXPECT_EQ(count, 10u);
  evtSetTraceEnabled(true);
  evtGetLogLimits(&count, &size);
  EXPECT_EQ(count, 150u);
  EXPECT_TRUE(evtEnabled(169, kEvtLevelTrace));

  // Error is recorded for an enabled category even when the mask lacks it.
  evtSetLevelMask(kEvtLevelError, false);
  EXPECT_TRUE(evtEnabled(169, kEvtLevelError));
  EXPECT_FALSE(evtEnabled(222, kEvtLevelError));

  EXPECT_TRUE(evtSetCategoryEnabled(222, true));
  EXPECT_TRUE(evtEnabled(222, kEvtLevelInfo));
  EXPECT_TRUE(evtIsCategoryEnabled(222));
  EXPECT_TRUE(evtSetCategoryEnabled(169, false));
  EXPECT_FALSE(evtEnabled(169, kEvtLevelError));
  EXPECT_TRUE(events.reported(krv::evt::kCategoryChanged, 169u, "disabled"));
}

TEST(EventCall, CategoryAbove255ChangesNothingButIsReported) {
  EventCapture events;
  EXPECT_FALSE(evtSetCategoryEnabled(300, true));
  EXPECT_FALSE(evtIsCategoryEnabled(300));
  EXPECT_TRUE(events.reported(krv::evt::kCategoryChanged, 300u, "enabled")) << events.dump();
}

TEST(EventCall, RecordsCarryTheReport) {
  EventCapture events;
  events.setConfig(defaultConfig());
  EXPECT_EQ(evtReport(169, 4001, kEvtLevelInfo, kEvtArgDec, 7u, kEvtArgAnsi, "eth0", kEvtArgEnd), 0);
  EXPECT_EQ(evtReport(169, 4002, kEvtLevelDebug, kEvtArgEnd), 0);  // filtered out
  EXPECT_EQ(evtReport(222, 4003, kEvtLevelForced, kEvtArgEnd), 0);
  EXPECT_EQ(evtReport(1, 4004, kEvtLevelTrace, kEvtArgEnd), 0);
  const auto all = events.events();
  ASSERT_EQ(all.size(), 3u) << events.dump();
  EXPECT_EQ(all[0].eventId, 4001u);
  EXPECT_EQ(all[0].category, 169u);
  EXPECT_EQ(all[0].level, kEvtLevelInfo);
  ASSERT_EQ(all[0].arguments.size(), 2u);
  EXPECT_EQ(all[0].arguments[0].u32(), 7u);
  EXPECT_EQ(all[0].arguments[1].text(), "eth0");
  EXPECT_NE(evtLoad64(all[0].record.data() + 8), 0u) << "time stamped at commit";
  EXPECT_EQ(all[1].eventId, 4003u);
  EXPECT_EQ(all[1].level, kEvtLevelForcedDebug) << "level 0x10000 is recorded as forced Debug";
  EXPECT_EQ(all[2].eventId, 4004u) << "category 1 passes whatever the mask";
}

TEST(EventCall, BadReportsProduceTheEventLogsOwnEvents) {
  EventCapture events;
  EXPECT_EQ(evtReport(235, 77, kEvtLevelInfo, kEvtArgEnd), -1);
  EXPECT_TRUE(events.reported(krv::evt::kBadCategory, 235u, 77u)) << events.dump();

  const std::string s(250, 's');
  const char* p = s.c_str();
  EXPECT_EQ(evtReport(169, 4242, kEvtLevelInfo, kEvtArgRaw, p, kEvtArgRaw, p, kEvtArgRaw, p, kEvtArgRaw, p,
                      kEvtArgRaw, p, kEvtArgRaw, p, kEvtArgRaw, p, kEvtArgRaw, p, kEvtArgEnd),
            0);
  EXPECT_TRUE(events.reported(krv::evt::kRecordTooLarge, 4242u, 169u)) << events.dump();
  EXPECT_EQ(events.count(4242), 0u) << "the failed record is dropped";

  evtReport(170, 4343, kEvtLevelInfo, 9u, 1u, kEvtArgEnd);
  EXPECT_TRUE(events.reported(krv::evt::kBadArgument, 4343u, 170u)) << events.dump();

  events.clear();
  evtReport(1, 4444, kEvtLevelInfo, 9u, 1u, kEvtArgEnd);
  EXPECT_TRUE(events.events().empty()) << "no error event about the event log's own reports";

  const char* many[] = {p, p, p, p, p, p, p, p, p};
  evtReportStrings(1, 4545, kEvtLevelInfo, 9, many);
  EXPECT_TRUE(events.reported(krv::evt::kRecordTooLarge, 4545u, 1u)) << "string reports always report 14001";
  const char* two[] = {"a", "b"};
  evtReportStrings(199, 4646, kEvtLevelInfo, 2, two);
  ASSERT_EQ(events.count(4646), 1u);
  EXPECT_EQ(events.withId(4646)[0].arguments[1].text(), "b");
}

TEST(EventCall, RateLimiterReducesTheLevelWithinAWindow) {
  krv::testing::VirtualClock clock;
  krv::testing::VirtualClock::Scope scope(clock);
  EventCapture events;
  events.setConfig(defaultConfig());
  EventRateLimiter limiter{169, kEvtLevelInfo, kEvtLevelDebug, 3, 1000, 0, 0};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(evtRateLimitLevel(&limiter), kEvtLevelInfo) << i;
  EXPECT_EQ(evtRateLimitLevel(&limiter), kEvtLevelDebug);
  clock.advanceMs(1000);
  EXPECT_EQ(evtRateLimitLevel(&limiter), kEvtLevelDebug) << "the window has not passed yet";
  clock.advanceMs(1);
  EXPECT_EQ(evtRateLimitLevel(&limiter), kEvtLevelInfo) << "a new window restarts the count";

  EventRateLimiter disabled{222, kEvtLevelInfo, kEvtLevelDebug, 3, 1000, 0, 0};
  EXPECT_EQ(evtRateLimitLevel(&disabled), kEvtLevelDebug) << "category not enabled at the normal level";
  EventRateLimiter noWindow{169, kEvtLevelInfo, kEvtLevelDebug, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(evtRateLimitLevel(&noWindow), kEvtLevelInfo);
  EXPECT_EQ(evtRateLimitLevel(nullptr), 0u);
}

}  // namespace
