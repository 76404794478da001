#include "transport/fec/rpc_fec.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "transport/fec/fec_counters.h"
#include "transport/fec/fec_ctrs.h"
#include "transport/fec/fec_events.h"
#include "transport/fec/fec_machine.h"
#include "transport/fec/fec_platform.h"
#include "transport/fec/fec_trace.h"
#include "transport/fec/galois_field.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "core/timer.h"

namespace {

constexpr char kRpcFecUnit[] = "transport/fec/rpcFec";
constexpr uint32_t kRpcFecFlowBuckets = 255;
constexpr uint32_t kRpcFecHeldLimit = 11;            // held frames before the acknowledgement
constexpr uint64_t kRpcFecFeedbackInterval = 2500001;  // 100-ns units, a quarter second
constexpr uint32_t kRpcFecMessageHeader = 8;         // the RPC message header in front of a datagram
constexpr uint32_t kRpcFecHeaderRoom = kRpcFecHeaderLength;
constexpr uint32_t kRpcFecMachineHeadroom = 8;
constexpr uint32_t kRpcFecStateLive = 1;
constexpr uint32_t kRpcFecStateDestroyed = 2;
constexpr uint32_t kRpcFecPendingTag = fourCc('F', 'E', 'C', 'P');

Status rpcFecFail(uint32_t line) {
  fecTrace(kRpcFecUnit, line);
  return kStatusFail;
}

void rpcFecPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void rpcFecPut32(uint8_t* p, uint32_t v) {
  rpcFecPut16(p, static_cast<uint16_t>(v));
  rpcFecPut16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t rpcFecGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rpcFecGet32(const uint8_t* p) { return rpcFecGet16(p) | uint32_t{rpcFecGet16(p + 2)} << 16; }

}  // namespace

// One real-time flow, in the flow table under (connection id, token).
struct FecFlowContext {
  FecFlowContext* next = nullptr;  // bucket chain
  int32_t references = 1;          // under the global lock
  uint32_t state = kRpcFecStateLive;
  uint32_t connectionId = 0;
  uint32_t token = 0;
  FecDeliverRoutine deliver = nullptr;
  TimerHandle coalesceTimer = 0;
  TimerHandle receiveTimer = 0;
  FecMachine* machine = nullptr;
  FecCounters* counters = nullptr;
  FecConnectionContext* connection = nullptr;
  uint64_t ownerReference = 0;
  ServiceParameters parameters{};
  std::atomic<uint32_t> dscpInUse{0};

  // Feedback bits and their snapshots.
  RtLock feedbackLock;
  uint64_t decodeFailuresSnapshot = 0;
  uint64_t recoveredSnapshot = 0;
  uint64_t receivedSnapshot = 0;
  uint64_t blocksSnapshot = 0;  // the receive side's rate adaptation ("rpc" only)
  uint8_t feedbackBits = 0;
  std::atomic<uint64_t> lastSend{0};
  std::atomic<void*> lastConnection{nullptr};  // the connection record of the last frame received

