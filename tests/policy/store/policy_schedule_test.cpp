#include "policy/store/policy_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "policy/store/policy_store_events.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/policy_image_builder.h"

namespace {

using krv::testing::EventCapture;

constexpr int64_t kDay = 86400;

PolicyCalendarTime calendar(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  PolicyCalendarTime t{};
  t.year = y - 1900;
  t.month = mo - 1;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  t.daylight = -1;
  return t;
}

int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

std::tm brokenDown(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

TEST(PolicyScheduleTest, CalendarSecondsAgainstTimegm) {
  std::mt19937_64 rng(1970);
  const int64_t limit = utc(2036, 1, 1);
  for (int i = 0; i < 200000; ++i) {
    const int64_t t = static_cast<int64_t>(rng() % static_cast<uint64_t>(limit));
    const std::tm tm = brokenDown(t);
    PolicyCalendarTime c = calendar(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    ASSERT_EQ(policyCalendarToSeconds(&c), t);
    ASSERT_EQ(c.weekday, tm.tm_wday);
    const PolicyCalendarTime back = policySecondsToCalendar(t);
    ASSERT_EQ(back.year, tm.tm_year);
    ASSERT_EQ(back.month, tm.tm_mon);
    ASSERT_EQ(back.day, tm.tm_mday);
    ASSERT_EQ(back.hour, tm.tm_hour);
    ASSERT_EQ(back.minute, tm.tm_min);
    ASSERT_EQ(back.second, tm.tm_sec);
    ASSERT_EQ(back.weekday, tm.tm_wday);
  }
  // Fields outside their ranges are taken as given, as timegm does.
  for (int i = 0; i < 20000; ++i) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(70 + rng() % 65);
    tm.tm_mon = static_cast<int>(rng() % 30) - 5;
    tm.tm_mday = static_cast<int>(rng() % 70) - 5;
    tm.tm_hour = static_cast<int>(rng() % 50);
    tm.tm_min = static_cast<int>(rng() % 200) - 50;
    tm.tm_sec = static_cast<int>(rng() % 200);
    PolicyCalendarTime c{};
    c.year = tm.tm_year, c.month = tm.tm_mon, c.day = tm.tm_mday, c.hour = tm.tm_hour, c.minute = tm.tm_min,
    c.second = tm.tm_sec;
    ASSERT_EQ(policyCalendarToSeconds(c), timegm(&tm));
  }
  // No wrap at 2^32 seconds, and the all-zero time is simply 1899-12-31.
  EXPECT_EQ(policyCalendarToSeconds(calendar(2106, 2, 7, 6, 28, 16)), int64_t{1} << 32);
  EXPECT_EQ(policyCalendarToSeconds(PolicyCalendarTime{}), utc(1899, 12, 31));
}

PolicySchedule schedule(const PolicyCalendarTime& start, const PolicyCalendarTime& end, uint32_t kind,
                        uint32_t frequency = 0) {
  PolicySchedule s{};
  s.start = start;
  s.end = end;
  s.recurrence = kind;
  s.frequency = frequency;
  return s;
}

TEST(PolicyScheduleTest, DailyWindowsAndTicks) {
  PolicySchedule s = schedule(calendar(2024, 3, 4, 9), calendar(2024, 3, 20, 17), kPolicyRecurMinutely, 30);
  int64_t delay = -1;
  uint8_t tick = 9;
  // 18:00: closed until 09:00 the next day.
  EXPECT_FALSE(policyEvaluateSchedule(&s, utc(2024, 3, 5, 18), &delay, &tick));
  EXPECT_EQ(delay, 15 * 3600);
  EXPECT_EQ(tick, 0);
  // 10:00: open; the next tick is at 10:30.
  EXPECT_TRUE(policyEvaluateSchedule(&s, utc(2024, 3, 5, 10), &delay, &tick));
  EXPECT_EQ(delay, 1800);
  EXPECT_EQ(tick, 1);
  EXPECT_EQ(s.nextTick, utc(2024, 3, 5, 10, 30) - 1);
  // 10:10: the stored tick still lies ahead, so no new tick.
  EXPECT_TRUE(policyEvaluateSchedule(&s, utc(2024, 3, 5, 10, 10), &delay, &tick));
  EXPECT_EQ(delay, 1200);
  EXPECT_EQ(tick, 0);
  // 10:30: the tick has come.
  EXPECT_TRUE(policyEvaluateSchedule(&s, utc(2024, 3, 5, 10, 30), &delay, &tick));
  EXPECT_EQ(tick, 1);
  // Before the start and after the end.
  EXPECT_FALSE(policyEvaluateSchedule(&s, utc(2024, 3, 4, 8), &delay, nullptr));
  EXPECT_EQ(delay, 3600);
  EXPECT_FALSE(policyEvaluateSchedule(&s, utc(2024, 3, 20, 17), &delay, nullptr));
  EXPECT_EQ(delay, 0);
}

TEST(PolicyScheduleTest, WeeklyAndMonthlyExamples) {
  PolicySchedule none = schedule(calendar(2024, 3, 4, 9), calendar(2024, 3, 4, 17), kPolicyRecurWeekly, 1);
  int64_t delay = -1;
  for (int64_t t = utc(2024, 3, 4); t < utc(2024, 4, 1); t += 3600) {
    ASSERT_FALSE(policyEvaluateSchedule(&none, t, &delay, nullptr));
    ASSERT_EQ(delay, 0);
  }
  // The last Friday of June 2024 is the 28th.
  PolicySchedule lastFriday = schedule(calendar(2024, 1, 1, 10), calendar(2025, 1, 1, 12), kPolicyRecurMonthly, 1);
  lastFriday.weekdayOfMonth = -1;
  lastFriday.weekdayMask = 32;
  EXPECT_TRUE(policyEvaluateSchedule(&lastFriday, utc(2024, 6, 28, 10, 30), &delay, nullptr));
  EXPECT_EQ(delay, 5400);
  EXPECT_FALSE(policyEvaluateSchedule(&lastFriday, utc(2024, 6, 21, 10, 30), &delay, nullptr));
  EXPECT_EQ(delay, 7 * kDay - 1800);
}

TEST(PolicyScheduleTest, YearlyIsNeverActiveAndWarnedOncePerImage) {
  EventCapture events;
  std::vector<uint8_t> a = krv::testing::PolicyImageBuilder(u"A").build();
  std::vector<uint8_t> b = krv::testing::PolicyImageBuilder(u"B").build();
  PolicySchedule s = schedule(calendar(2024, 1, 1), calendar(2030, 1, 1), kPolicyRecurYearly, 1);
  int64_t delay = -1;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(
        policyEvaluateSchedule(&s, utc(2025, 1, 1) + i, &delay, nullptr, reinterpret_cast<PolicyBlob*>(a.data())));
    EXPECT_EQ(delay, 0);
  }
  policyEvaluateSchedule(&s, utc(2025, 1, 1), &delay, nullptr, reinterpret_cast<PolicyBlob*>(b.data()));
  policyEvaluateSchedule(&s, utc(2025, 1, 1), &delay, nullptr);
  EXPECT_EQ(events.count(krv::policy::EV_POLICY_SCHEDULE_UNSUPPORTED), 2u);
  EXPECT_TRUE(events.reported(krv::policy::EV_POLICY_SCHEDULE_UNSUPPORTED, std::u16string(u"A"), 5u));
  EXPECT_TRUE(events.reported(krv::policy::EV_POLICY_SCHEDULE_UNSUPPORTED, std::u16string(u"B"), 5u));
}

// --- the brute-force simulator ------------------------------------------------------------------------

// Whether a schedule is active, found by listing its occurrences day by day
// with the C library's calendar, apart from the code under test.
class ScheduleSimulator {
 public:
  ScheduleSimulator(const PolicySchedule& s, int64_t from, int64_t to) : s_(s) {
    static constexpr PolicyCalendarTime kAbsent{};
    hasStart_ = std::memcmp(&s.start, &kAbsent, sizeof kAbsent) != 0;
    hasEnd_ = std::memcmp(&s.end, &kAbsent, sizeof kAbsent) != 0;
    start_ = hasStart_ ? utcOf(s.start) : 0;
    end_ = hasEnd_ ? utcOf(s.end) : INT64_MAX;
    startTod_ = start_ % kDay;
    const int64_t endTod = hasEnd_ ? end_ % kDay : 0;
    duration_ = endTod > startTod_ ? endTod - startTod_ : endTod - startTod_ + kDay;
    const uint32_t frequency = s.frequency ? s.frequency : 1;
    const std::tm startTm = brokenDown(start_);
    for (int64_t day = from / kDay - 40; day <= to / kDay + 40; ++day) {
      const int64_t begin = day * kDay + startTod_;
      const std::tm tm = brokenDown(day * kDay);
      switch (s.recurrence) {
        case kPolicyRecurMinutely:
        case kPolicyRecurHourly:
        case kPolicyRecurDaily:
          if (begin >= start_) begins_.push_back(begin);
          break;
        case kPolicyRecurWeekly: {
          const int64_t week = begin >= 0 ? begin / (7 * kDay) : -1;
          if ((s.weekdayMask >> tm.tm_wday & 1) && week % frequency == 0 && begin >= start_) begins_.push_back(begin);
          break;
        }
        case kPolicyRecurMonthly: {
          const int64_t months = (tm.tm_year - startTm.tm_year) * 12 + (tm.tm_mon - startTm.tm_mon);
          if (months < 0 || months % frequency != 0 || begin <= start_) break;
          for (int d = 0; d < 7; ++d) {
            if ((s.weekdayMask >> d & 1) && tm.tm_mday == occurrenceDay(tm, d, startTm.tm_mday)) {
              begins_.push_back(begin);
              break;
            }
          }
          break;
        }
        default:
          break;
      }
    }
  }

