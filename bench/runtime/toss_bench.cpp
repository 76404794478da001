// Worker-pool post-to-run throughput and hand-off latency, against a plain
// worker thread fed through a std::mutex/std::condition_variable queue (the
// conventional peer) in the same run. Both peers signal completion the same
// way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/heap.h"
#include "core/worker_pools.h"

namespace {

struct Engine {
  Engine() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0);
    tossStart();
  }
  ~Engine() {
    tossShutdown();
    tossCleanup();
    heapsDestroy();
  }
} g_engine;

// The peer: one thread draining a mutex-guarded deque.
class MutexCvWorker {
 public:
  MutexCvWorker() : thread_([this] { loop(); }) {}
  ~MutexCvWorker() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void post(TossItem* item) {
    {
      std::lock_guard<std::mutex> g(mu_);
      queue_.push_back(item);
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::deque<TossItem*> batch;
      batch.swap(queue_);
      lk.unlock();
      for (TossItem* item : batch) item->callback(item->context);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TossItem*> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Counts runs and signals when the last of a batch has run.
struct Batch {
  std::atomic<int> left{0};
  PAL::Event done;
  Batch() { palEventInit(&done, kPalEventAuto); }
  ~Batch() { palEventDestroy(&done); }
};

void countDown(void* context) {
  auto* b = static_cast<Batch*>(context);
  if (b->left.fetch_sub(1) == 1) palEventSet(&b->done);
}

constexpr int kBatch = 1000;

template <typename PostFn>
void runBatches(benchmark::State& state, PostFn post) {
  Batch batch;
  std::vector<TossItem> items(kBatch);
  const uint32_t id = tossNewItemId(kTossPoolGeneral);
  for (auto _ : state) {
    batch.left = kBatch;
    for (TossItem& item : items) {
      tossInitItem(&item, countDown, &batch, id);
      post(&item);
    }
    palEventWait(&batch.done, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_TossPostToRunThroughput(benchmark::State& state) {
  runBatches(state, [](TossItem* item) { tossPostItem(item, 0); });
}

void BM_MutexCvQueueThroughput(benchmark::State& state) {
  MutexCvWorker worker;
  runBatches(state, [&](TossItem* item) { worker.post(item); });
}

template <typename PostFn>
void runHandOffs(benchmark::State& state, PostFn post) {
  Batch one;
  TossItem item;
  const uint32_t id = tossNewItemId(kTossPoolGeneral);
  for (auto _ : state) {
    one.left = 1;
    tossInitItem(&item, countDown, &one, id);
    post(&item);
    palEventWait(&one.done, nullptr);
  }
}

void BM_TossHandOffLatency(benchmark::State& state) {
  runHandOffs(state, [](TossItem* item) { tossPostItem(item, 0); });
}

void BM_MutexCvQueueHandOffLatency(benchmark::State& state) {
  MutexCvWorker worker;
  runHandOffs(state, [&](TossItem* item) { worker.post(item); });
}

}  // namespace

BENCHMARK(BM_TossPostToRunThroughput)->UseRealTime();
BENCHMARK(BM_MutexCvQueueThroughput)->UseRealTime();
BENCHMARK(BM_TossHandOffLatency)->UseRealTime();
BENCHMARK(BM_MutexCvQueueHandOffLatency)->UseRealTime();
