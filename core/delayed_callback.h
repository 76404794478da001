// Delayed callbacks: run a plain function once after a delay, named by a
// 32-bit identifier through which the call can be withdrawn until it runs.
//
// A thin layer over the timer service (timer.h): it adds identifiers, a
// process-wide registry of pending calls and a safe cancel that either
// prevents the call or reports that it is too late. Callbacks run on the
// timer service's "tmr" thread (a delay of 0 runs the callback on the calling
// thread before scheduleDelayedCallback returns). A callback may schedule and
// cancel delayed callbacks itself.
//
// Owned by the policy engine; it lives in the runtime core because the
// one-shot timers, sequences and shared timers of the runtime core are built
// on it. Pending entries are blocks of the utility heap.
#pragma once

#include <cstdint>

using DelayedCallback = void (*)(void* context, void* context2);

// The non-zero identifier of the scheduled call; 0 when the callback is null
// or the timer service refused the timer (nothing is then scheduled).
uint32_t scheduleDelayedCallback(uint32_t delayMs, DelayedCallback callback, void* context, void* context2);

// As scheduleDelayedCallback, for owners that must learn when the timer
// service's cleanup withdraws their pending call (their own cancel they know
// of): `withdrawn` (may be null) then runs once in its place, with the same
// contexts, on the thread of the cleanup.
uint32_t scheduleWithdrawableDelayedCallback(uint32_t delayMs, DelayedCallback callback, DelayedCallback withdrawn,
                                             void* context, void* context2);

// 1 when the call was still pending and has been withdrawn (it will not run);
// 0 when no pending call has that identifier (it has run, is running or never
// existed) or the timer service would not withdraw it.
int cancelDelayedCallback(uint32_t id);

// Withdraws every pending call and frees its entry, running the withdrawn
// routines; called by the timer service's cleanup, whose timers no longer
// fire, so nothing outlives the service (or the heap the entries live in).
void withdrawDelayedCallbacks();

// Number of calls scheduled and not yet started or withdrawn.
uint32_t delayedCallbackPendingCount();
