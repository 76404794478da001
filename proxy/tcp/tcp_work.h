// The work items of TCP flows and the per-flow work queue.
//
// Every operation on a TCP flow (an arriving segment, an owner's call, a
// timer check, a continuation of sending or delivery) runs as a work item of
// the flow's own queue, so one flow's state is only ever changed by one
// thread at a time. The thread that queues work drains the queue at once when
// it is idle (at most 2 items); the rest is handed to the single worker of
// pool 3 "toss-device" (at most 10 items per run, then it posts itself again).
// Items queued at the front (enable receive events, timer checks, the
// continuations of the acknowledgement path and of delivery) overtake queued
// segments and sends.
//
// Work items hold a shared pointer to the flow's socket, so a flow lives at
// least until its queued work has run. Items come from the utility heap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "proxy/statistics/proxy_statistics.h"
#include "proxy/tcp/tcp_buffers.h"
#include "proxy/tcp/tcp_socket.h"
#include "core/heap.h"
#include "core/platform_core.h"
#include "core/worker_pool_work.h"
#include "base/ip/klist.h"

namespace vpn::proxy {

class TcpFlow;
struct FlowSnapshot;

constexpr uint32_t kInlineDrainLimit = 2;
constexpr uint32_t kTossDrainLimit = 10;
constexpr uint64_t kTossRunReportMs = 50;

class WorkItem {
 public:
  WorkItem() = default;
  virtual ~WorkItem() = default;
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;
  virtual void run() = 0;
  // Destroys an item of the utility heap.
  static void destroy(WorkItem* item) { heapDelete(item); }

  KListLink m_link{};
};

struct WorkItemRelease {
  static void release(WorkItem* item) { WorkItem::destroy(item); }
};
using WorkItemList = KList<WorkItem, KListDefaultTypeTraits, WorkItemRelease>;

class TcpWorkItem : public WorkItem {
 public:
  explicit TcpWorkItem(std::shared_ptr<TcpSocket> s);
  // The flow the item runs on; null when the item's pointer is empty.
  TcpFlow* flow() const;

  const uint32_t workNumber;
  std::shared_ptr<TcpSocket> socket;
};

class TcpWorkNoParam final : public TcpWorkItem {
 public:
  using Handler = void (TcpFlow::*)();
  TcpWorkNoParam(std::shared_ptr<TcpSocket> s, Handler h) : TcpWorkItem(std::move(s)), handler(h) {}
  void run() override;

  Handler handler;
};

// The data of a statistics request: the record to fill and the event that
// tells the waiting caller it is done (also when the item never ran).
struct GetFlowStatisticsData {
  std::shared_ptr<PAL::Event> done;
  FlowSnapshot* snapshot = nullptr;
};

template <class T>
class TcpWork final : public TcpWorkItem {
 public:
  using Handler = void (TcpFlow::*)(T*);
  TcpWork(std::shared_ptr<TcpSocket> s, Handler h, T d) : TcpWorkItem(std::move(s)), handler(h), data(std::move(d)) {
    proxyStatistics().tcpProxy.s_work.s_itemsCreated.fetch_add(1, std::memory_order_relaxed);
  }
  ~TcpWork() override {
    // Buffers an item still holds (it never ran, or the handler left them)
    // are freed with it.
    if constexpr (std::is_pointer_v<T>) delete data;
    if constexpr (std::is_same_v<T, GetFlowStatisticsData>) {
      if (data.done) palEventSet(data.done.get());
    }
    proxyStatistics().tcpProxy.s_work.s_itemsDeleted.fetch_add(1, std::memory_order_relaxed);
  }
  void run() override;

  Handler handler;
  T data;
};

// A new item of the utility heap; null without memory.
template <class Item, class... Args>
Item* makeWorkItem(Args&&... args) {
  return heapNew<Item>(utilityHeap(), kHeapNoZero, std::forward<Args>(args)...);
}

// The TOSS work that drains a flow's queue on the "toss-device" worker.
class TossTcpFlowWork final : public TossWork {
 public:
  explicit TossTcpFlowWork(std::shared_ptr<TcpSocket> s) : socket(std::move(s)) {}
  bool run() override;

  std::shared_ptr<TcpSocket> socket;
};

// The TOSS item identifier of every flow's drain (pool 3, one worker).
uint32_t tcpFlowTossItemId();

// A flow's work queue. The idle flag is 1 while no drain runs and no TOSS
// work is queued; exactly one thread changes it to 0 (by compare-and-swap)
// and drains until the list is empty or its limit is reached.
class TcpWorkQueue {
 public:
  TcpWorkQueue() = default;
  TcpWorkQueue(const TcpWorkQueue&) = delete;
  TcpWorkQueue& operator=(const TcpWorkQueue&) = delete;

  // Links the item (at the front or the back) and drains at once on the
  // calling thread when the queue was idle. `socket` must not live in the
  // item: once linked, the item may run and go on another thread.
  void enqueue(WorkItem* item, bool atFront, const std::shared_ptr<TcpSocket>& socket);
  // Links the item at the back and hands the drain to the TOSS worker when
  // the queue was idle.
  void enqueueThroughWorker(WorkItem* item, const std::shared_ptr<TcpSocket>& socket);
  // Runs queued items, at most `limit` before handing over to the TOSS worker.
  void drain(uint32_t limit, const std::shared_ptr<TcpSocket>& socket);
  // A long loop inside an item asks whether it must stop: outside a drain
  // after its first iteration, inside one when its further iterations have
  // brought the drain's count above the limit.
  bool budgetExhausted();
  // Frees every queued item (flow teardown).
  void clear() { items_.clear(); }

  uint32_t idle() const { return idle_.load(); }
  int32_t count() const { return items_.count(); }

 private:
  bool claim() {
    uint32_t expected = 1;
    return idle_.compare_exchange_strong(expected, 0);
  }
  // Posts a TOSS drain for the queue, whose idle flag the caller holds at 0;
  // on failure the flag goes back to 1 and the items wait for the next enqueue.
  void postDrain(const std::shared_ptr<TcpSocket>& socket);

  std::atomic<uint32_t> idle_{1};
  WorkItemList items_;
  // Touched only by the draining thread.
  bool draining_ = false;
  uint32_t drainCount_ = 0;
  uint32_t drainLimit_ = 0;
};

}  // namespace vpn::proxy