  bool active(int64_t t) const {
    if (t >= end_ || (hasStart_ && t < start_)) return false;
    for (int64_t b : begins_) {
      if (b <= t && t < b + duration_) return true;
    }
    return false;
  }
  // A tick of an open daily window: a whole number of intervals after its opening.
  bool tickAt(int64_t t) const {
    if (s_.recurrence > kPolicyRecurDaily || s_.frequency == 0) return false;
    static constexpr int64_t kUnit[] = {60, 3600, kDay};
    const int64_t interval = int64_t{s_.frequency} * kUnit[s_.recurrence];
    if (interval >= duration_) return false;
    const int64_t r = ((t - start_) % kDay + kDay) % kDay;
    return r < duration_ && r % interval == 0;
  }

 private:
  static int64_t utcOf(const PolicyCalendarTime& c) {
    return utc(c.year + 1900, c.month + 1, c.day, c.hour, c.minute, c.second);
  }
  static int monthLength(const std::tm& tm) {
    std::tm next{};
    next.tm_year = tm.tm_year;
    next.tm_mon = tm.tm_mon + 1;
    next.tm_mday = 0;  // the last day of tm's month
    const time_t t = timegm(&next);
    std::tm last{};
    gmtime_r(&t, &last);
    return last.tm_mday;
  }
  // The day of tm's month on which the occurrence for weekday d falls.
  int occurrenceDay(const std::tm& tm, int d, int startDay) const {
    const int length = monthLength(tm);
    if (s_.dayOfMonth == 0xFFFFFFFFu) return length;
    if (s_.dayOfMonth != 0) return std::min(startDay, length);
    std::vector<int> days;
    for (int day = 1; day <= length; ++day) {
      std::tm probe = tm;
      probe.tm_mday = day;
      if (brokenDown(timegm(&probe)).tm_wday == d) days.push_back(day);
    }
    if (s_.weekdayOfMonth == -1) return days.back();
    return days[std::clamp(s_.weekdayOfMonth, 1, 4) - 1];
  }

