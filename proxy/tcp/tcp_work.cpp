#include "proxy/tcp/tcp_work.h"

#include <new>

#include "proxy/tcp/tcp_flow.h"
#include "core/tick_count.h"

namespace vpn::proxy {

namespace {

std::atomic<uint32_t> g_workNumber{0};

}  // namespace

TcpWorkItem::TcpWorkItem(std::shared_ptr<TcpSocket> s)
    : workNumber(g_workNumber.fetch_add(1, std::memory_order_relaxed) + 1), socket(std::move(s)) {}

TcpFlow* TcpWorkItem::flow() const { return static_cast<TcpFlow*>(socket.get()); }

void TcpWorkNoParam::run() {
  if (TcpFlow* f = flow()) (f->*handler)();
}

template <class T>
void TcpWork<T>::run() {
  if (TcpFlow* f = flow()) (f->*handler)(&data);
}

template class TcpWork<AcceptCompleteData>;
template class TcpWork<VPN_FLOW_PARAMS>;
template class TcpWork<bool>;
template class TcpWork<TcpSendBuffer*>;
template class TcpWork<TcpRecvBufferImpl*>;
template class TcpWork<GetFlowStatisticsData>;

uint32_t tcpFlowTossItemId() {
  static const uint32_t id = tossNewItemId(kTossPoolDevice);
  return id;
}

bool TossTcpFlowWork::run() {
  const uint32_t start = getTickCountMs();
  if (auto* flow = static_cast<TcpFlow*>(socket.get())) flow->workQueue().drain(kTossDrainLimit, socket);
  if (start != 0) {
    const uint32_t elapsed = getTickCountMs() - start;
    if (elapsed > kTossRunReportMs) {
      palDebugPrint("Elapsed time limit of %llu exceeded by \"%s\", elapsedTime %llu\n",
                    static_cast<unsigned long long>(kTossRunReportMs), "TossWork",
                    static_cast<unsigned long long>(elapsed));
    }
  }
  return true;
}

void TcpWorkQueue::enqueue(WorkItem* item, bool atFront, const std::shared_ptr<TcpSocket>& socket) {
  if (!socket) {
    WorkItem::destroy(item);
    return;
  }
  const std::shared_ptr<TcpSocket> keep = socket;  // the items may hold the last references
  if (atFront) {
    items_.insertHead(item);
  } else {
    items_.append(item);
  }
  if (claim()) drain(kInlineDrainLimit, keep);
}

void TcpWorkQueue::enqueueThroughWorker(WorkItem* item, const std::shared_ptr<TcpSocket>& socket) {
  if (!socket) {
    WorkItem::destroy(item);
    return;
  }
  items_.append(item);
  if (claim()) postDrain(socket);
}

void TcpWorkQueue::postDrain(const std::shared_ptr<TcpSocket>& socket) {
  auto* work = new (std::nothrow) TossTcpFlowWork(socket);
  if (work != nullptr) {
    tossInitItem(&work->item, tossWorkDispatch, work, tcpFlowTossItemId());
    if (tossPostItem(&work->item, 0) == kStatusSuccess) return;
    delete work;
  }
  idle_.store(1);
}

void TcpWorkQueue::drain(uint32_t limit, const std::shared_ptr<TcpSocket>& socket) {
  drainCount_ = 0;
  drainLimit_ = limit;
  for (;;) {
    draining_ = true;
    WorkItem* item = items_.removeFirst();
    if (item != nullptr) {
      ++drainCount_;
      item->run();
      WorkItem::destroy(item);
      if (drainCount_ >= drainLimit_ && items_.count() > 0) {
        draining_ = false;
        postDrain(socket);
        return;
      }
      continue;
    }
    draining_ = false;
    idle_.store(1);
    if (items_.count() > 0 && claim()) continue;
    return;
  }
}

bool TcpWorkQueue::budgetExhausted() {
  if (!draining_) return true;
  return ++drainCount_ > drainLimit_;
}

}  // namespace vpn::proxy
