#include "auth/supplicant/eap_peer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/supplicant/eap_peer_events.h"

using namespace krv::eap;

namespace {

constexpr uint32_t kTextDeviceSession = 8001;
constexpr uint32_t kTextUserSession = 8003;
constexpr uint32_t kTextCredentialsBadFirst = 43650;

void eapPeerWipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n-- != 0) *v++ = 0;
}

class EAPPeerState;

struct EAPPeerSession {
  uint32_t handle = 0;
  std::u16string identity16;
  std::string identity8;
  std::vector<uint8_t> config;  // wiped before it is freed
  uint32_t kind = 0;
  uint8_t lastId = 0;
  uint8_t lastType = 0;
  bool lastAccepted = false;
  std::mutex lock;  // guards `state`
  EAPPeerState* state = nullptr;
  uint8_t methodType = 0;
  const EapMethodDescriptor* method = nullptr;
  void* methodContext = nullptr;
  uint8_t pendingType = 0;
  const EapMethodDescriptor* pending = nullptr;
  void* pendingContext = nullptr;
  std::atomic<int> refs{1};

  ~EAPPeerSession() {
    if (!config.empty()) eapPeerWipe(config.data(), config.size());
  }
};

void sessionRelease(EAPPeerSession* s) {
  if (s != nullptr && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

// The locked table of sessions by handle; it holds one reference of each.
class EAPPeerSessionTable {
 public:
  bool insert(EAPPeerSession* s) {
    std::lock_guard guard(lock_);
    return map_.emplace(s->handle, s).second;
  }
  EAPPeerSession* remove(uint32_t handle) {
    std::lock_guard guard(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) return nullptr;
    EAPPeerSession* s = it->second;
    map_.erase(it);
    return s;
  }
  EAPPeerSession* find(uint32_t handle) {
    std::lock_guard guard(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) return nullptr;
    it->second->refs.fetch_add(1, std::memory_order_relaxed);
    return it->second;
  }
  EAPPeerSession* takeFirst() {
    std::lock_guard guard(lock_);
    if (map_.empty()) return nullptr;
    auto it = map_.begin();
    EAPPeerSession* s = it->second;
    map_.erase(it);
    return s;
  }
  size_t size() {
    std::lock_guard guard(lock_);
    return map_.size();
  }

 private:
  std::mutex lock_;
  std::unordered_map<uint32_t, EAPPeerSession*> map_{255};
};

std::atomic<bool> gPeerReady{false};
EAPPeerSessionTable* gPeerTable = nullptr;
std::atomic<uint32_t> gPeerSequence{0};
const EapPeerOutbound* gPeerOutbound = nullptr;
EAPPeerState* gPeerStates[9] = {};

// --- outbound --------------------------------------------------------------------

bool peerSend(uint32_t handle, const uint8_t* packet) {
  return gPeerOutbound != nullptr && gPeerOutbound->sendPacket != nullptr && gPeerOutbound->sendPacket(handle, packet);
}
Status peerComplete(uint32_t handle, Status status, const EapKeyMaterial* keys) {
  if (gPeerOutbound == nullptr || gPeerOutbound->sessionComplete == nullptr) return kStatusFail;
  return gPeerOutbound->sessionComplete(handle, status, keys);
}

std::span<const uint8_t> typeData(const uint8_t* packet) {
  // Logged only for packets that come from the server: answers may carry a
  // password or a token.
  if (packet == nullptr || packet[0] != kEapCodeRequest) return {};
  const uint16_t length = eapPacketLength(packet);
  if (length <= 5) return {};
  return {packet + 5, std::min<size_t>(length - 5u, 10)};
}

uint8_t packetType(const uint8_t* packet) { return eapPacketLength(packet) >= 5 ? packet[4] : 0; }

// --- states ----------------------------------------------------------------------

class EAPPeerState {
 public:
  explicit EAPPeerState(uint32_t id) : id_(id) {}
  virtual ~EAPPeerState() = default;
  uint32_t id() const { return id_; }
  uint32_t counter(uint32_t event) const { return counters_[event].load(std::memory_order_relaxed); }

  virtual EAPPeerState* eventInitSession(EAPPeerSession& s) { return byDefault(s, kEapPeerInitSession, nullptr); }
  virtual EAPPeerState* eventRequestIn(EAPPeerSession& s, const uint8_t* p) { return byDefault(s, kEapPeerRequestIn, p); }
  virtual EAPPeerState* eventResponseOut(EAPPeerSession& s, const uint8_t* p) {
    return byDefault(s, kEapPeerResponseOut, p);
  }
  virtual EAPPeerState* eventAuthUiResp(EAPPeerSession& s, const uint8_t*) {
    return byDefault(s, kEapPeerAuthUiResp, nullptr);
  }
  virtual EAPPeerState* eventSuccessIn(EAPPeerSession& s, const uint8_t* p) { return byDefault(s, kEapPeerSuccessIn, p); }
  virtual EAPPeerState* eventFailureIn(EAPPeerSession& s, const uint8_t* p) { return byDefault(s, kEapPeerFailureIn, p); }
  virtual EAPPeerState* eventMethodDone(EAPPeerSession& s) { return byDefault(s, kEapPeerMethodDone, nullptr); }
  EAPPeerState* eventDestroySession(EAPPeerSession& s);

 protected:
  void count(uint32_t event) { counters_[event].fetch_add(1, std::memory_order_relaxed); }
  EAPPeerState* byDefault(EAPPeerSession& s, uint32_t event, const uint8_t* packet);
  Status processRequest(EAPPeerSession& s, const uint8_t* packet);
  EAPPeerState* processEapSuccess(EAPPeerSession& s);
  EAPPeerState* processEapFailure(EAPPeerSession& s);
  EAPPeerState* userInput(EAPPeerSession& s, const uint8_t* record);
  EAPPeerState* methodDone(EAPPeerSession& s);
  EAPPeerState* sendResponse(EAPPeerSession& s, const uint8_t* packet, EAPPeerState* sent, const char* failureText);
  static EAPPeerState* to(uint32_t id) { return gPeerStates[id]; }

 private:
  uint32_t id_;
  std::atomic<uint32_t> counters_[8] = {};
  std::atomic<const char*> lastLoggedName_{nullptr};
};

EAPPeerState* EAPPeerState::byDefault(EAPPeerSession& s, uint32_t event, const uint8_t* packet) {
  count(event);
  if (packet == nullptr) {
    krv::evt::report(EV_EAPPEER_STATE_UNEXPECTED_EVENT, kEvtLevelWarning, eapPeerEventName(event), eapPeerStateName(id_),
                     s.handle);
  } else {
    const uint16_t length = eapPacketLength(packet);
    krv::evt::report(EV_EAPPEER_STATE_UNEXPECTED_PACKET_DROPPED, kEvtLevelWarning, eapCodeName(packet[0]), packet[1],
                     packetType(packet), length, typeData(packet), eapPeerEventName(event), eapPeerStateName(id_),
                     s.handle);
  }
  return this;
}

EAPPeerState* EAPPeerState::eventDestroySession(EAPPeerSession& s) {
  count(kEapPeerDestroySession);
  if (s.method != nullptr && s.method->close != nullptr) s.method->close(s.methodContext);
  s.method = nullptr;
  s.methodContext = nullptr;
  if (s.pending != nullptr && s.pending->close != nullptr) s.pending->close(s.pendingContext);
  s.pending = nullptr;
  s.pendingContext = nullptr;
  if (gPeerTable != nullptr) {
    if (EAPPeerSession* removed = gPeerTable->remove(s.handle)) sessionRelease(removed);
  }
  return to(kEapStateInit);
}

Status EAPPeerState::processRequest(EAPPeerSession& s, const uint8_t* packet) {
  const uint8_t identifier = packet[1];
  const uint8_t type = packetType(packet);
  const uint16_t length = eapPacketLength(packet);
  if (s.lastAccepted && identifier == s.lastId) {
    krv::evt::report(EV_EAPPEER_STATE_UNEXPECTED_PACKET_DROPPED, kEvtLevelWarning, eapCodeName(packet[0]), identifier,
                     type, length, typeData(packet), "REQUEST_IN", eapPeerStateName(id_), s.handle);
    return kStatusEapDropped;
  }
  if (s.methodType != 0 && type != s.methodType && type != kEapTypeNotification) {
    const uint32_t level = (type == 33 && s.methodType == 25) ? kEvtLevelDebug : kEvtLevelWarning;
    krv::evt::report(EV_EAPPEER_STATE_UNEXPECTED_PACKET_DROPPED, level, eapCodeName(packet[0]), identifier, type,
                     length, typeData(packet), "REQUEST_IN", eapPeerStateName(id_), s.handle);
    return kStatusEapNoMethod;
  }
  if (s.method == nullptr || s.method->process == nullptr) {
    krv::evt::report(EV_EAPPEER_STATE_METHOD_NULL, kEvtLevelError, "REQUEST_IN", eapPeerStateName(id_), s.handle);
    peerComplete(s.handle, kStatusEapNoMethodObject, nullptr);
    return kStatusEapUnknownSession;
  }
  const Status status = s.method->process(s.methodContext, packet);
  if (failed(status)) {
    const char* name = eapMethodDisplayName(s.method, s.methodContext);
    if (status == kStatusEapDropped) {
      krv::evt::report(EV_EAPPEER_STATE_METHOD_IGNORED_PACKET, kEvtLevelWarning, name, s.handle);
      return status;
    }
    const uint32_t u = static_cast<uint32_t>(status);
    if (u >= 0x8013000Bu && u <= 0x80130010u) {
      krv::evt::report(EV_EAPPEER_CREDENTIALS_BAD, kEvtLevelInfo, kTextCredentialsBadFirst + (u - 0x8013000Bu), status);
    } else {
      krv::evt::report(EV_EAPPEER_STATE_METHOD_EAP_REQ_ERROR, kEvtLevelError, name, status, identifier, type, length,
                       typeData(packet), "REQUEST_IN", eapPeerStateName(id_), s.handle);
    }
    peerComplete(s.handle, status, nullptr);
    return status;
  }
  s.lastAccepted = true;
  s.lastId = identifier;
  s.lastType = type;
  // The adopted method (if any) is the one now named in traces.
  const EapMethodDescriptor* method = s.pending != nullptr ? s.pending : s.method;
  void* context = s.pending != nullptr ? s.pendingContext : s.methodContext;
  const char* name = eapMethodDisplayName(method, context);
  if (name != lastLoggedName_.load(std::memory_order_relaxed)) {
    krv::evt::report(EV_SSI_USING_EAP_METHOD, kEvtLevelInfo, name);
    lastLoggedName_.store(name, std::memory_order_relaxed);
  }
  return kStatusSuccess;
}

Status lastStatusOf(EAPPeerSession& s) {
  uint32_t status = 0;
  if (s.method != nullptr && s.method->lastStatus != nullptr) s.method->lastStatus(s.methodContext, &status);
  return status == 0 ? kStatusEapGeneric : static_cast<Status>(status);
}

uint32_t sessionTextId(const EAPPeerSession& s) { return s.kind == 2 ? kTextDeviceSession : kTextUserSession; }

EAPPeerState* EAPPeerState::processEapSuccess(EAPPeerSession& s) {
  if (s.method == nullptr || s.method->progress == nullptr) {
    krv::evt::report(EV_EAPPEER_STATE_METHOD_NULL, kEvtLevelError, "SUCCESS_IN", eapPeerStateName(id_), s.handle);
    peerComplete(s.handle, kStatusEapNoMethodObject, nullptr);
    return to(kEapStateFailure);
  }
  const char* name = eapMethodDisplayName(s.method, s.methodContext);
  const uint32_t progress = s.method->progress(s.methodContext);
  if (progress == kEapProgressConditional || progress == kEapProgressSuccess) {
    EapKeyMaterial* keys = nullptr;
    if (s.method->getKeyMaterial != nullptr) {
      const Status keyStatus = s.method->getKeyMaterial(s.methodContext, &keys);
      if (failed(keyStatus)) {
        // A method that has key operations and cannot produce its keys has
        // not succeeded: the binding would otherwise run without keys.
        krv::evt::report(EV_EAPPEER_SM_METHOD_FUNCTION_ERROR, kEvtLevelError, name, "pfnGetKeyMaterial", keyStatus);
        krv::evt::report(EV_EAPPEER_SM_EAP_FAILED, kEvtLevelInfo, s.identity16, name, keyStatus, sessionTextId(s));
        if (failed(peerComplete(s.handle, keyStatus, nullptr)))
          krv::evt::report(EV_EAPPEER_SM_EAP_LAYER_ERROR, kEvtLevelError,
                           "processEapSuccess() - calling eapLayerR3SessionComplete()", kStatusFail);
        return to(kEapStateFailure);
      }
    }
    krv::evt::report(EV_EAPPEER_SM_EAP_SUCCESS, kEvtLevelInfo, s.identity16, name, sessionTextId(s));
    const Status completed = peerComplete(s.handle, kStatusSuccess, keys);
    if (keys != nullptr) {
      eapPeerWipe(keys->bytes, keys->length);
      std::free(keys);
    }
    if (failed(completed))
      krv::evt::report(EV_EAPPEER_SM_EAP_LAYER_ERROR, kEvtLevelError,
                       "processEapSuccess() - calling eapLayerR3SessionComplete()", completed);
    return to(kEapStateSuccess);
  }
  if (progress == kEapProgressRunning) {
    krv::evt::report(EV_EAPPEER_SM_INVALID_SUCCESS, kEvtLevelWarning, name, s.handle);
    return this;
  }
  if (progress == kEapProgressFailed) {
    const Status status = lastStatusOf(s);
    krv::evt::report(EV_EAPPEER_SM_EAP_FAILED, kEvtLevelInfo, s.identity16, name, status, sessionTextId(s));
    const Status completed = peerComplete(s.handle, status, nullptr);
    if (failed(completed))
      krv::evt::report(EV_EAPPEER_SM_EAP_LAYER_ERROR, kEvtLevelError,
                       "processEapSuccess() - calling eapLayerR3SessionComplete()", completed);
    return to(kEapStateFailure);
  }
  return this;
}

EAPPeerState* EAPPeerState::processEapFailure(EAPPeerSession& s) {
  if (s.method == nullptr || s.method->progress == nullptr) {
    krv::evt::report(EV_EAPPEER_STATE_METHOD_NULL, kEvtLevelError, "FAILURE_IN", eapPeerStateName(id_), s.handle);
    peerComplete(s.handle, kStatusEapNoMethodObject, nullptr);
    return to(kEapStateFailure);
  }
  const uint32_t progress = s.method->progress(s.methodContext);
  if (progress == kEapProgressFailed || progress == kEapProgressConditional) {
    const Status status = lastStatusOf(s);
    krv::evt::report(EV_EAPPEER_SM_EAP_FAILED, kEvtLevelInfo, s.identity16,
                     eapMethodDisplayName(s.method, s.methodContext), status, sessionTextId(s));
    const Status completed = peerComplete(s.handle, status, nullptr);
    if (failed(completed))
      krv::evt::report(EV_EAPPEER_SM_EAP_LAYER_ERROR, kEvtLevelError,
                       "processEapFailure() - calling eapLayerR3SessionComplete()", completed);
    return to(kEapStateFailure);
  }
  return this;
}

EAPPeerState* EAPPeerState::userInput(EAPPeerSession& s, const uint8_t* record) {
  count(kEapPeerAuthUiResp);
  if (s.method != nullptr && s.method->setUserInput != nullptr) s.method->setUserInput(s.methodContext, record);
  return this;
}

EAPPeerState* EAPPeerState::methodDone(EAPPeerSession& s) {
  count(kEapPeerMethodDone);
  const uint32_t progress =
      (s.method != nullptr && s.method->progress != nullptr) ? s.method->progress(s.methodContext) : kEapProgressRunning;
  if (progress == kEapProgressFailed) {
    uint32_t raw = 0;
    if (s.method->lastStatus != nullptr) s.method->lastStatus(s.methodContext, &raw);
    const Status status = s.method->lastStatus != nullptr ? static_cast<Status>(raw) : kStatusEapGeneric;
    krv::evt::report(EV_EAPPEER_SM_EAP_FAILED, kEvtLevelInfo, s.identity16,
                     eapMethodDisplayName(s.method, s.methodContext), status, sessionTextId(s));
    peerComplete(s.handle, status, nullptr);
    return to(kEapStateFailure);
  }
  return to(kEapStateMethodDone);
}

EAPPeerState* EAPPeerState::sendResponse(EAPPeerSession& s, const uint8_t* packet, EAPPeerState* sent,
                                         const char* failureText) {
  count(kEapPeerResponseOut);
  if (peerSend(s.handle, packet)) return sent;
  krv::evt::report(EV_EAPPEER_SM_EAP_LAYER_SEND_ERROR, kEvtLevelError, failureText);
  return to(kEapStateFailure);
}

class EAPPeerState_Init : public EAPPeerState {
 public:
  EAPPeerState_Init() : EAPPeerState(kEapStateInit) {}
  EAPPeerState* eventInitSession(EAPPeerSession& s) override {
    count(kEapPeerInitSession);
    const EapMethodDescriptor* nullMethod = eapNullMethodDescriptor();
    void* context = nullptr;
    if (nullMethod->open == nullptr ||
        failed(nullMethod->open(s.handle, EapMethodId{}, s.identity8.c_str(), s.kind, &context)))
      return this;
    s.methodType = 0;
    s.method = nullMethod;
    s.methodContext = context;
    return to(kEapStateWaitReq);
  }
};

class EAPPeerState_WaitReq : public EAPPeerState {
 public:
  EAPPeerState_WaitReq() : EAPPeerState(kEapStateWaitReq) {}
  EAPPeerState* eventRequestIn(EAPPeerSession& s, const uint8_t* packet) override {
    count(kEapPeerRequestIn);
    const Status status = processRequest(s, packet);
    if (status == kStatusEapDropped) return this;
    if (failed(status)) return to(kEapStateFailure);
    if (s.pending != nullptr) {
      if (s.method != nullptr && s.method->close != nullptr) s.method->close(s.methodContext);
      s.methodType = s.pendingType;
      s.method = s.pending;
      s.methodContext = s.pendingContext;
      s.pendingType = 0;
      s.pending = nullptr;
      s.pendingContext = nullptr;
      return to(kEapStateMethodReqIn);
    }
    return to(kEapStateReqIn);
  }
};

class EAPPeerState_ReqIn : public EAPPeerState {
 public:
  EAPPeerState_ReqIn() : EAPPeerState(kEapStateReqIn) {}
  EAPPeerState* eventResponseOut(EAPPeerSession& s, const uint8_t* packet) override {
    return sendResponse(s, packet, to(kEapStateWaitReq), "ReqIn::eventResponseOut() - calling eapLayerR3SendPacket()");
  }
};

class EAPPeerState_MethodWaitReq : public EAPPeerState {
 public:
  EAPPeerState_MethodWaitReq() : EAPPeerState(kEapStateMethodWaitReq) {}
  EAPPeerState* eventRequestIn(EAPPeerSession& s, const uint8_t* packet) override {
    count(kEapPeerRequestIn);
    const Status status = processRequest(s, packet);
    if (status == kStatusEapDropped) return this;
    if (failed(status)) return to(kEapStateFailure);
    return to(kEapStateMethodReqIn);
  }
  EAPPeerState* eventAuthUiResp(EAPPeerSession& s, const uint8_t* record) override { return userInput(s, record); }
  EAPPeerState* eventSuccessIn(EAPPeerSession& s, const uint8_t*) override {
    count(kEapPeerSuccessIn);
    return processEapSuccess(s);
  }
  EAPPeerState* eventFailureIn(EAPPeerSession& s, const uint8_t*) override {
    count(kEapPeerFailureIn);
    return processEapFailure(s);
  }
  EAPPeerState* eventMethodDone(EAPPeerSession& s) override { return methodDone(s); }
};

class EAPPeerState_MethodReqIn : public EAPPeerState {
 public:
  EAPPeerState_MethodReqIn() : EAPPeerState(kEapStateMethodReqIn) {}
  EAPPeerState* eventResponseOut(EAPPeerSession& s, const uint8_t* packet) override {
    if (packet[0] != kEapCodeResponse || packet[1] != s.lastId || packetType(packet) != s.lastType) {
      krv::evt::report(EV_EAPPEER_SM_INVALID_EAP_RESPONSE, kEvtLevelWarning,
                       eapMethodDisplayName(s.method, s.methodContext), s.handle, eapPeerStateName(id()), packet[0],
                       packet[1], packetType(packet));
    }
    return sendResponse(s, packet, to(kEapStateMethodWaitReq),
                        "MethodReqIn::eventResponseOut() - calling eapLayerR3SendPacket()");
  }
  EAPPeerState* eventAuthUiResp(EAPPeerSession& s, const uint8_t* record) override { return userInput(s, record); }
  EAPPeerState* eventMethodDone(EAPPeerSession& s) override { return methodDone(s); }
};

class EAPPeerState_MethodDone : public EAPPeerState {
 public:
  EAPPeerState_MethodDone() : EAPPeerState(kEapStateMethodDone) {}
  EAPPeerState* eventResponseOut(EAPPeerSession& s, const uint8_t* packet) override {
    return sendResponse(s, packet, this, "MethodDone::eventResponseOut() - calling eapLayerR3SendPacket()");
  }
  EAPPeerState* eventSuccessIn(EAPPeerSession& s, const uint8_t*) override {
    count(kEapPeerSuccessIn);
    return processEapSuccess(s);
  }
  EAPPeerState* eventFailureIn(EAPPeerSession& s, const uint8_t*) override {
    count(kEapPeerFailureIn);
    return processEapFailure(s);
  }
};

class EAPPeerState_Success : public EAPPeerState {
 public:
  EAPPeerState_Success() : EAPPeerState(kEapStateSuccess) {}
};

class EAPPeerState_Failure : public EAPPeerState {
 public:
  EAPPeerState_Failure() : EAPPeerState(kEapStateFailure) {}
  EAPPeerState* eventFailureIn(EAPPeerSession&, const uint8_t*) override {
    count(kEapPeerFailureIn);
    return this;
  }
};

void releaseEventData(EAPPeerEventRecord* record) {
  if (record->data == nullptr) return;
  if (record->release != nullptr) {
    record->release(record->data);
  } else {
    std::free(record->data);
  }
  record->data = nullptr;
}

// A heap copy of `n` bytes (released by free), or null.
void* eapPeerCopy(const uint8_t* bytes, size_t n) {
  void* copy = std::malloc(n == 0 ? 1 : n);
  if (copy != nullptr && n != 0) std::memcpy(copy, bytes, n);
  return copy;
}

void wipeAndFree(void* data, size_t n) {
  if (data == nullptr) return;
  eapPeerWipe(data, n);
  std::free(data);
}

// Prompt answers carry secrets: their copies are wiped when released.
void releasePromptAnswer(void* data) {
  const auto* head = static_cast<const uint8_t*>(data);
  uint32_t dataLength = 0;
  std::memcpy(&dataLength, head + 24, 4);
  wipeAndFree(data, kAuthPromptHeadSize + static_cast<size_t>(dataLength));
}

// Responses may carry secrets as well.
void releasePacketCopy(void* data) {
  wipeAndFree(data, eapPacketLength(static_cast<const uint8_t*>(data)));
}

uint32_t configU32(const uint8_t* record, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, record + at, 4);
  return v;
}

}  // namespace

