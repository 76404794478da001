#include "proxy/rpc_tcp/rpc_tcp_flow.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <utility>

#include "proxy/rpc_tcp/rpc_tcp_messages.h"
#include "proxy/rpc_tcp/rpc_tcp_table.h"
#include "proxy/rpc_tcp/rpc_tcp_timing.h"
#include "proxy/rpc_tcp/rpc_tcp_trace_events.h"
#include "proxy/flow/flow_snapshot.h"
#include "proxy/statistics/proxy_statistics.h"
#include "proxy/tcp/tcp_buffers.h"
#include "services/session/session_services.h"
#include "core/clock.h"
#include "core/worker_pools.h"

namespace vpn::proxy {
namespace {

constexpr uint32_t kFlowYieldTurns = 8;
constexpr Status kFlowRefused = makeStatus(0x80000020);
constexpr Status kFlowTerminated = makeStatus(0x80000021);

ProxyStatistics::Tcp& flowTcpCounters() { return proxyStatistics().rpcProxy.s_tcp; }
ProxyStatistics::Rpc& flowRpcCounters() { return proxyStatistics().rpcProxy.s_rpc; }

void flowCount(ProxyCounter& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
// A flow's own statistics are written only by its work (one pass at a time)
// and read anywhere: a plain load and store, no locked add.
void flowOwnCount(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

const char* flowDirection(uint32_t direction) { return direction != 0 ? "->" : "<-"; }
uint16_t flowPort(const SilSockAddress& a) { return ntohs(a.m_address.ipv4.port); }

}  // namespace

Status RpcTcpFlow::createOutbound(RpcTcpFlowHost& host, Outbound setup, std::shared_ptr<RpcTcpFlow>* out) {
  if (host.connectionState() != kVpnConnected || !setup.socket) {
    flowCount(flowTcpCounters().s_flowCreateErrors);
    return kStatusInvalidState;
  }
  auto flow = std::make_shared<RpcTcpFlow>(host);
  flow->direction_ = 1;
  flow->socket_ = std::move(setup.socket);
  flow->flowId_ = flow->socket_->getFlowId();
  flow->local_ = setup.local;
  flow->remote_ = setup.remote;
  flow->connectParams_ = setup.connectParams;
  flow->connectorGroup_ = setup.connectorGroup;
  flow->ztna_ = setup.ztna;
  krv::evt::report(EV_RPCTCP_MADE, kEvtLevelDebug, flow->flowId_, &flow->local_, "->", &flow->remote_);
  RpcTcpFlowPolicy policy{setup.processId, std::move(setup.ruleName), setup.service};
  Status s = host.flowPolicy(flow->local_, flow->remote_, &policy);
  if (s != 0) {
    // No flow entry: nothing admitted the connection.
    krv::evt::report(EV_RPCTCP_CREATED, kEvtLevelDebug, flow->flowId_, &flow->local_, &flow->remote_, uint64_t{0}, s);
    return s;
  }
  flow->applyPolicy(policy);
  s = host.table().insert(flow->flowId_, flow);
  krv::evt::report(EV_RPCTCP_CREATED, kEvtLevelDebug, flow->flowId_, &flow->local_, &flow->remote_,
                   uint64_t{flow->processId_}, s);
  if (s != 0) {
    if (s == kStatusAlreadyExists) {
      flowCount(flowTcpCounters().s_flowDuplicateKeyErrors);
    }
    flowCount(flowTcpCounters().s_flowCreateErrors);
    return s;
  }
  flow->self_ = flow;
  flow->inTable_.store(true);
  host.attachContext(flow);
  flowCount(flowTcpCounters().s_flowsCreated);
  flow->postWork(kLocalQueue, [f = flow.get()] { f->workCreateRequest(); });
  if (out) {
    *out = flow;
  }
  return 0;
}

RpcTcpFlow::RpcTcpFlow(RpcTcpFlowHost& host) : host_(host) {
  segmentSize_ = host.maxPayload();
  startMs_ = host.nowMs();
  startWallMs_ = static_cast<uint64_t>(krv::processClock().wallNs() / 1000000);
}

Status RpcTcpFlow::getFlowStatistics(FlowSnapshot& snapshot) {
  if (!inTable_.load()) {
    return kStatusNoMemory;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  postWork(kLocalQueue, [f = this, &snapshot, done] {
    auto& r = snapshot.s_tcp.s_rpc;
    RpcTcpFlowControlValues v = f->fc_.snapshot();
    r.s_state = static_cast<uint32_t>(f->state_.load());
    r.s_krsLocal = 0;
    if (silFamily(f->server_) == kSilFamilyIpv4) {
      std::memcpy(&r.s_krsLocal, &f->server_.m_address.ipv4.addr, 4);
    }
    r.s_acceptId = f->acceptId_;
    r.s_lastFailedSendWindowsReservation = v.s_lastFailedSendWindowsReservation;
    r.s_pendingSendQueueBytes = v.s_pendingSendQueueBytes;
    r.s_nextSendSeqNumber = v.s_nextSendSeqNumber;
    r.s_nextRecvAckNumber = v.s_nextRecvAckNumber;
    r.s_nextSendAckNumber = v.s_nextSendAckNumber;
    r.s_nextRecvPendingSeqNumber = v.s_nextRecvPendingSeqNumber;
    r.s_nextRecvCompleteSeqNumber = v.s_nextRecvCompleteSeqNumber;
    r.s_startTime = f->startWallMs_;
    r.s_startSystemUpTime = f->startMs_;
    r.s_sendSegments = f->s_sendSegments.load();
    r.s_sendBytes = f->s_sendBytes.load();
    r.s_receiveSegments = f->s_receiveSegments.load();
    r.s_receiveBytes = f->s_receiveBytes.load();
    std::lock_guard<std::mutex> g(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  tossWakeHeldWorkers();  // the pass it may have scheduled runs while this waits
  std::unique_lock<std::mutex> g(done->mu);
  done->cv.wait(g, [&] { return done->done; });
  return 0;
}

RpcTcpFlow::~RpcTcpFlow() {
  krv::evt::report(EV_RPCTCP_GONE, kEvtLevelDebug, flowId_, &local_, flowDirection(direction_), &remote_);
}

void rpcTcpFlowLeftTable(uint32_t flowId, const std::shared_ptr<RpcTcpFlow>& flow) {
  flowCount(flowTcpCounters().s_flowsDeleted);
  if (flow) {
    krv::evt::report(EV_RPCTCP_TABLE_DELETE, kEvtLevelDebug, "RpcTcpTable::NotifyObjectDelete", flowId,
                     &flow->local_, &flow->remote_);
    flow->inTable_.store(false);
    flow->self_.reset();
  }
}

// --- work queues and passes ---

void RpcTcpFlow::postWork(Queue queue, std::function<void()> work) {
  {
    RtLockGuard guard(fc_.lock());
    pushLocked(queue, std::move(work));
  }
  wake();
}

void RpcTcpFlow::pushLocked(Queue queue, std::function<void()> work) {
  queues_[queue].push_back(std::move(work));
  queued_[queue].store(static_cast<uint32_t>(queues_[queue].size()), std::memory_order_relaxed);
  ++postedUncounted_;  // counted by the pass that takes it
}

void RpcTcpFlow::wake() {
  uint32_t expected = 1;
  // A pass already under way takes the item: no locked exchange needed.
  if (idle_.load() == 1 && idle_.compare_exchange_strong(expected, 0)) {
    turns_ = 0;
    if (host_.schedule([self = shared_from_this()] { self->runPass(); }) != 0) {
      idle_.store(1);  // the items wait for the next post
    }
  }
}

namespace {

// Items a pass has taken from the front of one queue and not run yet, in
// queue order.
struct FlowAhead {
  std::function<void()> items[kFlowYieldTurns];
  uint32_t count = 0;
  uint32_t next = 0;
  bool empty() const { return next == count; }
};

}  // namespace

void RpcTcpFlow::runPass() {
  // Turns of one local item and then one server item. Only a pass pops, so
  // a pass may take several front items of a queue under one lock and run
  // them turn by turn: a queue's order is kept, and the other queue is still
  // looked at every turn (its size is readable without the lock, and an item
  // an item of this pass posts is seen at once). Counters are added once.
  bool yield = false;
  uint64_t created = 0;
  uint64_t ran = 0;
  FlowAhead ahead[2];
  auto takeAheadLocked = [&] {
    for (int q = 0; q < 2; ++q) {
      FlowAhead& a = ahead[q];
      if (!a.empty()) {
        continue;
      }
      auto& queue = queues_[q];
      a.count = 0;
      a.next = 0;
      while (a.count < kFlowYieldTurns && !queue.empty()) {
        a.items[a.count++] = std::move(queue.front());
        queue.pop_front();
      }
      queued_[q].store(static_cast<uint32_t>(queue.size()), std::memory_order_relaxed);
    }
    created += std::exchange(postedUncounted_, 0);
  };
  for (;;) {
    bool turnRan = false;
    for (int q = 0; q < 2; ++q) {
      FlowAhead& a = ahead[q];
      if (a.empty() && queued_[q].load(std::memory_order_relaxed) != 0) {
        RtLockGuard guard(fc_.lock());
        takeAheadLocked();
      }
      if (!a.empty()) {
        std::function<void()> work = std::move(a.items[a.next++]);
        work();
        ++ran;
        turnRan = true;
      }
    }
    if (!turnRan) {
      break;
    }
    if (++turns_ >= kFlowYieldTurns && host_.connectionState() == kVpnConnected) {
      yield = true;
      break;
    }
  }
  if (yield) {
    if (!ahead[kLocalQueue].empty() || !ahead[kServerQueue].empty()) {
      // What was taken ahead goes back to the front of its queue, in order.
      RtLockGuard guard(fc_.lock());
      for (int q = 0; q < 2; ++q) {
        FlowAhead& a = ahead[q];
        for (uint32_t i = a.count; i > a.next; --i) {
          queues_[q].push_front(std::move(a.items[i - 1]));
        }
        a.next = a.count;
        queued_[q].store(static_cast<uint32_t>(queues_[q].size()), std::memory_order_relaxed);
      }
    } else {
      // Yield to other flows, unless nothing waits here: then the pass ends
      // as an idle one would (which looks at the queues again under the lock).
      yield = queued_[kLocalQueue].load(std::memory_order_relaxed) != 0 ||
              queued_[kServerQueue].load(std::memory_order_relaxed) != 0;
    }
  }
  auto& work = proxyStatistics().rpcProxy.s_work;
  if (created != 0) {
    flowCount(work.s_itemsCreated, created);
  }
  if (ran != 0) {
    flowCount(work.s_itemsDeleted, ran);
  }
  if (passSegmentsSent_ != 0) {
    flowCount(flowTcpCounters().s_flowDataSegmentsSent, std::exchange(passSegmentsSent_, 0));
    flowCount(flowTcpCounters().s_flowDataBytesSent, std::exchange(passBytesSent_, 0));
  }
  const uint32_t window = host_.sendWindow();
  const uint32_t threshold = host_.ackThreshold();
  RpcTcpFlowControl::PassEnd end;
  bool ended = false;
  bool pending = false;
  {
    RtLockGuard guard(fc_.lock());
    end = fc_.passEndLocked(window, threshold);
    if (!yield && !end.ackDue && !end.resume) {
      // Nothing left for the pass: it ends under the lock posts take, so a
      // post either came before (and is seen here) or finds the flow idle.
      idle_.store(1, std::memory_order_release);
      pending = !queues_[0].empty() || !queues_[1].empty();
      ended = true;
    }
  }
  if (!ended) {
    if (end.ackDue) {
      sendAck();
    }
    if (end.resume && socket_) {
      socket_->enableReceiveEvents(socket_);
    }
    if (yield) {
      turns_ = 0;
      if (host_.schedule([self = shared_from_this()] { self->runPass(); }) != 0) {
        idle_.store(1);
      }
      return;
    }
    idle_.store(1);
    RtLockGuard guard(fc_.lock());
    pending = !queues_[0].empty() || !queues_[1].empty();
  }
  uint32_t expected = 1;
  if (pending && idle_.compare_exchange_strong(expected, 0)) {
    turns_ = 0;
    if (host_.schedule([self = shared_from_this()] { self->runPass(); }) != 0) {
      idle_.store(1);
    }
  }
}

bool RpcTcpFlow::fire(RpcTcpFlowEvent event) {
  const RpcTcpFlowState before = state_.load();
  RpcTcpFlowState state = before;
  bool valid = rpcTcpFireEvent(state, event);
  if (!valid) {
    krv::evt::report(EV_RPCTCP_BAD_EVENT, kEvtLevelDebug, flowId_, rpcTcpFlowStateName(before),
                     rpcTcpFlowEventName(event));
    return false;
  }
  if (state != before) {
    krv::evt::report(EV_RPCTCP_STATE, kEvtLevelDebug, flowId_, rpcTcpFlowStateName(before),
                     rpcTcpFlowStateName(state), rpcTcpFlowEventName(event));
    state_.store(state);
  }
  return true;
}

void RpcTcpFlow::cancelTimers() {
  createTimerGeneration_ = 0;
  statusTimerGeneration_ = 0;
  if (createTimer_) {
    host_.cancelTimer(createTimer_);
    createTimer_ = 0;
  }
  if (statusTimer_) {
    host_.cancelTimer(statusTimer_);
    statusTimer_ = 0;
  }
}

// --- outbound connection ---

void RpcTcpFlow::workCreateRequest() {
  if (!fire(RpcTcpFlowEvent::CreateRequest)) {
    workClose(kStatusInvalidState, true);
    return;
  }
  if (host_.connectionState() != kVpnConnected) {
    return;  // the VPN disconnect closes the flow
  }
  bool ownerFound = false;
  Status entry = host_.flowConnectorGroup(local_, remote_, &connectorGroup_, &ownerFound);
  if (entry == 0 && ownerFound) {
    RpcTcpFlowPolicy policy{processId_, ruleName_, service_};
    entry = host_.flowPolicy(local_, remote_, &policy);
    if (entry == 0) {
      applyPolicy(policy);
    }
  }
  if (entry != 0) {
    krv::evt::report(EV_RPCTCP_WORK_FAILED, kEvtLevelDebug, "workRpcTcpCreateRequest", flowId_, &local_, &remote_,
                     entry);
    postClose(entry, true);
    return;
  }
  reportOwner();
  const RpcTcpTimings& t = rpcTcpTimings();
  uint32_t delay = rpcTcpTimerDelayMs(startMs_, t.statusRequestAfterMs, host_.nowMs());
  uint64_t generation = ++timerGeneration_;
  createTimerGeneration_ = generation;
  createTimer_ = host_.startTimer(delay, [self = shared_from_this(), generation] {
    self->postWork(kLocalQueue, [f = self.get(), generation] { f->workCreateTimeout(generation); });
  });
  Status s = sendCreateRequest();
  if (s != 0) {
    krv::evt::report(EV_RPCTCP_WORK_FAILED, kEvtLevelDebug, "workRpcTcpCreateRequest", flowId_, &local_, &remote_,
                     s);
    postClose(s, true);
    return;
  }
  flowCount(flowRpcCounters().s_flowCreateRequestsSent);
}

void RpcTcpFlow::workCreateTimeout(uint64_t generation) {
  if (generation != createTimerGeneration_) {
    return;  // cancelled meanwhile
  }
  createTimerGeneration_ = 0;
  createTimer_ = 0;
  if (!fire(RpcTcpFlowEvent::StatusRequest)) {
    return;
  }
  const RpcTcpTimings& t = rpcTcpTimings();
  uint32_t delay = rpcTcpTimerDelayMs(startMs_, t.statusTimeoutAfterMs, host_.nowMs());
  uint64_t statusGeneration = ++timerGeneration_;
  statusTimerGeneration_ = statusGeneration;
  statusTimer_ = host_.startTimer(delay, [self = shared_from_this(), statusGeneration] {
    self->postWork(kServerQueue, [f = self.get(), statusGeneration] { f->workStatusTimeout(statusGeneration); });
  });
  Status s = sendStatusRequest();
  if (s != 0) {
    postClose(s, false);
  }
}

void RpcTcpFlow::workStatusTimeout(uint64_t generation) {
  if (generation != statusTimerGeneration_) {
    return;
  }
  bool valid = fire(RpcTcpFlowEvent::StatusResponseTimeout);
  krv::evt::report(EV_RPCTCP_STATUS_TIMEOUT, kEvtLevelDebug, flowId_, &local_, &remote_, valid);
  statusTimerGeneration_ = 0;
  statusTimer_ = 0;
  if (!valid) {
    return;
  }
  fc_.setSendBlocked(true);
  localCompleted_ = true;
  socket_->acceptComplete(socket_, AcceptCompleteData{{segmentSize_, kRpcTcpReceiveHeadroom, 0}, 0});
}

void RpcTcpFlow::workStatusResponse(Status status) {
  krv::evt::report(EV_RPCTCP_STATUS_RESPONSE, kEvtLevelDebug, flowId_, &local_, &remote_, status);
  cancelTimers();
  if (fire(RpcTcpFlowEvent::StatusResponse) && status != 0) {
    workClose(status, false);
  }
}

void RpcTcpFlow::workCreateResponse(Status status, uint16_t limit, const SilSockAddress& server) {
  if (rpcTcpNextState(RpcTcpFlowEvent::CreateResponse, state_.load()) == RpcTcpFlowState::Invalid) {
    return;  // the flow no longer waits for it
  }
  cancelTimers();
  if (status == 0) {
    fire(RpcTcpFlowEvent::CreateResponse);
    serverConnected_ = true;
    server_ = server;
    krv::evt::report(EV_RPCTCP_ESTABLISHED, kEvtLevelDebug, flowId_, &local_, &remote_, uint32_t{limit});
    fc_.setSendBlocked(false);
    if (localCompleted_) {
      socket_->enableReceiveEvents(socket_);
    } else {
      if (limit != 0) {
        segmentSize_ = std::min<uint32_t>(segmentSize_, limit);
      }
      socket_->acceptComplete(socket_, AcceptCompleteData{{segmentSize_, kRpcTcpReceiveHeadroom, 0}, 0});
    }
    return;
  }
  krv::evt::report(EV_RPCTCP_CREATE_REFUSED, kEvtLevelDebug, flowId_, &local_, &remote_, status);
  if (!localCompleted_) {
    socket_->acceptComplete(socket_, AcceptCompleteData{{0, 0, 0}, status});
  }
  workClose(status, true);
}

void RpcTcpFlow::workCreateRequestComplete(Status status) {
  createRequestTime_ = 0;
  if (status != 0) {
    workClose(status, true);
  }
}

// --- data ---

Status RpcTcpFlow::socketReceiveEvent(TcpRecvBufferImpl* buffer) {
  // Read before the buffer is queued: from then on the work may free it.
  const uint32_t n = buffer->length;
  const uint32_t sequenceStart = buffer->sequenceStart();
  const uint32_t sequenceEnd = buffer->sequenceEnd();
  const uint32_t word = host_.flowOnWord();
  const uint32_t window = host_.sendWindow();
  bool flowStateChanged;
  bool accepted;
  {
    // The flow-on word, the reservation and the queued item under one lock.
    RtLockGuard guard(fc_.lock());
    flowStateChanged = fc_.updateFlowStateLocked(word);
    accepted = fc_.reserveSendLocked(n, window);
    if (accepted) {
      pushLocked(kLocalQueue, [f = this, buffer] { f->workSend(buffer); });
    }
  }
  if (flowStateChanged) {
    reportFlowState(word);
  }
  krv::evt::reportIn(accepted ? dataCategory() : kRpcTcpControlCategory, EV_RPCTCP_SEGMENT_OFFERED, kEvtLevelTrace,
                     flowId_, flowPort(local_), flowPort(remote_), n, sequenceStart, sequenceEnd,
                     accepted ? "accepted" : "refused");
  if (!accepted) {
    return kFlowRefused;
  }
  wake();
  return 0;
}

void RpcTcpFlow::workSend(TcpRecvBufferImpl* buffer) {
  uint32_t reserved = buffer->length;
  if (fire(RpcTcpFlowEvent::SendData)) {
    Status s = sendData(buffer->begin(), buffer->length, &reserved);
    if (s != 0) {
      workClose(s, false);
    }
  }
  delete buffer;
  if (reserved != 0) {
    fc_.releasePending(reserved);
  }
}

Status RpcTcpFlow::sendData(const uint8_t* data, uint32_t n, uint32_t* reserved) {
  uint32_t chunkMax = std::max<uint32_t>(host_.maxPayload(), 1);
  uint32_t done = 0;
  while (done < n) {
    uint32_t chunk = std::min(n - done, chunkMax);
    bool last = done + chunk == n;
    uint8_t head[kRpcTcpDataHeadSize];
    // The last message gives the segment's reservation back as it takes its
    // offsets: its bytes count as sent from here on.
    RpcTcpSendOffsets offsets = last ? fc_.takeSendOffsetsAndRelease(chunk, *reserved) : fc_.takeSendOffsets(chunk);
    if (last) {
      *reserved = 0;
    }
    rpcTcpWriteDataHead(head, flowId_, 0, offsets.sendOffset, offsets.acknowledgement, static_cast<uint16_t>(chunk));
    Status s = host_.sendMessage(kRpcTcpMsgData, RpcTcpPayload(head, sizeof head, data + done, chunk),
                                 service_.tcpForceFlush || last, 0, closeOnFailure());
    krv::evt::reportIn(dataCategory(), EV_RPCTCP_DATA_SENT, kEvtLevelTrace, flowId_, flowPort(local_),
                       flowPort(remote_), chunk, offsets.sendOffset, offsets.acknowledgement, s);
    if (s != 0) {
      return s;
    }
    ++passSegmentsSent_;
    passBytesSent_ += chunk;
    flowOwnCount(s_sendSegments, 1);
    flowOwnCount(s_sendBytes, chunk);
    done += chunk;
  }
  return 0;
}

void RpcTcpPayload::copyTo(uint8_t* out) const {
  if (headSize_ != 0) std::memcpy(out, head_, headSize_);
  if (dataSize_ != 0) std::memcpy(out + headSize_, data_, dataSize_);
}

std::vector<uint8_t> RpcTcpPayload::bytes() const {
  std::vector<uint8_t> out;
  out.reserve(size());
  out.insert(out.end(), head_, head_ + headSize_);
  out.insert(out.end(), data_, data_ + dataSize_);
  return out;
}

void RpcTcpCompletion::operator()(Status status) const {
  if (host_ == nullptr) {
    if (call_) call_(status);
    return;
  }
  // A stream message that did not arrive leaves a hole the offsets cannot
  // mend: the application is reset and the server told to close. (Flow ids
  // are not reused, and a flow out of the table has closed already.)
  if (status != 0) {
    if (auto flow = host_->table().find(flowId_)) {
      flow->postClose(status, false);
    }
  }
}

RpcTcpCompletion RpcTcpFlow::closeOnFailure() { return RpcTcpCompletion::closeFlowOnFailure(host_, flowId_); }

void RpcTcpFlow::sendAck() {
  if (!fire(RpcTcpFlowEvent::SendData)) {
    return;
  }
  uint8_t head[kRpcTcpDataHeadSize];
  RpcTcpSendOffsets offsets = fc_.takeSendOffsets(0);
  rpcTcpWriteDataHead(head, flowId_, 0, offsets.sendOffset, offsets.acknowledgement, 0);
  Status s = host_.sendMessage(kRpcTcpMsgData, RpcTcpPayload(head, sizeof head, nullptr, 0), true, 0,
                               closeOnFailure());
  krv::evt::reportIn(dataCategory(), EV_RPCTCP_ACK_SENT, kEvtLevelTrace, flowId_, offsets.acknowledgement,
                     offsets.sendOffset, s);
  if (s != 0) {
    workClose(s, false);
    return;
  }
  flowCount(flowTcpCounters().s_flowAcksSent);
}

void RpcTcpFlow::postReceive(std::vector<TcpSendBuffer*> buffers, uint32_t n, uint32_t sendOffset, uint32_t ack,
                             Status status) {
  if (buffers.empty() && n == 0 && status == 0) {
    // A bare acknowledgement, the most frequent server message: an item
    // small enough to be kept without an allocation.
    postWork(kServerQueue, [f = this, sendOffset, ack] {
      std::vector<TcpSendBuffer*> none;
      f->workReceive(none, 0, sendOffset, ack, 0);
    });
    return;
  }
  postWork(kServerQueue, [f = this, b = std::move(buffers), n, sendOffset, ack, status]() mutable {
    f->workReceive(b, n, sendOffset, ack, status);
  });
}

void RpcTcpFlow::workReceive(std::vector<TcpSendBuffer*>& buffers, uint32_t n, uint32_t offset, uint32_t ack,
                             Status status) {
  auto releaseFrom = [&](size_t i) {
    for (; i < buffers.size(); ++i) delete buffers[i];
    buffers.clear();
  };
  if (!fire(RpcTcpFlowEvent::ReceiveData)) {
    releaseFrom(0);
    return;
  }
  const uint32_t backlogLimit = rpcTcpReceiveBacklogLimit(host_.sendWindow());
  Status s = status != 0 ? status : fc_.acceptReceive(offset, n, ack, backlogLimit);
  krv::evt::reportIn(dataCategory(), EV_RPCTCP_DATA_RECEIVED, kEvtLevelTrace, flowId_, flowPort(local_),
                     flowPort(remote_), n, offset, ack, s);
  if (s != 0) {
    if (s == kStatusNoMemory && status == 0) {
      // Over the receive backlog: the flow is reset both ways.
      proxyStatistics().bounds.s_rpcTcpBacklogResets.fetch_add(1, std::memory_order_relaxed);
    }
    releaseFrom(0);
    workClose(s, false);
    return;
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    Status sent = socket_->send(socket_, buffers[i], true);
    if (sent != 0) {
      releaseFrom(i);
      workClose(sent, false);
      return;
    }
  }
  if (!buffers.empty()) {
    flowOwnCount(s_receiveSegments, 1);
    flowOwnCount(s_receiveBytes, n);
  }
  buffers.clear();
}

void RpcTcpFlow::socketSendCompleteEvent(uint32_t bytes) {
  if (fc_.consume(bytes, host_.ackThreshold())) {
    postWork(kServerQueue, [] {});  // the pass ends by sending the acknowledgement
  }
}

void RpcTcpFlow::postFlowState(uint32_t) {
  postWork(kServerQueue, [f = this] { f->updateFlowState(); });
}

void RpcTcpFlow::updateFlowState() {
  const uint32_t word = host_.flowOnWord();
  if (fc_.updateFlowState(word)) {
    reportFlowState(word);
  }
}

void RpcTcpFlow::reportFlowState(uint32_t word) {
  krv::evt::report(EV_RPCTCP_FLOW_STATE, kEvtLevelDebug, flowId_, &local_, &remote_, uint64_t{processId_},
                   word != 0 ? "FlowOn" : "FlowOff");
}

uint32_t RpcTcpFlow::dataCategory() const {
  return state_.load() == RpcTcpFlowState::Established ? kRpcTcpDataCategory : kRpcTcpControlCategory;
}

// --- disconnects and close ---

Status RpcTcpFlow::socketDisconnectEvent(bool abortive) {
  postWork(kLocalQueue, [f = this, abortive] { f->workLocalDisconnect(abortive); });
  return 0;
}

void RpcTcpFlow::workLocalDisconnect(bool reset) {
  krv::evt::report(EV_RPCTCP_LOCAL_DISCONNECT, kEvtLevelDebug, flowId_, &local_, &remote_,
                   reset ? "reset" : "closed");
  RpcTcpFlowState before = state_.load();
  if (!fire(reset ? RpcTcpFlowEvent::LocalReset : RpcTcpFlowEvent::LocalDisconnect) ||
      before == RpcTcpFlowState::Disconnected) {
    return;
  }
  Status s = 0;
  if (static_cast<uint32_t>(before) >= static_cast<uint32_t>(RpcTcpFlowState::Established)) {
    s = sendDisconnect(reset);
  }
  if (state_.load() == RpcTcpFlowState::Disconnected) {
    workClose(s, false);
  }
}

void RpcTcpFlow::postRemoteDisconnect(bool reset) {
  postWork(kServerQueue, [f = this, reset] { f->workRemoteDisconnect(reset); });
}

void RpcTcpFlow::workRemoteDisconnect(bool reset) {
  bool valid = fire(reset ? RpcTcpFlowEvent::RemoteReset : RpcTcpFlowEvent::RemoteDisconnect);
  krv::evt::report(EV_RPCTCP_REMOTE_DISCONNECT, kEvtLevelDebug, flowId_, &local_, &remote_,
                   reset ? "reset" : "closed", valid);
  if (!valid) {
    return;
  }
  Status s = socket_->disconnect(socket_, reset);
  if (s != 0) {
    workDisconnectComplete(s);
  }
}

void RpcTcpFlow::socketDisconnectCompleteEvent(Status status) {
  postWork(kServerQueue, [f = this, status] { f->workDisconnectComplete(status); });
}

void RpcTcpFlow::workDisconnectComplete(Status status) {
  krv::evt::report(EV_RPCTCP_DISCONNECT_COMPLETE, kEvtLevelDebug, flowId_, &local_, &remote_, uint64_t{processId_},
                   status);
  if (status != 0 || state_.load() == RpcTcpFlowState::Disconnected) {
    workClose(status, false);
  }
}

void RpcTcpFlow::socketErrorEvent(Status status) {
  postWork(kServerQueue, [f = this, status] {
    krv::evt::report(EV_RPCTCP_SOCKET_ERROR, kEvtLevelDebug, f->flowId_, &f->local_, &f->remote_, status);
    f->workClose(status, false);
  });
}

void RpcTcpFlow::socketConnectCompleteEvent(const VPN_FLOW_PARAMS* params, Status status) {
  VPN_FLOW_PARAMS copy = params ? *params : VPN_FLOW_PARAMS{};
  postWork(kLocalQueue, [f = this, copy, status] { f->workConnectComplete(copy, status); });
}

// --- accept connection ---

Status RpcTcpFlow::createAccept(RpcTcpFlowHost& host, const SilSockAddress& local, const SilSockAddress& remote,
                                const SilSockAddress& server, uint32_t acceptId, std::shared_ptr<RpcTcpFlow>* out) {
  if (host.connectionState() != kVpnConnected) {
    return kStatusInvalidState;
  }
  auto flow = std::make_shared<RpcTcpFlow>(host);
  flow->direction_ = 0;
  flow->local_ = local;
  flow->remote_ = remote;
  flow->server_ = server;
  flow->acceptId_ = acceptId;
  krv::evt::report(EV_RPCTCP_MADE, kEvtLevelDebug, uint32_t{0}, &flow->local_, "<-", &flow->remote_);
  flow->postWork(kServerQueue, [f = flow.get()] { f->workAccept(); });
  if (out) {
    *out = flow;
  }
  return 0;
}

void RpcTcpFlow::workAccept() {
  std::shared_ptr<TcpSocket> socket;
  Status s = host_.openLocal(&socket, local_, remote_, this);
  if (s == 0 && socket) {
    socket_ = socket;
    flowId_ = socket_->getFlowId();
    s = host_.table().insert(flowId_, shared_from_this());
    if (s == 0) {
      self_ = shared_from_this();
      inTable_.store(true);
      host_.attachContext(shared_from_this());
      flowCount(flowTcpCounters().s_flowsCreated);
      krv::evt::report(EV_RPCTCP_ACCEPT, kEvtLevelDebug, flowId_, &local_, &remote_, acceptId_, Status{0});
      socket_->connect(socket_, VPN_FLOW_PARAMS{segmentSize_, kRpcTcpReceiveHeadroom, 0});
      return;
    }
    socket_->close(socket_);
  }
  krv::evt::report(EV_RPCTCP_ACCEPT, kEvtLevelDebug, flowId_, &local_, &remote_, acceptId_,
                   s != 0 ? s : kStatusFail);
  flowCount(flowTcpCounters().s_flowCreateErrors);
  RpcTcpAcceptResponse r;
  r.status = kRpcTcpAcceptRefused;
  r.local = local_;
  r.remote = remote_;
  r.acceptId = acceptId_;
  std::vector<uint8_t> payload;
  rpcTcpEncodeAcceptResponse(r, payload);
  if (host_.sendMessage(kRpcTcpMsgAcceptResponse, payload, true, 0, nullptr) == 0) {
    flowCount(flowRpcCounters().s_flowAcceptResponsesSent);
  }
}

void RpcTcpFlow::workConnectComplete(const VPN_FLOW_PARAMS& params, Status status) {
  if (status != 0) {
    krv::evt::report(EV_RPCTCP_ACCEPT_FAILED, kEvtLevelDebug, flowId_, &local_, &remote_, uint64_t{processId_},
                     status);
  } else {
    krv::evt::report(EV_RPCTCP_ACCEPT_CONNECTED, kEvtLevelDebug, flowId_, &local_, &remote_, uint64_t{processId_});
  }
  if (status == 0) {
    RpcTcpFlowPolicy policy{processId_, ruleName_, service_};
    status = host_.flowPolicy(local_, remote_, &policy);
    if (status == 0) {
      applyPolicy(policy);
    }
  }
  if (!fire(RpcTcpFlowEvent::AcceptResponse)) {
    return;
  }
  Status s = sendAcceptResponse(status == 0 ? 0 : kRpcTcpAcceptFailed);
  if (status != 0 || s != 0) {
    workClose(status != 0 ? status : s, true);
    return;
  }
  connectParams_ = params;
  bool ownerFound = false;
  uint16_t unused = 0;
  if (host_.flowConnectorGroup(local_, remote_, &unused, &ownerFound) == 0 && ownerFound) {
    RpcTcpFlowPolicy policy{processId_, ruleName_, service_};
    if (host_.flowPolicy(local_, remote_, &policy) == 0) {
      applyPolicy(policy);
    }
  }
  reportOwner();
}

void RpcTcpFlow::applyPolicy(const RpcTcpFlowPolicy& policy) {
  processId_ = static_cast<uint32_t>(policy.processId);
  ruleName_ = policy.ruleName;
  service_ = policy.service;
}

void RpcTcpFlow::reportOwner() {
  if (processId_ != 0) {
    host_.reportProcess(processId_);
  } else {
    flowCount(flowTcpCounters().s_flowsWithoutProcess);
  }
}

Status RpcTcpFlow::sendAcceptResponse(uint16_t status) {
  RpcTcpAcceptResponse r;
  r.flowId = flowId_;
  r.status = status;
  r.processId = processId_;
  r.local = local_;
  r.remote = remote_;
  r.acceptId = acceptId_;
  r.withServiceParameters = true;
  r.forceFlush = service_.tcpForceFlush;
  r.qosPriority = service_.qosPriority;
  std::vector<uint8_t> payload;
  rpcTcpEncodeAcceptResponse(r, payload);
  Status s = host_.sendMessage(kRpcTcpMsgAcceptResponse, payload, true, 0, nullptr);
  krv::evt::report(EV_RPCTCP_ACCEPT_RESPONSE, kEvtLevelTrace, flowId_, acceptId_, uint32_t{status}, s);
  if (s == 0) {
    flowCount(flowRpcCounters().s_flowAcceptResponsesSent);
  }
  return s;
}

void RpcTcpFlow::postClose(Status status, bool noCloseRequest) {
  postWork(kServerQueue, [f = this, status, noCloseRequest] { f->workClose(status, noCloseRequest); });
}

void RpcTcpFlow::terminate() {
  RpcTcpFlowState s = state_.load();
  if (s != RpcTcpFlowState::Closing && s != RpcTcpFlowState::Closed) {
    postClose(kFlowTerminated, false);
  }
}

void RpcTcpFlow::workClose(Status, bool noCloseRequest) {
  if (!fire(RpcTcpFlowEvent::Close)) {
    return;
  }
  cancelTimers();
  if (!noCloseRequest) {
    sendCloseRequest();
  }
  if (!socket_ || socket_->close(socket_) != 0) {
    workCloseComplete();
  }
}

void RpcTcpFlow::socketCloseCompleteEvent() {
  postWork(kServerQueue, [f = this] { f->workCloseComplete(); });
}

void RpcTcpFlow::workCloseComplete() {
  krv::evt::report(EV_RPCTCP_CLOSE_COMPLETE, kEvtLevelDebug, flowId_, &local_, &remote_, uint64_t{processId_});
  if (!fire(RpcTcpFlowEvent::CloseComplete)) {
    return;
  }
  if (evtEnabled(kRpcTcpControlCategory, kEvtLevelDebug)) {
    const int64_t ageMs = krv::processClock().wallNs() / 1000000 - static_cast<int64_t>(startWallMs_);
    const uint64_t age = ageMs > 0 ? static_cast<uint64_t>(ageMs) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03u", static_cast<unsigned long long>(age / 1000),
                  static_cast<unsigned>(age % 1000));
    RpcTcpFlowControlValues v = fc_.snapshot();
    krv::evt::report(EV_RPCTCP_CLOSED, kEvtLevelDebug, flowId_, &local_, &remote_, s_sendSegments.load(),
                     s_receiveSegments.load(), s_sendBytes.load(), s_receiveBytes.load(), v.largestReceiveBacklog,
                     v.flowOffCount, static_cast<const char*>(text));
  }
  host_.table().remove(flowId_);
}

// --- server messages ---

void RpcTcpFlow::postCreateResponse(Status status, uint16_t segmentLimit, const SilSockAddress& server) {
  postWork(kServerQueue,
           [f = this, status, segmentLimit, server] { f->workCreateResponse(status, segmentLimit, server); });
}

void RpcTcpFlow::postStatusResponse(Status status) {
  postWork(kServerQueue, [f = this, status] { f->workStatusResponse(status); });
}

void RpcTcpFlow::postCreateRequestComplete(Status status) {
  postWork(kServerQueue, [f = this, status] { f->workCreateRequestComplete(status); });
}

// --- senders ---

Status RpcTcpFlow::sendCreateRequest() {
  RpcTcpCreateRequest m;
  m.flowId = flowId_;
  m.connectorGroup = connectorGroup_;
  m.processId = processId_;
  m.local = local_;
  m.remote = remote_;
  m.ruleName = ruleName_;
  m.forceFlush = service_.tcpForceFlush;
  m.qosPriority = service_.qosPriority;
  if (hostName_.empty()) {
    hostName_ = host_.remoteHostName(remote_);
  }
  m.hostName = hostName_;
  m.ztna = ztna_;
  if (ztna_ && silFamily(remote_) == kSilFamilyIpv4) {
    // The server must see the address the application meant, not the
    // engine's substitute for it.
    m.remote = host_.realRemote(remote_);
  }
  m.announcedMss = connectParams_.mss;
  std::vector<uint8_t> payload;
  rpcTcpEncodeCreateRequest(m, payload);
  auto weak = std::weak_ptr<RpcTcpFlow>(shared_from_this());
  Status s = host_.sendMessage(kRpcTcpMsgCreateRequest, payload, true,
                               rpcTcpTimings().createLifetimeMs, [weak, id = flowId_](Status status) {
                                 if (status == kRpcTcpTransportTimeout) {
                                   krv::evt::report(EV_RPCTCP_REQUEST_TIMEOUT, kEvtLevelDebug, "RpcCreateRequest",
                                                    id, uint32_t{kRpcTcpMsgCreateRequest});
                                 }
                                 if (auto flow = weak.lock()) {
                                   flow->postCreateRequestComplete(status);
                                 }
                               });
  krv::evt::report(EV_RPCTCP_CREATE_REQUEST, kEvtLevelDebug, flowId_, &local_, &remote_, hostName_.c_str(),
                   service_.qosPriority, s);
  if (s == 0) {
    createRequestTime_ = host_.nowMs();
  }
  return s;
}

Status RpcTcpFlow::sendDisconnect(bool reset) {
  std::vector<uint8_t> payload;
  rpcTcpEncodeDisconnect(flowId_, connectorGroup_, reset, payload);
  Status s = host_.sendMessage(kRpcTcpMsgDisconnect, payload, true, 0, nullptr);
  krv::evt::report(EV_RPCTCP_DISCONNECT_SENT, kEvtLevelDebug, flowId_, reset ? "reset" : "orderly", s);
  if (s == 0) {
    flowCount(flowRpcCounters().s_flowDisconnectsSent);
  }
  return s;
}

Status RpcTcpFlow::sendStatusRequest() {
  std::vector<uint8_t> payload;
  rpcTcpEncodeHeadOnly(flowId_, connectorGroup_, payload);
  Status s = host_.sendMessage(kRpcTcpMsgStatusRequest, payload, true,
                               rpcTcpTimings().statusLifetimeMs, nullptr);
  krv::evt::report(EV_RPCTCP_STATUS_REQUEST, kEvtLevelDebug, flowId_, s);
  if (s == 0) {
    flowCount(flowRpcCounters().s_flowStatusRequestsSent);
  }
  return s;
}

Status RpcTcpFlow::sendCloseRequest() {
  std::vector<uint8_t> payload;
  rpcTcpEncodeHeadOnly(flowId_, connectorGroup_, payload);
  uint32_t lifetime = rpcTcpCloseLifetimeMs(createRequestTime_, host_.nowMs(), rpcTcpTimings());
  Status s = host_.sendMessage(kRpcTcpMsgCloseRequest, payload, true, lifetime, nullptr);
  krv::evt::report(EV_RPCTCP_CLOSE_REQUEST, kEvtLevelDebug, flowId_, lifetime, s);
  if (s == 0) {
    flowCount(flowRpcCounters().s_flowCloseRequestsSent);
  }
  return s;
}

}  // namespace vpn::proxy
