// Operation sequences with completions reported from other threads, racing an
// interval policy's timer and a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sequence.h"
#include "core/timer.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::TimerServiceTest;
using namespace krvco::sequence;

class SequenceRaces : public TimerServiceTest {};

TEST_F(SequenceRaces, OneOperationAtATimeAndOneCompletionWhateverThreadEndsIt) {
  for (int round = 0; round < 15; ++round) {
    std::mutex mutex;
    std::atomic<int> inFlight{0}, overlaps{0}, issued{0}, completions{0};
    std::vector<std::thread> workers;
    std::mutex workersMu;
    auto seq = Sequence::create(&mutex, std::make_shared<ReleaseOnOperationCompletePolicy>(false));
    seq->start(
        [&](const DoneCallback& done) -> Status {
          if (inFlight.fetch_add(1) != 0) overlaps.fetch_add(1);
          if (issued.fetch_add(1) + 1 == 40) {
            inFlight.fetch_sub(1);
            return kStatusSuccess;  // ends the sequence itself, racing the stop below
          }
          std::lock_guard<std::mutex> g(workersMu);
          workers.emplace_back([&, done] {
            inFlight.fetch_sub(1);
            done();
            done();  // a repeated report changes nothing
          });
          return kStatusPending;
        },
        [&](Status) { completions.fetch_add(1); });
    // Let some operations run, then stop from here while they continue.
    while (issued.load() < 20) std::this_thread::yield();
    seq->stop(kStatusSuccess);
    seq->stop(kStatusFail);
    for (;;) {
      std::thread t;
      {
        std::lock_guard<std::mutex> g(workersMu);
        if (workers.empty()) break;
        t = std::move(workers.back());
        workers.pop_back();
      }
      t.join();
    }
    ASSERT_EQ(completions.load(), 1) << "round " << round;
    ASSERT_EQ(overlaps.load(), 0);
  }
}

TEST_F(SequenceRaces, IntervalReleasesRacingStopFinishOnce) {
  for (int round = 0; round < 40; ++round) {
    std::mutex mutex;
    std::atomic<int> completions{0}, issued{0};
    auto seq = Sequence::create(&mutex, std::make_shared<IntervalPolicy>(kTimerCycleMs, false));
    seq->start(
        [&](const DoneCallback&) {
          issued.fetch_add(1);
          return kStatusPending;
        },
        [&](Status) { completions.fetch_add(1); });
    std::thread clock([&] {
      for (int i = 0; i < 3; ++i) {
        clock_->advanceMs(kTimerCycleMs);
        tmrSettle();
      }
    });
    std::thread stopper([&] { seq->stop(kStatusPending); });
    clock.join();
    stopper.join();
    advanceMs(3 * kTimerCycleMs);
    const int settled = issued.load();
    advanceMs(3 * kTimerCycleMs);
    ASSERT_EQ(completions.load(), 1) << "round " << round;
    ASSERT_EQ(issued.load(), settled);  // nothing is issued after the end
  }
}

}  // namespace