const char* eapPeerEventName(uint32_t event) {
  static const char* const kNames[] = {"INIT_SESSION", "REQUEST_IN",  "RESPONSE_OUT", "AUTH_UI_RESP",
                                       "METHOD_DONE",  "SUCCESS_IN", "FAILURE_IN",   "DESTROY_SESSION"};
  return event < 8 ? kNames[event] : "Unknown";
}

const char* eapPeerStateName(uint32_t state) {
  static const char* const kNames[] = {"NONE",           "INIT",        "WAIT_REQ", "REQ_IN",  "METHOD_WAIT_REQ",
                                       "METHOD_REQ_IN", "METHOD_DONE", "SUCCESS",  "FAILURE"};
  return state < 9 ? kNames[state] : "Unknown";
}

const char* eapCodeName(uint32_t code) {
  switch (code) {
    case 1: return "EAP-Request";
    case 2: return "EAP-Response";
    case 3: return "EAP-Success";
    case 4: return "EAP-Failure";
    default: return "Invalid Code";
  }
}

const char* eapMethodDisplayName(const EapMethodDescriptor* method, void* context) {
  if (method == nullptr) return "";
  if (method->getMethodName != nullptr) {
    if (const char* name = method->getMethodName(context)) return name;
  }
  return method->name != nullptr ? method->name : "";
}

