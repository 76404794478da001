// Send requests admitted by the tunnel engine's dispatcher and handed to its
// thread "hvx" (priority sends: each one queues the request on the
// connection's send queue and wakes the connection on the engine's work
// queue), from 1 and 4 threads, next to a bare packet-queue insert/remove
// and a mutex/condition-variable queue with a consumer thread, in the same
// run. The engine runs from a private registry with no-op "auth" and "vnic".
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "platform/dispatch/dispatch_impl.h"
#include "sil/dnssd/memory_dns_service.h"
#include "platform/route/memory_routing_system.h"
#include "core/heap.h"
#include "core/runtime_components.h"
#include "sil/service/sil_service.h"
#include "sil/sock/completion_context_impl.h"
#include "tests/fixtures/engine_stand_ins.h"

namespace {

using namespace krv::hvx;

// The engine and one connection, for the whole run.
class RunningEngine {
 public:
  RunningEngine() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    SILSock::registerTaskOffload(&offload_);  // as the engine host does
    krv::platform::setRoutingSystem(&routing_);  // no route or DNS traffic of the machine's own
    krv::platform::setDnsService(&dns_);
    dispatcher_ = krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kThreaded, 1);
    krv::dispatch::setProcessDispatcher(dispatcher_.get());
    conductor_ = new krv::testing::PrivateConductor(
        {timerInstrument(), tossInstrument(), silInstrument(), silSocketsInstrument(), silSocketsTossInstrument(),
         krv::testing::authStandIn(), krv::testing::vnicStandIn(), hvxInstrument()});
    if (const Status s = conductor_->start(); s != kStatusSuccess) {
      fprintf(stderr, "engine start failed: %s (%s)\n", statusName(s),
              conductor_->conductor().failingInstrument().displayName);
      return;
    }
    std::atomic<bool> done{false};
    auto* call = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
    call->head.requestCode = kHvxWorkCallRoutine;
    call->argument1 = reinterpret_cast<uint64_t>(this);
    call->argument2 = reinterpret_cast<uint64_t>(&done);
    call->routine = [](uint64_t self, uint64_t flag) {
      HvxConnection* c = nullptr;
      if (hvxCreateConnection(nullptr, &c) == kStatusSuccess) reinterpret_cast<RunningEngine*>(self)->connection_ = c;
      reinterpret_cast<std::atomic<bool>*>(flag)->store(true);
    };
    pktQueueInsertTail(hvxWorkQueue(), &call->head);
    hvxKick(hvxWorkQueue());
    while (!done.load()) std::this_thread::yield();
  }
  ~RunningEngine() {
    if (conductor_) conductor_->stop();
    delete conductor_;
    SILSock::registerTaskOffload(nullptr);
    krv::platform::setRoutingSystem(nullptr);
    krv::platform::setDnsService(nullptr);
    krv::dispatch::setProcessDispatcher(nullptr);
    dispatcher_.reset();
  }
  HvxConnection* connection() const { return connection_; }

 private:
  SILSock::CTOSSTaskOffload offload_;
  krv::platform::MemoryRoutingSystem routing_;
  krv::platform::MemoryDnsService dns_;
  std::unique_ptr<krv::dispatch::DispatcherImpl> dispatcher_;
  krv::testing::PrivateConductor* conductor_ = nullptr;
  HvxConnection* connection_ = nullptr;
};

RunningEngine& engineForRun() {
  static RunningEngine engine;
  return engine;
}

RequestBlock* newSend(uint32_t handle) {
  auto* r = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + 12, 0));
  r->requestCode = HVX_REQ_SEND_PRIORITY;
  r->data = reinterpret_cast<uint8_t*>(r + 1);
  r->length = 12;
  const uint32_t p[3] = {handle, 0, 100};
  std::memcpy(r->data, p, sizeof p);
  r->completion = [](void*, Status) { return kStatusSuccess; };  // the benchmark reuses its blocks
  return r;
}

void BM_HvxDispatch_PrioritySend(benchmark::State& state) {
  HvxConnection* c = engineForRun().connection();
  if (!c) {
    state.SkipWithError("the engine did not start");
    return;
  }
  RequestBlock* mine = newSend(c->ulNCSourceAddress);
  for (auto _ : state) {
    if (hvxDispatchRequest(mine) < 0) state.SkipWithError("refused");
    // The send path is not part of this measure: take a queued send back.
    RequestBlock* back = nullptr;
    while (pktQueueRemoveHead(hvxQueue(c, kHvxSWKQ), &back) >= 0 && !back) std::this_thread::yield();
    mine = back;
  }
  heapFree(mine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HvxDispatch_PrioritySend)->Threads(1)->Threads(4)->UseRealTime();

void BM_PacketQueue_InsertRemove(benchmark::State& state) {
  static PacketQueue queue;
  if (state.thread_index() == 0) {
    engineForRun();
    pktQueueInit(&queue, 1024, fourCc('b', 'e', 'n', 'c'));
  }
  RequestBlock block{};
  for (auto _ : state) {
    pktQueueInsertTail(&queue, &block);
    RequestBlock* out = nullptr;
    pktQueueRemoveHead(&queue, &out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketQueue_InsertRemove)->Threads(1)->Threads(4)->UseRealTime();

// A mutex/condition-variable queue drained by one consumer thread.
struct CondvarQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> items;
  bool stop = false;
  std::atomic<uint64_t> consumed{0};
  std::thread consumer{[this] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !items.empty(); });
      if (stop) return;
      items.pop_front();
      consumed.fetch_add(1, std::memory_order_relaxed);
    }
  }};
  ~CondvarQueue() {
    {
      std::lock_guard<std::mutex> g(mu);
      stop = true;
    }
    cv.notify_all();
    consumer.join();
  }
};

void BM_MutexCondvarQueue_Handoff(benchmark::State& state) {
  static CondvarQueue queue;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(queue.mu);
      queue.items.push_back(1);
    }
    queue.cv.notify_one();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexCondvarQueue_Handoff)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
