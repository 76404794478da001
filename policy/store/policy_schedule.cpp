#include "policy/store/policy_schedule.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "policy/store/policy_store_events.h"

namespace {

constexpr int64_t kScheduleDay = 86400;
constexpr int64_t kScheduleWeek = 7 * kScheduleDay;
constexpr uint32_t kScheduleWarnedBit = 1;  // header reserved word: the unsupported-recurrence warning was given

int64_t scheduleFloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t scheduleFloorMod(int64_t a, int64_t b) { return a - scheduleFloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
int64_t scheduleDaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = scheduleFloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void scheduleCivilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  z += 719468;
  const int64_t era = scheduleFloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t scheduleWeekday(int64_t days) { return scheduleFloorMod(days + 4, 7); }  // 1970-01-01 was a Thursday

int64_t scheduleCalendarDays(const PolicyCalendarTime& t) {
  const int64_t month = t.month;
  const int64_t year = 1900 + int64_t{t.year} + scheduleFloorDiv(month, 12);
  return scheduleDaysFromCivil(year, scheduleFloorMod(month, 12) + 1, 1) + (int64_t{t.day} - 1);
}

bool scheduleTimeAbsent(const PolicyCalendarTime& t) {
  static constexpr PolicyCalendarTime kZero{};
  return std::memcmp(&t, &kZero, sizeof t) == 0;
}

struct ScheduleWindow {
  int64_t start;     // seconds of the start (0 when absent)
  int64_t duration;  // of each occurrence, (0, 1 day]
};

struct ScheduleState {
  bool active = false;
  int64_t change = 0;  // seconds until the state changes; 0: never (within what is computed)
  int64_t tick = 0;    // seconds until the next tick of an open window; 0: none
};

// The state among a set of occurrence intervals [begin, begin + duration).
ScheduleState scheduleStateAmong(std::vector<int64_t>& begins, int64_t duration, int64_t t) {
  std::sort(begins.begin(), begins.end());
  ScheduleState st;
  for (size_t i = 0; i < begins.size(); ++i) {
    if (begins[i] <= t && t < begins[i] + duration) {
      // Occurrences that touch or overlap continue the open window.
      int64_t close = begins[i] + duration;
      for (size_t k = i + 1; k < begins.size() && begins[k] <= close; ++k)
        close = std::max(close, begins[k] + duration);
      st.active = true;
      st.change = close - t;
      return st;
    }
  }
  for (int64_t b : begins) {
    if (b > t) {
      st.change = b - t;
      break;
    }
  }
  return st;
}

ScheduleState scheduleWeeklyState(const PolicySchedule& s, const ScheduleWindow& w, int64_t t) {
  const int64_t frequency = s.frequency ? s.frequency : 1;
  // Weeks are counted from 1970-01-01 (a Thursday), in cycles of `frequency` weeks.
  static constexpr std::array<int64_t, 7> kDayOffset = {3, 4, 5, 6, 0, 1, 2};  // Sunday ... Saturday
  const int64_t cycle = scheduleFloorDiv(scheduleFloorDiv(t, kScheduleWeek), frequency);
  const int64_t startTod = scheduleFloorMod(w.start, kScheduleDay);
  std::vector<int64_t> begins;
  for (int64_t k = cycle - 1; k <= cycle + 2; ++k) {
    const int64_t base = k * frequency * kScheduleWeek + startTod;
    for (uint32_t d = 0; d < 7; ++d) {
      if (!(s.weekdayMask & (1u << d))) continue;
      const int64_t begin = base + kDayOffset[d] * kScheduleDay;
      if (begin >= w.start) begins.push_back(begin);
    }
  }
  return scheduleStateAmong(begins, w.duration, t);
}

// Day of the month of one monthly occurrence (1-based).
int64_t scheduleMonthlyDay(const PolicySchedule& s, int64_t year, int64_t month1, int64_t startDay,
                           uint32_t weekdayBit) {
  const int64_t first = scheduleDaysFromCivil(year, month1, 1);
  const int64_t next =
      month1 == 12 ? scheduleDaysFromCivil(year + 1, 1, 1) : scheduleDaysFromCivil(year, month1 + 1, 1);
  const int64_t length = next - first;
  if (s.dayOfMonth == 0xFFFFFFFFu) return length;
  if (s.dayOfMonth != 0) return std::min(startDay, length);
  const int64_t d = weekdayBit;
  if (s.weekdayOfMonth == -1) {
    const int64_t lastWeekday = scheduleWeekday(next - 1);
    return length - scheduleFloorMod(lastWeekday - d, 7);
  }
  const int64_t n = std::clamp<int64_t>(s.weekdayOfMonth, 1, 4);
  return 1 + scheduleFloorMod(d - scheduleWeekday(first), 7) + 7 * (n - 1);
}

ScheduleState scheduleMonthlyState(const PolicySchedule& s, const ScheduleWindow& w, int64_t t) {
  const int64_t frequency = s.frequency ? s.frequency : 1;
  const int64_t startDays = scheduleFloorDiv(w.start, kScheduleDay);
  const int64_t startTod = w.start - startDays * kScheduleDay;
  int64_t sy, sm, sd, ty, tm, td;
  scheduleCivilFromDays(startDays, &sy, &sm, &sd);
  scheduleCivilFromDays(scheduleFloorDiv(t, kScheduleDay), &ty, &tm, &td);
  const int64_t startMonth = sy * 12 + (sm - 1);
  const int64_t elapsed = ty * 12 + (tm - 1) - startMonth;
  const int64_t first = startMonth + elapsed - scheduleFloorMod(elapsed, frequency) - frequency;
  std::vector<int64_t> begins;
  for (int64_t i = 0; i < 4; ++i) {
    const int64_t month = first + i * frequency;
    const int64_t year = scheduleFloorDiv(month, 12);
    const int64_t month1 = scheduleFloorMod(month, 12) + 1;
    for (uint32_t d = 0; d < 7; ++d) {
      if (!(s.weekdayMask & (1u << d))) continue;
      const int64_t day = scheduleMonthlyDay(s, year, month1, sd, d);
      const int64_t begin = scheduleDaysFromCivil(year, month1, day) * kScheduleDay + startTod;
      if (begin > w.start) begins.push_back(begin);
    }
  }
  return scheduleStateAmong(begins, w.duration, t);
}

// The state at t (not before the start); `supported` false for a recurrence
// kind that is never active.
ScheduleState scheduleStateAt(const PolicySchedule& s, const ScheduleWindow& w, int64_t t, bool* supported) {
  *supported = true;
  switch (s.recurrence) {
    case kPolicyRecurMinutely:
    case kPolicyRecurHourly:
    case kPolicyRecurDaily: {
      ScheduleState st;
      const int64_t r = scheduleFloorMod(t - w.start, kScheduleDay);
      if (r >= w.duration) {
        st.change = kScheduleDay - r;
        return st;
      }
      st.active = true;
      st.change = w.duration == kScheduleDay ? 0 : w.duration - r;
      static constexpr std::array<int64_t, 3> kUnit = {60, 3600, kScheduleDay};
      const int64_t interval = int64_t{s.frequency} * kUnit[s.recurrence];
      if (interval > 0 && interval < w.duration) st.tick = interval - scheduleFloorMod(r, interval);
      return st;
    }
    case kPolicyRecurWeekly:
      return scheduleWeeklyState(s, w, t);
    case kPolicyRecurMonthly:
      return scheduleMonthlyState(s, w, t);
    default:
      *supported = false;
      return ScheduleState{};
  }
}

void scheduleWarnUnsupported(const PolicySchedule& s, PolicyBlob* image) {
  if (!image) return;
  const uint32_t before = std::atomic_ref<uint32_t>(image->reserved).fetch_or(kScheduleWarnedBit);
  if (before & kScheduleWarnedBit) return;
  krv::evt::report(krv::policy::EV_POLICY_SCHEDULE_UNSUPPORTED, kEvtLevelWarning, policyText16(image, image->name),
                   s.recurrence);
}

}  // namespace

int64_t policyCalendarToSeconds(const PolicyCalendarTime& time) {
  return scheduleCalendarDays(time) * kScheduleDay + int64_t{time.hour} * 3600 + int64_t{time.minute} * 60 +
         int64_t{time.second};
}

int64_t policyCalendarToSeconds(PolicyCalendarTime* time) {
  time->weekday = static_cast<int32_t>(scheduleWeekday(scheduleCalendarDays(*time)));
  return policyCalendarToSeconds(*time);
}

PolicyCalendarTime policySecondsToCalendar(int64_t seconds) {
  const int64_t days = scheduleFloorDiv(seconds, kScheduleDay);
  const int64_t rest = seconds - days * kScheduleDay;
  int64_t y, m, d;
  scheduleCivilFromDays(days, &y, &m, &d);
  PolicyCalendarTime t{};
  t.second = static_cast<int32_t>(rest % 60);
  t.minute = static_cast<int32_t>(rest / 60 % 60);
  t.hour = static_cast<int32_t>(rest / 3600);
  t.day = static_cast<int32_t>(d);
  t.month = static_cast<int32_t>(m - 1);
  t.year = static_cast<int32_t>(y - 1900);
  t.weekday = static_cast<int32_t>(scheduleWeekday(days));
  return t;
}

bool policyEvaluateSchedule(PolicySchedule* schedule, int64_t now, int64_t* delay, uint8_t* tickFlag,
                            PolicyBlob* image) {
  PolicySchedule& s = *schedule;
  const bool hasStart = !scheduleTimeAbsent(s.start);
  const bool hasEnd = !scheduleTimeAbsent(s.end);
  const int64_t start = hasStart ? policyCalendarToSeconds(s.start) : 0;
  const int64_t end = hasEnd ? policyCalendarToSeconds(s.end) : INT64_MAX;

  // The window of each day: from the start's time of day to the end's time
  // of day, or to that time on the next day when it is not later.
  const int64_t startDayBase = start - scheduleFloorMod(start, kScheduleDay);
  int64_t close = startDayBase + scheduleFloorMod(hasEnd ? end : 0, kScheduleDay);
  if (close <= start) close += kScheduleDay;
  const ScheduleWindow window{start, close - start};

  bool active = false;
  int64_t wait = 0;
  bool supported = true;
  if (now >= end) {
    // Over for good.
  } else if (hasStart && now < start) {
    const ScheduleState atStart = scheduleStateAt(s, window, start, &supported);
    if (atStart.active) {
      wait = start - now;
    } else if (atStart.change != 0) {
      wait = start - now + atStart.change;
    }
  } else {
    const ScheduleState st = scheduleStateAt(s, window, now, &supported);
    active = st.active;
    wait = st.change;
    if (active && st.tick != 0) {
      wait = wait == 0 ? st.tick : std::min(wait, st.tick);
      if (s.nextTick == 0 || s.nextTick < now) {
        s.nextTick = now + st.tick - 1;
        s.tickFlag = 1;
      }
    }
    if (active && hasEnd) wait = wait == 0 ? end - now : std::min(wait, end - now);
  }
  if (!active && wait != 0 && hasEnd && end - now <= wait) wait = 0;  // the next opening would be at or after the end
  if (!supported) scheduleWarnUnsupported(s, image);

  if (tickFlag) {
    *tickFlag = s.tickFlag;
    s.tickFlag = 0;
  }
  if (delay) *delay = wait;
  return active;
}
