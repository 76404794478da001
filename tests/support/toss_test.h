// Fixture for tests that run work on the worker pools.
//
// Tests declare their pools with tossConfigurePool and then call startToss().
// Teardown shuts TOSS down (draining every queue), cleans it up and forgets
// the declared pools and the CPU-scaling settings, so the next test starts
// from nothing; it runs before the heap check.
#pragma once

#include "tests/support/engine_test.h"

namespace krv::testing {

class TossTest : public EngineTest {
 protected:
  void TearDown() override;
  // Starts TOSS with the pools declared so far (a failure fails the test).
  void startToss();
};

}  // namespace krv::testing
