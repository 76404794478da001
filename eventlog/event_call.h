// The event call: how every part of the engine reports what it does.
//
//   if (evtEnabled(category, kEvtLevelInfo))
//     evtReport(category, eventId, kEvtLevelInfo, kEvtArgDec, count, kEvtArgAnsi, name, kEvtArgEnd);
//
// The call asks the filters (level mask and enabled categories) whether the
// report is recorded, encodes it into an event record on the caller's stack
// and commits it to the event logging service. C++ callers use the typed
// front of typed_event.h, which checks argument types at compile time and
// feeds the same encoder. The filters read a few atomic words and never take
// a lock: a disabled report costs one load and a test.
//
// Owned by the event log; called from every thread of the engine.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "core/platform_core.h"
#include "eventlog/event_record.h"

struct EventLogConfig;

// --- the call -------------------------------------------------------------------
// Returns 0, also when the report is filtered out or cannot be encoded; -1
// (0xFFFFFFFF) when the category is 235 or more (event 14000 is reported).
int32_t evtReport(uint32_t category, uint32_t eventId, uint32_t level, ...);
int32_t evtReportV(uint32_t category, uint32_t eventId, uint32_t level, va_list arguments);
// An event whose arguments are count strings, each stored as code 37.
int32_t evtReportStrings(uint32_t category, uint32_t eventId, uint32_t level, uint32_t count,
                         const char* const* strings);

// --- filters --------------------------------------------------------------------
namespace evt_detail {
// Per category: 0 while the log is stopped or the category is disabled, else
// bit 32 (the category records Error) and the level mask in the low half.
extern std::atomic<uint64_t> g_categoryGate[256];
// 1 while a configuration is published (the log runs).
extern std::atomic<uint32_t> g_open;
// 0 while stopped, else bit 32 and the level mask.
extern std::atomic<uint64_t> g_levelGate;

inline bool gateAllows(uint64_t gate, uint32_t level) {
  return level == kEvtLevelError ? (gate >> 32) != 0 : (level & gate) != 0;
}
}  // namespace evt_detail

// Whether a report would be recorded: false while the log is stopped; true
// for category 1 and forced levels; else the category must be below 235 and
// enabled, and the level Error or one of the mask's bits.
inline bool evtEnabled(uint32_t category, uint32_t level) {
  if (category == kEvtCategoryEventLog || (level & kEvtLevelForced)) {
    return evt_detail::g_open.load(std::memory_order_relaxed) != 0;
  }
  if (category >= kEvtCategoryLimit) return false;
  return evt_detail::gateAllows(evt_detail::g_categoryGate[category].load(std::memory_order_relaxed), level);
}

// False while stopped; true for Error; else whether the mask has a bit of the level.
inline bool evtLevelEnabled(uint32_t level) {
  return evt_detail::gateAllows(evt_detail::g_levelGate.load(std::memory_order_relaxed), level);
}

// --- rate limiting ----------------------------------------------------------------
// One static instance per call site. Windows are measured in monotonic
// milliseconds of the process clock.
struct EventRateLimiter {
  uint32_t category;
  uint32_t normalLevel;
  uint32_t reducedLevel;
  uint32_t limitCount;
  uint32_t windowMs;
  uint32_t count;
  uint32_t windowStart;  // 0: no window started
};
// The level the call site should report with: the reduced one when its
// category is not enabled at the normal level or when more than limitCount
// reports were made in the current window; 0 for a null limiter.
uint32_t evtRateLimitLevel(EventRateLimiter* limiter);

// --- changes while the log runs -------------------------------------------------
// Sets or clears level bits (nothing while stopped) and has the running log
// apply the file limits that follow from the new mask.
void evtSetLevelMask(uint32_t bits, bool on);
void evtSetDebugEnabled(bool on);
void evtSetTraceEnabled(bool on);
// The mask; all bits while stopped.
uint32_t evtGetLevelMask();
// Sets or clears one category (false for 256 and above) and reports event 10638.
bool evtSetCategoryEnabled(uint32_t category, bool on);
bool evtIsCategoryEnabled(uint32_t category);
// 10 files of 1 MiB, or 150 when the mask has Debug or Trace.
void evtGetLogLimits(uint32_t* fileCount, uint32_t* fileSize);

// --- for the event logging service and the test capture ------------------------
// The consumer of committed records: the event logging service while it runs,
// or a test capture. commit() receives a finished record (its length in its
// first u32) and may stamp its time; it is called on the reporting thread.
class EventRecordConsumer {
 public:
  virtual ~EventRecordConsumer() = default;
  virtual void commit(void* record) = 0;
  // The level mask changed: the file limits may have changed with it.
  virtual void limitsChanged() {}
};

// The event log's lock: guards the published configuration, and the ring and
// lost-record counts of the service.
RtLock* evtLogLock();
// Under evtLogLock(): publishes the configuration that the filters and the
// setters use and the consumer of committed records. Refused (false) while
// another configuration is published. The consumer must outlive every report
// that may still be in flight: the service's is a static object.
bool evtAttachLocked(EventLogConfig* config, EventRecordConsumer* consumer);
// Under evtLogLock(): withdraws both; every filter answers false afterwards.
void evtDetachLocked();
EventLogConfig* evtPublishedConfigLocked();

// The end of every report once encoded: commits the record, or reports the
// encoder's failure as event 14001 / 14002 (never for category 1 unless
// `alwaysReportFailure`). The typed front ends here too.
void evtCommitEncoded(uint32_t category, uint32_t eventId, uint32_t encodeResult, void* record,
                      bool alwaysReportFailure = false);
