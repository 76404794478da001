#include "session/rpc/rpc_messages.h"

#include <atomic>
#include <cstring>

#include "services/hvx/hvx_services.h"
#include "services/policy/policy_services.h"
#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_events.h"
#include "session/rpc/session_core_services_impl.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/tick_count.h"
#include "core/timer.h"

namespace {

using krv::evt::report;
namespace ev = krv::rpcev;

constexpr uint32_t kPendingQueueDepth = 100;
constexpr uint32_t kPendingQueueTag = fourCc('Q', 'C', 'P', 'T');
constexpr uint32_t kExpiredQueueTag = fourCc('Q', 'P', 'X', 'E');
constexpr uint32_t kTypeEventOffset = 1050;  // message types are logged as type + 1050

// One outgoing message: the request, its data record, the header and the
// payload, in one fast-heap allocation (after the optional headroom).
struct RpcMessageRequest {
  RequestBlock block;
  RpcDataRecord record;
  uint8_t header[kRpcHeaderSize];
};

std::atomic<uint32_t> g_sequence{0};

struct RpcTables {
  const RpcMessageHandlerEntry* table[kRpcDeviceKinds] = {};
  uint32_t count[kRpcDeviceKinds] = {};
};
RpcTables g_tables;  // engine thread
RpcMessageHandlerEntry g_clientTable[kRpcClientHandlerCount];
RpcMessageHandler g_multipartHandlers[4];  // 57, 82, 84, 86
constexpr uint16_t kMultipartInnerTypes[4] = {57, 82, 84, 86};

std::atomic<uint32_t> g_blocks{0}, g_messages{0}, g_dispatched{0}, g_errors{0}, g_unowned{0};

PacketQueue* g_expiredQueue = nullptr;  // "QPXE"
TimerHandle g_expiredTimer = 0;

RpcMessageRequest* messageOf(RequestBlock* block) { return reinterpret_cast<RpcMessageRequest*>(block); }

RpcMessageHeader headerOf(RequestBlock* block) {
  RpcMessageRequest* m = messageOf(block);
  return m->record.messageCount ? rpcReadHeader(m->header) : RpcMessageHeader{};
}

uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void storeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A message with headroom is freed from the start of its allocation.
Status freeFromAllocationStart(void* context, Status) { return heapFree(context); }

void countError(RpcReceiveCounters* counters) {
  g_errors.fetch_add(1, std::memory_order_relaxed);
  if (counters) ++counters->errors;
}

Status rejectBlock(RequestBlock* request, RpcReceiveCounters* counters) {
  countError(counters);
  pktFreeChain(request);
  return kStatusFail;
}

// --- coalescing ------------------------------------------------------------------

// The device whose coalescing timer was asked for and not yet cancelled or
// fired: a send from another thread posts the arming (or the cancel) to the
// engine thread only when that changes, instead of one posted call per
// message. Cleared freely: a spare arming finds the timer pending and
// changes nothing.
std::atomic<ClientDevice*> g_coalescingArmedFor{nullptr};

void coalesceFlushOnEngineThread(uint64_t deviceWord, uint64_t, uint32_t) {
  g_coalescingArmedFor.store(nullptr);
  auto* device = reinterpret_cast<ClientDevice*>(deviceWord);
  if (!device || device != clientCurrentDevice() || !device->connectionHandle || device->connecting) return;
  // An empty priority request makes the tunnel send what it holds.
  RpcMessageRequest* m = static_cast<RpcMessageRequest*>(heapAlloc(fastHeap(), sizeof(RpcMessageRequest), 0));
  if (!m) return;
  m->block.requestCode = kRpcSendPriority;
  m->block.data = reinterpret_cast<uint8_t*>(&m->record);
  m->block.length = sizeof(RpcDataRecord);
  m->record.connectionHandle = device->connectionHandle;
  m->record.device = device;
  m->record.messages = m->header;
  report(ev::EV_ZAN_TIMERCB, kEvtLevelDebug);
  if (sessionCoreServicesImpl().rpcSendMessage(&m->block, 1) != 0) pktFreeChain(&m->block);
}

uint32_t coalesceTimerFired(void* context, void*, uint64_t) {
  rpcPostCall(coalesceFlushOnEngineThread, reinterpret_cast<uint64_t>(context), 0, 0);
  return 0;
}

// --- pending queue expiry ---------------------------------------------------------

void failExpiredOnEngineThread(uint64_t, uint64_t, uint32_t) { rpcFailExpiredRequests(); }

uint32_t expiredTimerFired(void*, void*, uint64_t) {
  rpcPostCall(failExpiredOnEngineThread, 0, 0, 0);
  return 0;
}

void pendingMessageExpired(RequestBlock* block, void*) {
  if (!g_expiredQueue || failed(pktQueueInsertTail(g_expiredQueue, block))) {
    pktComplete(block, kStatusFail);
    return;
  }
  tmrSchedule(&g_expiredTimer, expiredTimerFired, nullptr, nullptr, rpcMessageSettings().expiryFailDelayMs, 0);
}

// The queue's deadlines fire when the queue is scanned: a timer at the
// deadline asks the engine thread for the scan.
void scanPendingOnEngineThread(uint64_t deviceWord, uint64_t, uint32_t) {
  auto* device = reinterpret_cast<ClientDevice*>(deviceWord);
  if (device && device == clientCurrentDevice() && device->pendingQueue) pktQueueExpire(device->pendingQueue);
}

uint32_t pendingScanTimerFired(void* context, void*, uint64_t) {
  rpcPostCall(scanPendingOnEngineThread, reinterpret_cast<uint64_t>(context), 0, 0);
  return 0;
}

TimerHandle& pendingScanTimer(ClientDevice* device) {
  // One scan timer per device, kept beside the device's coalescing timer.
  static_assert(sizeof(TimerHandle) == sizeof(uint64_t));
  return device->pendingScanTimer;
}

// The device's timer handles belong to the engine thread: a send from
// another thread arms them through a posted call.
void armCoalescingOnEngine(uint64_t deviceWord, uint64_t, uint32_t) {
  auto* device = reinterpret_cast<ClientDevice*>(deviceWord);
  if (device != clientCurrentDevice()) return;
  tmrSchedule(&device->coalesceTimer, coalesceTimerFired, device, nullptr, rpcMessageSettings().coalesceTimeoutMs, 0);
}

void armPendingScanOnEngine(uint64_t deviceWord, uint64_t delayMs, uint32_t) {
  auto* device = reinterpret_cast<ClientDevice*>(deviceWord);
  if (device != clientCurrentDevice()) return;
  tmrSchedule(&pendingScanTimer(device), pendingScanTimerFired, device, nullptr, static_cast<uint32_t>(delayMs), 0);
}

void cancelCoalescingOnEngine(uint64_t deviceWord, uint64_t, uint32_t) {
  auto* device = reinterpret_cast<ClientDevice*>(deviceWord);
  if (device == clientCurrentDevice()) rpcCancelCoalescing(device);
}

void onEngineThread(RpcCallFunction call, ClientDevice* device, uint64_t argument) {
  if (rpcOnEngineThreadOrNone()) {
    call(reinterpret_cast<uint64_t>(device), argument, 0);
  } else {
    rpcPostCall(call, reinterpret_cast<uint64_t>(device), argument, 0);
  }
}

}  // namespace

