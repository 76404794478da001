#include "transport/fec/fec_platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "transport/fec/fec_trace.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_frame_path.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/time_functions.h"
#include "core/timer.h"
#include "services/hvx/hvx_services.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"

namespace {

constexpr char kPlatformUnit[] = "transport/fec/platform";

// The timer's context words: the work item's code, and the flow's key.
void* platformTimerKey(uint32_t connectionId, uint32_t token) {
  return reinterpret_cast<void*>((uint64_t{connectionId} << 32) | token);
}

uint32_t platformTimerFired(void* context, void* context2, uint64_t) {
  const uint64_t key = reinterpret_cast<uint64_t>(context);
  const auto code = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context2));
  fecPlatformPostWork(code, static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key));
  return 0;
}

// A frame in the tunnel's request layout: the frame's own request is kept
// in the 8 bytes in front of the data, and its completion completes it.
constexpr uint32_t kPlatformFrameSlot = 8;
static_assert(sizeof(RequestBlock*) <= kPlatformFrameSlot);

RequestBlock* platformFrameOf(RequestBlock* tunnelRequest) {
  RequestBlock* frame = nullptr;
  std::memcpy(&frame, reinterpret_cast<uint8_t*>(tunnelRequest + 1), sizeof frame);
  return frame;
}

Status platformTunnelFrameDone(void* context, Status status) {
  auto* tunnelRequest = static_cast<RequestBlock*>(context);
  RequestBlock* frame = platformFrameOf(tunnelRequest);
  tunnelRequest->completion = nullptr;
  pktFreeChain(tunnelRequest);
  return pktComplete(frame, status);
}

// The tunnel's request for a frame: handle, timeout (the expiry), length and
// flow tag, then the frame's bytes gathered from its chain.
Status platformTunnelFrame(RequestBlock* frame, RequestBlock** out) {
  *out = nullptr;
  FecSendRecord record{};
  if (!frame->data || frame->length < sizeof record) return kStatusFail;
  std::memcpy(&record, frame->data, sizeof record);
  if (!record.data || record.firstLength > record.totalLength || record.totalLength >= 0x10000) return kStatusFail;
  const uint32_t dataLength = sizeof(krv::hvx::HvxRealTimeSendParameters) + record.totalLength;
  RequestBlock* copy = fecPlatformAllocRequest(kFecRequestSendRealtime, kPlatformFrameSlot + dataLength);
  if (!copy) return kStatusNoMemory;
  std::memcpy(copy->data, &frame, sizeof frame);
  copy->data += kPlatformFrameSlot;
  copy->length = dataLength;
  const krv::hvx::HvxRealTimeSendParameters p{record.connectionId, record.expiryMs, record.totalLength, 0,
                                              record.sequence};
  std::memcpy(copy->data, &p, sizeof p);
  uint8_t* bytes = copy->data + sizeof p;
  std::memcpy(bytes, record.data, record.firstLength);
  uint32_t at = record.firstLength;
  for (const RequestBlock* b = frame->nextSegment; b && at < record.totalLength; b = b->nextSegment) {
    const uint32_t n = std::min(record.totalLength - at, b->length);
    if (n) std::memcpy(bytes + at, b->data, n);
    at += n;
  }
  if (at != record.totalLength) {
    pktFreeChain(copy);
    return kStatusFail;  // the chain is shorter than the record says
  }
  copy->completion = platformTunnelFrameDone;
  copy->completionContext = copy;
  *out = copy;
  return kStatusSuccess;
}

}  // namespace

bool fecPlatformReadIndication(const RequestBlock* indication, FecReceiveRecord* out) {
  krv::hvx::HvxRealTimeData d{};
  if (!indication || !indication->data || indication->length < sizeof d + 4) return false;
  std::memcpy(&d, indication->data, sizeof d);
  *out = FecReceiveRecord{};
  out->connectionId = d.head.connectionHandle;
  out->reason = d.head.reason;
  out->device = d.head.device;
  out->connection = d.head.device;
  out->flowTag = d.flowTag;
  out->payload = indication->data + sizeof d;
  out->firstLength = indication->length - static_cast<uint32_t>(sizeof d);
  uint64_t total = out->firstLength;
  for (const RequestBlock* b = indication->nextSegment; b; b = b->nextSegment) total += b->length;
  if (total > UINT32_MAX) return false;
  out->totalLength = static_cast<uint32_t>(total);
  return true;
}

RequestBlock* fecPlatformAllocRequest(uint32_t code, uint32_t dataLength) {
  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock) + dataLength, 0));
  if (!block) return nullptr;
  std::memset(block, 0, sizeof(RequestBlock) + dataLength);
  block->requestCode = code;
  block->data = reinterpret_cast<uint8_t*>(block + 1);
  block->length = dataLength;
  return block;
}

RequestBlock* fecPlatformWrapBuffer(uint8_t* data, uint32_t length, void* buffer) {
  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock), 0));
  if (!block) return nullptr;
  std::memset(block, 0, sizeof(RequestBlock));
  block->data = data;
  block->length = length;
  block->attachedBuffer = buffer;
  return block;
}

Status fecPlatformDispatch(RequestBlock* request) {
  if (!request || request->requestCode != kFecRequestSendRealtime) return hvxDispatchRequest(request);
  RequestBlock* tunnelRequest = nullptr;
  Status s = platformTunnelFrame(request, &tunnelRequest);
  if (failed(s)) {
    fecTrace(kPlatformUnit, __LINE__);
    return s;
  }
  s = hvxDispatchRequest(tunnelRequest);
  if (failed(s)) {
    tunnelRequest->completion = nullptr;
    pktFreeChain(tunnelRequest);
  }
  return s;
}

Status fecPlatformPostWork(uint32_t code, uint32_t connectionId, uint32_t token) {
  RequestBlock* work = fecPlatformAllocRequest(code, sizeof(FecWorkRecord));
  if (!work) {
    fecTrace(kPlatformUnit, __LINE__);
    return kStatusNoMemory;
  }
  const FecWorkRecord record{connectionId, token};
  std::memcpy(work->data, &record, sizeof record);
  const Status s = rpcQueueRequest(work, 0);
  if (failed(s)) {
    fecTrace(kPlatformUnit, __LINE__);
    pktFreeChain(work);
  }
  return s;
}

uint32_t fecPlatformDatagramLimit() {
  const ClientDevice* device = clientCurrentDevice();
  const uint32_t limit = device ? device->pathMtuSecond : 0;
  return limit ? limit : kFecDefaultDatagramLimit;
}

uint64_t fecPlatformNow() {
  uint64_t t = 0;
  getSystemTimeFileTime(&t);
  return t;
}

Status fecPlatformStartTimer(uint64_t* handle, uint32_t code, uint32_t connectionId, uint32_t token,
                             uint32_t delayMs) {
  const Status s = tmrSchedule(handle, platformTimerFired, platformTimerKey(connectionId, token),
                               reinterpret_cast<void*>(uintptr_t{code}), delayMs, kTimerReschedule);
  if (failed(s)) fecTrace(kPlatformUnit, __LINE__);
  return s;
}

void fecPlatformCancelTimer(uint64_t* handle, uint32_t, uint32_t connectionId, uint32_t token) {
  tmrCancel(handle, platformTimerFired, platformTimerKey(connectionId, token));
}
