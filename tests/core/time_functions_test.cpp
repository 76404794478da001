#include "core/time_functions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/fixtures/scoped_time_zone.h"
#include "tests/fixtures/virtual_clock.h"

namespace {

using krv::testing::ScopedTimeZone;
using krv::testing::VirtualClock;

constexpr int64_t kSecond = 1'000'000'000;

TEST(TimeFunctionsTest, FileTimeOfTheWallClock) {
  // 2026-01-01 00:00:00.123456789 UTC.
  VirtualClock clock(5 * kSecond, 1767225600ll * kSecond + 123456789);
  VirtualClock::Scope scope(clock);
  uint64_t ft = 0;
  ASSERT_EQ(getSystemTimeFileTime(&ft), kStatusSuccess);
  // Microsecond precision: 1767225600 s, 123456 us.
  EXPECT_EQ(ft, 1767225600ull * 10000000ull + 123456ull * 10ull + kFileTimeUnixEpoch);
  uint64_t same = 0;
  EXPECT_EQ(rtGetSystemTime(&same), kStatusSuccess);
  EXPECT_EQ(same, ft);
  EXPECT_EQ(rtGetSystemTime(nullptr), kStatusSuccess);
  EXPECT_EQ(getSystemTimeFileTime(nullptr), kStatusFail);

  int64_t unixTime = 0;
  ASSERT_EQ(getUnixTime(&unixTime), kStatusSuccess);
  EXPECT_EQ(unixTime, 1767225600);
  EXPECT_EQ(getUnixTime(nullptr), kStatusInvalidArg);
  EXPECT_EQ(rtRealtimeMs(), 1767225600123ull);
}

TEST(TimeFunctionsTest, MonotonicReadings) {
  VirtualClock clock(7 * kSecond + 250'000'000);
  VirtualClock::Scope scope(clock);
  uint64_t ns = 0;
  getMonotonicNs(&ns);
  EXPECT_EQ(ns, 7'250'000'000ull);
  getMonotonicNs(nullptr);
  EXPECT_EQ(getMonotonicFrequency(), 1'000'000'000ull);
  EXPECT_EQ(getMonotonicMs(), 7250u);
  EXPECT_EQ(rtMonotonicMs(), 7250u);
  clock.advanceMs(3);
  EXPECT_EQ(getMonotonicMs(), 7253u);
}

TEST(TimeFunctionsTest, LocalUnixTimeAddsTheZoneOffset) {
  VirtualClock clock(kSecond, 1767225600ll * kSecond);
  VirtualClock::Scope scope(clock);
  int64_t local = 0;
  {
    ScopedTimeZone tz("UTC0");
    ASSERT_EQ(getLocalUnixTime(&local), kStatusSuccess);
    EXPECT_EQ(local, 1767225600);
  }
  {
    ScopedTimeZone tz("XST-3");  // three hours east of UTC
    ASSERT_EQ(getLocalUnixTime(&local), kStatusSuccess);
    EXPECT_EQ(local, 1767225600 + 3 * 3600);
  }
  EXPECT_EQ(getLocalUnixTime(nullptr), kStatusInvalidArg);
}

TEST(TimeFunctionsTest, CalendarOfTheUnixEpochAndOfALaterMoment) {
  struct Case {
    const char* zone;
    uint64_t fileTime;
    CalendarTime expected;
  };
  const Case cases[] = {
      // The FILETIME of 1970-01-01 00:00:00 UTC, a Thursday.
      {"UTC0", kFileTimeUnixEpoch, {1970, 1, 1, 0, 0, 0, 0, 4}},
      {"XST-1", kFileTimeUnixEpoch, {1970, 1, 1, 1, 0, 0, 0, 4}},
      {"XST5", kFileTimeUnixEpoch, {1969, 12, 31, 19, 0, 0, 0, 3}},
      // 2024-02-29 23:59:59.987 UTC (a Thursday), plus 6 microseconds that
      // do not reach a millisecond.
      {"UTC0", kFileTimeUnixEpoch + 1709251199ull * 10000000ull + 9870060ull,
       {2024, 2, 29, 23, 59, 59, 987, 4}},
      // One hour east it is already 1 March, a Friday.
      {"XST-1", kFileTimeUnixEpoch + 1709251199ull * 10000000ull + 9870060ull,
       {2024, 3, 1, 0, 59, 59, 987, 5}},
      // Half a second before 1970 in UTC.
      {"UTC0", kFileTimeUnixEpoch - 5000000ull, {1969, 12, 31, 23, 59, 59, 500, 3}},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.zone);
    CalendarTime got{};
    ASSERT_EQ(fileTimeToSystemTimeLocal(c.fileTime, &got), kStatusSuccess);
    const CalendarTime& e = c.expected;
    EXPECT_EQ(got.year, e.year) << c.zone << " " << c.fileTime;
    EXPECT_EQ(got.month, e.month) << c.zone << " " << c.fileTime;
    EXPECT_EQ(got.day, e.day) << c.zone << " " << c.fileTime;
    EXPECT_EQ(got.hour, e.hour) << c.zone << " " << c.fileTime;
    EXPECT_EQ(got.minute, e.minute) << c.zone << " " << c.fileTime;
    EXPECT_EQ(got.second, e.second) << c.zone << " " << c.fileTime;
    EXPECT_EQ(got.milliseconds, e.milliseconds) << c.zone << " " << c.fileTime;
    EXPECT_EQ(got.dayOfWeek, e.dayOfWeek) << c.zone << " " << c.fileTime;
  }
  EXPECT_EQ(fileTimeToSystemTimeLocal(kFileTimeUnixEpoch, nullptr), kStatusInvalidArg);
}

}  // namespace