RpcMessageSettings& rpcMessageSettings() {
  static RpcMessageSettings settings;
  return settings;
}

RpcMessageHeader rpcReadHeader(const uint8_t* bytes) {
  return RpcMessageHeader{loadLe16(bytes), loadLe16(bytes + 2), loadLe16(bytes + 4), loadLe16(bytes + 6)};
}

void rpcWriteHeader(uint8_t* bytes, const RpcMessageHeader& header) {
  storeLe16(bytes, header.type);
  storeLe16(bytes + 2, header.flags);
  storeLe16(bytes + 4, header.sequence);
  storeLe16(bytes + 6, header.length);
}

uint16_t SessionCoreServicesImpl::rpcNextSequence() {
  uint32_t value = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  if ((value & 0xFFFFu) == 0) value = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<uint16_t>(value & 0xFFFFu);
}

void rpcSetSequenceCounter(uint32_t value) { g_sequence.store(value, std::memory_order_relaxed); }

RequestBlock* SessionCoreServicesImpl::rpcAllocMessage(ClientDevice* device, uint8_t** payload, uint32_t payloadLength,
                                                       uint32_t extraLength, uint32_t headroom, uint16_t type,
                                                       uint16_t flags, uint16_t sequence, uint32_t priority) {
  if (payload) *payload = nullptr;
  if (!device) device = clientCurrentDevice();
  if (!device || !device->connectionHandle) return nullptr;
  const uint64_t messageLength = uint64_t{payloadLength} + extraLength;
  if (messageLength > 0xFFFF) return nullptr;  // the header's length field holds 16 bits
  uint8_t* base = static_cast<uint8_t*>(
      heapAlloc(fastHeap(), uint64_t{headroom} + sizeof(RpcMessageRequest) + messageLength, 0));
  if (!base) return nullptr;
  auto* m = reinterpret_cast<RpcMessageRequest*>(base + headroom);
  if (headroom) {
    m->block.completion = freeFromAllocationStart;
    m->block.completionContext = base;
  }
  m->block.requestCode = priority != 0 ? kRpcSendPriority : kRpcSendNormal;
  m->block.data = reinterpret_cast<uint8_t*>(&m->record);
  m->block.length = static_cast<uint32_t>(sizeof(RpcDataRecord) + kRpcHeaderSize + messageLength);
  m->record.connectionHandle = device->connectionHandle;
  m->record.device = device;
  m->record.messageCount = 1;
  m->record.totalLength = static_cast<uint32_t>(messageLength + kRpcHeaderSize);
  m->record.remainingLength = m->record.totalLength;
  m->record.messages = m->header;
  rpcWriteHeader(m->header, RpcMessageHeader{type, flags, sequence, static_cast<uint16_t>(messageLength)});
  if (payload) *payload = m->header + kRpcHeaderSize;
  return &m->block;
}

