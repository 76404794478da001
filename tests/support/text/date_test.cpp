// Date and time-of-day operations, the service date form, and the day
// questions under time zones with half- and quarter-hour offsets.
#include "support/text/date.h"

#include <gtest/gtest.h>

#include "support/text/krv_date_formatter.h"
#include "tests/fixtures/scoped_time_zone.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::support {
namespace {

// A date from the service form (the test's own inputs are valid).
Date at(const char* text) { return *KRVDateFormatter().dateFrom(text); }

TEST(DateTest, Comparisons) {
  const Date a{10.0};
  const Date b{10.0};
  const Date later{10.5};
  EXPECT_FALSE(a.isEqual(std::nullopt));
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_FALSE(a.isEqual(later));
  EXPECT_TRUE(a.isLessThanOrEqualToDate(b));
  EXPECT_TRUE(a.isGreaterThanOrEqualToDate(b));
  EXPECT_TRUE(a.isLessThanDate(later));
  EXPECT_FALSE(a.isLessThanDate(b));
  EXPECT_TRUE(later.isGreaterThanDate(a));
  EXPECT_FALSE(later.isLessThanOrEqualToDate(a));
  EXPECT_EQ(a.addSeconds(-20).timeIntervalSinceReferenceDate, -10.0);
}

TEST(DateTest, SameSecondTruncatesTowardZero) {
  struct Case {
    double a, b;
    bool same;
  };
  const Case cases[] = {
      {10.9, 10.1, true}, {-0.5, 0.4, true}, {0.999, 1.0, false}, {-1.0, -0.5, false}, {-1.5, -1.2, true},
      {1e300, 1e300, true},  // beyond 64 bits: no overflow, whole already
  };
  for (const Case& c : cases) EXPECT_EQ(Date{c.a}.isSameSecond(Date{c.b}), c.same) << c.a << " " << c.b;
}

TEST(DateTest, FloorToSecond) {
  EXPECT_EQ(at("2024-03-05T12:00:00Z").addSeconds(0).roundFloorToSecond(), at("2024-03-05T12:00:00Z"));
  const Date almost{at("2024-03-05T12:00:00Z").timeIntervalSinceReferenceDate + 0.999};
  EXPECT_EQ(almost.roundFloorToSecond(), at("2024-03-05T12:00:00Z"));
  EXPECT_EQ(Date{-0.5}.roundFloorToSecond(), Date{-1.0});  // the UTC second it prints as
}

TEST(DateTest, DayQuestionsFollowTheLocalZone) {
  struct Zone {
    const char* tz;
    const char* instant;
    const char* startOfDay;
    const char* sameDay;   // on the instant's local day
    const char* otherDay;  // on the next local day, though the same UTC day
  };
  const Zone zones[] = {
      // UTC-3:30: 02:00Z is 22:30 of the day before.
      {"<-0330>3:30", "2024-03-05T02:00:00Z", "2024-03-04T03:30:00Z", "2024-03-04T23:00:00Z", "2024-03-05T04:00:00Z"},
      // UTC+5:45: 18:00Z is 23:45 local.
      {"<+0545>-5:45", "2024-03-05T18:00:00Z", "2024-03-04T18:15:00Z", "2024-03-04T18:15:00Z", "2024-03-05T18:20:00Z"},
      {"UTC0", "2024-03-05T18:00:00Z", "2024-03-05T00:00:00Z", "2024-03-05T00:00:00Z", "2024-03-06T00:00:00Z"},
  };
  for (const Zone& z : zones) {
    krv::testing::ScopedTimeZone zone(z.tz);
    EXPECT_EQ(at(z.instant).startOfDay(), at(z.startOfDay)) << z.tz;
    EXPECT_TRUE(at(z.instant).isSameDay(at(z.sameDay))) << z.tz;
    EXPECT_FALSE(at(z.instant).isSameDay(at(z.otherDay))) << z.tz;
    EXPECT_FALSE(at(z.instant).isSameDay(at(z.startOfDay).addSeconds(-1))) << z.tz;
  }
}

TEST(DateComponentsTest, TimeOfDayComparisons) {
  const auto t = DateComponents::componentsWith;
  krv::testing::ServiceLogCapture log;
  EXPECT_TRUE(t(9, 59).isTimeLessThan(t(10, 0)));
  EXPECT_FALSE(t(10, 0).isTimeLessThan(t(10, 0)));
  EXPECT_TRUE(t(10, 0).isTimeLessThan(t(10, 1)));
  EXPECT_FALSE(t(11, 0).isTimeLessThan(t(10, 59)));
  EXPECT_TRUE(t(10, 1).isTimeGreaterThan(t(10, 0)));
  EXPECT_TRUE(t(11, 0).isTimeGreaterThan(t(10, 59)));
  EXPECT_FALSE(t(10, 0).isTimeGreaterThan(t(10, 0)));
  EXPECT_TRUE(t(10, 0).isTimeEqualTo(t(10, 0)));
  EXPECT_FALSE(t(10, 0).isTimeEqualTo(t(10, 1)));
  EXPECT_TRUE(log.identifiers().empty());
}

TEST(DateComponentsTest, MissingMinuteLogsOnceAndIsFalse) {
  const DateComponents noMinute{10, std::nullopt};
  const DateComponents full = DateComponents::componentsWith(9, 0);
  for (const bool mineMissing : {true, false}) {
    krv::testing::ServiceLogCapture log;
    const bool less = mineMissing ? noMinute.isTimeLessThan(full) : full.isTimeLessThan(noMinute);
    EXPECT_FALSE(less);
    EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_HOUR_MINUTE_NOT_SET_ON_DATE), 1u) << log.dump();
    EXPECT_TRUE(log.logged(ErrorMessage::EV_DATAPIPE_HOUR_MINUTE_NOT_SET_ON_DATE, Logger::kLevelError));
  }
  krv::testing::ServiceLogCapture log;
  EXPECT_FALSE(DateComponents{}.isTimeEqualTo(DateComponents{}));
  EXPECT_FALSE(full.isTimeGreaterThan(DateComponents{std::nullopt, 0}));
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_HOUR_MINUTE_NOT_SET_ON_DATE), 2u);
}