void eapPeerSetOutbound(const EapPeerOutbound* outbound) { gPeerOutbound = outbound; }

Status eapPeerRequestUserInput(uint32_t handle, uint8_t* promptRecord) {
  if (gPeerOutbound == nullptr || gPeerOutbound->requestUserInput == nullptr) return kStatusFail;
  return gPeerOutbound->requestUserInput(handle, promptRecord);
}

Status eapAttachMethod(uint32_t handle, uint8_t type, const EapMethodDescriptor* method, void* context) {
  EAPPeerSession* s = gPeerTable != nullptr ? gPeerTable->find(handle) : nullptr;
  if (s == nullptr) return kStatusEapUnknownSession;
  Status status = kStatusSuccess;
  if (s->pending != nullptr) {
    status = kStatusInvalidArg;
  } else {
    s->pendingType = type;
    s->pending = method;
    s->pendingContext = context;
  }
  sessionRelease(s);
  return status;
}

// --- the machine ---------------------------------------------------------------

Status EAPPeerStateMachine::Setup() {
  if (gPeerReady.load()) return kStatusSuccess;
  gPeerTable = new (std::nothrow) EAPPeerSessionTable;
  if (gPeerTable == nullptr) return kStatusNoMemory;
  gPeerStates[kEapStateInit] = new EAPPeerState_Init;
  gPeerStates[kEapStateWaitReq] = new EAPPeerState_WaitReq;
  gPeerStates[kEapStateReqIn] = new EAPPeerState_ReqIn;
  gPeerStates[kEapStateMethodWaitReq] = new EAPPeerState_MethodWaitReq;
  gPeerStates[kEapStateMethodReqIn] = new EAPPeerState_MethodReqIn;
  gPeerStates[kEapStateMethodDone] = new EAPPeerState_MethodDone;
  gPeerStates[kEapStateSuccess] = new EAPPeerState_Success;
  gPeerStates[kEapStateFailure] = new EAPPeerState_Failure;
  gPeerReady.store(true);
  return kStatusSuccess;
}

