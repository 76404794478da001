// Timer schedule + cancel with 10, 1,000, 10,000 and 100,000 timers pending,
// against an ordered multimap with an identifier index (the conventional
// timer table) holding the same timers, in the same run: the cost should stay
// flat across sizes and within three times the multimap's.
//
// Then the cost per expiry when 10,000 timers fall due in one cycle of the
// "tmr" thread (callback, re-arm decision and release included), alone and
// with 100,000 other timers pending, next to popping as many entries off the
// multimap table on another thread. The "tmr" thread runs on a clock that the
// benchmark moves, so a cycle starts when the benchmark says; the time is
// taken from moving the clock to the last callback, wake-up of the thread
// included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/heap.h"
#include "core/timer.h"

namespace {

constexpr uint32_t kHourMs = 3600 * 1000;

// The heaps and the timer service for one benchmark, on `clock` (null: the
// system clock).
class Engine {
 public:
  explicit Engine(krv::Clock* clock = nullptr) {
    krv::setProcessClock(clock);
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    tmrConfigure();
    tmrStart();
  }
  ~Engine() {
    tmrShutdown();
    tmrCleanup();
    heapsDestroy();
    krv::setProcessClock(nullptr);
  }
};

// A monotonic clock that only moves when told to, waking the thread that
// waits on it (the "tmr" thread) under that thread's own mutex, so that no
// wake-up is lost.
class SteppedClock final : public krv::Clock {
 public:
  uint64_t monotonicNs() const override { return now_.load(); }
  int64_t wallNs() const override { return static_cast<int64_t>(now_.load()); }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadlineNs) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      waiterMutex_ = lock.mutex();
      waiter_ = &cv;
    }
    if (now_.load() < deadlineNs) cv.wait(lock);
  }
  bool isVirtual() const override { return true; }

  void advanceMs(uint64_t ms) {
    now_.fetch_add(ms * 1000000u);
    std::mutex* m;
    std::condition_variable* cv;
    {
      std::lock_guard<std::mutex> g(mu_);
      m = waiterMutex_;
      cv = waiter_;
    }
    if (m) {
      std::lock_guard<std::mutex> g(*m);
      cv->notify_all();
    }
  }

 private:
  std::atomic<uint64_t> now_{1'000'000'000'000ull};
  std::mutex mu_;
  std::mutex* waiterMutex_ = nullptr;  // the timer service's, which lives for the process
  std::condition_variable* waiter_ = nullptr;
};

uint32_t never(void*, void*, uint64_t) { return 0; }

// Delays between one and two hours, so nothing fires during the run.
std::vector<uint32_t> delays(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> d(n);
  for (uint32_t& v : d) v = kHourMs + rng() % kHourMs;
  return d;
}

void BM_TimerScheduleCancel(benchmark::State& state) {
  Engine engine;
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
using PeerTable = std::multimap<uint64_t, uint64_t>;
using PeerIndex = std::unordered_map<uint64_t, PeerTable::iterator>;

void BM_MultimapScheduleCancel(benchmark::State& state) {
  const auto kPending = static_cast<int>(state.range(0));
  PeerTable byExpiry;
  PeerIndex byId;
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

constexpr int kExpiring = 10000;

// Counted on the "tmr" thread alone; the benchmark only watches `done`, so
// that its waiting does not pull the counter's cache line at every expiry.
struct ExpiryCount {
  int fired = 0;
  alignas(64) std::atomic<bool> done{false};
};

uint32_t countExpiry(void* context, void*, uint64_t) {
  auto* count = static_cast<ExpiryCount*>(context);
  if (++count->fired == kExpiring) count->done.store(true, std::memory_order_release);
  return 0;
}

// Arg: timers pending beside the 10,000 that expire.
void BM_TimerExpiryInOneCycle(benchmark::State& state) {
  SteppedClock clock;
  Engine engine(&clock);
  const auto kOthers = static_cast<int>(state.range(0));
  std::vector<TimerHandle> others(kOthers);
  const std::vector<uint32_t> otherDelays = delays(kOthers, 3);
  for (int i = 0; i < kOthers; ++i) tmrSchedule(&others[i], never, &others[i], nullptr, otherDelays[i], 0);
  // The service's first pass only takes its bearings.
  tmrSchedule(nullptr, never, nullptr, nullptr, 1, 0);
  for (int i = 0; i < 3; ++i) {
    clock.advanceMs(kTimerCycleMs);
    tmrSettle();
  }
  std::mt19937 rng(4);
  std::vector<TimerHandle> handles(kExpiring);
  for (auto _ : state) {
    ExpiryCount count;
    // Due at different ticks within the next cycle.
    for (TimerHandle& h : handles) tmrSchedule(&h, countExpiry, &count, nullptr, 1 + rng() % kTimerCycleMs, 0);
    const auto start = std::chrono::steady_clock::now();
    clock.advanceMs(kTimerCycleMs);
    while (!count.done.load(std::memory_order_acquire)) {
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / kExpiring);
    tmrSettle();
  }
  state.counters["pending"] = static_cast<double>(kOthers + kExpiring);
  for (TimerHandle& h : others) tmrCancel(&h, never, &h);
}

// The peer's table is filled on the benchmark's thread and drained on
// another, as the service's is, so that both pay for moving the table between
// processor caches.
void BM_MultimapExpiryInOneCycle(benchmark::State& state) {
  const auto kOthers = static_cast<int>(state.range(0));
  PeerTable byExpiry;
  PeerIndex byId;
  uint64_t nextId = 1;
  for (uint32_t d : delays(kOthers, 3)) {
    const uint64_t id = nextId++;
    byId.emplace(id, byExpiry.emplace(d, id));
  }
  std::atomic<ExpiryCount*> go{nullptr};
  std::atomic<bool> quit{false};
  std::thread drainer([&] {
    for (;;) {
      ExpiryCount* count = go.exchange(nullptr, std::memory_order_acquire);
      if (!count) {
        if (quit.load()) return;
        continue;
      }
      while (!byExpiry.empty() && byExpiry.begin()->first <= kTimerCycleMs) {
        const auto it = byExpiry.begin();
        byId.erase(it->second);
        byExpiry.erase(it);
        countExpiry(count, nullptr, 0);
      }
    }
  });
  std::mt19937 rng(4);
  for (auto _ : state) {
    ExpiryCount count;
    for (int i = 0; i < kExpiring; ++i) {
      const uint64_t id = nextId++;
      byId.emplace(id, byExpiry.emplace(1 + rng() % kTimerCycleMs, id));
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(&count, std::memory_order_release);
    while (!count.done.load(std::memory_order_acquire)) {
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / kExpiring);
  }
  quit.store(true);
  drainer.join();
  state.counters["pending"] = static_cast<double>(kOthers + kExpiring);
}

}  // namespace

BENCHMARK(BM_TimerScheduleCancel)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MultimapScheduleCancel)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_TimerExpiryInOneCycle)->Arg(0)->Arg(100000)->UseManualTime()->Iterations(20);
BENCHMARK(BM_MultimapExpiryInOneCycle)->Arg(0)->Arg(100000)->UseManualTime()->Iterations(20);
