// Fixture for tests of code that runs on the timer service.
//
// Installs a virtual clock, configures and starts the timer service (its "tmr"
// thread then sleeps through that clock) and stops and cleans it up at
// teardown, before the heap check. advanceMs() moves time in steps of the
// service's 20 ms cycle and lets the thread finish each cycle, callbacks
// included, before the next step, so a test sees exactly the cycles that the
// real service would run in that time. SetUp leaves the clock on a cycle
// boundary with the service's first pass done, so a timer scheduled with delay
// d right after a step fires in the first cycle at or after now + d.
#pragma once

#include <cstdint>

#include "tests/support/engine_test.h"

namespace krv::testing {

class TimerServiceTest : public EngineTest {
 protected:
  void SetUp() override;

  void advanceMs(uint64_t ms);
  // The virtual clock's monotonic time in milliseconds.
  uint64_t nowMs() const;

  VirtualClock* clock_ = nullptr;
};

}  // namespace krv::testing
