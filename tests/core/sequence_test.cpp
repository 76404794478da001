#include "core/sequence.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::EngineTest;
using krv::testing::TimerServiceTest;
using namespace krvco::sequence;

// A completion-driven policy that counts its stops.
class CountingPolicy : public ReleaseOnOperationCompletePolicy {
 public:
  CountingPolicy() : ReleaseOnOperationCompletePolicy(false) {}
  void stop() override {
    ++stops;
    ReleaseOnOperationCompletePolicy::stop();
  }
  int stops = 0;
};

class SequenceTest : public TimerServiceTest {
 protected:
  // Operation callback that records the operation's index and keeps its done
  // callback; answers `answers[n]` (2 when the table is shorter).
  OperationCallback recordingOperation(std::vector<Status> answers = {}) {
    return [this, answers](const DoneCallback& done) {
      const size_t n = issued_.size();
      issued_.push_back(nowMs() - origin_);
      dones_.push_back(done);
      return n < answers.size() ? answers[n] : kStatusPending;
    };
  }
  CompletionCallback recordingCompletion() {
    return [this](Status s) { completions_.push_back(s); };
  }

  std::mutex mutex_;
  uint64_t origin_ = 0;
  std::vector<uint64_t> issued_;
  std::vector<DoneCallback> dones_;
  std::vector<Status> completions_;
};

TEST_F(SequenceTest, CreateAndStartMisuse) {
  EXPECT_FALSE(Sequence::create(&mutex_, nullptr));
  EXPECT_FALSE(Sequence::create(nullptr, std::make_shared<CountingPolicy>()));
  auto seq = Sequence::create(&mutex_, std::make_shared<CountingPolicy>());
  ASSERT_TRUE(seq);
  seq->start(OperationCallback{}, recordingCompletion());
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusInvalidArg}));
  seq->start(recordingOperation(), recordingCompletion());  // still startable
  EXPECT_EQ(issued_.size(), 1u);
  std::vector<Status> second;
  seq->start(recordingOperation(), [&](Status s) { second.push_back(s); });
  EXPECT_EQ(second, (std::vector<Status>{kStatusInvalidState}));
  EXPECT_EQ(issued_.size(), 1u);  // the running sequence is untouched
  seq->stop(kStatusSuccess);
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusInvalidArg, kStatusSuccess}));
}

TEST_F(SequenceTest, AnOperationThatEndsTheSequenceFinishesBeforeStartReturns) {
  auto policy = std::make_shared<CountingPolicy>();
  auto seq = Sequence::create(&mutex_, policy);
  seq->start(recordingOperation({0}), recordingCompletion());
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
  EXPECT_EQ(policy->stops, 1);
  dones_[0]();  // a late done changes nothing
  seq->stop(kStatusFail);
  EXPECT_EQ(completions_.size(), 1u);
}

TEST_F(SequenceTest, StopTable) {
  // When stop comes, and with which status; what the completion receives.
  struct Case {
    bool started;
    Status stopWith;
    std::vector<Status> completions;
    int policyStops;
  };
  const Case cases[] = {
      {true, kStatusPending, {kStatusCancelled}, 1},
      {true, kStatusTimeout, {kStatusTimeout}, 1},
      {true, kStatusSuccess, {kStatusSuccess}, 1},
      {false, kStatusFail, {}, 1},  // before start: silent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "started " << c.started << " status " << statusName(c.stopWith));
    completions_.clear();
    auto policy = std::make_shared<CountingPolicy>();
    auto seq = Sequence::create(&mutex_, policy);
    if (c.started) seq->start(recordingOperation(), recordingCompletion());
    seq->stop(c.stopWith);
    seq->stop(kStatusFail);  // finished: nothing
    EXPECT_EQ(completions_, c.completions);
    EXPECT_EQ(policy->stops, c.policyStops);
    std::vector<Status> late;
    seq->start(recordingOperation(), [&](Status s) { late.push_back(s); });
    EXPECT_EQ(late, (std::vector<Status>{kStatusInvalidState}));
  }
}

