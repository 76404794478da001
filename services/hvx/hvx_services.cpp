#include "services/hvx/hvx_services.h"

#include <atomic>
#include <cstring>

#include "core/heap.h"

#include "core/packet_queue.h"

namespace {

std::atomic<HvxServices*>& installed() {
  static std::atomic<HvxServices*> services{nullptr};
  return services;
}

// Stands in while no engine is installed.
HvxServices& current() {
  // Never destroyed: static destructors that run at exit still get answers.
  static StoppedHvxServices& stopped = *new StoppedHvxServices;
  HvxServices* s = installed().load(std::memory_order_acquire);
  return s ? *s : stopped;
}

}  // namespace

void setHvxServices(HvxServices* services) { installed().store(services, std::memory_order_release); }

Status hvxPairPurge() { return current().hvxPairPurge(); }

// --- suspend and resume of the connections ---------------------------------------------

void hvxSuspendCallback() { current().hvxSuspendCallback(); }
void hvxResumeCallback() { current().hvxResumeCallback(); }
Status hvxSendUnknownFlowNotice(ClientDevice* device) { return current().hvxSendUnknownFlowNotice(device); }

// --- Bindings of the authentication engine ------------------------------------
namespace {

std::atomic<HvxBindingServices*>& installedBindingPeer() {
  static std::atomic<HvxBindingServices*> services{nullptr};
  return services;
}

HvxBindingServices& bindingPeer() {
  // Never destroyed: static destructors that run at exit still get answers.
  static StoppedHvxBindingServices& stopped = *new StoppedHvxBindingServices;
  HvxBindingServices* s = installedBindingPeer().load(std::memory_order_acquire);
  return s ? *s : stopped;
}

}  // namespace

void setHvxBindingServices(HvxBindingServices* services) {
  installedBindingPeer().store(services, std::memory_order_release);
}

void hvxRxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, RequestBlock* frame, uint32_t payloadLength,
                        uint8_t* checksum, uint8_t typeByte, Status status) {
  bindingPeer().hvxRxFrameComplete(tunnelHandle, bindingId, frame, payloadLength, checksum, typeByte, status);
}
void hvxTxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, void* frame, Status status) {
  bindingPeer().hvxTxFrameComplete(tunnelHandle, bindingId, frame, status);
}
void hvxRxRtFrameComplete(uint32_t tunnelHandle, void* frame, uint32_t tagLength, Status status) {
  bindingPeer().hvxRxRtFrameComplete(tunnelHandle, frame, tagLength, status);
}
void hvxTxRtFrameComplete(uint32_t tunnelHandle, void* frame, Status status) {
  bindingPeer().hvxTxRtFrameComplete(tunnelHandle, frame, status);
}
void hvxHoldFrameWakeups() {
  bindingPeer().hvxHoldFrameWakeups();
}
void hvxReleaseFrameWakeups() {
  bindingPeer().hvxReleaseFrameWakeups();
}
Status hvxSendBindingMessage(uint32_t tunnelHandle, uint32_t bindingId, uint8_t* message, uint32_t length) {
  return bindingPeer().hvxSendBindingMessage(tunnelHandle, bindingId, message, length);
}

// --- Binding requests -------------------------------------------------------------
namespace {

// A request block from the utility heap with `bytes` of zeroed data behind
// its head; freed by its completion (it has no completion routine).
RequestBlock* newBindingRequest(uint32_t code, uint64_t bytes) {
  auto* r = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock) + bytes, 0));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof(RequestBlock) + bytes);
  r->requestCode = code;
  r->data = reinterpret_cast<uint8_t*>(r + 1);
  r->length = static_cast<uint32_t>(bytes);
  return r;
}

// Hands the request to the engine. The binding requests are only queued, so
// a negative answer means refused and not completed: the request is still
// ours and freed here.
Status dispatchBindingRequest(RequestBlock* r) {
  if (!r) return kStatusHvxNoMemory;
  const Status s = hvxDispatchRequest(r);
  if (s < 0) heapFree(r);
  return s;
}

}  // namespace

Status hvxPostBindingParameters(uint32_t handle, uint32_t context, uint32_t securityFlags, uint32_t dpLevel,
                                uint32_t dpClass, const uint32_t blockParams[7], uint32_t protectionWord) {
  RequestBlock* r = newBindingRequest(0x2010, sizeof(HvxBindingParametersData));
  if (r) {
    HvxBindingParametersData d{handle, context, securityFlags, dpLevel, dpClass, {}, protectionWord};
    if (blockParams) std::memcpy(d.blockParams, blockParams, sizeof d.blockParams);
    std::memcpy(r->data, &d, sizeof d);
  }
  return dispatchBindingRequest(r);
}

Status hvxPostBindingState(uint32_t handle, uint32_t context, uint32_t flags) {
  RequestBlock* r = newBindingRequest(0x2012, sizeof(HvxBindingStateData));
  if (r) {
    const HvxBindingStateData d{handle, context, flags};
    std::memcpy(r->data, &d, sizeof d);
  }
  return dispatchBindingRequest(r);
}

Status hvxPostText(uint32_t handle, uint32_t context, uint32_t kind, const char16_t* text) {
  uint64_t units = 0;
  if (text)
    while (text[units] != 0) ++units;
  const uint64_t textBytes = text ? (units + 1) * sizeof(char16_t) : 0;
  RequestBlock* r = newBindingRequest(0x2011, sizeof(HvxBindingTextData) + textBytes);
  if (r) {
    auto* d = reinterpret_cast<HvxBindingTextData*>(r->data);
    d->handle = handle;
    d->context = context;
    d->kind = kind;
    if (text) {
      d->text = reinterpret_cast<char16_t*>(r->data + sizeof(HvxBindingTextData));
      std::memcpy(d->text, text, textBytes);
    }
  }
  return dispatchBindingRequest(r);
}

Status hvxPostIndication(uint32_t handle, uint32_t code, const void* data, uint32_t length) {
  if (!data) length = 0;
  RequestBlock* r = newBindingRequest(0x1012, sizeof(HvxBindingIndicationData) + length);
  if (r) {
    auto* d = reinterpret_cast<HvxBindingIndicationData*>(r->data);
    d->handle = handle;
    d->code = code;
    d->length = length;
    if (length) std::memcpy(r->data + sizeof(HvxBindingIndicationData), data, length);
  }
  return dispatchBindingRequest(r);
}

// --- stopped-engine answers -----------------------------------------------------------

Status StoppedHvxServices::hvxDispatchRequest(RequestBlock* request) {
  if (request) request->status = hvxStatus(0x0002);
  return hvxStatus(0x0002);
}

Status StoppedHvxServices::hvxQueryInformation(uint32_t, Status* statusOut, uint32_t, uint32_t* consumedOut,
                                               const void*, uint32_t, uint32_t* outputLength, void* output) {
  const Status stopping = hvxStatus(0x0001);
  if (!statusOut || !outputLength || !output) return stopping;
  if (consumedOut) *consumedOut = 0;
  *outputLength = 0;
  *statusOut = stopping;
  return stopping;
}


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
void hvxSessionQueueDrained() { current().hvxSessionQueueDrained(); }
void hvxSetPolicyMarker(uint32_t marker) { current().hvxSetPolicyMarker(marker); }
