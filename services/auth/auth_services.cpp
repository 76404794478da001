#include "services/auth/auth_services.h"

#include <atomic>

namespace {

// The answers of a stopped engine.
class StoppedAuthEngine final : public AuthEngineServices {
 public:
  uint32_t authEntityFindByKey(uint32_t) override { return kAuthEntityNone; }
  Status authEntityOnUserAtDesktop(uint32_t, const char16_t*) override { return kStatusNotInitialized; }
  Status authEntityOnUserAtTray(uint32_t) override { return kStatusNotInitialized; }
  void authEntityMarkLoggedOff(uint32_t) override {}
  void authPostEntityEvent(AuthEntityEventCode, uint32_t, uint32_t, const void*) override {}
  void authPostEvent(uint32_t, uint32_t, uint32_t, const void*) override {}
  Status authClearCredentials() override { return kStatusAuthNoSingleEntity; }
  Status authPostStatusNotice(uint32_t, uint32_t, const char16_t*) override { return kStatusSuccess; }
};

// A stopped engine makes no binding and takes no frame: the tunnel keeps
// every frame it offered (a refusal is never completed).
class StoppedAuthBindings final : public AuthBindingServices {
 public:
  Status authNewBinding(uint32_t, const void*, uint32_t* bindingId, uint32_t, uint8_t, uint8_t, uint32_t,
                        uint32_t) override {
    if (bindingId) *bindingId = 0;
    return kStatusAuthNotRunning;
  }
  Status authPostRxFrame(uint32_t, uint32_t, AuthEventRecord*, RequestBlock*, const uint8_t*, uint32_t, uint32_t,
                         const uint8_t*, uint32_t) override {
    return kStatusAuthNotRunning;
  }
  Status authPostTxFrame(uint32_t, uint32_t, AuthEventRecord*, void*, uint8_t*, uint32_t, void*, RequestBlock*,
                         uint32_t, uint32_t*, RequestBlock*, uint32_t, uint8_t, const uint8_t*, uint32_t) override {
    return kStatusAuthNotRunning;
  }
  Status authPostRxRtFrame(uint32_t, uint32_t, AuthEventRecord*, void*, uint8_t*, uint32_t, uint32_t, uint32_t,
                           const uint64_t*) override {
    return kStatusAuthNotRunning;
  }
  Status authPostTxRtFrame(uint32_t, uint32_t, AuthEventRecord*, void*, RequestBlock*, uint32_t,
                           const uint64_t*) override {
    return kStatusAuthNotRunning;
  }
  uint32_t authTxFrameRecordSize() override { return 0; }
  Status authVerifyFrameChecksum(uint32_t, uint32_t, const RequestBlock*, uint32_t, const uint32_t* expected) override {
    return expected ? kStatusFail : kStatusInvalidArg;
  }
  void authPostMsgDeliveryStatus(uint32_t, uint32_t, uint64_t, uint32_t, uint32_t) override {}
  void authPostNoRedirection(uint32_t) override {}
  Status authPostSsiRelease(uint32_t, uint32_t, uint32_t, uint32_t) override { return kStatusSuccess; }
};

StoppedAuthEngine& stoppedAuthEngine() {
  static StoppedAuthEngine s;
  return s;
}

std::atomic<AuthEngineServices*>& installedAuthEngine() {
  static std::atomic<AuthEngineServices*> services{nullptr};
  return services;
}

AuthEngineServices& authEngine() {
  AuthEngineServices* s = installedAuthEngine().load(std::memory_order_acquire);
  return s ? *s : stoppedAuthEngine();
}

std::atomic<AuthBindingServices*>& installedAuthBindings() {
  static std::atomic<AuthBindingServices*> services{nullptr};
  return services;
}

AuthBindingServices& authBindings() {
  static StoppedAuthBindings stopped;
  AuthBindingServices* s = installedAuthBindings().load(std::memory_order_acquire);
  return s ? *s : stopped;
}

}  // namespace

void setAuthEngineServices(AuthEngineServices* services) {
  installedAuthEngine().store(services, std::memory_order_release);
}