Status SessionCoreServicesImpl::rpcSendMessage(RequestBlock* request, uint32_t force) {
  if (!request) return 1;
  RpcMessageRequest* m = messageOf(request);
  ClientDevice* device = m->record.device;
  const RpcMessageHeader h = headerOf(request);
  if (!device) return 1;
  if (device->connecting && device->pendingQueue) {
    Status s;
    if (request->deadline != 0) {
      const int32_t left = static_cast<int32_t>(request->deadline - getTickCountMs());
      s = pktQueueInsertWithTimeout(device->pendingQueue, request, left > 0 ? left : 0);
      if (succeeded(s)) {
        onEngineThread(armPendingScanOnEngine, device, static_cast<uint64_t>(left > 0 ? left : 1));
      }
    } else {
      s = pktQueueInsertTail(device->pendingQueue, request);
    }
    report(ev::EV_ZANRPC_SEND_CIRCUIT_RETURN_INTERNAL, kEvtLevelDebug, uint32_t{h.type} + kTypeEventOffset,
           uint32_t{h.sequence}, uint32_t{h.length}, static_cast<uint32_t>(s));
    return failed(s) ? 1 : 0;
  }
  if (device->connectionHandle) return rpcSendMessageNow(request, force);
  report(ev::EV_ZANRPC_SEND_NO_CIRCUIT_REJECT, kEvtLevelDebug, uint32_t{h.type} + kTypeEventOffset,
         uint32_t{h.sequence}, uint32_t{h.length});
  return 1;
}

Status rpcSendMessageNow(RequestBlock* request, uint32_t force) {
  if (!request) return 1;
  RpcMessageRequest* m = messageOf(request);
  ClientDevice* device = m->record.device;
  if (!device) return 1;
  const RpcMessageHeader h = headerOf(request);
  if (!force && device->sendResourcesUnavailable) {
    report(ev::EV_ZANRPC_SEND_FLOW_REJECT, kEvtLevelDebug, uint32_t{h.type} + kTypeEventOffset,
           uint32_t{h.sequence}, uint32_t{h.length});
    return 1;
  }
  const bool priority = request->requestCode == kRpcSendPriority;
  const Status s = hvxDispatchRequest(request);  // from here the block may be gone
  const bool quiet = (h.type >= 61 && h.type <= 75) || h.type == 78;
  report(ev::EV_ZANRPC_SEND_CIRCUIT_RETURN, quiet ? kEvtLevelTrace : kEvtLevelDebug,
         uint32_t{h.type} + kTypeEventOffset, uint32_t{h.sequence}, uint32_t{h.length}, static_cast<uint32_t>(s));
  if (priority) {
    if (g_coalescingArmedFor.exchange(nullptr) != nullptr) onEngineThread(cancelCoalescingOnEngine, device, 0);
  } else if (g_coalescingArmedFor.exchange(device) != device) {
    // A pending timer is not re-armed (the timer service refuses a second
    // one under the same handle): the flush comes that long after the first
    // unflushed normal message.
    onEngineThread(armCoalescingOnEngine, device, 0);
  }
  return failed(s) ? 1 : 0;
}

