// The test schedules: the decoding table of the server's schedule JSON with
// its warnings, the window check in local time (the window examples), and
// the schedule task on a manual main queue in virtual time (the seeded
// phase, firings inside and outside the window, unchanged and changed
// updates, disabling and stop).
#include <gtest/gtest.h>

#include "diagnostics/checks/schedule/schedule_settings.h"
#include "diagnostics/checks/schedule/scheduled_test_task.h"
#include "support/logging/error_message.h"
#include "support/logging/logger.h"
#include "support/text/date.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/scoped_time_zone.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::diagnostics {
namespace {

using support::DateComponents;
using support::ErrorMessage;
using support::Logger;
using D = DaysOfWeek;

const std::vector<D> kAllDays = {D::Sunday, D::Monday, D::Tuesday, D::Wednesday, D::Thursday, D::Friday, D::Saturday};

struct DecodeCase {
  const char* name;
  const char* json;
  bool enable;
  int64_t interval;
  const char* timeRange;
  const char* days;
  bool check;
  std::vector<D> shiftDays;
  DateComponents start;
  DateComponents end;
  std::optional<ErrorMessage> warning;
  std::vector<std::string> warningArguments;
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, GivesTheScheduleAndItsWarning) {
  const DecodeCase& c = GetParam();
  testing::ServiceLogCapture log;
  const ScheduleSettings s = ScheduleSettings::getSchedule(std::string(c.json));
  EXPECT_EQ(s.enable, c.enable);
  EXPECT_EQ(s.intervalMinutes, c.interval);
  EXPECT_EQ(s.shiftTimeRange, c.timeRange);
  EXPECT_EQ(s.shiftStartDays, c.days);
  EXPECT_EQ(s.checkShiftWindows, c.check);
  EXPECT_EQ(s.shiftDays, c.shiftDays);
  EXPECT_EQ(s.shiftStart, c.start);
  EXPECT_EQ(s.shiftEnd, c.end);
  const auto ids = log.identifiers();
  if (c.warning) {
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].number, support::errorMessageNumber(*c.warning));
    EXPECT_EQ(ids[0].arguments, c.warningArguments);
  } else {
    EXPECT_TRUE(ids.empty());
  }
}

const DateComponents k0000 = DateComponents::componentsWith(0, 0);
const DateComponents k2359 = DateComponents::componentsWith(23, 59);