TEST(KRVDateFormatterTest, PrintsAndReadsTheServiceForm) {
  const KRVDateFormatter formatter;
  EXPECT_EQ(formatter.stringFrom(Date{0}), "2001-01-01T00:00:00Z");
  EXPECT_EQ(formatter.stringFrom(Date::fromUnixSeconds(1709622489.75)), "2024-03-05T07:08:09Z");
  EXPECT_EQ(formatter.stringFrom(Date{-0.25}), "2000-12-31T23:59:59Z");
  EXPECT_EQ(formatter.dateFrom("2024-03-05T07:08:09Z"), Date::fromUnixSeconds(1709622489));
  EXPECT_EQ(formatter.dateFrom("2024-02-29T23:59:59Z"), Date::fromUnixSeconds(1709251199));
  for (const char* bad : {"", "2024-03-05", "2024-03-05T07:08:09", "2024-03-05T07:08:09+00:00",
                          "2024-03-05 07:08:09Z", "2024-03-05T07:08:09.5Z", "2024-13-05T07:08:09Z",
                          "2024-00-05T07:08:09Z", "2023-02-29T07:08:09Z", "2024-04-31T07:08:09Z",
                          "2024-03-05T24:00:00Z", "2024-03-05T07:60:09Z", "2024-03-05T07:08:60Z",
                          "20x4-03-05T07:08:09Z", "-024-03-05T07:08:09Z", "2024-03-05t07:08:09Z"}) {
    EXPECT_FALSE(formatter.dateFrom(bad)) << bad;
  }
}

}  // namespace
}  // namespace krv::support