void rpcCancelCoalescing(ClientDevice* device) {
  if (!device) return;
  g_coalescingArmedFor.store(nullptr);
  tmrCancel(&device->coalesceTimer, coalesceTimerFired, device);
  device->coalesceTimer = 0;
}

void rpcFlushPendingMessages(ClientDevice* device) {
  if (!device) return;
  if (device->pendingQueue) {
    RequestBlock* block = nullptr;
    while (succeeded(pktQueueRemoveHead(device->pendingQueue, &block)) && block) {
      messageOf(block)->record.connectionHandle = device->connectionHandle;
      if (!device->connectionHandle) {
        pktComplete(block, kStatusFail);
      } else if (rpcSendMessageNow(block, 1) != 0) {
        pktComplete(block, kStatusFail);
      }
      block = nullptr;
    }
  }
  device->connecting = false;
}

void rpcFailExpiredRequests() {
  if (!g_expiredQueue) return;
  RequestBlock* block = nullptr;
  while (succeeded(pktQueueRemoveHead(g_expiredQueue, &block)) && block) {
    pktComplete(block, kStatusFail);
    block = nullptr;
  }
}

Status SessionCoreServicesImpl::rpcSendTextMessage(const char* text) {
  ClientDevice* device = clientCurrentDevice();
  if (!text || !device) return kStatusFail;
  const bool recent = device->serverVersionMajor > 2 ||
                      (device->serverVersionMajor == 2 && device->serverVersionMinor >= 10);
  if (!recent) return kStatusFail;
  const size_t length = std::strlen(text) + 1;
  if (length > 0xFFFF) return kStatusFail;
  uint8_t* payload = nullptr;
  RequestBlock* request = this->rpcAllocMessage(device, &payload, static_cast<uint32_t>(length), 0, 0,
                                                kRpcMsgReputationRequest, 0, this->rpcNextSequence(), 0);
  if (!request) return kStatusFail;
  std::memcpy(payload, text, length);
  if (this->rpcSendMessage(request, 0) != 0) {
    pktFreeChain(request);
    return kStatusFail;
  }
  report(ev::EV_QZ_RPC_REPUTATION_POST_REQUEST, kEvtLevelDebug, text);
  return kStatusSuccess;
}

// --- device queue and expired-request queue ----------------------------------------

Status rpcDeviceInit(ClientDevice* device) {
  if (!device) return kStatusInvalidArg;
  device->pendingQueue = pktQueueCreate(kPendingQueueDepth, kPendingQueueTag);
  if (!device->pendingQueue) return kStatusNoMemory;
  pktQueueSetExpiryCallback(device->pendingQueue, pendingMessageExpired, device);
  return kStatusSuccess;
}

void rpcDeviceRelease(ClientDevice* device) {
  if (!device) return;
  rpcCancelCoalescing(device);
  tmrCancel(&pendingScanTimer(device), pendingScanTimerFired, device);
  device->pendingScanTimer = 0;
  if (device->pendingQueue) {
    pktQueueClearExpiryCallback(device->pendingQueue);
    RequestBlock* block = nullptr;
    while (succeeded(pktQueueRemoveHead(device->pendingQueue, &block)) && block) {
      pktComplete(block, kStatusFail);
      block = nullptr;
    }
    pktQueueFree(device->pendingQueue);
    device->pendingQueue = nullptr;
  }
  rpcDropMultipart(device);
}

Status rpcExpiredQueueCreate() {
  if (g_expiredQueue) return kStatusSuccess;
  g_expiredQueue = pktQueueCreate(0xFFFFFFFFu, kExpiredQueueTag);
  g_expiredTimer = 0;
  return g_expiredQueue ? kStatusSuccess : kStatusNoMemory;
}

void rpcExpiredQueueDestroy() {
  tmrCancel(&g_expiredTimer, expiredTimerFired, nullptr);
  g_expiredTimer = 0;
  if (!g_expiredQueue) return;
  rpcFailExpiredRequests();
  pktQueueFree(g_expiredQueue);
  g_expiredQueue = nullptr;
}