INSTANTIATE_TEST_SUITE_P(
    Schedule, DecodeTable,
    ::testing::Values(
        DecodeCase{"Empty", "", false, 60, "00:00-23:59", "TTTTTTT", false, kAllDays, k0000, k2359, {}, {}},
        DecodeCase{"IntervalZero",
                   R"({"enable":true,"intervalMinutes":0})",
                   true,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_INTERVAL,
                   {"0", "60"}},
        DecodeCase{"IntervalAboveAYear",
                   R"({"enable":true,"intervalMinutes":525601})",
                   true,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_INTERVAL,
                   {"525601", "60"}},
        DecodeCase{"IntervalAYear",
                   R"({"intervalMinutes":525600})",
                   false,
                   525600,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   {},
                   {}},
        DecodeCase{"IntervalAsTextIsIgnored",
                   R"({"intervalMinutes":"30"})",
                   false,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   {},
                   {}},
        DecodeCase{"Weekdays",
                   R"({"enable":true,"intervalMinutes":30,"shiftStartDays":"FTTTTTF"})",
                   true,
                   30,
                   "00:00-23:59",
                   "FTTTTTF",
                   true,
                   {D::Monday, D::Tuesday, D::Wednesday, D::Thursday, D::Friday},
                   k0000,
                   k2359,
                   {},
                   {}},
        DecodeCase{"LowerCaseDays",
                   R"({"shiftStartDays":"ttttttt"})",
                   false,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_SHIFT_DAYS,
                   {"ttttttt"}},
        DecodeCase{"NoCapitalT",
                   R"({"shiftStartDays":"FFFFFFF"})",
                   false,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_SHIFT_DAYS,
                   {"FFFFFFF"}},
        DecodeCase{"AnEighthDayCountsForNothing",
                   R"({"shiftStartDays":"FFFFFFFT"})",
                   false,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_SHIFT_DAYS,
                   {"FFFFFFFT"}},
        DecodeCase{"TimesWithoutColons",
                   R"({"shiftTimeRange":"0800-1700"})",
                   false,
                   60,
                   "0800-1700",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_SHIFT_TIME,
                   {"0800-1700"}},
        DecodeCase{"ThreeTimes",
                   R"({"shiftTimeRange":"08:00-12:00-17:00"})",
                   false,
                   60,
                   "08:00-12:00-17:00",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_SHIFT_TIME,
                   {"08:00-12:00-17:00"}},
        DecodeCase{"WholeDayGivenExplicitly",
                   R"({"shiftTimeRange":"00:00-23:59"})",
                   false,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   {},
                   {}},
        DecodeCase{"OfficeHours",
                   R"({"enable":true,"shiftTimeRange":"08:00-17:30"})",
                   true,
                   60,
                   "08:00-17:30",
                   "TTTTTTT",
                   true,
                   kAllDays,
                   DateComponents::componentsWith(8, 0),
                   DateComponents::componentsWith(17, 30),
                   {},
                   {}},
        DecodeCase{"HoursOutOfRangeAreKept",
                   R"({"shiftTimeRange":"25:70-+3:07"})",
                   false,
                   60,
                   "25:70-+3:07",
                   "TTTTTTT",
                   true,
                   kAllDays,
                   DateComponents::componentsWith(25, 70),
                   DateComponents::componentsWith(3, 7),
                   {},
                   {}},
        DecodeCase{"EnableAsText",
                   R"({"enable":"true","intervalMinutes":5})",
                   false,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SETTINGS,
                   {R"({"enable":"true","intervalMinutes":5})"}},
        DecodeCase{"RangeAsNumber",
                   R"({"shiftTimeRange":5})",
                   false,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SETTINGS,
                   {R"({"shiftTimeRange":5})"}},
        DecodeCase{"NotAnObject",
                   "[1]",
                   false,
                   60,
                   "00:00-23:59",
                   "TTTTTTT",
                   false,
                   kAllDays,
                   k0000,
                   k2359,
                   ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SETTINGS,
                   {"[1]"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScheduleSettings, AbsentTextGivesTheDisabledDefaultAndTheDescriptionNamesTheTexts) {
  EXPECT_EQ(ScheduleSettings::getSchedule(std::nullopt), ScheduleSettings{});
  const auto s = ScheduleSettings::getSchedule(
      std::string(R"({"enable":true,"intervalMinutes":30,"shiftTimeRange":"08:00-17:00","shiftStartDays":"FTTTTTF"})"));
  EXPECT_EQ(s.description(), "enabled=true, interval=30 min, shiftTime=08:00-17:00, shiftDays=FTTTTTF");
  // What is written decodes to the same schedule.
  EXPECT_EQ(ScheduleSettings::decode(s.encode()), s);
}

// --- the window ------------------------------------------------------------------------------------

// A local time in the zone of the test (2026-03-06 is a Friday).
support::Date local(int day, int hour, int minute) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return support::Date::fromUnixSeconds(static_cast<double>(mktime(&t)) + 30);
}

TEST(ScheduleWindow, TheExamplesHoldInLocalTime) {
  testing::ScopedTimeZone zone("<+0530>-5:30");
  const auto night =
      ScheduleSettings::getSchedule(std::string(R"({"shiftTimeRange":"22:00-06:00","shiftStartDays":"FFFFFTF"})"));
  EXPECT_TRUE(night.dateIsInScheduledWindow(local(6, 23, 30)));  // Friday
  EXPECT_TRUE(night.dateIsInScheduledWindow(local(7, 5, 59)));   // Saturday, Friday's shift
  EXPECT_FALSE(night.dateIsInScheduledWindow(local(7, 6, 0)));
  EXPECT_FALSE(night.dateIsInScheduledWindow(local(6, 21, 59)));
  EXPECT_FALSE(night.dateIsInScheduledWindow(local(6, 5, 0)));   // Thursday's shift is off
  EXPECT_FALSE(night.dateIsInScheduledWindow(local(7, 22, 0)));  // Saturday evening is off
  const auto office = ScheduleSettings::getSchedule(std::string(R"({"shiftTimeRange":"08:00-17:00"})"));
  EXPECT_TRUE(office.dateIsInScheduledWindow(local(6, 8, 0)));
  EXPECT_TRUE(office.dateIsInScheduledWindow(local(6, 16, 59)));
  EXPECT_FALSE(office.dateIsInScheduledWindow(local(6, 17, 0)));
  EXPECT_FALSE(office.dateIsInScheduledWindow(local(6, 7, 59)));
  const auto weekdays = ScheduleSettings::getSchedule(std::string(R"({"shiftStartDays":"FTTTTTF"})"));
  EXPECT_TRUE(weekdays.dateIsInScheduledWindow(local(6, 0, 0)));
  EXPECT_FALSE(weekdays.dateIsInScheduledWindow(local(7, 12, 0)));
  EXPECT_FALSE(weekdays.dateIsInScheduledWindow(local(6, 23, 59)));  // 23:59 itself is outside
  // Equal start and end: the window runs to the same time the next day.
  const auto allDay =
      ScheduleSettings::getSchedule(std::string(R"({"shiftTimeRange":"09:00-09:00","shiftStartDays":"FFFFFTF"})"));
  EXPECT_TRUE(allDay.dateIsInScheduledWindow(local(7, 8, 59)));
  EXPECT_FALSE(allDay.dateIsInScheduledWindow(local(7, 9, 0)));
  EXPECT_TRUE(ScheduleSettings{}.dateIsInScheduledWindow(local(7, 3, 0)));  // no window check
}

// --- the task ----------------------------------------------------------------------------------------

class ScheduleTaskTest : public ::testing::Test {
 protected:
  ScheduleTaskTest() : scope_(clock_) {}
  std::shared_ptr<ScheduledTestTask> make(const char* json, uint64_t bits) {
    return ScheduledTestTask::create(
        ScheduleSettings::getSchedule(std::string(json)), [this] { ++starts_; }, [bits] { return bits; });
  }
  void advance(uint64_t ms) { queues_.advanceAndPump(clock_, ms, 1000); }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope scope_;
  testing::ManualDispatch queues_;
  testing::ServiceLogCapture log_;
  int starts_ = 0;
};

TEST_F(ScheduleTaskTest, TheSeededPhaseLiesWithinOneInterval) {
  const uint64_t kTop = (uint64_t{1} << 53) - 1;
  for (const uint64_t bits : {uint64_t{0}, uint64_t{1} << 51, kTop, ~uint64_t{0}}) {
    auto task = make(R"({"enable":true,"intervalMinutes":10})", bits);
    task->start();
    EXPECT_LT(task->firstFireOffsetMs(), 600000u) << bits;
  }
  auto task = make(R"({"enable":true,"intervalMinutes":10})", uint64_t{1} << 51);  // a quarter
  task->start();
  EXPECT_EQ(task->firstFireOffsetMs(), 150000u);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_RESTART), 5u);
  advance(149000);
  EXPECT_EQ(starts_, 0);
  advance(1000);
  EXPECT_EQ(starts_, 1);
  advance(600000);
  EXPECT_EQ(starts_, 2);
}