  // Frames held until the acknowledgement; under sendLock.
  RtLock sendLock;
  uint8_t released = 0;
  uint8_t draining = 0;
  PacketQueue pending{};
  RequestBlock* expiredHead = nullptr;  // expired while the lock was held, completed after
  RequestBlock* expiredTail = nullptr;
};

namespace {

struct RpcFecGlobal {
  std::atomic<bool> initialised{false};
  RtLock lock;  // the flow table, lookups and final release
  FecFlowContext** flows = nullptr;
  GaloisField* field = nullptr;
  std::atomic<uint32_t> liveMachines{0};
  uint32_t mtuFallback = 0;
};

RpcFecGlobal& rpcFecGlobal() {
  static RpcFecGlobal g;
  return g;
}

bool rpcFecReady() { return rpcFecGlobal().initialised.load(std::memory_order_acquire); }

FecFlowContext** rpcFecBucket(uint32_t connectionId, uint32_t token) {
  const uint64_t key = (uint64_t{connectionId} << 32) | token;
  return &rpcFecGlobal().flows[key % kRpcFecFlowBuckets];
}

// Under the global lock.
FecFlowContext* rpcFecFindLocked(uint32_t connectionId, uint32_t token) {
  for (FecFlowContext* c = *rpcFecBucket(connectionId, token); c; c = c->next) {
    if (c->connectionId == connectionId && c->token == token && c->state == kRpcFecStateLive) return c;
  }
  return nullptr;
}

void rpcFecUnlinkLocked(FecFlowContext* flow) {
  for (FecFlowContext** at = rpcFecBucket(flow->connectionId, flow->token); *at; at = &(*at)->next) {
    if (*at == flow) {
      *at = flow->next;
      flow->next = nullptr;
      return;
    }
  }
  fecTrace(kRpcFecUnit, __LINE__);
}

FecFlowContext* rpcFecLookup(uint32_t connectionId, uint32_t token) {
  RpcFecGlobal& g = rpcFecGlobal();
  if (!rpcFecReady() || connectionId == 0) return nullptr;
  RtLockGuard guard(g.lock);
  if (!g.flows) return nullptr;
  FecFlowContext* c = rpcFecFindLocked(connectionId, token);
  if (c) ++c->references;
  return c;
}

Status rpcFecPostWake(uint32_t connectionId, uint64_t ownerReference, uint32_t reason) {
  RequestBlock* wake = fecPlatformAllocRequest(kFecRequestWake, sizeof(FecWakeRecord));
  if (!wake) return rpcFecFail(__LINE__);
  const FecWakeRecord record{connectionId, 0, ownerReference, reason, 0};
  std::memcpy(wake->data, &record, sizeof record);
  const Status s = fecPlatformDispatch(wake);
  if (failed(s)) {
    fecTrace(kRpcFecUnit, __LINE__);
    pktFreeChain(wake);
  }
  return s;
}

void rpcFecCompleteList(RequestBlock* head, Status status) {
  while (RequestBlock* b = head) {
    head = b->nextFrame;
    b->nextFrame = nullptr;
    pktComplete(b, status);
  }
}

// Expired held frames are collected (the queue's callback runs inside its
// operations, which run under the flow's send lock) and completed after.
void rpcFecHeldExpired(RequestBlock* block, void* context) {
  auto* flow = static_cast<FecFlowContext*>(context);
  block->nextFrame = nullptr;
  if (flow->expiredTail) {
    flow->expiredTail->nextFrame = block;
  } else {
    flow->expiredHead = block;
  }
  flow->expiredTail = block;
}

// Under the send lock: the expired frames collected so far.
RequestBlock* rpcFecTakeExpired(FecFlowContext* flow) {
  RequestBlock* head = flow->expiredHead;
  flow->expiredHead = flow->expiredTail = nullptr;
  return head;
}

// The last reference went: the flow is out of the table already.
void rpcFecFinalRelease(FecFlowContext* flow) {
  RpcFecGlobal& g = rpcFecGlobal();
  rpcFecPostWake(flow->connectionId, flow->ownerReference, 2);
  if (flow->machine) {
    fecPlatformCancelTimer(&flow->coalesceTimer, kFecWorkCoalesce, flow->connectionId, flow->token);
    fecPlatformCancelTimer(&flow->receiveTimer, kFecWorkReceive, flow->connectionId, flow->token);
    heapDelete(flow->machine);
    flow->machine = nullptr;
    g.liveMachines.fetch_sub(1);
  }
  heapDelete(flow->counters);
  flow->counters = nullptr;
  if (flow->connection) fecConnectionRelease(flow->connection);
  flow->connection = nullptr;
  RequestBlock* held = nullptr;
  RequestBlock* heldTail = nullptr;
  RequestBlock* expired = nullptr;
  {
    RtLockGuard guard(flow->sendLock);
    RequestBlock* b = nullptr;
    while (pktQueueRemoveHead(&flow->pending, &b) >= 0 && b) {
      b->nextFrame = nullptr;
      if (heldTail) {
        heldTail->nextFrame = b;
      } else {
        held = b;
      }
      heldTail = b;
    }
    expired = rpcFecTakeExpired(flow);
    pktQueueDeinit(&flow->pending);
  }
  rpcFecCompleteList(expired, kStatusSuccess);
  rpcFecCompleteList(held, kStatusSuccess);
  heapDelete(flow);
}

// Drops one reference; the last one ends the flow.
void rpcFecDrop(FecFlowContext* flow) {
  RpcFecGlobal& g = rpcFecGlobal();
  {
    RtLockGuard guard(g.lock);
    if (flow->references <= 0) {
      fecTrace(kRpcFecUnit, __LINE__);
      return;
    }
    if (--flow->references > 0) return;
    if (g.flows) rpcFecUnlinkLocked(flow);
  }
  rpcFecFinalRelease(flow);
}

class RpcFecFlowRef {
 public:
  explicit RpcFecFlowRef(FecFlowContext* flow) : flow_(flow) {}
  ~RpcFecFlowRef() {
    if (flow_) rpcFecDrop(flow_);
  }
  RpcFecFlowRef(const RpcFecFlowRef&) = delete;
  RpcFecFlowRef& operator=(const RpcFecFlowRef&) = delete;
  FecFlowContext* get() const { return flow_; }