// --- dispatch ------------------------------------------------------------------------

Status rpcDispatchMessage(const RpcMessageHandlerEntry* table, uint32_t count, ClientDevice* device,
                          RequestBlock* request, RpcReceiveCounters* counters) {
  if (!request) return kStatusFail;
  if (request->nextSegment || request->nextFrame) return rejectBlock(request, counters);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  if (counters) ++counters->blocks;
  if (!table || count == 0 || request->requestCode != kRpcIndicationReceive ||
      request->length < sizeof(RpcDataRecord) || request->completion || !request->data) {
    return rejectBlock(request, counters);
  }
  RpcDataRecord record;
  std::memcpy(&record, request->data, sizeof record);
  if (record.device != device || record.totalLength < kRpcHeaderSize || !record.messages) {
    return rejectBlock(request, counters);
  }

  const uint8_t* cursor = record.messages;
  uint32_t remaining = record.totalLength;
  Status result = kStatusSuccess;
  for (;;) {
    g_messages.fetch_add(1, std::memory_order_relaxed);
    if (counters) ++counters->messages;
    const RpcMessageHeader h = rpcReadHeader(cursor);
    const uint32_t length = uint32_t{h.length} + kRpcHeaderSize;
    if (length > remaining) return rejectBlock(request, counters);  // nothing after this point runs
    if (h.type < count) {
      const RpcMessageHandlerEntry& entry = table[h.type];
      if (!entry.handler) return rejectBlock(request, counters);
      RpcHandlerContext context{request, cursor, cursor, cursor + length, remaining, length};
      if (entry.preHandler) entry.preHandler(device);
      g_dispatched.fetch_add(1, std::memory_order_relaxed);
      if (counters) ++counters->dispatched;
      result = entry.handler(device, &context);
      if (result < 0) {
        if (result == kRpcHandlerKeptBlock) return result;
        countError(counters);
        pktFreeChain(request);
        return result == kRpcHandlerAbort ? result : kStatusFail;
      }
    } else {
      result = kStatusSuccess;  // types beyond the table are skipped
    }
    remaining -= length;
    cursor += length;
    if (remaining >= kRpcHeaderSize) continue;
    if (remaining != 0) countError(counters);
    pktFreeChain(request);
    return result;
  }
}

namespace {

Status acceptedMessage(ClientDevice*, RpcHandlerContext*) { return kStatusSuccess; }

// A listed message type whose owning unit has not installed its handler yet:
// accepted and counted.
Status unownedMessage(ClientDevice*, RpcHandlerContext*) {
  g_unowned.fetch_add(1, std::memory_order_relaxed);
  return kStatusSuccess;
}

// Host-reputation verdicts (80) and the cache flush (83) go to the policy
// engine's reputation cache.
Status reputationVerdicts(ClientDevice*, RpcHandlerContext* context) {
  return rpcHandleReputationAnswer(context->message + kRpcHeaderSize, context->length - kRpcHeaderSize);
}

Status reputationFlush(ClientDevice*, RpcHandlerContext*) { return rpcHandleReputationPurge(); }

constexpr uint16_t kClientOwnedElsewhere[] = {36, 57, 59, 61, 89, 63, 66, 67, 68, 75, 71, 73, 88, 90, 92};

}  // namespace

void rpcRegisterClientHandlers() {
  for (RpcMessageHandlerEntry& e : g_clientTable) e = RpcMessageHandlerEntry{};
  for (uint16_t type : kClientOwnedElsewhere) g_clientTable[type].handler = unownedMessage;
  g_clientTable[kRpcMsgAccepted].handler = acceptedMessage;
  g_clientTable[kRpcMsgMultipart].handler = rpcMultipartHandler;
  g_clientTable[kRpcMsgReputationVerdicts].handler = reputationVerdicts;
  g_clientTable[kRpcMsgReputationFlush].handler = reputationFlush;
  rpcSetHandlerTable(kClientDeviceKindClient, g_clientTable, kRpcClientHandlerCount);
}

void rpcSetClientHandler(uint16_t type, const RpcMessageHandlerEntry& entry) {
  if (type < kRpcClientHandlerCount) g_clientTable[type] = entry;
}

