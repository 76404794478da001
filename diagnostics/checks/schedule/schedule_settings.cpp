#include "diagnostics/checks/schedule/schedule_settings.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "support/logging/logger.h"

namespace krv::diagnostics {

using support::DateComponents;
using support::ErrorMessage;
using support::Logger;

std::optional<DaysOfWeek> daysOfWeekFromRawValue(int64_t rawValue) {
  if (rawValue < 1 || rawValue > 7) return std::nullopt;
  return static_cast<DaysOfWeek>(rawValue);
}

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// A decimal integer: an optional sign, then digits only.
std::optional<int64_t> decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

// "hh:mm" as components; nothing when the text is not two parts.
std::optional<DateComponents> timeOfDay(std::string_view text) {
  const auto parts = split(text, ':');
  if (parts.size() != 2) return std::nullopt;
  return DateComponents{decimal(parts[0]), decimal(parts[1])};
}

// The whole-number value of a JSON number that fits 64 signed bits.
std::optional<int64_t> wholeNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

nlohmann::json componentsJson(const DateComponents& c) {
  nlohmann::json j = nlohmann::json::object();
  if (c.hour) j["hour"] = *c.hour;
  if (c.minute) j["minute"] = *c.minute;
  return j;
}

}  // namespace

std::optional<ScheduleSettings> ScheduleSettings::decode(const std::string& json) {
  const nlohmann::json root = nlohmann::json::parse(json, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  ScheduleSettings s;
  if (const auto it = root.find("enable"); it != root.end()) {
    if (!it->is_boolean()) return std::nullopt;
    s.enable = it->get<bool>();
  }
  if (const auto it = root.find("intervalMinutes"); it != root.end()) {
    if (const auto minutes = wholeNumber(*it)) {
      if (*minutes < 1 || *minutes > kMaxIntervalMinutes) {
        Logger::warning(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_INTERVAL, *minutes, int64_t{60});
      } else {
        s.intervalMinutes = *minutes;
      }
    }
  }
  if (const auto it = root.find("shiftStartDays"); it != root.end() && it->is_string()) {
    const std::string days = it->get<std::string>();
    std::vector<DaysOfWeek> list;
    for (size_t i = 0; i < days.size() && i < 7; ++i) {
      if (days[i] == 'T') list.push_back(static_cast<DaysOfWeek>(static_cast<int64_t>(i) + 1));
    }
    if (list.empty()) {
      Logger::warning(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_SHIFT_DAYS, days);
    } else {
      if (list.size() < 7) s.checkShiftWindows = true;
      s.shiftDays = std::move(list);
      s.shiftStartDays = days;
    }
  }
  if (const auto it = root.find("shiftTimeRange"); it != root.end()) {
    if (!it->is_string()) return std::nullopt;
    s.shiftTimeRange = it->get<std::string>();
    const auto halves = split(s.shiftTimeRange, '-');
    std::optional<DateComponents> start;
    std::optional<DateComponents> end;
    if (halves.size() == 2) {
      start = timeOfDay(halves[0]);
      end = timeOfDay(halves[1]);
    }
    if (!start || !end) {
      Logger::warning(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_INVALID_SHIFT_TIME, s.shiftTimeRange);
    } else {
      s.shiftStart = *start;
      s.shiftEnd = *end;
      if (s.shiftTimeRange != "00:00-23:59") s.checkShiftWindows = true;
    }
  }
  return s;
}

ScheduleSettings ScheduleSettings::getSchedule(const std::optional<std::string>& json) {
  if (!json || json->empty()) return ScheduleSettings{};
  if (auto decoded = decode(*json)) return std::move(*decoded);
  Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SETTINGS, *json);
  return ScheduleSettings{};
}

std::string ScheduleSettings::encode() const {
  nlohmann::json j;
  j["enable"] = enable;
  j["intervalMinutes"] = intervalMinutes;
  j["shiftTimeRange"] = shiftTimeRange;
  j["shiftStartDays"] = shiftStartDays;
  j["checkShiftWindows"] = checkShiftWindows;
  nlohmann::json days = nlohmann::json::array();
  for (const DaysOfWeek day : shiftDays) days.push_back(static_cast<int64_t>(day));
  j["shiftDays"] = std::move(days);
  j["shiftStart"] = componentsJson(shiftStart);
  j["shiftEnd"] = componentsJson(shiftEnd);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ScheduleSettings::dateIsInScheduledWindow(support::Date date) const {
  if (!checkShiftWindows) return true;
  const time_t seconds = static_cast<time_t>(std::floor(date.timeIntervalSince1970()));
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_SCHEDULE_ERROR_DAY_OF_WEEK);
    return false;
  }
  const int64_t weekday = local.tm_wday + 1;
  const DateComponents now = DateComponents::componentsWith(local.tm_hour, local.tm_min);
  const bool afterStart = now.isTimeGreaterThan(shiftStart) || now.isTimeEqualTo(shiftStart);
  const bool beforeEnd = now.isTimeLessThan(shiftEnd);
  const auto onDay = [this](int64_t day) {
    for (const DaysOfWeek d : shiftDays) {
      if (static_cast<int64_t>(d) == day) return true;
    }
    return false;
  };
  if (shiftStart.isTimeLessThan(shiftEnd)) return onDay(weekday) && afterStart && beforeEnd;
  // The window ends on the next day (also when start and end are equal).
  if (!beforeEnd) return onDay(weekday) && afterStart;
  return onDay(weekday == 1 ? 7 : weekday - 1);
}

std::string ScheduleSettings::description() const {
  return std::string("enabled=") + (enable ? "true" : "false") + ", interval=" + std::to_string(intervalMinutes) +
         " min, shiftTime=" + shiftTimeRange + ", shiftDays=" + shiftStartDays;
}

}  // namespace krv::diagnostics
