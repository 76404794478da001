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

// --- suspend and resume of the connections ---------------------------------------------

void hvxSuspendCallback() {
  if (HvxServices* s = installed().load(std::memory_order_acquire)) s->hvxSuspendCallback();
}

void hvxResumeCallback() {
  if (HvxServices* s = installed().load(std::memory_order_acquire)) s->hvxResumeCallback();
}

Status hvxSendUnknownFlowNotice(ClientDevice* device) {
  if (HvxServices* s = installed().load(std::memory_order_acquire)) return s->hvxSendUnknownFlowNotice(device);
  return kStatusNotInitialized;
}

// --- Bindings of the authentication engine ------------------------------------
namespace {

std::atomic<HvxBindingServices*>& installedBindingPeer() {
  static std::atomic<HvxBindingServices*> services{nullptr};
  return services;
}

HvxBindingServices* bindingPeer() { return installedBindingPeer().load(std::memory_order_acquire); }

}  // namespace

void setHvxBindingServices(HvxBindingServices* services) {
  installedBindingPeer().store(services, std::memory_order_release);
}

void hvxRxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, RequestBlock* frame, uint32_t payloadLength,
                        uint8_t* checksum, uint8_t typeByte, Status status) {
  if (HvxBindingServices* s = bindingPeer())
    s->hvxRxFrameComplete(tunnelHandle, bindingId, frame, payloadLength, checksum, typeByte, status);
}
void hvxTxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, void* frame, Status status) {
  if (HvxBindingServices* s = bindingPeer()) s->hvxTxFrameComplete(tunnelHandle, bindingId, frame, status);
}
void hvxRxRtFrameComplete(uint32_t tunnelHandle, void* frame, uint32_t tagLength, Status status) {
  if (HvxBindingServices* s = bindingPeer()) s->hvxRxRtFrameComplete(tunnelHandle, frame, tagLength, status);
}
void hvxTxRtFrameComplete(uint32_t tunnelHandle, void* frame, Status status) {
  if (HvxBindingServices* s = bindingPeer()) s->hvxTxRtFrameComplete(tunnelHandle, frame, status);
}
Status hvxSendBindingMessage(uint32_t tunnelHandle, uint32_t bindingId, uint8_t* message, uint32_t length) {
  HvxBindingServices* s = bindingPeer();
  return s ? s->hvxSendBindingMessage(tunnelHandle, bindingId, message, length) : kStatusHvxBadRequest;
}
Status hvxSetDisconnectReason(uint32_t tunnelHandle, uint32_t bindingId, Status status, uint32_t reason) {
  HvxBindingServices* s = bindingPeer();
  return s ? s->hvxSetDisconnectReason(tunnelHandle, bindingId, status, reason) : kStatusHvxBadRequest;
}
Status hvxAddBindingRefs(uint32_t tunnelHandle, uint32_t bindingId) {
  HvxBindingServices* s = bindingPeer();
  return s ? s->hvxAddBindingRefs(tunnelHandle, bindingId) : kStatusHvxBadRequest;
}
Status hvxUnbindComplete(uint32_t tunnelHandle, uint32_t bindingId) {
  HvxBindingServices* s = bindingPeer();
  return s ? s->hvxUnbindComplete(tunnelHandle, bindingId) : kStatusHvxBadRequest;
}
Status hvxPostIndication(uint32_t tunnelHandle, uint32_t bindingId, uint32_t code, const void* data,
                         uint32_t length) {
  HvxBindingServices* s = bindingPeer();
  return s ? s->hvxPostIndication(tunnelHandle, bindingId, code, data, length) : kStatusHvxBadRequest;
}
Status hvxPostNegotiationReport(uint32_t tunnelHandle, uint32_t bindingId, uint32_t keyUpdateFlags,
                                uint32_t keyExchangeKind, uint32_t encryptionId, const uint32_t parameters[7],
                                uint32_t value) {
  HvxBindingServices* s = bindingPeer();
  return s ? s->hvxPostNegotiationReport(tunnelHandle, bindingId, keyUpdateFlags, keyExchangeKind, encryptionId,
                                         parameters, value)
           : kStatusHvxBadRequest;
}
Status hvxPostNotifyValue(uint32_t tunnelHandle, uint32_t bindingId, uint32_t value) {
  HvxBindingServices* s = bindingPeer();
  return s ? s->hvxPostNotifyValue(tunnelHandle, bindingId, value) : kStatusHvxBadRequest;
}
Status hvxPostText(uint32_t tunnelHandle, uint32_t bindingId, uint32_t value, const char16_t* text) {
  HvxBindingServices* s = bindingPeer();
  return s ? s->hvxPostText(tunnelHandle, bindingId, value, text) : kStatusHvxBadRequest;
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
void hvxSetPolicyMarker(uint32_t marker) {
  if (HvxServices* s = installed().load(std::memory_order_acquire)) s->hvxSetPolicyMarker(marker);
}