 private:
  FecFlowContext* flow_;
};

template <class Event>
void rpcFecReport(const Event& event, const FecFlowContext* flow) {
  const ServiceParameters& p = flow->parameters;
  krv::evt::report(event, kEvtLevelDebug, flow->connectionId, flow->ownerReference, flow->token, p.expiryTime,
                   p.fecMaxN, p.fecMaxK, p.fecEnableRTQOR, p.qosPriority, p.dscpEcn, p.fecParityCoalesceTimeOut,
                   p.fecReceiveTimeOut, p.fecEncoderBandwidthOptimization);
}

// --- send side ----------------------------------------------------------------------------

// The feedback bits of a protected frame, added to its flags.
uint8_t rpcFecFeedbackBits(FecFlowContext* flow, uint8_t flags) {
  FecCounters& c = *flow->counters;
  const uint64_t k = flow->parameters.fecMaxK;
  RtLockGuard guard(flow->feedbackLock);
  const uint64_t received = c.read(&RtaStatistics::TotalReceivePackets);
  if (received - flow->receivedSnapshot > 3 * k) {
    flow->receivedSnapshot = received;
    const uint64_t failures = c.read(&RtaStatistics::FECDecodeFailures);
    if (failures - flow->decodeFailuresSnapshot >= 2) {
      flow->decodeFailuresSnapshot = failures;
      flags |= kFecFlagDecodeFailures;
    } else {
      flags &= ~kFecFlagDecodeFailures;
    }
  } else {
    flags |= flow->feedbackBits;
  }
  const uint64_t recovered = c.read(&RtaStatistics::FECRecoveredPackets);
  if (recovered != flow->recoveredSnapshot) {
    flow->recoveredSnapshot = recovered;
    flags |= kFecFlagRecovered;
  } else {
    flags &= ~kFecFlagRecovered;
  }
  flow->feedbackBits = flags & (kFecFlagDecodeFailures | kFecFlagRecovered);
  return flags;
}

void rpcFecReadRecord(const RequestBlock* request, FecSendRecord* record) {
  std::memcpy(record, request->data, sizeof *record);
}
void rpcFecWriteRecord(RequestBlock* request, const FecSendRecord& record) {
  std::memcpy(request->data, &record, sizeof record);
}

// Fills the fields of a frame's send request that this layer owns.
void rpcFecStamp(FecFlowContext* flow, FecSendRecord* record) {
  record->expiryMs = flow->parameters.expiryTime;
  record->flags = 0;
  record->dscpEcn = flow->dscpInUse.load();
  record->sequence = fecConnectionNextSequence(flow->connection);
}

// Hands a frame to the tunnel protocol, or holds it until the flow is
// released. A datagram's own frame that cannot go is completed with the
// failure; a frame made here is dropped.
Status rpcFecSubmit(FecFlowContext* flow, RequestBlock* frame, bool ownFrame) {
  frame->requestCode = kFecRequestSendRealtime;
  RequestBlock* dropped = nullptr;
  RequestBlock* expired = nullptr;
  bool direct = false;
  Status s = kStatusSuccess;
  {
    RtLockGuard guard(flow->sendLock);
    if (flow->released && !flow->draining) {
      direct = true;
    } else {
      pktQueueExpireNow(&flow->pending);
      if (!flow->released && pktQueueDepth(&flow->pending) >= static_cast<Status>(kRpcFecHeldLimit)) {
        pktQueueRemoveHead(&flow->pending, &dropped);
      }
      const uint32_t expiry = flow->parameters.expiryTime;
      const auto timeout = static_cast<int32_t>(std::min<uint32_t>(expiry, INT32_MAX));
      s = expiry && !flow->released ? pktQueueInsertWithTimeout(&flow->pending, frame, timeout)
                                    : pktQueueInsertTail(&flow->pending, frame);
      s = s >= 0 ? kStatusSuccess : s;
    }
    expired = rpcFecTakeExpired(flow);
  }
  if (dropped) pktComplete(dropped, kStatusSuccess);
  rpcFecCompleteList(expired, kStatusSuccess);
  if (direct) s = fecPlatformDispatch(frame);
  if (failed(s)) {
    fecTrace(kRpcFecUnit, __LINE__);
    if (ownFrame) {
      pktComplete(frame, s);
    } else {
      pktFreeChain(frame);
    }
    return s;
  }
  flow->lastSend = fecPlatformNow();
  return kStatusSuccess;
}

// A parity symbol in a frame of its own.
void rpcFecSendParity(FecFlowContext* flow, const FecRepair& repair) {
  RequestBlock* frame = fecPlatformAllocRequest(kFecRequestSendRealtime, sizeof(FecSendRecord) + 12);
  RequestBlock* symbol = frame ? fecPlatformWrapBuffer(repair.data, repair.length, repair.buffer) : nullptr;
  if (!symbol) {
    fecTrace(kRpcFecUnit, __LINE__);
    if (frame) pktFreeChain(frame);
    if (repair.buffer) heapFree(repair.buffer);
    return;
  }
  uint8_t* header = frame->data + sizeof(FecSendRecord);
  FecFrameHeader h{};
  h.kind = kFecFrameProtected;
  h.flags = rpcFecFeedbackBits(flow, kFecTypeParity);
  h.token = static_cast<uint16_t>(flow->token);
  h.blockId = repair.header.blockId;
  h.packed = fecPack(repair.header.n, repair.header.k, repair.header.index);
  h.length = repair.length;
  fecFrameHeaderWrite(h, header);
  frame->nextSegment = symbol;
  FecSendRecord record{};
  record.connectionId = flow->connectionId;
  record.ownerReference = flow->ownerReference;
  rpcFecStamp(flow, &record);
  record.totalLength = 12u + repair.length;
  record.firstLength = 12;
  record.data = header;
  rpcFecWriteRecord(frame, record);
  flow->counters->add(&RtaStatistics::FECSendParityPackets);
  rpcFecSubmit(flow, frame, false);
}

// Every parity symbol the machine gives for the block (null: for any).
void rpcFecSendAllParity(FecFlowContext* flow, const uint32_t* blockId) {
  for (;;) {
    FecRepair repair{};
    if (failed(flow->machine->takeRepair(blockId, &repair)) || !repair.data) {
      if (repair.buffer) heapFree(repair.buffer);
      return;
    }
    rpcFecSendParity(flow, repair);
  }
}

void rpcFecSendFeedback(FecFlowContext* flow) {
  RequestBlock* frame = fecPlatformAllocRequest(kFecRequestSendRealtime, sizeof(FecSendRecord) + 4);
  if (!frame) {
    fecTrace(kRpcFecUnit, __LINE__);
    return;
  }
  uint8_t* header = frame->data + sizeof(FecSendRecord);
  FecFrameHeader h{};
  h.kind = kFecFrameProtected;
  h.flags = rpcFecFeedbackBits(flow, kFecFlagFeedback);
  h.token = static_cast<uint16_t>(flow->token);
  fecFrameHeaderWrite(h, header);
  FecSendRecord record{};
  record.connectionId = flow->connectionId;
  record.ownerReference = flow->ownerReference;
  rpcFecStamp(flow, &record);
  record.totalLength = 4;
  record.firstLength = 4;
  record.data = header;
  rpcFecWriteRecord(frame, record);
  rpcFecSubmit(flow, frame, false);
}

// The last block of a request's chain.
RequestBlock* rpcFecLastSegment(RequestBlock* request) {
  while (request->nextSegment) request = request->nextSegment;
  return request;
}

Status rpcFecSendPlain(FecFlowContext* flow, RequestBlock* request, FecSendRecord record) {
  // The message header's first four bytes become the payload header.
  record.data += 4;
  record.totalLength -= 4;
  record.firstLength -= 4;
  const FecFrameHeader h{kFecFramePlain, 0, static_cast<uint16_t>(flow->token), 0, 0, 0, 0, 0};
  fecFrameHeaderWrite(h, record.data);
  rpcFecStamp(flow, &record);
  rpcFecWriteRecord(request, record);
  flow->counters->add(&RtaStatistics::RTQORSendPackets);
  return rpcFecSubmit(flow, request, true);
}

// Copies a datagram's payload (the message after its header) into a request
// block of its own: the source symbol the machine keeps.
RequestBlock* rpcFecCopyPayload(const RequestBlock* request, const FecSendRecord& record, uint32_t length) {
  RequestBlock* copy = fecPlatformAllocRequest(0, length);
  if (!copy) return nullptr;
  uint32_t at = std::min(length, record.firstLength - kRpcFecMessageHeader);
  std::memcpy(copy->data, record.data + kRpcFecMessageHeader, at);
  for (const RequestBlock* b = request->nextSegment; b && at < length; b = b->nextSegment) {
    const uint32_t n = std::min(length - at, b->length);
    if (n) std::memcpy(copy->data + at, b->data, n);
    at += n;
  }
  if (at < length) {
    pktFreeChain(copy);
    return nullptr;
  }
  return copy;
}

Status rpcFecSendProtected(FecFlowContext* flow, RequestBlock* request, FecSendRecord record) {
  const ServiceParameters& p = flow->parameters;
  const bool coalescing = p.fecParityCoalesceTimeOut != 0;
  if (coalescing) fecPlatformCancelTimer(&flow->coalesceTimer, kFecWorkCoalesce, flow->connectionId, flow->token);
  const uint32_t limit = fecPlatformDatagramLimit();

  const uint32_t length = record.totalLength - kRpcFecMessageHeader;
  RequestBlock* source = rpcFecCopyPayload(request, record, length);
  if (!source) {
    pktComplete(request, kStatusNoMemory);
    return rpcFecFail(__LINE__);
  }
  FecHeader h{};
  Status s = flow->machine->addSource(source, static_cast<uint16_t>(length), static_cast<uint16_t>(length),
                                      source->data, &h);
  if (failed(s)) {
    pktFreeChain(source);
    pktComplete(request, s);
    return rpcFecFail(__LINE__);
  }

  const uint32_t previous = h.blockId - 1;
  FecFrameHeader header{};
  header.kind = kFecFrameProtected;
  header.token = static_cast<uint16_t>(flow->token);
  header.blockId = h.blockId;
  header.packed = fecPack(h.n, h.k, h.index);
  header.length = static_cast<uint16_t>(length);

  FecRepair repair{};
  if (coalescing) flow->machine->takeRepair(&previous, &repair);
  RequestBlock* parity = nullptr;
  if (repair.data && record.totalLength + repair.length + 16 < limit) {
    parity = fecPlatformWrapBuffer(repair.data, repair.length, repair.buffer);
  }
  if (parity) {
    header.flags = kFecTypeCombined;
    rpcFecFeedbackBits(flow, header.flags);
    header.flags = rpcFecFeedbackBits(flow, header.flags);
    header.parityPacked = fecPack(repair.header.n, repair.header.k, repair.header.index);
    header.parityLength = repair.length;
    record.data -= 8;
    record.totalLength += 8 + repair.length;
    record.firstLength += 8;
    rpcFecLastSegment(request)->nextSegment = parity;
    flow->counters->add(&RtaStatistics::FECSendCoalescedDataAndParityPackets);
  } else {
    if (repair.data) {
      flow->counters->add(&RtaStatistics::FECMTUExceeded);
      rpcFecSendParity(flow, repair);
    } else if (repair.buffer) {
      heapFree(repair.buffer);
    }
    header.flags = rpcFecFeedbackBits(flow, kFecTypeData);
    if (coalescing && repair.skipped) header.flags |= kFecFlagParitySkipped;
    record.data -= 4;
    record.totalLength += 4;
    record.firstLength += 4;
    flow->counters->add(&RtaStatistics::FECSendDataPackets);
  }
  fecFrameHeaderWrite(header, record.data);
  rpcFecStamp(flow, &record);
  rpcFecWriteRecord(request, record);
  s = rpcFecSubmit(flow, request, true);

  if (coalescing) {
    if (flow->machine->hasPendingRepair()) rpcFecSendAllParity(flow, &previous);
    fecPlatformStartTimer(&flow->coalesceTimer, kFecWorkCoalesce, flow->connectionId, flow->token,
                          p.fecParityCoalesceTimeOut);
  } else {
    rpcFecSendAllParity(flow, nullptr);
  }
  return s;
}

// --- receive side ----------------------------------------------------------------------------

// Makes the 8 bytes in front of a datagram its RPC message header and hands
// the message to the flow's callback.
void rpcFecDeliver(FecFlowContext* flow, void* connection, RequestBlock* request, uint8_t* message,
                   uint32_t length) {
  std::memset(message, 0, kRpcFecMessageHeader);
  rpcFecPut16(message + 6, static_cast<uint16_t>(length - kRpcFecMessageHeader));
  const FecDeliveryDescriptor d{request, message, message, length, length};
  flow->deliver(connection, &d);
}

// A datagram that continues past the block its message starts in (a frame
// the tunnel received in several blocks) is given to the callback as one
// piece: a copy in a request block of its own. Null without memory.
RequestBlock* rpcFecGather(const FecDelivery& d) {
  const RequestBlock* first = d.request;
  while (first && !(d.data >= first->data && d.data < first->data + first->length)) first = first->nextSegment;
  if (!first) return nullptr;
  auto* buffer = static_cast<uint8_t*>(heapAlloc(utilityHeap(), d.length, 0));
  RequestBlock* copy = buffer ? fecPlatformWrapBuffer(buffer, d.length, buffer) : nullptr;
  if (!copy) {
    if (buffer) heapFree(buffer);
    return nullptr;
  }
  uint32_t at = std::min<uint32_t>(d.length, static_cast<uint32_t>(first->data + first->length - d.data));
  std::memcpy(buffer, d.data, at);
  for (const RequestBlock* b = first->nextSegment; b && at < d.length; b = b->nextSegment) {
    const uint32_t n = std::min(d.length - at, b->length);
    if (n) std::memcpy(buffer + at, b->data, n);
    at += n;
  }
  if (at < d.length) {
    pktFreeChain(copy);
    return nullptr;
  }
  return copy;
}

// Every datagram the machine gives, in order.
void rpcFecDeliverOutput(FecFlowContext* flow, void* connection) {
  for (;;) {
    FecDelivery d{};
    if (failed(flow->machine->takeOutput(&d)) || !d.request) return;
    if (reinterpret_cast<uintptr_t>(d.data) % 4 != 0 || d.length < kRpcFecMessageHeader) {
      fecTrace(kRpcFecUnit, __LINE__);
      fecReleaseRequest(d.request);
      return;
    }
    const RequestBlock* holder = d.request;
    while (holder && !(d.data >= holder->data && d.data < holder->data + holder->length)) {
      holder = holder->nextSegment;
    }
    if (holder && d.data + d.length <= holder->data + holder->length) {
      rpcFecDeliver(flow, connection, d.request, d.data, d.length);
      fecReleaseRequest(d.request);
      continue;
    }
    RequestBlock* whole = rpcFecGather(d);
    fecReleaseRequest(d.request);
    if (!whole) {
      fecTrace(kRpcFecUnit, __LINE__);
      continue;  // this datagram is lost; the next ones still go
    }
    rpcFecDeliver(flow, connection, whole, whole->data, d.length);
    pktFreeChain(whole);
  }
}

void rpcFecAdaptRate(FecFlowContext* flow, uint8_t flags) {
  FecCounters& c = *flow->counters;
  const uint64_t blocks = c.read(&RtaStatistics::FECBlocksWithoutParity) + c.read(&RtaStatistics::FECEncodedBlocks);
  if (blocks - flow->blocksSnapshot < 4) return;
  flow->blocksSnapshot = blocks;
  if (flags & kFecFlagDecodeFailures) {
    flow->machine->raiseRate();
  } else if (!(flags & kFecFlagRecovered)) {
    flow->machine->lowerRate();
  }
}

// A symbol's header is sound for this flow: 0 < k < n <= maxN, index below n
// and 31.
bool rpcFecSymbolFits(const FecFlowContext* flow, uint16_t packed) {
  const uint32_t n = fecPackedN(packed);
  const uint32_t k = fecPackedK(packed);
  const uint32_t index = fecPackedIndex(packed);
  return k > 0 && k < n && n <= flow->parameters.fecMaxN && index < n && index < 31;
}

Status rpcFecReceivePlain(FecFlowContext* flow, RequestBlock* indication, const FecReceiveRecord& r) {
  if (r.payload[0] != kFecFramePlain) {
    fecTrace(kRpcFecUnit, __LINE__);
    pktComplete(indication, kStatusSuccess);
    return kStatusSuccess;
  }
  const uint32_t length = r.firstLength - 4;
  rpcFecDeliver(flow, r.connection, indication, r.payload - 4, length + kRpcFecMessageHeader);
  flow->counters->add(&RtaStatistics::RTQORReceivePackets);
  flow->counters->updatePeerSendPackets(r.flowTag);
  pktComplete(indication, kStatusSuccess);
  return kStatusSuccess;
}

// Files one or two symbols of a protected frame; the machine takes one
// reference per symbol. The indication is completed only when refused.
Status rpcFecFile(FecFlowContext* flow, RequestBlock* indication, const FecReceiveRecord& r,
                  const FecFrameHeader& fh) {
  const uint8_t type = fh.flags & kFecFlagTypeMask;
  const auto headerOf = [&](uint32_t blockId, uint16_t packed) {
    return FecHeader{r.flowTag, blockId, fecPackedN(packed), fecPackedK(packed), fecPackedIndex(packed)};
  };
  // One reference for us while the machine works, one more for a second symbol.
  if (!fecAddRefRequest(indication) || (type == kFecTypeCombined && !fecAddRefRequest(indication))) {
    pktComplete(indication, kStatusNoMemory);
    return rpcFecFail(__LINE__);
  }
  Status s = kStatusSuccess;
  switch (type) {
    case kFecTypeData:
      s = flow->machine->receiveSymbol(indication, fh.length, r.payload + 12, headerOf(fh.blockId, fh.packed),
                                       kFecSymbolData);
      flow->counters->add(&RtaStatistics::FECReceiveDataPackets);
      break;
    case kFecTypeParity:
      s = flow->machine->receiveSymbol(indication, fh.length, r.payload + 12, headerOf(fh.blockId, fh.packed),
                                       kFecSymbolParity);
      flow->counters->add(&RtaStatistics::FECReceiveParityPackets);
      break;
    default: {
      const Status data = flow->machine->receiveSymbol(indication, fh.length, r.payload + 16,
                                                       headerOf(fh.blockId, fh.packed), kFecSymbolDataCombined);
      const Status parity =
          flow->machine->receiveSymbol(indication, fh.parityLength, r.payload + 16 + fh.length,
                                       headerOf(fh.blockId - 1, fh.parityPacked), kFecSymbolParityCombined);
      s = failed(data) ? data : parity;
      flow->counters->add(&RtaStatistics::FECReceiveDataAndParityPackets);
      break;
    }
  }
  if (failed(s)) {
    pktComplete(indication, s);
    return rpcFecFail(__LINE__);
  }
  fecReleaseRequest(indication);
  return kStatusSuccess;
}

Status rpcFecReceiveProtected(FecFlowContext* flow, RequestBlock* indication, const FecReceiveRecord& r) {
  const ServiceParameters& p = flow->parameters;
  FecFrameHeader fh{};
  if (r.payload[0] != kFecFrameProtected || failed(fecFrameHeaderRead(r.payload, r.firstLength, &fh))) {
    pktComplete(indication, kStatusFail);
    return rpcFecFail(__LINE__);
  }
  if (p.fecReceiveTimeOut) {
    fecPlatformCancelTimer(&flow->receiveTimer, kFecWorkReceive, flow->connectionId, flow->token);
  }
  flow->counters->updatePeerSendPackets(r.flowTag);
  flow->lastConnection = r.connection;

  const uint8_t type = fh.flags & kFecFlagTypeMask;
  bool sound = false;
  switch (type) {
    case kFecTypeData:
    case kFecTypeParity:
      sound = 12u + fh.length == r.totalLength && rpcFecSymbolFits(flow, fh.packed);
      break;
    case kFecTypeCombined:
      sound = 16u + fh.length + fh.parityLength == r.totalLength && rpcFecSymbolFits(flow, fh.packed) &&
              rpcFecSymbolFits(flow, fh.parityPacked);
      break;
    default:
      sound = (fh.flags & kFecFlagFeedback) && p.fecDynamicEncodingRate && r.totalLength == 4;
      break;
  }
  if (!sound) {
    pktComplete(indication, kStatusFail);
    return rpcFecFail(__LINE__);
  }
  Status s = kStatusSuccess;
  if (type != kFecTypeNone) s = rpcFecFile(flow, indication, r, fh);

  if (p.fecDynamicEncodingRate) {
    rpcFecAdaptRate(flow, fh.flags);
    if (fecPlatformNow() - flow->lastSend.load() >= kRpcFecFeedbackInterval) rpcFecSendFeedback(flow);
    if (type == kFecTypeNone) pktComplete(indication, kStatusSuccess);
  }
  rpcFecDeliverOutput(flow, r.connection);
  if (p.fecReceiveTimeOut) {
    fecPlatformStartTimer(&flow->receiveTimer, kFecWorkReceive, flow->connectionId, flow->token,
                          p.fecReceiveTimeOut);
  }
  return s;
}

bool rpcFecReadWork(RequestBlock* work, FecWorkRecord* out) {
  if (!work || !work->data || work->length < sizeof *out) return false;
  std::memcpy(out, work->data, sizeof *out);
  return true;
}

}  // namespace

// --- the payload header ------------------------------------------------------------------------

uint32_t fecFrameHeaderSize(const FecFrameHeader& h) {
  if (h.kind != kFecFrameProtected) return 4;
  switch (h.flags & kFecFlagTypeMask) {
    case kFecTypeData:
    case kFecTypeParity:
      return 12;
    case kFecTypeCombined:
      return 16;
    default:
      return 4;
  }
}

uint32_t fecFrameHeaderWrite(const FecFrameHeader& h, uint8_t* out) {
  const uint32_t size = fecFrameHeaderSize(h);
  out[0] = h.kind;
  out[1] = h.kind == kFecFrameProtected ? h.flags : 0;
  rpcFecPut16(out + 2, h.token);
  if (size >= 12) {
    rpcFecPut32(out + 4, h.blockId);
    rpcFecPut16(out + 8, h.packed);
    rpcFecPut16(out + 10, h.length);
  }
  if (size == 16) {
    rpcFecPut16(out + 12, h.parityPacked);
    rpcFecPut16(out + 14, h.parityLength);
  }
  return size;
}

Status fecFrameHeaderRead(const uint8_t* bytes, size_t available, FecFrameHeader* out) {
  *out = FecFrameHeader{};
  if (!bytes || available < 4 || (bytes[0] != kFecFramePlain && bytes[0] != kFecFrameProtected)) {
    return kStatusFail;
  }
  out->kind = bytes[0];
  out->flags = bytes[1];
  out->token = rpcFecGet16(bytes + 2);
  const uint32_t size = fecFrameHeaderSize(*out);
  if (available < size) return kStatusFail;
  if (size >= 12) {
    out->blockId = rpcFecGet32(bytes + 4);
    out->packed = rpcFecGet16(bytes + 8);
    out->length = rpcFecGet16(bytes + 10);
  }
  if (size == 16) {
    out->parityPacked = rpcFecGet16(bytes + 12);
    out->parityLength = rpcFecGet16(bytes + 14);
  }
  return kStatusSuccess;
}

// --- entry points --------------------------------------------------------------------------------

Status rpcFecInit() {
  RpcFecGlobal& g = rpcFecGlobal();
  if (g.initialised.load()) return rpcFecFail(__LINE__);
  palLockInit(&g.lock);
  g.mtuFallback = kFecDefaultDatagramLimit;
  g.field = heapNew<GaloisField>(utilityHeap(), 0);
  g.flows = static_cast<FecFlowContext**>(
      heapAlloc(utilityHeap(), sizeof(FecFlowContext*) * kRpcFecFlowBuckets, 0));
  bool statistics = false;
  bool connections = false;
  if (g.field && succeeded(g.field->status()) && g.flows) {
    std::memset(g.flows, 0, sizeof(FecFlowContext*) * kRpcFecFlowBuckets);
    statistics = succeeded(fecStatisticsLockInit());
    connections = statistics && succeeded(fecConnectionTableInit());
  }
  if (!connections) {
    if (statistics) fecStatisticsLockDeinit();
    heapDelete(g.field);
    if (g.flows) heapFree(g.flows);
    g.field = nullptr;
    g.flows = nullptr;
    return rpcFecFail(__LINE__);
  }
  g.liveMachines = 0;
  g.initialised.store(true, std::memory_order_release);
  return kStatusSuccess;
}

Status rpcFecShutdown() {
  RpcFecGlobal& g = rpcFecGlobal();
  if (!g.initialised.exchange(false)) return rpcFecFail(__LINE__);
  // Flows still in the table end here; their held frames are completed.
  FecFlowContext* left = nullptr;
  {
    RtLockGuard guard(g.lock);
    for (uint32_t i = 0; i < kRpcFecFlowBuckets; ++i) {
      while (FecFlowContext* c = g.flows[i]) {
        g.flows[i] = c->next;
        c->next = left;
        left = c;
      }
    }
  }
  if (g.liveMachines.load() != 0) fecTrace(kRpcFecUnit, __LINE__);
  while (FecFlowContext* c = left) {
    left = c->next;
    c->next = nullptr;
    rpcFecFinalRelease(c);
  }
  {
    RtLockGuard guard(g.lock);
    heapFree(g.flows);
    g.flows = nullptr;
  }
  heapDelete(g.field);
  g.field = nullptr;
  g.mtuFallback = 0;
  fecStatisticsLockDeinit();
  fecConnectionTableDeinit();
  return kStatusSuccess;
}

Status rpcFecAcquireContext(uint32_t connectionId) {
  if (!rpcFecReady()) return rpcFecFail(__LINE__);
  return fecConnectionAcquire(connectionId) ? kStatusSuccess : rpcFecFail(__LINE__);
}

Status rpcFecReleaseContext(uint32_t connectionId) {
  if (!rpcFecReady()) return rpcFecFail(__LINE__);
  int32_t after = 0;
  FecConnectionContext* c = fecConnectionAcquire(connectionId, &after);
  if (!c) return rpcFecFail(__LINE__);
  fecConnectionRelease(c);
  if (after >= 3) fecConnectionRelease(c);
  return kStatusSuccess;
}

Status rpcFecCreateFlow(uint32_t, uint32_t connectionId, uint64_t ownerReference, const ServiceParameters* parameters,
                        FecDeliverRoutine deliver, RtaStatistics* client, RtaStatistics* device,
                        RtaStatistics* third) {
  RpcFecGlobal& g = rpcFecGlobal();
  if (!rpcFecReady() || !g.flows || connectionId == 0 || !parameters || !client || !device || !third) {
    return rpcFecFail(__LINE__);
  }
  const ServiceParameters& p = *parameters;
  if (!p.fecEnableRTQOR || p.fecMaxN < p.fecMaxK || p.fecMaxN >= 32) return rpcFecFail(__LINE__);
  // The block machine needs n > k.
  if (p.fecMaxN == p.fecMaxK && p.fecMaxN != 0) return rpcFecFail(__LINE__);
  if (p.fecReceiveTimeOut >= 10001) fecTrace(kRpcFecUnit, __LINE__);
  if (p.fecEncoderBandwidthOptimization >= 1501) fecTrace(kRpcFecUnit, __LINE__);
  // Frames carry 16 bits of the token: a wider one could share a wire token.
  if (!deliver || p.fecToken == 0 || p.fecToken >= 65536) return rpcFecFail(__LINE__);
  const uint32_t token = p.fecToken;

  auto* flow = heapNew<FecFlowContext>(utilityHeap(), 0);
  if (!flow) return rpcFecFail(__LINE__);
  palLockInit(&flow->feedbackLock);
  palLockInit(&flow->sendLock);
  flow->connectionId = connectionId;
  flow->token = token;
  flow->deliver = deliver;
  flow->ownerReference = ownerReference;
  flow->parameters = p;
  flow->dscpInUse = p.dscpEcn;
  {
    RtLockGuard guard(g.lock);
    if (rpcFecFindLocked(connectionId, token)) {
      heapDelete(flow);
      fecTrace(kRpcFecUnit, __LINE__);
      return kStatusFecFlowExists;
    }
    FecFlowContext** bucket = rpcFecBucket(connectionId, token);
    flow->next = *bucket;
    *bucket = flow;
  }

  const auto undo = [&](uint32_t line) {
    fecTrace(kRpcFecUnit, line);
    {
      RtLockGuard guard(g.lock);
      rpcFecUnlinkLocked(flow);
    }
    if (flow->machine) {
      heapDelete(flow->machine);
      g.liveMachines.fetch_sub(1);
    }
    heapDelete(flow->counters);
    if (flow->connection) {
      fecConnectionRelease(flow->connection);
      pktQueueDeinit(&flow->pending);
    }
    heapDelete(flow);
    return kStatusFail;
  };

  if (failed(rpcFecPostWake(connectionId, ownerReference, 1))) return undo(__LINE__);
  flow->counters = heapNew<FecCounters>(utilityHeap(), 0, client, device, third);
  if (!flow->counters || failed(flow->counters->status())) return undo(__LINE__);
  if (p.fecMaxN && p.fecMaxK) {
    flow->machine = heapNew<FecMachine>(utilityHeap(), 0, static_cast<uint8_t>(p.fecMaxN),
                                        static_cast<uint8_t>(p.fecMaxK), g.field, kRpcFecMachineHeadroom,
                                        flow->counters, p.fecEncoderBandwidthOptimization, connectionId,
                                        static_cast<uint16_t>(token));
    if (!flow->machine) return undo(__LINE__);
    g.liveMachines.fetch_add(1);
    if (failed(flow->machine->status())) return undo(__LINE__);
    flow->counters->add(&RtaStatistics::FECFlowSpecCreated);
    tmrInitHandle(&flow->coalesceTimer);
    tmrInitHandle(&flow->receiveTimer);
  } else {
    flow->counters->add(&RtaStatistics::RTQORFlowSpecCreated);
  }
  flow->connection = fecConnectionAcquire(connectionId);
  if (!flow->connection) return undo(__LINE__);
  if (failed(pktQueueInit(&flow->pending, kRpcFecHeldLimit, kRpcFecPendingTag))) {
    fecConnectionRelease(flow->connection);
    flow->connection = nullptr;
    return undo(__LINE__);
  }
  pktQueueSetExpiryCallback(&flow->pending, rpcFecHeldExpired, flow);
  rpcFecReport(krv::fec::EV_EC_RTQOR_FLOW_CREATED, flow);
  return kStatusSuccess;
}

Status rpcFecDestroyFlow(uint32_t connectionId, uint32_t token) {
  if (!rpcFecReady()) return rpcFecFail(__LINE__);
  FecFlowContext* flow = rpcFecLookup(connectionId, token);
  if (!flow) return rpcFecFail(__LINE__);
  bool ended = false;
  {
    RtLockGuard guard(rpcFecGlobal().lock);
    if (flow->state == kRpcFecStateLive) {
      flow->state = kRpcFecStateDestroyed;
      ended = true;
    }
  }
  if (ended) {
    flow->counters->add(flow->machine ? &RtaStatistics::FECFlowSpecDeleted : &RtaStatistics::RTQORFlowSpecDeleted);
    flow->counters->disable();
    rpcFecReport(krv::fec::EV_EC_RTQOR_FLOW_DESTROYED, flow);
  }
  rpcFecDrop(flow);
  if (ended) rpcFecDrop(flow);  // the creation's reference
  return kStatusSuccess;
}

Status rpcFecSend(RequestBlock* request) {
  if (!request) return rpcFecFail(__LINE__);
  if (!rpcFecReady()) {
    pktComplete(request, kStatusFail);
    return kStatusFail;
  }
  FecSendRecord record{};
  if (!request->data || request->length < sizeof record) {
    pktComplete(request, kStatusFail);
    return rpcFecFail(__LINE__);
  }
  rpcFecReadRecord(request, &record);
  RpcFecFlowRef flow(rpcFecLookup(record.connectionId, record.token));
  if (!flow.get()) {
    pktComplete(request, kStatusSuccess);
    return kStatusSuccess;
  }
  // The message lies in the request's own data behind the record and the
  // header's room, 4-aligned, its first part inside the block.
  const uint8_t* first = request->data + sizeof record + kRpcFecHeaderRoom;
  const uint8_t* end = request->data + request->length;
  const bool sound = record.data && record.data >= first && reinterpret_cast<uintptr_t>(record.data) % 4 == 0 &&
                     record.firstLength >= kRpcFecMessageHeader && record.firstLength <= record.totalLength &&
                     record.firstLength <= static_cast<size_t>(end - record.data) &&
                     (record.firstLength == record.totalLength || request->nextSegment) &&
                     record.totalLength - kRpcFecMessageHeader <= 0xFFFF - 2;
  if (!sound) {
    pktComplete(request, kStatusFail);
    return rpcFecFail(__LINE__);
  }
  FecFlowContext* f = flow.get();
  if (f->parameters.dscpEcn == 0) f->dscpInUse = record.dscpEcn;
  record.connectionId = f->connectionId;
  return f->machine ? rpcFecSendProtected(f, request, record) : rpcFecSendPlain(f, request, record);
}

Status rpcFecReceive(RequestBlock* indication) {
  if (!indication) return rpcFecFail(__LINE__);
  if (!rpcFecReady()) {
    pktComplete(indication, kStatusFail);
    return kStatusFail;
  }
  FecReceiveRecord r{};
  if (!fecPlatformReadIndication(indication, &r)) {
    pktComplete(indication, kStatusFail);
    return rpcFecFail(__LINE__);
  }
  if (r.payload[0] != kFecFramePlain && r.payload[0] != kFecFrameProtected) {
    fecTrace(kRpcFecUnit, __LINE__);
    pktComplete(indication, kStatusSuccess);
    return kStatusSuccess;
  }
  RpcFecFlowRef flow(rpcFecLookup(r.connectionId, rpcFecGet16(r.payload + 2)));
  if (!flow.get()) {
    pktComplete(indication, kStatusSuccess);
    return kStatusSuccess;
  }
  FecFlowContext* f = flow.get();
  f->counters->add(&RtaStatistics::TotalReceivePackets);
  const bool sound = r.connection && r.firstLength <= r.totalLength &&
                     (r.firstLength == r.totalLength || indication->nextSegment) &&
                     reinterpret_cast<uintptr_t>(r.payload) % 4 == 0;
  if (!sound) {
    pktComplete(indication, kStatusFail);
    return rpcFecFail(__LINE__);
  }
  return f->machine ? rpcFecReceiveProtected(f, indication, r) : rpcFecReceivePlain(f, indication, r);
}

Status rpcFecReleasePending(uint32_t connectionId, uint32_t token) {
  if (!rpcFecReady()) return rpcFecFail(__LINE__);
  RpcFecFlowRef flow(rpcFecLookup(connectionId, token));
  FecFlowContext* f = flow.get();
  if (!f) return rpcFecFail(__LINE__);
  RequestBlock* expired = nullptr;
  {
    RtLockGuard guard(f->sendLock);
    if (f->released) return kStatusSuccess;
    f->released = 1;
    f->draining = 1;
    pktQueueExpireNow(&f->pending);
    expired = rpcFecTakeExpired(f);
  }
  rpcFecCompleteList(expired, kStatusSuccess);
  // Held frames leave in order; frames sent meanwhile queue behind them.
  for (;;) {
    RequestBlock* b = nullptr;
    {
      RtLockGuard guard(f->sendLock);
      pktQueueRemoveHead(&f->pending, &b);
      expired = rpcFecTakeExpired(f);
      if (!b) f->draining = 0;
    }
    rpcFecCompleteList(expired, kStatusSuccess);
    if (!b) break;
    if (failed(fecPlatformDispatch(b))) {
      fecTrace(kRpcFecUnit, __LINE__);
      pktComplete(b, kStatusSuccess);
    }
  }
  return kStatusSuccess;
}

Status rpcFecCoalesceTimeout(RequestBlock* work) {
  if (!work) return rpcFecFail(__LINE__);
  FecWorkRecord w{};
  if (!rpcFecReady() || !rpcFecReadWork(work, &w)) {
    pktComplete(work, kStatusFail);
    return rpcFecFail(__LINE__);
  }
  RpcFecFlowRef flow(rpcFecLookup(w.connectionId, w.token));
  if (flow.get() && flow.get()->machine) {
    flow.get()->counters->add(&RtaStatistics::FECCoalescesTimouts);
    rpcFecSendAllParity(flow.get(), nullptr);
  }
  pktComplete(work, kStatusSuccess);
  return kStatusSuccess;
}

Status rpcFecReceiveTimeout(RequestBlock* work) {
  if (!work) return rpcFecFail(__LINE__);
  FecWorkRecord w{};
  if (!rpcFecReady() || !rpcFecReadWork(work, &w)) {
    pktComplete(work, kStatusFail);
    return rpcFecFail(__LINE__);
  }
  RpcFecFlowRef flow(rpcFecLookup(w.connectionId, w.token));
  FecFlowContext* f = flow.get();
  if (f && f->machine) {
    f->counters->add(&RtaStatistics::FECReceiveTimeouts);
    // A block given up here counts as a decode failure, as one given up for a
    // later block does. The receive side runs on this thread only.
    const FecReceiveBlock& current = f->machine->currentBlock();
    if (!current.flushed && current.sourceCount > current.deliveredIndex) {
      f->counters->add(&RtaStatistics::FECDecodeFailures);
    }
    f->machine->flush(2);
    // What the flush gave up on leaves now rather than with the next frame.
    rpcFecDeliverOutput(f, f->lastConnection.load());
  }
  pktComplete(work, kStatusSuccess);
  return kStatusSuccess;
}

uint32_t rpcFecLiveMachines() { return rpcFecGlobal().liveMachines.load(); }
