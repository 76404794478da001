// Rounds of a race between a few threads, for the concurrency suites: each
// racer is a thread of its own, kept for all the rounds, and the racers of a
// round leave the start line together, so their steps overlap as closely as
// the cores allow. Before each round the caller sets the shared state up
// alone; after it the caller checks the outcome alone.
//
// Every wait (at the start line, for the end of a round) spins briefly, so
// that on idle cores the racers leave within microseconds of each other,
// and then sleeps on the atomic it waits for (a futex): on a busy machine a
// waiting thread neither burns the core the awaited thread needs nor gives
// its turn away to other programs' busy threads, and the thread woken when
// the wait ends is scheduled ahead of them. Header only.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace krv::testing {

// Waits until `value` differs from `seen`; its new value.
inline int waitForChange(const std::atomic<int>& value, int seen) {
  for (int spin = 0; spin < 256; ++spin) {
    const int now = value.load();
    if (now != seen) return now;
  }
  for (;;) {
    value.wait(seen);
    const int now = value.load();
    if (now != seen) return now;
  }
}

// Runs `rounds` rounds: prepare(round), then every racer(round) at once on
// its own thread, then check(round); stops after the first round whose check
// answers false. The number of rounds run.
inline int runRaceRounds(int rounds, const std::function<void(int)>& prepare,
                         const std::vector<std::function<void(int)>>& racers, const std::function<bool(int)>& check) {
  const int count = static_cast<int>(racers.size());
  std::atomic<int> started{0};   // the round the racers may run (1-based); -1 ends them
  std::atomic<int> finished{0};  // racers done with the current round
  std::vector<std::thread> threads;
  threads.reserve(racers.size());
  for (int k = 0; k < count; ++k) {
    threads.emplace_back([&, k] {
      for (int seen = 0;;) {
        const int now = waitForChange(started, seen);
        if (now < 0) return;
        seen = now;
        racers[k](now - 1);
        if (finished.fetch_add(1) + 1 == count) finished.notify_all();
      }
    });
  }
  int run = 0;
  for (int round = 0; round < rounds; ++round) {
    prepare(round);
    finished.store(0);
    started.store(round + 1);
    started.notify_all();
    for (int done = 0; done < count;) done = waitForChange(finished, done);
    ++run;
    if (!check(round)) break;
  }
  started.store(-1);
  started.notify_all();
  for (auto& t : threads) t.join();
  return run;
}

}  // namespace krv::testing