TEST_F(ScheduleTaskTest, AnUnchangedUpdateKeepsThePhaseAndAChangedOneMovesIt) {
  auto task = make(R"({"enable":true,"intervalMinutes":10})", uint64_t{1} << 52);  // a half: 300 s
  task->start();
  advance(200000);
  task->update(ScheduleSettings::getSchedule(std::string(R"({"enable":true,"intervalMinutes":10})")), false);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_UNCHANGED), 1u);
  advance(100000);
  EXPECT_EQ(starts_, 1);  // still at 300 s
  // A forced update re-arms: the next start is 300 s from now.
  task->update(task->settings(), true);
  advance(299000);
  EXPECT_EQ(starts_, 1);
  advance(1000);
  EXPECT_EQ(starts_, 2);
  // A changed schedule re-arms with the new interval.
  task->update(ScheduleSettings::getSchedule(std::string(R"({"enable":true,"intervalMinutes":2})")), false);
  advance(60000);
  EXPECT_EQ(starts_, 3);
  advance(120000);
  EXPECT_EQ(starts_, 4);
}

TEST_F(ScheduleTaskTest, DisablingAndStopDisarmAndFiringsOutsideTheWindowAreSkipped) {
  testing::ScopedTimeZone zone("UTC0");
  // The virtual clock's wall time starts at 2026-01-01 00:00 UTC, a Thursday.
  auto task = make(R"({"enable":true,"intervalMinutes":60,"shiftTimeRange":"02:00-04:00"})", 0);
  task->start();
  advance(1000);  // 00:00: outside
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_START_SKIPPED), 1u);
  advance(3600000 * 3);  // 01:00 out, 02:00 and 03:00 in
  EXPECT_EQ(starts_, 2);
  task->update(ScheduleSettings::getSchedule(std::string(R"({"enable":false})")), false);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_DISABLED), 1u);
  EXPECT_FALSE(task->isArmed());
  task->start();  // a disabled schedule stays disarmed
  EXPECT_FALSE(task->isArmed());
  task->update(ScheduleSettings::getSchedule(std::string(R"({"enable":true,"intervalMinutes":60})")), false);
  EXPECT_TRUE(task->isArmed());
  task->stop();
  EXPECT_FALSE(task->isArmed());
  advance(7200000);
  EXPECT_EQ(starts_, 2);
}

}  // namespace
}  // namespace krv::diagnostics