TEST_F(SequenceTest, CompletionPolicyReleasesOnTheCurrentOperationsDoneOnly) {
  auto seq = Sequence::create(&mutex_, std::make_shared<ReleaseOnOperationCompletePolicy>(false));
  seq->start(recordingOperation(), recordingCompletion());
  ASSERT_EQ(issued_.size(), 1u);
  dones_[0]();
  ASSERT_EQ(issued_.size(), 2u);
  dones_[0]();  // the same operation again, after the next release: nothing
  EXPECT_EQ(issued_.size(), 2u);
  dones_[1]();
  EXPECT_EQ(issued_.size(), 3u);
  dones_[1]();  // older operation: nothing
  EXPECT_EQ(issued_.size(), 3u);
  seq->stop(kStatusSuccess);
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusSuccess}));
  dones_[2]();
  EXPECT_EQ(issued_.size(), 3u);
}

TEST_F(SequenceTest, DoneBeforeReturningIsTakenByTheSameLoopWithoutRecursion) {
  auto seq = Sequence::create(&mutex_, std::make_shared<ReleaseOnOperationCompletePolicy>(false));
  int depth = 0, deepest = 0, count = 0;
  seq->start(
      [&](const DoneCallback& done) -> Status {
        ++depth;
        deepest = std::max(deepest, depth);
        ++count;
        done();  // finished at once
        --depth;
        return count < 50 ? kStatusPending : kStatusSuccess;
      },
      recordingCompletion());
  EXPECT_EQ(count, 50);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(completions_, (std::vector<Status>{kStatusSuccess}));
}

TEST_F(SequenceTest, IntervalPolicyPacesOperationsInVirtualTime) {
  origin_ = nowMs();
  auto seq = Sequence::create(&mutex_, std::make_shared<IntervalPolicy>(100, false));
  seq->start(recordingOperation({kStatusPending, kStatusPending, kStatusPending, 0}), recordingCompletion());
  advanceMs(500);
  EXPECT_EQ(issued_, (std::vector<uint64_t>{0, 100, 200, 300}));
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
}

TEST_F(SequenceTest, IntervalPolicyEdgeIntervals) {
  struct Case {
    int64_t interval;
    size_t issuedAfter1s;
    std::vector<Status> completions;  // after 1 s, then after stop
  };
  const Case cases[] = {
      {-1, 1, {kStatusCancelled}},                 // never releases by itself
      {0, 5, {0}},                                 // releases at once, in the same loop
      {int64_t{UINT32_MAX} + 1, 1, {kStatusNoMemory}},  // no timer for it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    issued_.clear();
    dones_.clear();
    completions_.clear();
    auto seq = Sequence::create(&mutex_, std::make_shared<IntervalPolicy>(c.interval, false));
    seq->start(recordingOperation({2, 2, 2, 2, 0}), recordingCompletion());
    advanceMs(1000);
    EXPECT_EQ(issued_.size(), c.issuedAfter1s);
    seq->stop(kStatusPending);
    EXPECT_EQ(completions_, c.completions);
  }
}

TEST_F(SequenceTest, ASequenceOutlivesItsOwnersPointerUntilItFinishes) {
  std::weak_ptr<Sequence> weak;
  {
    auto seq = Sequence::create(&mutex_, std::make_shared<IntervalPolicy>(100, false));
    weak = seq;
    seq->start(recordingOperation({2, 2, 0}), recordingCompletion());
  }
  EXPECT_FALSE(weak.expired());
  advanceMs(300);
  EXPECT_EQ(issued_.size(), 3u);
  EXPECT_EQ(completions_, (std::vector<Status>{0}));
  EXPECT_FALSE(weak.expired());  // the done callbacks the test kept hold it
  dones_.clear();
  EXPECT_TRUE(weak.expired());
}

class SequenceWithoutTimerService : public EngineTest {};

TEST_F(SequenceWithoutTimerService, AnIntervalTimerThatCannotBeScheduledEndsTheSequence) {
  std::mutex mutex;
  std::vector<Status> got;
  auto seq = Sequence::create(&mutex, std::make_shared<IntervalPolicy>(100, false));
  seq->start([](const DoneCallback&) { return kStatusPending; }, [&](Status s) { got.push_back(s); });
  EXPECT_EQ(got, (std::vector<Status>{kStatusNoMemory}));
}

}  // namespace
