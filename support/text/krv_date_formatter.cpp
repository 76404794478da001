// The service date form, printed with gmtime_r and read back field by field
// into timegm.
#include "support/text/krv_date_formatter.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace krv::support {
namespace {

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// The digits text[at, at + count) as a number; -1 when one is no digit.
int digitsAt(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string KRVDateFormatter::stringFrom(Date date) const {
  const double seconds = std::floor(date.timeIntervalSince1970());
  if (std::isnan(seconds)) return std::string();  // no time at all: no text, as when gmtime_r fails
  const time_t t = seconds < -6.0e16 ? static_cast<time_t>(-6.0e16)
                   : seconds > 6.0e16 ? static_cast<time_t>(6.0e16)
                                      : static_cast<time_t>(seconds);
  tm utc{};
  if (!gmtime_r(&t, &utc)) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(utc.tm_year) + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::optional<Date> KRVDateFormatter::dateFrom(std::string_view text) const {
  // 0123456789012345678 9
  // yyyy-MM-ddTHH:mm:ss Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return Date::fromUnixSeconds(static_cast<double>(timegm(&utc)));
}

}  // namespace krv::support
