#include "extension/trace/log_printf.h"

#include <cstdio>

#include "runtime/eventlog/event_call.h"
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

}  // namespace krv
