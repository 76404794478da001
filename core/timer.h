// Timer service: the engine's timers, run by one thread "tmr" that wakes every
// 20 ms, advances a millisecond tick and calls the callbacks of the timers
// whose delay has run out.
//
// A timer is scheduled with a callback, two context words and a delay; it is
// named by a 64-bit identifier that the service writes into a handle slot the
// caller owns, through which it can be cancelled or rescheduled. A callback
// returns the delay after which it wants to run again (0: never); a periodic
// timer repeats with the delay it was scheduled with. Timers due in the same
// cycle run in order of expiry, and timers of equal expiry in the order they
// were armed. Scheduling, cancelling and each expiry cost O(log n) in the
// number of pending timers.
//
// Owned by the runtime core; the service is the orchestrator component "Timer"
// (tmrConfigure/tmrStart/tmrShutdown/tmrCleanup). The thread sleeps through
// the process clock, so tests on a virtual clock advance time and call
// tmrSettle() instead of sleeping.
#pragma once

#include <cstdint>

#include "core/status.h"

// Caller-owned slot holding the identifier of the caller's timer (0: none).
using TimerHandle = uint64_t;

// Called on the "tmr" thread; returns the next delay in milliseconds (0 ends
// the timer). Must not block: it delays every other timer of the cycle.
using TimerCallback = uint32_t (*)(void* context, void* context2, uint64_t nowMs);

constexpr uint32_t kTimerReschedule = 1;  // move a pending timer of the same handle, callback and context
constexpr uint32_t kTimerPeriodic = 2;    // re-arm with the scheduled delay whatever the callback returns
constexpr uint32_t kTimerCycleMs = 20;

// 0x80000000 for a null callback, a zero delay, outside the configured and
// running states, or for a timer already pending under the same handle,
// callback and context without kTimerReschedule.
Status tmrSchedule(TimerHandle* handle, TimerCallback callback, void* context, void* context2,
                   uint32_t delayMs, uint32_t flags);
// Cancels the pending timer named by the handle when callback and context
// match; always 0.
Status tmrCancel(TimerHandle* handle, TimerCallback callback, void* context);
// As tmrCancel, but 0x80000009 when no pending timer matches and 0x80000000
// outside the configured and running states. A timer whose callback is due or
// running is no longer pending: owners that cancel also make their callback
// return 0.
Status tmrCancelChecked(TimerHandle* handle, TimerCallback callback, void* context);
Status tmrInitHandle(TimerHandle* handle);

// The service's millisecond tick; 0x80000000 unless the service runs.
Status tmrGetTickMs(uint32_t* out);
Status tmrGetTickMs64(uint64_t* out);

// Orchestrator callbacks of the component "Timer".
Status tmrConfigure();
Status tmrStart();
Status tmrShutdown();
Status tmrCleanup();

// Waits (in real time, at most `realTimeoutMs`) until the "tmr" thread sleeps
// towards a moment that lies after the process clock's current time, i.e.
// until every cycle due by now has run with its callbacks. Returns at once
// when the thread does not run; 0x80000004 when the wait times out. For tests
// that move a virtual clock; the default bound is a watchdog far above what a
// pass takes on a loaded machine, never a timing check.
Status tmrSettle(uint64_t realTimeoutMs = 60000);

// Number of pending timers.
uint32_t tmrPendingCount();
