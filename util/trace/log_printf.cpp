#include "util/trace/log_printf.h"

#include <cstdio>
#include <mutex>

#include "shared/shared_user_defaults.h"

#include "eventlog/event_call.h"
#include "util/diag/backtrace.h"

namespace krv {

void logPrintf(uint32_t category, uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logVPrintf(category, level, format, args);
  va_end(args);
}

void logVPrintf(uint32_t category, uint32_t level, const char* format, va_list args) {
  if (!format || !evtEnabled(category, level)) return;
  char text[kLogPrintfBufferSize];
  if (std::vsnprintf(text, sizeof text, format, args) < 0) return;
  logText(category, level, text);
}

void logCFString(uint32_t category, uint32_t level, const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return;
  }
  logPrintf(category, level, "%s", text.c_str());
}

std::optional<std::string> logDirectoryOnce() {
  static std::mutex guard;
  static std::optional<std::string> directory;
  std::lock_guard lock(guard);
  if (directory) return directory;
  const auto path = getLogCacheDirectory();
  if (!path || path->size() >= kLogPrintfBufferSize - 1) return std::nullopt;
  for (const char c : *path) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  directory = path;
  return directory;
}

}  // namespace krv
