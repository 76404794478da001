// Date and time-of-day operations. Local-day questions go through
// localtime_r/mktime (the process's TZ), UTC ones through gmtime_r.
#include "support/text/date.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/clock.h"
#include "support/logging/logger.h"

namespace krv::support {
namespace {

// Whole Unix seconds of the date's second (rounded down), saturated to what
// time_t holds.
time_t floorUnixSeconds(Date date) {
  const double seconds = std::floor(date.timeIntervalSince1970());
  if (!(seconds > -9.0e18)) return static_cast<time_t>(-9000000000000000000LL);
  if (seconds > 9.0e18) return static_cast<time_t>(9000000000000000000LL);
  return static_cast<time_t>(seconds);
}

bool localDay(Date date, tm& out) {
  const time_t t = floorUnixSeconds(date);
  return localtime_r(&t, &out) != nullptr;
}

bool timeOfDayIsSet(const DateComponents& a, const DateComponents& b) {
  if (a.hour && a.minute && b.hour && b.minute) return true;
  Logger::error(ErrorMessage::EV_DATAPIPE_HOUR_MINUTE_NOT_SET_ON_DATE);
  return false;
}

}  // namespace

Date Date::now() { return fromUnixSeconds(static_cast<double>(processClock().wallNs()) / 1e9); }

Date Date::startOfDay() const {
  tm day{};
  if (!localDay(*this, day)) return *this;
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  day.tm_isdst = -1;  // whatever holds at midnight of that day
  const time_t start = mktime(&day);
  if (start == static_cast<time_t>(-1)) return *this;
  return fromUnixSeconds(static_cast<double>(start));
}

bool Date::isEqual(const std::optional<Date>& other) const { return other && *other == *this; }

Date Date::addSeconds(int64_t seconds) const {
  return Date{timeIntervalSinceReferenceDate + static_cast<double>(seconds)};
}

bool Date::isSameSecond(Date other) const {
  // Truncation toward zero, compared as whole numbers; a value beyond 64 bits
  // is already whole, so this also holds where a 64-bit conversion would not.
  return std::trunc(timeIntervalSinceReferenceDate) == std::trunc(other.timeIntervalSinceReferenceDate);
}

bool Date::isSameDay(Date other) const {
  tm a{};
  tm b{};
  if (!localDay(*this, a) || !localDay(other, b)) return false;
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

Date Date::roundFloorToSecond() const { return Date{std::floor(timeIntervalSinceReferenceDate)}; }

std::string describing(Date date) {
  const time_t t = floorUnixSeconds(date);
  tm utc{};
  if (!gmtime_r(&t, &utc)) return describing(date.timeIntervalSinceReferenceDate);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d +0000", static_cast<long long>(utc.tm_year) + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

bool DateComponents::isTimeLessThan(const DateComponents& other) const {
  if (!timeOfDayIsSet(*this, other)) return false;
  if (*hour != *other.hour) return *hour < *other.hour;
  return *minute < *other.minute;
}

bool DateComponents::isTimeGreaterThan(const DateComponents& other) const {
  if (!timeOfDayIsSet(*this, other)) return false;
  if (*hour != *other.hour) return *hour > *other.hour;
  return *minute > *other.minute;
}

bool DateComponents::isTimeEqualTo(const DateComponents& other) const {
  if (!timeOfDayIsSet(*this, other)) return false;
  return *hour == *other.hour && *minute == *other.minute;
}

}  // namespace krv::support
