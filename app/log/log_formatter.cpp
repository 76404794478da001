#include "app/log/log_formatter.h"

#include <time.h>

#include <cstdio>

namespace krv::app {

KRVLogFormatter::KRVLogFormatter(std::string category) : category_(std::move(category)) {}

const char* KRVLogFormatter::levelName(uint32_t flag) {
  switch (flag) {
    case kKRVLogFlagError: return "Error";
    case kKRVLogFlagWarning: return "Warn";
    case kKRVLogFlagInfo: return "Info";
    case kKRVLogFlagDebug: return "Debug";
    default: return "Verbose";
  }
}

std::string KRVLogFormatter::formatDate(int64_t timestampNs) {
  // Floor division, so that a time before 1970 keeps its milliseconds positive.
  int64_t seconds = timestampNs / 1'000'000'000;
  int64_t remainder = timestampNs % 1'000'000'000;
  if (remainder < 0) {
    remainder += 1'000'000'000;
    --seconds;
  }
  const time_t whole = static_cast<time_t>(seconds);
  struct tm local{};
  if (::localtime_r(&whole, &local) == nullptr) return "00/00/0000\t00:00:00:000";
  char text[48];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d\t%02d:%02d:%02d:%03d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(remainder / 1'000'000));
  return text;
}

std::string KRVLogFormatter::formatLogMessage(const KRVLogMessage& message) const {
  std::string line = levelName(message.flag);
  line += '\t';
  line += formatDate(message.timestampNs);
  line += '\t';
  line += category_;
  line += '\t';
  line += message.text;
  line += "\r\n";
  return line;
}

}  // namespace krv::app
