#include "util/diag/debug_break.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/platform_core.h"
#include "util/diag/backtrace.h"

void breakOutputHookNone(uint32_t, const char*) {}
std::atomic<BreakOutputHook> breakOutputHook{breakOutputHookNone};

namespace krvco::debugbreak {

namespace {

// One break at a time in the whole process.
std::atomic<uint32_t> g_inBreak{0};

uintptr_t callbackKey(DebugBreakCallback callback) { return reinterpret_cast<uintptr_t>(callback); }

}  // namespace

std::shared_ptr<DebugBreakHandler> DebugBreakHandler::create() { return std::make_shared<DebugBreakHandlerImpl>(); }

bool DebugBreakHandlerImpl::addHandler(DebugBreakCallback callback, uintptr_t context) {
  if (!callback) return false;
  std::lock_guard<std::mutex> guard(mu_);
  return registrations_.emplace(callbackKey(callback), context).second;
}

bool DebugBreakHandlerImpl::removeHandler(DebugBreakCallback callback, uintptr_t context) {
  if (!callback) return false;
  std::lock_guard<std::mutex> guard(mu_);
  return registrations_.erase({callbackKey(callback), context}) == 1;
}

int32_t DebugBreakHandlerImpl::debugBreak(const char* format, const char* file, const char* function, int line,
                                          va_list arguments) {
  if (g_inBreak.exchange(1) != 0) return palIsDebuggerAttached() ? 0 : 1;
  std::vector<Registration> copy;
  {
    std::lock_guard<std::mutex> guard(mu_);
    copy.assign(registrations_.begin(), registrations_.end());
  }
  if (copy.empty()) {
    g_inBreak.store(0);
    return 0;
  }
  const std::string report = palFormatDebugBreak(format, file, function, line, arguments);
  int32_t result = 0;
  for (const Registration& r : copy) {
    const auto callback = reinterpret_cast<DebugBreakCallback>(r.first);
    result = std::max(result, callback(r.second, report.c_str()));
  }
  g_inBreak.store(0);
  return result;
}

DebugBreakHandler& sharedDebugBreakHandler() {
  static DebugBreakHandlerImpl shared;
  return shared;
}

int32_t dbgHandlerNotDebugged(uintptr_t, const char*) { return palIsDebuggerAttached() ? 0 : 1; }

int32_t dbgHandlerBacktrace(uintptr_t context, const char*) {
  printBacktrace(reinterpret_cast<const char*>(context));
  return 0;
}

int32_t dbgHandlerDebugPrint(uintptr_t, const char* text) {
  if (text && *text) palDebugPrint("%s", text);
  return 0;
}

int32_t dbgHandlerLogHook(uintptr_t context, const char* text) {
  if (text && *text) breakOutputHook.load()(static_cast<uint32_t>(context), text);
  return 0;
}

int32_t dbgHandlerBalloon(uintptr_t, const char* text) {
  if (text && *text && !palIsDebuggerAttached()) debugBalloonHook.load()(text);
  return 0;
}

}  // namespace krvco::debugbreak

void debugBalloonHookNone(const char*) {}
std::atomic<DebugBalloonHook> debugBalloonHook{debugBalloonHookNone};
