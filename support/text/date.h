// Date: a moment in time as the service code (reporting, the diagnostic
// tests, the HTTP client) carries it: seconds since the reference date
// 2001-01-01 00:00:00 UTC, with the comparisons and day and second
// operations those callers use. DateComponents: a time of day (hour and
// minute) with its comparisons. Calendar work uses the process's time zone
// (TZ) for day questions and UTC for seconds.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace krv::support {

struct Date {
  // Seconds from 1970-01-01 to 2001-01-01 (UTC).
  static constexpr double kReferenceDateUnixSeconds = 978307200.0;

  double timeIntervalSinceReferenceDate = 0;

  // The current moment of the process clock.
  static Date now();
  static Date fromUnixSeconds(double seconds) { return Date{seconds - kReferenceDateUnixSeconds}; }
  double timeIntervalSince1970() const { return timeIntervalSinceReferenceDate + kReferenceDateUnixSeconds; }

  auto operator<=>(const Date&) const = default;

  // The first moment of the date's day in the local time zone.
  Date startOfDay() const;
  // False when `other` is absent; else whether both are the same instant.
  bool isEqual(const std::optional<Date>& other) const;
  bool isGreaterThanDate(Date other) const { return *this > other; }
  bool isLessThanDate(Date other) const { return *this < other; }
  bool isLessThanOrEqualToDate(Date other) const { return *this <= other; }
  bool isGreaterThanOrEqualToDate(Date other) const { return *this >= other; }
  // The date moved by `seconds`.
  Date addSeconds(int64_t seconds) const;
  // Both fall into the same whole second since the reference date, the
  // intervals truncated toward zero (so -0.5 s and +0.4 s are the same second).
  bool isSameSecond(Date other) const;
  // Both fall on the same local calendar day ("yyyy-MM-dd" in the local zone).
  bool isSameDay(Date other) const;
  // The date cut down to the start of its UTC second (what printing it in the
  // service date form and reading it back gives).
  Date roundFloorToSecond() const;
};

// Log text of a date: "2024-03-05 07:08:09 +0000" (UTC).
std::string describing(Date date);

// A time of day: only the hour and the minute, each possibly unset.
struct DateComponents {
  std::optional<int64_t> hour;
  std::optional<int64_t> minute;

  static DateComponents componentsWith(int64_t hour, int64_t minute) { return {hour, minute}; }

  // Compare the time of day (hour, then minute). When the hour or the minute
  // is unset on either side, EV_DATAPIPE_HOUR_MINUTE_NOT_SET_ON_DATE is
  // logged at error level and the answer is false.
  bool isTimeLessThan(const DateComponents& otherComponents) const;
  bool isTimeGreaterThan(const DateComponents& otherComponents) const;
  bool isTimeEqualTo(const DateComponents& otherComponents) const;

  bool operator==(const DateComponents&) const = default;
};

}  // namespace krv::support
