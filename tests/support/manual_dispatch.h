// A manual-mode dispatcher installed as the process dispatcher for the
// lifetime of a test (or a scope of it).
//
// Nothing runs until the test pumps; with a virtual clock installed,
// advanceAndPump moves time in steps and runs whatever each step makes due,
// so delayed work and timers run in virtual time, on the test's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/dispatch_impl.h"
#include "tests/support/virtual_clock.h"
#include "tests/support/bounded_wait.h"

namespace krv::testing {

class ManualDispatch {
 public:
  ManualDispatch();
  ~ManualDispatch();
  ManualDispatch(const ManualDispatch&) = delete;
  ManualDispatch& operator=(const ManualDispatch&) = delete;

  dispatch::DispatcherImpl& dispatcher() { return *dispatcher_; }

  // Runs everything that is due now; returns the number of items run.
  size_t pump() { return dispatcher_->pump(); }

  // Advances `clock` by `ms` in steps of `stepMs` (0: one step), pumping after
  // each step. Returns the number of items run.
  size_t advanceAndPump(VirtualClock& clock, uint64_t ms, uint64_t stepMs = 0);

  // For work that another thread queues (a notification of the system):
  // pumps until `done` holds, waiting a millisecond of real time between
  // pumps, at most `realTimeoutMs` (by default the test wait bound). Returns
  // whether `done` held.
  bool pumpUntil(const std::function<bool()>& done, uint64_t realTimeoutMs = kTestWaitBoundMs);

 private:
  std::unique_ptr<dispatch::DispatcherImpl> dispatcher_;
};

}  // namespace krv::testing
