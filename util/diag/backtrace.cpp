#include "util/diag/backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <libgen.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/platform_core.h"
#include "eventlog/event_call.h"
#include "util/diag/debug_break.h"
#include "util/diag/diag_events.h"

namespace {

constexpr uint32_t kBacktraceCategory = 173;

// The calling thread's stack: [low, high).
bool stackBounds(uintptr_t* low, uintptr_t* high) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* addr = nullptr;
  size_t size = 0;
  const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  *low = reinterpret_cast<uintptr_t>(addr);
  *high = *low + size;
  return ok;
}

// The return addresses of the frame records from `record` on.
std::vector<const void*> walkFrames(const void* const* record) {
  std::vector<const void*> frames;
  uintptr_t low = 0, high = 0;
  if (!stackBounds(&low, &high)) return frames;
  auto inStack = [&](const void* p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= low && a + 2 * sizeof(void*) <= high && a % alignof(void*) == 0;
  };
  while (record && inStack(record) && frames.size() < kBacktraceMaxFrames) {
    const auto* link = static_cast<const void* const*>(record[0]);
    const void* returnAddress = record[1];
    if (!link || !returnAddress) break;
    frames.push_back(returnAddress);
    if (link <= record) break;  // a chain runs up the stack only
    record = link;
  }
  return frames;
}

}  // namespace

std::string backtraceFrameLine(unsigned k, const void* returnAddress) {
  std::ostringstream line;
  char number[16];
  std::snprintf(number, sizeof number, "%02u", k);
  line << "Backtrace #" << number << ": [" << returnAddress << "] ";
  Dl_info info{};
  if (dladdr(returnAddress, &info) == 0) {
    line << "<Unknown>";
    return line.str();
  }
  const auto address = reinterpret_cast<uintptr_t>(returnAddress);
  if (info.dli_fname && info.dli_fbase) {
    std::string path(info.dli_fname);  // basename may change its argument
    line << basename(path.data()) << "+0x" << std::hex << (address - reinterpret_cast<uintptr_t>(info.dli_fbase))
         << std::dec;
  }
  if (info.dli_sname && info.dli_saddr) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    line << '(' << (status == 0 && demangled ? demangled : info.dli_sname) << "+0x" << std::hex
         << (address - reinterpret_cast<uintptr_t>(info.dli_saddr)) << std::dec << ')';
    std::free(demangled);
  }
  return line.str();
}

std::vector<std::string> backtraceOutput(const std::vector<std::string>& lines, const char* skipMarker) {
  size_t first = 0;
  std::vector<std::string> out;
  if (skipMarker) {
    for (size_t m = 0; m < lines.size(); ++m) {
      if (lines[m].find(skipMarker) != std::string::npos) {
        out.push_back("Backtrace frames 0 through " + std::to_string(m) + " skipped.");
        first = m + 1;
        break;
      }
    }
  }
  out.insert(out.end(), lines.begin() + static_cast<long>(first), lines.end());
  return out;
}

__attribute__((noinline)) void printBacktrace(const char* skipMarker) {
  const auto* record = static_cast<const void* const*>(__builtin_frame_address(0));
  const std::vector<const void*> frames = walkFrames(record);
  std::vector<std::string> lines;
  for (unsigned k = 0; k < frames.size(); ++k) lines.push_back(backtraceFrameLine(k, frames[k]));
  for (const std::string& text : backtraceOutput(lines, skipMarker)) {
    breakOutputHook.load()(kBacktraceCategory, text.c_str());
    palDebugPrint("%s", text.c_str());
  }
}

void logDebugText(uint32_t category, const char* text) { logText(category, kEvtLevelDebug, text); }

void logText(uint32_t category, uint32_t level, const char* text) {
  if (!evtEnabled(category, level)) return;
  krv::evt::reportIn(category, krv::diag::kDebugText, level, text);
}