void EAPPeerStateMachine::Teardown() {
  if (!gPeerReady.exchange(false)) return;
  while (EAPPeerSession* s = gPeerTable->takeFirst()) {
    // Each method is closed once, here; a destroy event still queued finds
    // no session.
    if (s->method != nullptr && s->method->close != nullptr) s->method->close(s->methodContext);
    if (s->pending != nullptr && s->pending->close != nullptr) s->pending->close(s->pendingContext);
    s->method = s->pending = nullptr;
    s->methodContext = s->pendingContext = nullptr;
    sessionRelease(s);
  }
  delete gPeerTable;
  gPeerTable = nullptr;
  for (EAPPeerState*& state : gPeerStates) {
    delete state;
    state = nullptr;
  }
}

bool EAPPeerStateMachine::Ready() { return gPeerReady.load(); }

Status EAPPeerStateMachine::PostEvent(uint32_t event, uint32_t handle, void* data, EapDataRelease release) {
  if (!gPeerReady.load()) {
    krv::evt::report(EV_EAPPEER_SM_NOT_INITIALIZED, kEvtLevelError, "EAPPeerStateMachine::PostEvent()");
    return kStatusFail;
  }
  auto* record = new (std::nothrow) EAPPeerEventRecord{nullptr, event, handle, data, release, 0};
  if (record == nullptr) return kStatusNoMemory;
  record->sequence = gPeerSequence.fetch_add(1, std::memory_order_relaxed) + 1;
  const Status status = eapR3QueuePut(record);
  if (failed(status)) {
    krv::evt::report(EV_EAPPEER_SM_POSTEVENT_FAILED, kEvtLevelError, eapPeerEventName(event), handle, status);
    delete record;  // the caller keeps the data
  }
  return status;
}

