// Timer schedule + cancel with 10,000 timers pending (and 100 and 1,000 to
// show how the cost grows), against an ordered
// multimap with an identifier index (the conventional timer table) holding
// the same timers, in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "runtime/core/heap.h"
#include "runtime/core/timer.h"

namespace {

constexpr uint32_t kHourMs = 3600 * 1000;

struct Engine {
  Engine() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    tmrConfigure();
    tmrStart();
  }
  ~Engine() {
    tmrShutdown();
    tmrCleanup();
    heapsDestroy();
  }
} g_engine;

uint32_t never(void*, void*, uint64_t) { return 0; }

// Delays between one and two hours, so nothing fires during the run.
std::vector<uint32_t> delays(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> d(n);
  for (uint32_t& v : d) v = kHourMs + rng() % kHourMs;
  return d;
}

void BM_TimerScheduleCancel(benchmark::State& state) {
  const auto kPending = static_cast<int>(state.range(0));
  std::vector<TimerHandle> handles(kPending);
  const std::vector<uint32_t> pendingDelays = delays(kPending, 1);
  for (int i = 0; i < kPending; ++i) {
    tmrSchedule(&handles[i], never, &handles[i], nullptr, pendingDelays[i], 0);
  }
  const std::vector<uint32_t> d = delays(4096, 2);
  TimerHandle h = 0;
  size_t i = 0;
  for (auto _ : state) {
    tmrSchedule(&h, never, &h, nullptr, d[i++ & 4095], 0);
    tmrCancel(&h, never, &h);
  }
  state.counters["pending"] = tmrPendingCount();
  for (TimerHandle& p : handles) tmrCancel(&p, never, &p);
}

// The peer: expiry-ordered multimap plus an identifier index for cancel.
void BM_MultimapScheduleCancel(benchmark::State& state) {
  const auto kPending = static_cast<int>(state.range(0));
  std::multimap<uint64_t, uint64_t> byExpiry;
  std::unordered_map<uint64_t, std::multimap<uint64_t, uint64_t>::iterator> byId;
  uint64_t nextId = 1;
  const std::vector<uint32_t> pendingDelays = delays(kPending, 1);
  for (int i = 0; i < kPending; ++i) {
    const uint64_t id = nextId++;
    byId.emplace(id, byExpiry.emplace(pendingDelays[i], id));
  }
  const std::vector<uint32_t> d = delays(4096, 2);
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t id = nextId++;
    byId.emplace(id, byExpiry.emplace(d[i++ & 4095], id));
    auto it = byId.find(id);
    byExpiry.erase(it->second);
    byId.erase(it);
  }
  state.counters["pending"] = static_cast<double>(byExpiry.size());
}

}  // namespace

BENCHMARK(BM_TimerScheduleCancel)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_MultimapScheduleCancel)->Arg(100)->Arg(1000)->Arg(10000);
