// The engine's one source of time.
//
// Everything that waits for a moment in the future (the timer service, the
// dispatch layer, protocol timeouts) reads time and waits through the process
// clock, so that tests can install a virtual clock and move time forward
// instead of sleeping. The system clock reads CLOCK_MONOTONIC and
// CLOCK_REALTIME.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace krv {

class Clock {
 public:
  virtual ~Clock() = default;

  // Nanoseconds on a monotonic scale with an arbitrary origin.
  virtual uint64_t monotonicNs() const = 0;
  // Nanoseconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t wallNs() const = 0;

  // Blocks the caller, which holds `lock`, on `cv` until `deadlineNs`
  // (monotonic) has passed or the condition is notified. May return early or
  // spuriously: callers re-test their condition and the time.
  // UINT64_MAX waits without a deadline.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         uint64_t deadlineNs) = 0;

  // True for a clock that only moves when a test advances it.
  virtual bool isVirtual() const { return false; }

  uint64_t monotonicMs() const { return monotonicNs() / 1000000u; }
};

// The process clock: the system clock unless a test installed another.
Clock& processClock();

// A duration in microseconds as whole milliseconds, halves away from zero
// (499 us is 0 ms, 500 us 1 ms); a negative one (no time) stays -1.
constexpr int64_t roundedMillisOfMicros(int64_t microseconds) {
  return microseconds < 0 ? -1 : microseconds / 1000 + (microseconds % 1000 >= 500 ? 1 : 0);
}

// Installs `clock` as the process clock (null restores the system clock).
// Only for tests and only while no engine thread runs.
void setProcessClock(Clock* clock);

// The real clock, whatever is installed.
Clock& systemClock();

}  // namespace krv