Status EAPPeerStateMachine::ProcessEvent(EAPPeerEventRecord* record) {
  if (record == nullptr) {
    krv::evt::report(EV_EAPPEER_SM_EAP_R3_THREAD_CB_NO_DATA, kEvtLevelError);
    return kStatusInvalidArg;
  }
  Status status = kStatusSuccess;
  EAPPeerSession* s = nullptr;
  if (!gPeerReady.load()) {
    krv::evt::report(EV_EAPPEER_SM_NOT_INITIALIZED, kEvtLevelError, "EAPPeerStateMachine::ProcessEvent()");
    status = kStatusFail;
  } else if ((s = gPeerTable->find(record->handle)) == nullptr) {
    krv::evt::report(EV_EAPPEER_SM_INVALID_SESSION, kEvtLevelDebug, record->handle, eapPeerEventName(record->event));
    status = kStatusEapUnknownSession;
  } else {
    EAPPeerState* current = nullptr;
    {
      std::lock_guard guard(s->lock);
      current = s->state;
      s->state = nullptr;
    }
    if (current == nullptr) {
      krv::evt::report(EV_EAPPEER_SM_ERROR_NULL_STATE, kEvtLevelError, s->handle, eapPeerEventName(record->event));
    } else {
      const auto* bytes = static_cast<const uint8_t*>(record->data);
      EAPPeerState* next = nullptr;
      switch (record->event) {
        case kEapPeerInitSession: next = current->eventInitSession(*s); break;
        case kEapPeerRequestIn: next = current->eventRequestIn(*s, bytes); break;
        case kEapPeerResponseOut: next = current->eventResponseOut(*s, bytes); break;
        case kEapPeerAuthUiResp: next = current->eventAuthUiResp(*s, bytes); break;
        case kEapPeerMethodDone: next = current->eventMethodDone(*s); break;
        case kEapPeerSuccessIn: next = current->eventSuccessIn(*s, bytes); break;
        case kEapPeerFailureIn: next = current->eventFailureIn(*s, bytes); break;
        case kEapPeerDestroySession: next = current->eventDestroySession(*s); break;
        default:
          krv::evt::report(EV_EAPPEER_SM_INVALID_STATE_EVENT, kEvtLevelError, s->handle,
                           eapPeerStateName(current->id()), record->event);
          break;
      }
      krv::evt::report(EV_EAPPEER_EAP_STATEMACHINE_EVENT_DEBUG, kEvtLevelDebug, s->handle,
                       eapPeerStateName(current->id()), eapPeerEventName(record->event),
                       next != nullptr ? eapPeerStateName(next->id()) : "NONE");
      std::lock_guard guard(s->lock);
      if (s->state == nullptr && next != nullptr) s->state = next;
    }
    sessionRelease(s);
  }
  releaseEventData(record);
  delete record;
  return status;
}