  const PolicySchedule& s_;
  bool hasStart_, hasEnd_;
  int64_t start_, end_, startTod_, duration_;
  std::vector<int64_t> begins_;
};

struct SimulatedCase {
  const char* what;
  PolicySchedule schedule;
  int64_t from, to, step;
};

PolicySchedule withMask(PolicySchedule s, uint32_t mask, int32_t ordinal = 0, uint32_t dayOfMonth = 0) {
  s.weekdayMask = mask;
  s.weekdayOfMonth = ordinal;
  s.dayOfMonth = dayOfMonth;
  return s;
}

TEST(PolicyScheduleTest, AgainstAMinuteByMinuteSimulation) {
  const PolicyCalendarTime absent{};
  const std::vector<SimulatedCase> cases = {
      {"daily window, no recurrence", schedule(calendar(2024, 3, 4, 9), calendar(2024, 3, 20, 17), 0), utc(2024, 3, 1),
       utc(2024, 3, 25), 60},
      {"ticks every 30 minutes", schedule(calendar(2024, 3, 4, 9), calendar(2024, 3, 20, 17), 0, 30), utc(2024, 3, 1),
       utc(2024, 3, 25), 60},
      {"ticks every 2 hours", schedule(calendar(2024, 3, 4, 8, 30), calendar(2024, 3, 10, 20, 15), 1, 2),
       utc(2024, 3, 2), utc(2024, 3, 12), 60},
      {"window across midnight", schedule(calendar(2024, 3, 4, 22), calendar(2024, 3, 12, 2), 2, 1), utc(2024, 3, 2),
       utc(2024, 3, 14), 60},
      {"weekly Monday Wednesday Friday",
       withMask(schedule(calendar(2024, 3, 4, 9), calendar(2024, 5, 1, 17), 3, 1), 2 | 8 | 32), utc(2024, 3, 1),
       utc(2024, 4, 20), 60},
      {"every other weekend, whole days", withMask(schedule(calendar(2024, 3, 2), absent, 3, 2), 1 | 64),
       utc(2024, 3, 1), utc(2024, 5, 1), 60},
      {"every day, whole days", withMask(schedule(calendar(2024, 3, 4), absent, 3, 1), 127), utc(2024, 3, 1),
       utc(2024, 4, 1), 60},
      {"no weekday", withMask(schedule(calendar(2024, 3, 4, 9), calendar(2024, 4, 4, 17), 3, 1), 0), utc(2024, 3, 1),
       utc(2024, 4, 1), 600},
      {"last Friday", withMask(schedule(calendar(2024, 1, 5, 10), calendar(2025, 6, 30, 12), 4, 1), 32, -1),
       utc(2024, 1, 1), utc(2025, 1, 1), 780},
      {"last day of the month",
       withMask(schedule(calendar(2024, 1, 10, 18), calendar(2025, 6, 30, 23), 4, 1), 2, 0, 0xFFFFFFFF),
       utc(2024, 1, 1), utc(2025, 1, 1), 780},
      {"second Tuesday every other month",
       withMask(schedule(calendar(2024, 1, 2, 7), calendar(2025, 6, 30, 8), 4, 2), 4, 2), utc(2024, 1, 1),
       utc(2025, 1, 1), 780},
      {"the start's day, limited to the month",
       withMask(schedule(calendar(2024, 1, 31, 6), calendar(2024, 11, 15, 7), 4, 1), 1, 0, 1), utc(2024, 1, 1),
       utc(2025, 1, 1), 780},
      {"absent start", schedule(absent, calendar(2024, 3, 20, 17), 0), utc(2024, 3, 1), utc(2024, 3, 25), 60},
      {"absent end", withMask(schedule(calendar(2024, 3, 5, 12), absent, 3, 1), 4 | 16), utc(2024, 3, 1),
       utc(2024, 4, 15), 60},
      {"always", schedule(absent, absent, 0), utc(2024, 3, 1), utc(2024, 3, 8), 60},
  };
  for (const SimulatedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t horizon = c.to + 70 * kDay;
    const ScheduleSimulator sim(c.schedule, c.from, horizon);
    // The simulated state per minute and, backwards, the next minute at which it changes.
    const size_t minutes = static_cast<size_t>((horizon - c.from) / 60);
    std::vector<bool> state(minutes);
    for (size_t i = 0; i < minutes; ++i) state[i] = sim.active(c.from + static_cast<int64_t>(i) * 60);
    std::vector<size_t> nextChange(minutes, SIZE_MAX);
    for (size_t i = minutes - 1; i-- > 0;) nextChange[i] = state[i + 1] != state[i] ? i + 1 : nextChange[i + 1];

    PolicySchedule s = c.schedule;
    const size_t last = static_cast<size_t>((c.to - c.from) / 60);
    const bool never = c.schedule.recurrence == kPolicyRecurWeekly && c.schedule.weekdayMask == 0;
    const bool always = c.schedule.recurrence == kPolicyRecurMinutely && !c.schedule.start.day && !c.schedule.end.day;
    EXPECT_EQ(nextChange[0] < last, !never && !always) << "the case must show changes to test them";
    for (int64_t t = c.from; t < c.to; t += c.step) {
      const size_t i = static_cast<size_t>((t - c.from) / 60);
      int64_t delay = -1;
      const bool active = policyEvaluateSchedule(&s, t, &delay, nullptr);
      ASSERT_EQ(active, state[i]) << "at " << t;
      ASSERT_EQ(delay % 60, 0) << "at " << t;
      if (delay == 0) {
        ASSERT_EQ(nextChange[i], SIZE_MAX) << "a change ahead of " << t << " was not announced";
        continue;
      }
      const size_t j = i + static_cast<size_t>(delay / 60);
      ASSERT_LE(j, nextChange[i]) << "at " << t << ": a change before the delay";
      const bool change = j == nextChange[i];
      const bool tick = active && sim.tickAt(t + delay);
      const bool longWait = delay >= 6 * kDay && nextChange[i] == SIZE_MAX;  // re-evaluation of a lasting state
      ASSERT_TRUE(change || tick || longWait) << "at " << t << ": delay " << delay << " names no change";
    }
  }
}

}  // namespace
