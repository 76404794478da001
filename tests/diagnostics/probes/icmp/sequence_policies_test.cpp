#include "diagnostics/probes/icmp/sequence_policies.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "tests/fixtures/timer_service_test.h"

namespace sequence_policies_test {

using krv::testing::TimerServiceTest;
using namespace krvco::sequence;

// An operation that completes `completeAfterMs` after its release (never
// when negative), or at an explicit time for the first operations.
struct PacingCase {
  const char* name;
  int64_t minimumMs;
  int64_t maximumMs;
  int64_t completeAfterMs;
  std::vector<int64_t> firstCompletionAt;  // overrides for operations 0, 1, ... (-1: never)
  uint64_t runMs;
  std::vector<uint64_t> releases;  // release times, relative to the start
};

class SequencePoliciesTest : public TimerServiceTest {
 protected:
  std::vector<uint64_t> run(const PacingCase& c) {
    struct Operation {
      uint64_t releasedAt;
      int64_t completeAt;  // -1: never
      DoneCallback done;
      bool completed = false;
    };
    std::vector<Operation> operations;
    const uint64_t origin = nowMs();
    auto sequence = Sequence::create(&mutex_, std::make_shared<MinMaxRatePolicy>(c.minimumMs, c.maximumMs));
    sequence->start(
        [&](const DoneCallback& done) {
          const uint64_t at = nowMs() - origin;
          const size_t index = operations.size();
          int64_t completeAt = c.completeAfterMs < 0 ? -1 : static_cast<int64_t>(at) + c.completeAfterMs;
          if (index < c.firstCompletionAt.size()) completeAt = c.firstCompletionAt[index];
          operations.push_back({at, completeAt, done});
          return kStatusPending;
        },
        [](Status) {});
    for (uint64_t t = 0; t <= c.runMs; t += 20) {
      for (size_t i = 0; i < operations.size(); ++i) {  // a completion may release (append) at once
        Operation& op = operations[i];
        if (!op.completed && op.completeAt >= 0 && static_cast<uint64_t>(op.completeAt) <= t) {
          op.completed = true;
          const DoneCallback done = op.done;
          done();
        }
      }
      if (t < c.runMs) advanceMs(20);
    }
    sequence->stop(kStatusSuccess);
    std::vector<uint64_t> releases;
    for (const Operation& op : operations) releases.push_back(op.releasedAt);
    return releases;
  }

  std::mutex mutex_;
};

TEST_F(SequencePoliciesTest, ReleaseTimesOnTheVirtualClock) {
  const PacingCase cases[] = {
      {"no minimum, no maximum: on each completion", -1, -1, 100, {}, 340, {0, 100, 200, 300}},
      {"minimum 1000: at least 1000 apart", 1000, -1, 100, {}, 2500, {0, 1000, 2000}},
      {"minimum 1000, slow completions: never overlapping", 1000, -1, 1500, {}, 3500, {0, 1500, 3000}},
      {"minimum 1000, maximum 3000, never completing: every 3000", 1000, 3000, -1, {}, 9500, {0, 3000, 6000, 9000}},
      {"minimum above maximum: the minimum holds", 3000, 1000, -1, {}, 6500, {0, 3000, 6000}},
      {"a late completion releases nothing", -1, 1000, -1, {1500}, 3500, {0, 1000, 2000, 3000}},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.releases);
  }
}

TEST_F(SequencePoliciesTest, MinimumIntervalPolicyIsAlwaysReadyWithoutAnInterval) {
  MinimumIntervalPolicy none(-1, false);
  none.setReleaseCallback([](const StatusCheck&) {});
  EXPECT_TRUE(none.isReleaseReady());
  none.clearReleaseReady();
  EXPECT_TRUE(none.isReleaseReady());
  MinimumIntervalPolicy some(0, false);
  some.setReleaseCallback([](const StatusCheck&) {});
  EXPECT_FALSE(some.isReleaseReady());  // a 0 ms interval still waits for its timer
  MinMaxRatePolicy combined(-1, -1);
  combined.setReleaseCallback([](const StatusCheck&) {});
  EXPECT_TRUE(combined.isReleaseReady());
  combined.clearReleaseReady();
  EXPECT_FALSE(combined.isReleaseReady());  // waits for the completion
  EXPECT_EQ(combined.onOperationComplete([] { return false; }), kStatusSuccess);
  EXPECT_FALSE(combined.isReleaseReady());  // not the current operation
  combined.onOperationComplete([] { return true; });
  EXPECT_TRUE(combined.isReleaseReady());
}

}  // namespace sequence_policies_test