Status EAPPeerStateMachine::OpenSession(uint32_t handle, uint32_t kind, const uint8_t* config, size_t configBytes) {
  if (!gPeerReady.load()) {
    krv::evt::report(EV_EAPPEER_SM_NOT_INITIALIZED, kEvtLevelError, "EAPPeerStateMachine::OpenSession()");
    return kStatusFail;
  }
  if (config == nullptr || configBytes < 20) return kStatusInvalidArg;
  const uint32_t total = configU32(config, 4);
  const uint32_t userUnits = configU32(config, 8);
  const uint32_t domainUnits = configU32(config, 12);
  if (total < 20 || total > configBytes || userUnits > (total - 20) / 2 || domainUnits > (total - 20) / 2 - userUnits)
    return kStatusInvalidArg;
  auto* s = new (std::nothrow) EAPPeerSession;
  if (s == nullptr) {
    krv::evt::report(EV_EAPPEER_STATEMACHINE_CREATE_SESSION_ERROR, kEvtLevelError, handle, kStatusNoMemory);
    return kStatusNoMemory;
  }
  s->handle = handle;
  s->kind = kind;
  s->config.assign(config, config + total);
  auto unitsAt = [&](size_t unitOffset, uint32_t units) {
    std::u16string text;
    for (uint32_t i = 0; i < units; ++i) {
      char16_t c = 0;
      std::memcpy(&c, config + 20 + 2 * (unitOffset + i), 2);
      if (c == 0) break;
      text.push_back(c);
    }
    return text;
  };
  const std::u16string user = unitsAt(0, userUnits);
  const std::u16string domain = unitsAt(userUnits, domainUnits);
  if (domainUnits != 0) s->identity16 = domain + u"\\";
  s->identity16 += user;
  for (char16_t c : s->identity16) {
    const uint32_t u = c;
    if (u < 0x80) {
      s->identity8.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      s->identity8.push_back(static_cast<char>(0xC0 | (u >> 6)));
      s->identity8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      s->identity8.push_back(static_cast<char>(0xE0 | (u >> 12)));
      s->identity8.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      s->identity8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  s->state = gPeerStates[kEapStateInit];
  if (!gPeerTable->insert(s)) {
    delete s;
    return kStatusEapUnknownSession;
  }
  const Status status = PostEvent(kEapPeerInitSession, handle, nullptr, nullptr);
  if (failed(status)) {
    if (EAPPeerSession* removed = gPeerTable->remove(handle)) sessionRelease(removed);
  }
  return status;
}

Status EAPPeerStateMachine::PacketIn(uint32_t handle, const uint8_t* packet, size_t available) {
  if (packet == nullptr || available < 4) return kStatusEapMalformed;
  const uint16_t length = eapPacketLength(packet);
  Status status = kStatusSuccess;
  uint32_t event = 0;
  switch (packet[0]) {
    case kEapCodeFailure: event = kEapPeerFailureIn; status = length == 4 ? kStatusSuccess : kStatusEapMalformed; break;
    case kEapCodeSuccess: event = kEapPeerSuccessIn; status = length == 4 ? kStatusSuccess : kStatusEapMalformed; break;
    case kEapCodeRequest: event = kEapPeerRequestIn; status = length >= 5 ? kStatusSuccess : kStatusEapMalformed; break;
    default: status = kStatusEapBadPacketCode; break;
  }
  if (succeeded(status) && length > available) status = kStatusEapMalformed;
  if (failed(status)) {
    krv::evt::report(EV_EAPPEER_STATEMACHINE_INVALID_PACKET, kEvtLevelError, handle, status, length,
                     std::span<const uint8_t>(packet, std::min<size_t>(available, 10)));
    return status;
  }
  void* copy = eapPeerCopy(packet, length);
  if (copy == nullptr) return kStatusNoMemory;
  status = PostEvent(event, handle, copy, nullptr);
  if (failed(status)) std::free(copy);
  return status;
}

Status EAPPeerStateMachine::UserInput(uint32_t handle, const uint8_t* record, size_t available) {
  if (record == nullptr || available < kAuthPromptHeadSize) return kStatusInvalidArg;
  const uint32_t dataLength = configU32(record, 24);
  if (dataLength > available - kAuthPromptHeadSize) return kStatusInvalidArg;
  const size_t total = kAuthPromptHeadSize + static_cast<size_t>(dataLength);
  void* copy = eapPeerCopy(record, total);
  if (copy == nullptr) return kStatusNoMemory;
  const Status status = PostEvent(kEapPeerAuthUiResp, handle, copy, releasePromptAnswer);
  if (failed(status)) wipeAndFree(copy, total);
  return status;
}

Status EAPPeerStateMachine::CloseSession(uint32_t handle) {
  return PostEvent(kEapPeerDestroySession, handle, nullptr, nullptr);
}

uint32_t EAPPeerStateMachine::SessionState(uint32_t handle) {
  if (!gPeerReady.load()) return kEapStateNone;
  EAPPeerSession* s = gPeerTable->find(handle);
  if (s == nullptr) return kEapStateNone;
  uint32_t id = kEapStateNone;
  {
    std::lock_guard guard(s->lock);
    if (s->state != nullptr) id = s->state->id();
  }
  sessionRelease(s);
  return id;
}

size_t EAPPeerStateMachine::SessionCount() { return gPeerReady.load() ? gPeerTable->size() : 0; }

Status EAPPeerStateMachine::GetConfig(uint32_t handle, const uint8_t** record, uint32_t* size) {
  if (record == nullptr) return kStatusInvalidArg;
  *record = nullptr;
  if (!gPeerReady.load()) return kStatusEapUnknownSession;
  EAPPeerSession* s = gPeerTable->find(handle);
  if (s == nullptr) return kStatusEapUnknownSession;
  // The session outlives every method call that asks (both run on "eap r3").
  *record = s->config.data();
  if (size != nullptr) *size = static_cast<uint32_t>(s->config.size());
  sessionRelease(s);
  return kStatusSuccess;
}

uint32_t EAPPeerStateMachine::StateCounter(uint32_t state, uint32_t event) {
  if (state == 0 || state > 8 || event > 7 || gPeerStates[state] == nullptr) return 0;
  return gPeerStates[state]->counter(event);
}

size_t EAPPeerStateMachine::SessionIdentity(uint32_t handle, char* buffer, size_t size) {
  if (!gPeerReady.load()) return 0;
  EAPPeerSession* s = gPeerTable->find(handle);
  if (s == nullptr) return 0;
  const size_t n = s->identity8.size();
  if (buffer != nullptr && size > n) {
    std::memcpy(buffer, s->identity8.data(), n);
    buffer[n] = 0;
  }
  sessionRelease(s);
  return n;
}

void eapPeerReleaseResponse(void* packet) { releasePacketCopy(packet); }
