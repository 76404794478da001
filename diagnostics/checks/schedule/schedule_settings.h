// ScheduleSettings: one of the two server-pushed test schedules (the
// diagnostics run's and the bandwidth run's): on or off, the minutes between
// two starts, and an optional daily window on chosen days of the week. The
// executor reads the JSON text from the reporting settings with getSchedule,
// which never fails: whatever cannot be read keeps its default (with a
// warning), and a text that does not decode gives the default, disabled
// schedule. dateIsInScheduledWindow answers whether a moment, in the
// device's local time (TZ), falls inside the window.
//
// A plain value; ScheduledTestTask (scheduled_test_task.h) keeps a timer
// for one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/text/date.h"

namespace krv::diagnostics {

// The weekday numbering of the Gregorian calendar.
enum class DaysOfWeek : int64_t {
  Sunday = 1,
  Monday = 2,
  Tuesday = 3,
  Wednesday = 4,
  Thursday = 5,
  Friday = 6,
  Saturday = 7,
};
// Nothing outside 1 to 7.
std::optional<DaysOfWeek> daysOfWeekFromRawValue(int64_t rawValue);

class ScheduleSettings {
 public:
  // The largest accepted interval: one year of minutes. A larger value falls
  // back to 60 with warning 38111, like a value below 1.
  static constexpr int64_t kMaxIntervalMinutes = 525600;

  bool enable = false;
  int64_t intervalMinutes = 60;
  std::string shiftTimeRange = "00:00-23:59";
  std::string shiftStartDays = "TTTTTTT";
  bool checkShiftWindows = false;
  std::vector<DaysOfWeek> shiftDays = {DaysOfWeek::Sunday,    DaysOfWeek::Monday,   DaysOfWeek::Tuesday,
                                       DaysOfWeek::Wednesday, DaysOfWeek::Thursday, DaysOfWeek::Friday,
                                       DaysOfWeek::Saturday};
  support::DateComponents shiftStart = support::DateComponents::componentsWith(0, 0);
  support::DateComponents shiftEnd = support::DateComponents::componentsWith(23, 59);

  // The schedule of a JSON text; the defaults (disabled) for an absent or
  // empty text and, with error 38019, for a text that does not decode.
  static ScheduleSettings getSchedule(const std::optional<std::string>& json);
  // The decoding alone: nothing when the text is no JSON object, "enable" is
  // not a Boolean or "shiftTimeRange" is not a text.
  static std::optional<ScheduleSettings> decode(const std::string& json);
  // All eight fields under their own names ("shiftStart" and "shiftEnd" as
  // {"hour":H,"minute":M}).
  std::string encode() const;

  bool dateIsInScheduledWindow(support::Date date) const;
  // "enabled=true, interval=30 min, shiftTime=08:00-17:00, shiftDays=FTTTTTF"
  std::string description() const;

  bool operator==(const ScheduleSettings&) const = default;
};

}  // namespace krv::diagnostics
