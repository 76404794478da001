// Base fixture for tests of engine code.
//
// Creates the two data heaps before each test and, at the end, stops the
// services the test started (in reverse order) and checks that both heaps are
// empty before destroying them, so a leaked engine block fails the test that
// leaked it. Tests that need process-wide services (timer service, worker
// pools, event log...) register their start and stop with addService().
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/virtual_clock.h"

namespace krv::testing {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `start` now and `stop` at teardown, before the heap check. Services
  // stop in reverse order of registration. A failing start fails the test.
  void addService(const std::string& name, const std::function<bool()>& start,
                  const std::function<void()>& stop);

  // Installs a virtual clock as the process clock for this test (once).
  VirtualClock& useVirtualClock();

  // Set to false in a test that deliberately leaves heap blocks behind.
  bool checkHeapsEmpty_ = true;

 private:
  struct Service {
    std::string name;
    std::function<void()> stop;
  };
  std::vector<Service> services_;
  std::unique_ptr<VirtualClock> clock_;
  std::unique_ptr<VirtualClock::Scope> clockScope_;
};

// True when the run is inside CI (CI=true in the environment).
bool runningInCi();

}  // namespace krv::testing