void rpcSetMultipartHandler(uint16_t innerType, RpcMessageHandler handler) {
  for (size_t i = 0; i < 4; ++i) {
    if (kMultipartInnerTypes[i] == innerType) g_multipartHandlers[i] = handler;
  }
}

void rpcSetHandlerTable(uint32_t kind, const RpcMessageHandlerEntry* table, uint32_t count) {
  if (kind >= kRpcDeviceKinds) return;
  g_tables.table[kind] = table;
  g_tables.count[kind] = table ? count : 0;
}

const RpcMessageHandlerEntry* rpcHandlerTable(uint32_t kind, uint32_t* count) {
  if (kind >= kRpcDeviceKinds) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = g_tables.count[kind];
  return g_tables.table[kind];
}

void rpcClearHandlerTables() { g_tables = RpcTables{}; }

RpcGlobalCounters rpcGlobalCounters() {
  return RpcGlobalCounters{g_blocks.load(), g_messages.load(), g_dispatched.load(), g_errors.load()};
}

uint32_t rpcUnownedMessages() { return g_unowned.load(); }

// --- multipart -----------------------------------------------------------------------

void rpcDropMultipart(ClientDevice* device) {
  if (!device) return;
  if (device->multipart.buffer) heapFree(device->multipart.buffer);
  device->multipart = RpcMultipartState{};
}

Status rpcMultipartHandler(ClientDevice* device, RpcHandlerContext* context) {
  if (!device || !context) return kStatusFail;
  RpcMultipartState& state = device->multipart;
  const uint32_t payloadLength = context->length - kRpcHeaderSize;
  const uint8_t* payload = context->message + kRpcHeaderSize;
  if (payloadLength < kRpcMultipartPartHeader) {
    rpcDropMultipart(device);
    return kStatusCheckFailed;
  }
  const uint16_t transferId = loadLe16(payload);
  const uint16_t innerType = loadLe16(payload + 2);
  const uint32_t total = loadLe32(payload + 4);
  const uint32_t offset = loadLe32(payload + 8);
  const uint32_t partLength = loadLe32(payload + 12);
  const uint8_t* part = payload + kRpcMultipartPartHeader;

  if (offset == 0) {
    rpcDropMultipart(device);  // a new transfer replaces an unfinished one
    if (total < kRpcHeaderSize || total > kRpcMultipartMaxTotal) return kStatusCheckFailed;
    state.buffer = static_cast<uint8_t*>(heapAlloc(utilityHeap(), total, kHeapNoZero));
    if (!state.buffer) {
      state = RpcMultipartState{};
      return kStatusNoMemory;
    }
    state.total = total;
    state.transferId = transferId;
    state.received = 0;
  } else if (!state.buffer) {
    state = RpcMultipartState{};
    return kStatusNoMemory;
  }
  if (transferId != state.transferId) {
    rpcDropMultipart(device);
    return kStatusInvalidState;
  }
  if (total != state.total || offset != state.received || partLength > payloadLength - kRpcMultipartPartHeader ||
      partLength > state.total - offset) {
    rpcDropMultipart(device);
    return kStatusCheckFailed;
  }
  std::memcpy(state.buffer + offset, part, partLength);
  state.received += partLength;
  if (state.received < state.total) return kStatusSuccess;

  // Complete: the inner header must not claim more than arrived.
  const RpcMessageHeader inner = rpcReadHeader(state.buffer);
  if (uint32_t{inner.length} + kRpcHeaderSize > state.total) {
    rpcDropMultipart(device);
    return kStatusCheckFailed;
  }
  report(ev::EV_ZANRPC_MULTIPART_RPC_DISPATCHED, kEvtLevelDebug, uint32_t{innerType}, state.total);
  Status result = kRpcUnknownInnerType;
  for (size_t i = 0; i < 4; ++i) {
    if (kMultipartInnerTypes[i] != innerType) continue;
    // The inner message is the whole buffer: its header's 16-bit length
    // cannot describe a push above 64 KiB, the transfer's total does.
    RpcHandlerContext innerContext{context->request, state.buffer, state.buffer, state.buffer + state.total,
                                   state.total, state.total};
    result = g_multipartHandlers[i] ? g_multipartHandlers[i](device, &innerContext) : unownedMessage(device, nullptr);
  }
  rpcDropMultipart(device);
  return result;
}
