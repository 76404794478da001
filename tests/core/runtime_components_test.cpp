#include "core/runtime_components.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/orchestrator.h"
#include "core/timer.h"
#include "core/worker_pools.h"
#include "tests/fixtures/engine_test.h"

namespace {

class RuntimeComponentsTest : public krv::testing::EngineTest {};

TEST_F(RuntimeComponentsTest, RecordsDescribeTimerAndToss) {
  const orchestra::Instrument& timer = timerInstrument();
  EXPECT_EQ(timer.conductorCode, orchestra::kConductorCodeEngine);
  EXPECT_EQ(timer.code, kInstrumentCodeTimer);
  EXPECT_STREQ(timer.displayName, "Timer");
  EXPECT_EQ(timer.requiredCount, 0u);
  EXPECT_EQ(timer.configure.plain, &tmrConfigure);
  EXPECT_EQ(timer.cleanup.plain, &tmrCleanup);
  const orchestra::Instrument& toss = tossInstrument();
  EXPECT_EQ(toss.code, kInstrumentCodeToss);
  EXPECT_STREQ(toss.displayName, "TOSS");
  EXPECT_EQ(toss.configure.plain, nullptr);  // pools are declared by their users
  EXPECT_EQ(toss.start.plain, &tossStart);
}

void logProgress(uint32_t state, Status, const orchestra::Instrument* instrument, void* context) {
  if (state == orchestra::kStateInstrumentRunning || state == orchestra::kStateInstrumentStopped) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::string(orchestra::stateName(state)) +
                                                              " " + instrument->displayName);
  }
}

// The conductor brings the real services up and down through their records.
TEST_F(RuntimeComponentsTest, ConductorStartsAndStopsTimerAndToss) {
  useVirtualClock();
  orchestra::Registry registry;
  orchestra::Instrument timer = timerInstrument();
  orchestra::Instrument toss = tossInstrument();
  orchestra::Registration timerNode{}, tossNode{};
  orchestra::registerInstrument(registry, &tossNode, orchestra::kConductorCodeEngine, &toss);
  orchestra::registerInstrument(registry, &timerNode, orchestra::kConductorCodeEngine, &timer);

  std::vector<std::string> log;
  orchestra::conductor conductor(orchestra::kConductorCodeEngine, &registry);
  ASSERT_EQ(conductor.start(logProgress, &log), kStatusSuccess);
  EXPECT_EQ(log, (std::vector<std::string>{"instrumentRunning Timer", "instrumentRunning TOSS"}));
  uint32_t tick = 0;
  EXPECT_EQ(tmrGetTickMs(&tick), kStatusSuccess);
  EXPECT_TRUE(tossIsRunning());
  EXPECT_EQ(tossWorkerCount(), 1u);  // the general pool, declared by TOSS itself

  log.clear();
  ASSERT_EQ(conductor.stop(logProgress, &log), kStatusSuccess);
  EXPECT_EQ(log, (std::vector<std::string>{"instrumentStopped TOSS", "instrumentStopped Timer"}));
  EXPECT_EQ(tmrGetTickMs(&tick), kStatusFail);
  EXPECT_FALSE(tossIsRunning());
  EXPECT_EQ(tossWorkerCount(), 0u);
}

}  // namespace
