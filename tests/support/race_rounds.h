// Rounds of a race between a few threads, for the concurrency suites: each
// racer is a thread of its own, kept for all the rounds, and the racers of a
// round leave the start line together, so their steps overlap as closely as
// the cores allow. Before each round the caller sets the shared state up
// alone; after it the caller checks the outcome alone.
//
// Every wait (at the start line, for the end of a round) spins with a yield:
// a waiting thread hands its core to the thread it waits for whenever that
// one is ready to run, so a round costs microseconds on idle cores and a few
// scheduler turns on busy ones, never a time slice per waiting thread.
// Header only.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace krv::testing {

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
        int now = started.load();
        while (now == seen) {
          std::this_thread::yield();
          now = started.load();
        }
        if (now < 0) return;
        seen = now;
        racers[k](now - 1);
        finished.fetch_add(1);
      }
    });
  }
  int run = 0;
  for (int round = 0; round < rounds; ++round) {
    prepare(round);
    finished.store(0);
    started.store(round + 1);
    while (finished.load() < count) std::this_thread::yield();
    ++run;
    if (!check(round)) break;
  }
  started.store(-1);
  for (auto& t : threads) t.join();
  return run;
}

}  // namespace krv::testing
