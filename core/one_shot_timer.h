// One-shot timers: call a handler exactly once, with the reason: the interval
// elapsed (0x80000004), the timer was cancelled (0x80000002) or it could not
// be scheduled (0x80000001).
//
// The timeout primitive of the engine's object-based code: the network probe
// tests time their echoes and whole runs with it, and the interval release
// policy of operation sequences paces operations with it. Built on the
// delayed-callback service, so an elapsed interval is reported on the timer
// service's "tmr" thread; a cancel that withdraws the timer reports on the
// cancelling thread. A timer serves one timing: to time again, create a new
// one. A started timer keeps itself alive until its handler has run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/noncopyable.h"
#include "core/status.h"

namespace krvco {

class OneShotTimer : public noncopyable {
 public:
  using Handler = std::function<void(Status)>;

  virtual ~OneShotTimer() = default;

  // Starts the timing; the timer keeps a copy of the handler. An empty
  // handler is ignored (the timer stays idle). On a timer that is not idle
  // the given handler is called at once with 0x80000008 and the running
  // timing is not disturbed.
  virtual void start(const Handler& handler) = 0;
  // Withdraws a pending timer, whose handler then receives 0x80000002.
  // Idempotent; a timer cancelled while idle can never be started.
  virtual void cancel() = 0;

  // A new idle timer; empty for a negative interval or one above
  // 4294967295 ms, which the delayed-callback service cannot express.
  static std::shared_ptr<OneShotTimer> create(int64_t intervalMs);
};

}  // namespace krvco