void setAuthBindingServices(AuthBindingServices* services) {
  installedAuthBindings().store(services, std::memory_order_release);
}

uint32_t authEntityFindByKey(uint32_t key) { return authEngine().authEntityFindByKey(key); }
Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name) {
  return authEngine().authEntityOnUserAtDesktop(key, name);
}
Status authEntityOnUserAtTray(uint32_t key) { return authEngine().authEntityOnUserAtTray(key); }
void authEntityMarkLoggedOff(uint32_t id) { authEngine().authEntityMarkLoggedOff(id); }
void authPostEntityEvent(AuthEntityEventCode code, uint32_t id, uint32_t payloadLength, const void* payload) {
  authEngine().authPostEntityEvent(code, id, payloadLength, payload);
}
void authPostEvent(uint32_t code, uint32_t id, uint32_t payloadLength, const void* payload) {
  authEngine().authPostEvent(code, id, payloadLength, payload);
}
Status authClearCredentials() { return authEngine().authClearCredentials(); }
Status authPostStatusNotice(uint32_t kind, uint32_t value, const char16_t* text) {
  return authEngine().authPostStatusNotice(kind, value, text);
}

Status authNewBinding(uint32_t tunnelHandle, const void* ignored, uint32_t* bindingId, uint32_t protocol,
                      uint8_t flagA, uint8_t flagB, uint32_t entityId, uint32_t sessionValue) {
  return authBindings().authNewBinding(tunnelHandle, ignored, bindingId, protocol, flagA, flagB, entityId,
                                       sessionValue);
}
Status authPostRxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, RequestBlock* frame,
                       const uint8_t* header, uint32_t headerLength, uint32_t sequence,
                       const uint8_t* associatedData, uint32_t associatedLength) {
  return authBindings().authPostRxFrame(tunnelHandle, bindingId, record, frame, header, headerLength, sequence,
                                        associatedData, associatedLength);
}
Status authPostTxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* message,
                       uint8_t* headerArea, uint32_t sequence, void* frame, RequestBlock* chain,
                       uint32_t reservedLength, uint32_t* checksumDestination, RequestBlock* checksumSource,
                       uint32_t checksumLength, uint8_t typeByte, const uint8_t* associatedData,
                       uint32_t associatedLength) {
  return authBindings().authPostTxFrame(tunnelHandle, bindingId, record, message, headerArea, sequence, frame, chain,
                                        reservedLength, checksumDestination, checksumSource, checksumLength,
                                        typeByte, associatedData, associatedLength);
}
Status authPostRxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                         uint8_t* recordBytes, uint32_t totalLength, uint32_t headerLength, uint32_t connectionValue,
                         const uint64_t* sequence) {
  return authBindings().authPostRxRtFrame(tunnelHandle, bindingId, record, frame, recordBytes, totalLength,
                                          headerLength, connectionValue, sequence);
}
Status authPostTxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                         RequestBlock* frameChain, uint32_t connectionValue, const uint64_t* sequence) {
  return authBindings().authPostTxRtFrame(tunnelHandle, bindingId, record, frame, frameChain, connectionValue,
                                          sequence);
}
uint32_t authTxFrameRecordSize() { return authBindings().authTxFrameRecordSize(); }
Status authVerifyFrameChecksum(uint32_t tunnelHandle, uint32_t bindingId, const RequestBlock* chain, uint32_t length,
                               const uint32_t* expected) {
  return authBindings().authVerifyFrameChecksum(tunnelHandle, bindingId, chain, length, expected);
}
void authPostMsgDeliveryStatus(uint32_t messageId, uint32_t bindingId, uint64_t value, uint32_t value2,
                               uint32_t value3) {
  authBindings().authPostMsgDeliveryStatus(messageId, bindingId, value, value2, value3);
}
void authPostNoRedirection(uint32_t bindingId) { authBindings().authPostNoRedirection(bindingId); }
Status authPostSsiRelease(uint32_t ignored, uint32_t bindingId, uint32_t reason, uint32_t value2) {
  return authBindings().authPostSsiRelease(ignored, bindingId, reason, value2);
}
