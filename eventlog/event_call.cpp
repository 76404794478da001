#include "eventlog/event_call.h"

#include <cstring>

#include "core/clock.h"
#include "eventlog/event_config.h"
#include "eventlog/eventlog_events.h"

namespace evt_detail {
std::atomic<uint64_t> g_categoryGate[256];
std::atomic<uint32_t> g_open{0};
std::atomic<uint64_t> g_levelGate{0};
}  // namespace evt_detail

namespace {

using evt_detail::g_categoryGate;
using evt_detail::g_levelGate;
using evt_detail::g_open;

constexpr uint64_t kGateError = uint64_t{1} << 32;

RtLock g_lock;
EventLogConfig* g_config = nullptr;  // under g_lock
std::atomic<EventRecordConsumer*> g_consumer{nullptr};

uint64_t gateFor(const EventLogConfig& config, uint32_t category) {
  return evtConfigCategoryEnabled(config, category) ? (kGateError | config.levelMask) : 0;
}

void refreshGatesLocked() {
  if (!g_config) {
    g_open.store(0, std::memory_order_relaxed);
    g_levelGate.store(0, std::memory_order_relaxed);
    for (auto& gate : g_categoryGate) gate.store(0, std::memory_order_relaxed);
    return;
  }
  for (uint32_t c = 0; c < kEvtCategoryLimit; ++c) {
    g_categoryGate[c].store(gateFor(*g_config, c), std::memory_order_relaxed);
  }
  g_levelGate.store(kGateError | g_config->levelMask, std::memory_order_relaxed);
  g_open.store(1, std::memory_order_relaxed);
}

}  // namespace

RtLock* evtLogLock() { return &g_lock; }

bool evtAttachLocked(EventLogConfig* config, EventRecordConsumer* consumer) {
  if (g_config || !config) return false;
  g_config = config;
  g_consumer.store(consumer, std::memory_order_release);
  refreshGatesLocked();
  return true;
}

void evtDetachLocked() {
  g_config = nullptr;
  g_consumer.store(nullptr, std::memory_order_release);
  refreshGatesLocked();
}

EventLogConfig* evtPublishedConfigLocked() { return g_config; }

// ---------------------------------------------------------------------------
void evtCommitEncoded(uint32_t category, uint32_t eventId, uint32_t encodeResult, void* record,
                      bool alwaysReportFailure) {
  if (encodeResult == kEvtEncodeOk) {
    if (EventRecordConsumer* consumer = g_consumer.load(std::memory_order_acquire)) consumer->commit(record);
    return;
  }
  if (category == kEvtCategoryEventLog && !alwaysReportFailure) return;  // never about its own failures
  if (encodeResult == kEvtEncodeTooLarge) {
    krv::evt::report(krv::evt::kRecordTooLarge, kEvtLevelError, eventId, category);
  } else {
    krv::evt::report(krv::evt::kBadArgument, kEvtLevelError, eventId, category);
  }
}

void krv::evt::detail::reportBadCategory(uint32_t category, uint32_t id) {
  krv::evt::report(krv::evt::kBadCategory, kEvtLevelError, category, id);
}

namespace {

// The steps every report takes: the category check, the forced level, the
// filters, encoding on the stack and the commit (or the failure event).
template <class Encode>
int32_t reportWith(uint32_t category, uint32_t eventId, uint32_t level, bool alwaysReportFailure, Encode encode) {
  if (category >= kEvtCategoryLimit) {
    krv::evt::detail::reportBadCategory(category, eventId);
    return -1;
  }
  if (level == kEvtLevelForced) level = kEvtLevelForcedDebug;
  if (!evtEnabled(category, level)) return 0;
  alignas(8) uint8_t record[kEvtRecordBufferSize];
  std::memset(record, 0, kEvtRecordHeaderSize);  // the writer fills the rest
  evtCommitEncoded(category, eventId, encode(level, record), record, alwaysReportFailure);
  return 0;
}

}  // namespace

