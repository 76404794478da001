#include "tests/support/toss_test.h"

#include "runtime/core/toss.h"

namespace krv::testing {

void TossTest::startToss() { ASSERT_EQ(tossStart(), kStatusSuccess); }

void TossTest::TearDown() {
  // Cleanup forgets the declared pools only after a start.
  if (tossWorkerCount() == 0) tossStart();
  tossShutdown();
  tossCleanup();
  tossSetCpuScaling(false);
  tossSetProcessorCountOverride(0);
  EngineTest::TearDown();
}

}  // namespace krv::testing
