#include "common/fec/fec_platform.h"

#include <cstring>

#include "common/fec/fec_trace.h"
#include "common/hvx/hvx_services.h"
#include "provider/session/client_device.h"
#include "provider/session/session_services.h"
#include "runtime/core/heap.h"
#include "runtime/core/packet_queue.h"
#include "runtime/core/time_functions.h"
#include "runtime/core/timer.h"

namespace {

constexpr char kPlatformUnit[] = "common/fec/platform";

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

}  // namespace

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

Status fecPlatformDispatch(RequestBlock* request) { return hvxDispatchRequest(request); }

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
