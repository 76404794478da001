#include "common/hvx/hvx_services.h"

#include <atomic>

#include "runtime/core/packet_queue.h"

namespace {

std::atomic<HvxServices*>& installed() {
  static std::atomic<HvxServices*> services{nullptr};
  return services;
}

}  // namespace

void setHvxServices(HvxServices* services) { installed().store(services, std::memory_order_release); }

Status hvxPairPurge() {
  HvxServices* s = installed().load(std::memory_order_acquire);
  return s ? s->hvxPairPurge() : kStatusSuccess;  // no engine: no pairs
}

// --- stopped-engine answers -----------------------------------------------------------

Status HvxServices::hvxDispatchRequest(RequestBlock* request) {
  if (request) request->status = hvxStatus(0x0002);
  return hvxStatus(0x0002);
}

Status HvxServices::hvxQueryInformation(uint32_t, Status* statusOut, uint32_t, uint32_t* consumedOut, const void*,
                                        uint32_t, uint32_t* outputLength, void* output) {
  const Status stopping = hvxStatus(0x0001);
  if (!statusOut || !outputLength || !output) return stopping;
  if (consumedOut) *consumedOut = 0;
  *outputLength = 0;
  *statusOut = stopping;
  return stopping;
}

uint32_t HvxServices::hvxGetConnectionStatistics(uint32_t, void*, uint32_t) { return 0; }
uint32_t HvxServices::hvxGetConnectionMib(uint32_t, void*) { return 0; }
Status HvxServices::hvxHoldConnection(uint32_t) { return kStatusHvxBadRequest; }
void HvxServices::hvxUnbindComplete(uint32_t) {}
Status HvxServices::hvxTerminateConnection(uint32_t, uint32_t, Status) { return kStatusHvxBadRequest; }
Status HvxServices::hvxBindingTerminate(RequestBlock*) { return kStatusHvxBadRequest; }

namespace {

// Stands in while no engine is installed.
HvxServices& stoppedEngine() {
  class Stopped final : public HvxServices {
   public:
    Status hvxPairPurge() override { return kStatusSuccess; }
  };
  static Stopped stopped;
  return stopped;
}

HvxServices& current() {
  HvxServices* s = installed().load(std::memory_order_acquire);
  return s ? *s : stoppedEngine();
}

}  // namespace

Status hvxDispatchRequest(RequestBlock* request) { return current().hvxDispatchRequest(request); }
Status hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t inputLength, uint32_t* consumedOut,
                           const void* input, uint32_t capacity, uint32_t* outputLength, void* output) {
  return current().hvxQueryInformation(infoClass, statusOut, inputLength, consumedOut, input, capacity, outputLength,
                                       output);
}
uint32_t hvxGetConnectionStatistics(uint32_t handle, void* buffer, uint32_t size) {
  return current().hvxGetConnectionStatistics(handle, buffer, size);
}
uint32_t hvxGetConnectionMib(uint32_t handle, void* buffer) { return current().hvxGetConnectionMib(handle, buffer); }
Status hvxHoldConnection(uint32_t handle) { return current().hvxHoldConnection(handle); }
void hvxUnbindComplete(uint32_t handle) { current().hvxUnbindComplete(handle); }
Status hvxTerminateConnection(uint32_t handle, uint32_t reason, Status status) {
  return current().hvxTerminateConnection(handle, reason, status);
}
Status hvxBindingTerminate(RequestBlock* request) { return current().hvxBindingTerminate(request); }
