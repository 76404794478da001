// The debug-break facility: code that detects a state that must not occur
// raises a break with its file, line, function and a printf-style message;
// the handler turns that into the one-line report
//   "DEBUG_BREAK -- <file base name>:<line>, <function>[ -- <message>]\n"
// and passes it to every registered callback. Breaks are exclusive process-
// wide: while one is handled, any other (from any thread or instance) returns
// at once without calling callbacks. Stock callbacks print the report, print
// a backtrace or hand the report to the break-output hook.
//
// Owned by the core utilities. Each program has one shared instance.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/noncopyable.h"

namespace krvco::debugbreak {

// A callback: (context chosen at registration, report text) -> result.
using DebugBreakCallback = int32_t (*)(uintptr_t context, const char* text);

class DebugBreakHandler : public krvco::noncopyable {
 public:
  virtual ~DebugBreakHandler() = default;

  // A new handler without registrations.
  static std::shared_ptr<DebugBreakHandler> create();

  // False for a null callback or a pair already registered.
  virtual bool addHandler(DebugBreakCallback callback, uintptr_t context) = 0;
  // False for a null callback or a pair not registered.
  virtual bool removeHandler(DebugBreakCallback callback, uintptr_t context) = 0;
  // Calls every registration (in callback then context order, without a lock
  // held, so callbacks may register and unregister) with the report; the
  // largest result, 0 when all are negative or none is registered. A break
  // raised while another is handled returns 1 (0 under a debugger).
  virtual int32_t debugBreak(const char* format, const char* file, const char* function, int line,
                             va_list arguments) = 0;
};

class DebugBreakHandlerImpl final : public DebugBreakHandler {
 public:
  bool addHandler(DebugBreakCallback callback, uintptr_t context) override;
  bool removeHandler(DebugBreakCallback callback, uintptr_t context) override;
  int32_t debugBreak(const char* format, const char* file, const char* function, int line,
                     va_list arguments) override;

 private:
  using Registration = std::pair<uintptr_t, uintptr_t>;  // callback address, context
  std::mutex mu_;
  std::set<Registration> registrations_;
};

// The program's shared instance (no registrations until some are added).
DebugBreakHandler& sharedDebugBreakHandler();

// --- stock callbacks ------------------------------------------------------------------
// 1 when no debugger is attached, 0 when one is.
int32_t dbgHandlerNotDebugged(uintptr_t context, const char* text);
// Prints a backtrace; the context is the skip marker (a C text or 0).
int32_t dbgHandlerBacktrace(uintptr_t context, const char* text);
// A non-empty report goes to the debug output.
int32_t dbgHandlerDebugPrint(uintptr_t context, const char* text);
// A non-empty report goes to the break-output hook with the context as category.
int32_t dbgHandlerLogHook(uintptr_t context, const char* text);
// A non-empty report is shown in the app as a debug balloon (through the
// debug-balloon hook) unless a debugger is attached.
int32_t dbgHandlerBalloon(uintptr_t context, const char* text);

}  // namespace krvco::debugbreak

// The break-output hook: receives break reports and backtrace lines with a
// category. Nothing replaces it in the delivered system; its initial value
// breakOutputHookNone does nothing.
using BreakOutputHook = void (*)(uint32_t category, const char* text);
void breakOutputHookNone(uint32_t category, const char* text);
extern std::atomic<BreakOutputHook> breakOutputHook;

// The debug-balloon hook of dbgHandlerBalloon: the extension installs its
// debug balloon here (these utilities cannot call it themselves). Its
// initial value debugBalloonHookNone does nothing.
using DebugBalloonHook = void (*)(const char* text);
void debugBalloonHookNone(const char* text);
extern std::atomic<DebugBalloonHook> debugBalloonHook;