int32_t evtReportV(uint32_t category, uint32_t eventId, uint32_t level, va_list arguments) {
  return reportWith(category, eventId, level, false, [&](uint32_t lvl, uint8_t* record) {
    return evtEncodeRecord(category, eventId, lvl, arguments, record, kEvtRecordBufferSize);
  });
}

int32_t evtReport(uint32_t category, uint32_t eventId, uint32_t level, ...) {
  va_list ap;
  va_start(ap, level);
  const int32_t r = evtReportV(category, eventId, level, ap);
  va_end(ap);
  return r;
}

int32_t evtReportStrings(uint32_t category, uint32_t eventId, uint32_t level, uint32_t count,
                         const char* const* strings) {
  return reportWith(category, eventId, level, true, [&](uint32_t lvl, uint8_t* record) {
    return evtEncodeStringRecord(category, eventId, lvl, count, strings, record, kEvtRecordBufferSize);
  });
}

// ---------------------------------------------------------------------------
uint32_t evtRateLimitLevel(EventRateLimiter* limiter) {
  if (!limiter) return 0;
  // Call sites share one record without a lock; concurrent callers may
  // miscount, which only shifts the moment the level is reduced.
  std::atomic_ref<uint32_t> count(limiter->count);
  std::atomic_ref<uint32_t> start(limiter->windowStart);
  if (limiter->category != 0 && !evtEnabled(limiter->category, limiter->normalLevel)) return limiter->reducedLevel;
  if (limiter->windowMs == 0) return limiter->normalLevel;
  uint32_t now = static_cast<uint32_t>(krv::processClock().monotonicMs());
  if (now == 0) now = 1;  // 0 marks "no window"
  const uint32_t began = start.load(std::memory_order_relaxed);
  if (began == 0) {
    start.store(now, std::memory_order_relaxed);
  } else if (now - began > limiter->windowMs) {
    count.store(0, std::memory_order_relaxed);
    start.store(now, std::memory_order_relaxed);
  }
  const uint32_t n = count.fetch_add(1, std::memory_order_relaxed) + 1;
  return n > limiter->limitCount ? limiter->reducedLevel : limiter->normalLevel;
}

// ---------------------------------------------------------------------------
void evtSetLevelMask(uint32_t bits, bool on) {
  EventRecordConsumer* consumer = nullptr;
  {
    RtLockGuard guard(g_lock);
    if (!g_config) return;
    g_config->levelMask = on ? (g_config->levelMask | bits) : (g_config->levelMask & ~bits);
    refreshGatesLocked();
    consumer = g_consumer.load(std::memory_order_relaxed);
  }
  if (consumer) consumer->limitsChanged();
}

void evtSetDebugEnabled(bool on) { evtSetLevelMask(kEvtLevelDebug, on); }
void evtSetTraceEnabled(bool on) { evtSetLevelMask(kEvtLevelTrace, on); }

uint32_t evtGetLevelMask() {
  RtLockGuard guard(g_lock);
  return g_config ? g_config->levelMask : 0xFFFFFFFFu;
}

bool evtSetCategoryEnabled(uint32_t category, bool on) {
  bool changed = false;
  {
    RtLockGuard guard(g_lock);
    if (g_config && category < 256) {
      evtConfigSetCategory(g_config, category, on);
      if (category < kEvtCategoryLimit) {
        g_categoryGate[category].store(gateFor(*g_config, category), std::memory_order_relaxed);
      }
      changed = true;
    }
  }
  krv::evt::report(krv::evt::kCategoryChanged, kEvtLevelDebug, category, on ? "enabled" : "disabled");
  return changed;
}

bool evtIsCategoryEnabled(uint32_t category) {
  RtLockGuard guard(g_lock);
  return g_config && evtConfigCategoryEnabled(*g_config, category);
}

void evtGetLogLimits(uint32_t* fileCount, uint32_t* fileSize) {
  evtLogLimitsForMask(evtGetLevelMask(), fileCount, fileSize);
}
