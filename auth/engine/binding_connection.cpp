#include "auth/engine/binding_connection.h"

#include <cstring>

#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/frame_handlers.h"
#include "auth/engine/frame_records.h"
#include "security/session/cipher_material.h"
#include "security/session/cipher_suites.h"
#include "security/session/encrypt_session.h"
#include "security/session/rt_record_protection.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/worker_pools.h"
#include "services/hvx/hvx_services.h"

namespace {

std::atomic<uint32_t>& authBindingIdCounter() {
  static std::atomic<uint32_t> counter{kAuthBindingIdStart};
  return counter;
}

// Process-wide base of the real-time sequence numbers.
std::atomic<uint32_t>& authRtSequenceCounter() {
  static std::atomic<uint32_t> counter{1};
  return counter;
}

void hvxConnectionPut32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

uint32_t hvxConnectionMessageLength(const uint8_t* message) {
  uint32_t body;
  std::memcpy(&body, message, 4);
  return body + message[6] + 2;
}

}  // namespace

uint32_t authBindingIdAfter(uint32_t id) {
  if (id == 0xFFFFFFFFu) return 1;
  if (id == kAuthAllBindings - 1) return kAuthAllBindings + 1;
  return id + 1;
}

uint32_t authNextBindingId() {
  auto& counter = authBindingIdCounter();
  uint32_t old = counter.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = authBindingIdAfter(old);
  } while (!counter.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return next;
}

void authSetBindingIdCounter(uint32_t value) { authBindingIdCounter().store(value); }

// --- c_HvxConnection -------------------------------------------------------------

c_HvxConnection::c_HvxConnection(uint32_t handle, uint32_t* bindingIdOut, uint32_t v)
    : bindingId(authNextBindingId()), tunnelHandle(handle), workItemId(tossNewItemId(kTossPoolCrypto)), value(v) {
  if (bindingIdOut) *bindingIdOut = bindingId;
}

c_HvxConnection::~c_HvxConnection() { freeAllMessages(); }

void c_HvxConnection::freeAllMessages() {
  // The message in flight belongs to the tunnel protocol once its frame took
  // it; only a message not yet taken is ours to free.
  if (inFlight.buffer && bufferHeld) heapFree(inFlight.buffer);
  inFlight = {};
  bufferHeld = 0;
  for (Message& m : waiting) {
    if (m.buffer) heapFree(m.buffer);
    m = {};
  }
}

bool c_HvxConnection::messageWaitingPlacesFull() const { return waiting[kAuthWaitingMessages - 1].buffer != nullptr; }

bool c_HvxConnection::messagePending(uint32_t id) const {
  if (inFlight.buffer && inFlight.id == id) return true;
  for (const Message& m : waiting)
    if (m.buffer && m.id == id) return true;
  return false;
}

bool c_HvxConnection::queueWaiting(uint8_t* message, uint32_t id) {
  for (Message& m : waiting) {
    if (!m.buffer) {
      m = {message, id};
      return true;
    }
  }
  return false;
}

Status c_HvxConnection::sendInFlight(uint8_t* message, uint32_t id) {
  if (id == kAuthKeyExchangeMessageId) keyMessageFlag = 1;
  inFlight = {message, id};
  bufferHeld = 1;
  const Status s = hvxSendBindingMessage(tunnelHandle, bindingId, message, hvxConnectionMessageLength(message));
  if (s < 0) {
    heapFree(message);
    inFlight = {};
    bufferHeld = 0;
    freeAllMessages();
  }
  return s;
}

Status c_HvxConnection::messageDelivered(uint32_t messageId, uint64_t value, Status status,
                                         uint32_t* reason) {
  uint32_t refusal = 0;
  // The tunnel names the delivered message by the buffer it was handed
  // (the report's value), not by the binding's message id.
  const bool namedByBuffer = inFlight.buffer && value == reinterpret_cast<uintptr_t>(inFlight.buffer);
  if (status != 0) {
    refusal = kAuthDeliveryBadStatus;
  } else if (messageId != inFlight.id && !namedByBuffer) {
    refusal = kAuthDeliveryOtherMessage;
  } else if (inFlight.id == 0) {
    refusal = kAuthDeliveryNoMessage;
  } else if (bufferHeld) {
    refusal = kAuthDeliveryNotTaken;
  }
  if (refusal) {
    krv::evt::report(krv::auth::EV_SSI_SEC_MSG_DELIVERY_STATUS_ERR, kEvtLevelError, bindingId, refusal);
    if (reason) *reason = refusal;
    return kStatusSecUnusable;
  }
  // The frame took the bytes; the tunnel gave them back with this report.
  inFlight = {};
  if (!waiting[0].buffer) return kStatusSuccess;
  Message next = waiting[0];
  for (uint32_t i = 0; i + 1 < kAuthWaitingMessages; ++i) waiting[i] = waiting[i + 1];
  waiting[kAuthWaitingMessages - 1] = {};
  if (sendInFlight(next.buffer, next.id) >= 0) return kStatusSuccess;
  krv::evt::report(krv::auth::EV_SSI_SEND_SEC_MSG_ERR, kEvtLevelDebug, bindingId, kAuthDeliverySendFailed);
  if (reason) *reason = kAuthDeliverySendFailed;
  return kStatusSecUnusable;
}

Status c_HvxConnection::makeSignature(AuthTxFrameDescriptor*) { return kStatusFail; }
Status c_HvxConnection::verifySignature(uint32_t, AuthRxFrameDescriptor*) { return kStatusFail; }

Status c_HvxConnection::setDisconnectReason(Status status, uint32_t reason) {
  // The tunnel reads the request's data only; it stays ours.
  uint32_t words[4] = {tunnelHandle, bindingId, static_cast<uint32_t>(status), reason};
  RequestBlock request{};
  request.data = reinterpret_cast<uint8_t*>(words);
  request.length = sizeof words;
  return hvxBindingTerminate(&request);
}

Status c_HvxConnection::reportNegotiation(uint32_t reportValue, uint32_t keyUpdateFlags) {
  auto* sec = static_cast<c_SecHvxConnection*>(this);
  uint32_t params[7] = {};
  if (Encrypt_Session* s = sec->newestSession) {
    s->getFrameParameters(&params[0], &params[1], &params[2], &params[3], &params[4]);
  }
  if (cRtSec* rt = sec->referenceActiveRtSec()) {
    params[5] = rt->blockSize();
    params[6] = rt->tagLength();
    rt->release();
  }
  uint32_t encryptionMsg = 2810;
  bool named = false;
  if (sec->keyExchangeKind != 0) {
    switch (sec->encryptionId) {
      case 1: encryptionMsg = 2812; named = true; break;
      case 2: encryptionMsg = 2813; named = true; break;
      case 5: encryptionMsg = 2814; named = true; break;
      case 6: encryptionMsg = 2815; named = true; break;
      case 7: encryptionMsg = 2816; named = true; break;
      default: break;
    }
  }
  const uint32_t level = (sec->encryptionId == 10 && !named) ? kEvtLevelWarning : kEvtLevelDebug;
  krv::evt::report(krv::auth::EV_SSI_NEGOTIATION_COMPLETE, level, bindingId, encryptionMsg,
                   (keyUpdateFlags & 8) ? 2800u : 2801u);
  return hvxPostBindingParameters(tunnelHandle, bindingId, keyUpdateFlags, sec->keyExchangeKind, sec->encryptionId,
                                  params, reportValue);
}

Status c_HvxConnection::postText(uint32_t v, const char16_t* text) {
  return hvxPostText(tunnelHandle, bindingId, v, text);
}

Status c_HvxConnection::notifyValue(uint32_t v) { return hvxPostBindingState(tunnelHandle, bindingId, v); }

Status c_HvxConnection::indicate(uint32_t code, const void* data, uint32_t length) {
  return hvxPostIndication(tunnelHandle, code, data, length);
}

void c_HvxConnection::flushPendingFrames() {
  auto* clnt = static_cast<c_SecHvxConnectionClnt*>(this);
  // Frames held for a signature or a check leave only through the key
  // exchange's answers; at teardown they complete as cancelled, once.
  if (AuthRxFrameDescriptor* held = verifyFrame) {
    verifyFrame = nullptr;
    hvxRxFrameComplete(tunnelHandle, bindingId, held->frame, 0, nullptr, 0, kStatusCancelled);
  }
  if (AuthTxFrameDescriptor* held = signRequest) {
    signRequest = nullptr;
    hvxTxFrameComplete(tunnelHandle, bindingId, held->frame, kStatusCancelled);
  }
  authTxFrameDrain(clnt, true);
  authRxFrameDrain(clnt, true);
  tossFlushItemWorker(workItemId);
}

// --- c_SecHvxConnection ------------------------------------------------------------

c_SecHvxConnection::c_SecHvxConnection(uint32_t handle, uint32_t* bindingIdOut, uint32_t v)
    : c_HvxConnection(handle, bindingIdOut, v) {
  palLockInit(&lock_);
}

c_SecHvxConnection::~c_SecHvxConnection() {
  releaseSessions();
  material.reset();
  palLockAcquire(&lock_);
  cRtSec* active = activeRtSec_;
  cRtSec* pending = pendingRtSec_;
  activeRtSec_ = pendingRtSec_ = nullptr;
  palLockRelease(&lock_);
  if (active) active->release();
  if (pending) pending->release();
}

Status c_SecHvxConnection::makeSignature(AuthTxFrameDescriptor* request) {
  if (!request || request->signatureFlag != 1) return kStatusFail;
  const uint32_t length = request->messageLength;
  auto* payload = static_cast<uint8_t*>(heapAlloc(fastHeap(), uint64_t{length} + 8, kHeapWipeOnFree));
  if (!payload) return kStatusNoMemory;
  hvxConnectionPut32(payload, request->sequence);
  hvxConnectionPut32(payload + 4, length);
  if (length) std::memcpy(payload + 8, request->messagePosition, length);
  signRequest = request;
  authQueuePostEvent(static_cast<uint32_t>(AuthEventCode::MAKE_SIGNATURE), bindingId, payload);
  heapFree(payload);
  return kStatusSuccess;
}

Status c_SecHvxConnection::verifySignature(uint32_t kind, AuthRxFrameDescriptor* request) {
  if (kind != 1 || !request) return kStatusFail;
  const uint32_t k = request->signatureLength;
  const uint32_t length = request->messageLength;
  auto* payload =
      static_cast<uint8_t*>(heapAlloc(fastHeap(), uint64_t{k} + length + 12, kHeapWipeOnFree));
  if (!payload) return kStatusNoMemory;
  hvxConnectionPut32(payload, request->sequence);
  hvxConnectionPut32(payload + 4, k);
  hvxConnectionPut32(payload + 8, length);
  if (k) std::memcpy(payload + 12, request->signature, k);
  if (length) std::memcpy(payload + 12 + k, request->message, length);
  authQueuePostEvent(static_cast<uint32_t>(AuthEventCode::VERIFY_SIGNATURE), bindingId, payload);
  heapFree(payload);
  return kStatusSuccess;
}

Encrypt_Session* c_SecHvxConnection::createEncryptSession(uint32_t id, uint32_t messageSuite,
                                                          const c_Cipher_Material* m) {
  (void)cryptoSelectImplementation(authSuiteCipherId(messageSuite));
  Encrypt_Session* s = Encrypt_Session::create(id, messageSuite, messageTrailerLength, m);
  if (s && s->state() != Encrypt_Session::kStateReady) {
    s->release();
    s = nullptr;
  }
  return s;
}

Status c_SecHvxConnection::createRtSec(uint32_t realTimeSuite) {
  const uint32_t base = authRtSequenceCounter().fetch_add(1) + 1;
  cRtSec* rt = nullptr;
  if (authSuiteCipherId(realTimeSuite) == 4 && material) {
    if (authSuiteCipherModeId(realTimeSuite) == 2) rt = new (std::nothrow) cRtSecCtr(4);
    if (authSuiteCipherModeId(realTimeSuite) == 3) rt = new (std::nothrow) cRtSecGcm(4);
  }
  Status s = kStatusNoMemory;
  if (rt) {
    s = rt->init(realTimeCipher, realTimeMacLength, material->clientToServer(SessionKey::RTQOR_ENC),
                 material->serverToClient(SessionKey::RTQOR_ENC), material->keyLength(SessionKey::RTQOR_ENC),
                 material->clientToServer(SessionKey::RTQOR_MAC), material->serverToClient(SessionKey::RTQOR_MAC),
                 material->keyLength(SessionKey::RTQOR_MAC), base);
  }
  if (rt && s == kStatusSuccess) {
    installRtSec(rt);
    return kStatusSuccess;
  }
  palLockAcquire(&lock_);
  cRtSec* active = activeRtSec_;
  cRtSec* pending = pendingRtSec_;
  activeRtSec_ = pendingRtSec_ = nullptr;
  palLockRelease(&lock_);
  if (active) active->release();
  if (pending) pending->release();
  if (rt) rt->release();
  return s < 0 ? s : kStatusNoMemory;
}

void c_SecHvxConnection::installRtSec(cRtSec* protection) {
  cRtSec* dropped = nullptr;
  palLockAcquire(&lock_);
  if (activeRtSec_) {
    dropped = pendingRtSec_;
    pendingRtSec_ = protection;
  } else {
    activeRtSec_ = protection;
  }
  palLockRelease(&lock_);
  if (dropped) dropped->release();
}

void c_SecHvxConnection::keepPreviousSession() {
  if (previousSession && previousSession != newestSession) {
    if (receiveSession == previousSession) receiveSession = nullptr;
    if (sendSession == previousSession) sendSession = nullptr;
    previousSession->release();
  }
  previousSession = newestSession;
}

void c_SecHvxConnection::installNewestSession(Encrypt_Session* session) {
  keepPreviousSession();
  newestSession = session;
}

void c_SecHvxConnection::activateRxSession() { receiveSession = newestSession; }
void c_SecHvxConnection::activateTxSession() { sendSession = newestSession; }

void c_SecHvxConnection::releaseSessions() {
  if (previousSession && previousSession != newestSession) previousSession->release();
  if (newestSession) newestSession->release();
  previousSession = newestSession = nullptr;
  receiveSession = sendSession = nullptr;
}

void c_SecHvxConnection::setMaterial(std::unique_ptr<c_Cipher_Material> m) { material = std::move(m); }

cRtSec* c_SecHvxConnection::referenceActiveRtSec() {
  RtLockGuard g(lock_);
  if (activeRtSec_) activeRtSec_->addRef();
  return activeRtSec_;
}

cRtSec* c_SecHvxConnection::referencePendingRtSec() {
  RtLockGuard g(lock_);
  if (pendingRtSec_) pendingRtSec_->addRef();
  return pendingRtSec_;
}

cRtSec* c_SecHvxConnection::referenceSendRtSec() {
  RtLockGuard g(lock_);
  cRtSec* p = pendingRtSec_ ? pendingRtSec_ : activeRtSec_;
  if (p) p->addRef();
  return p;
}

void c_SecHvxConnection::promotePendingRtSec() {
  cRtSec* former = nullptr;
  palLockAcquire(&lock_);
  if (pendingRtSec_) {
    former = activeRtSec_;
    activeRtSec_ = pendingRtSec_;
    pendingRtSec_ = nullptr;
  }
  palLockRelease(&lock_);
  if (former) former->release();
}

bool c_SecHvxConnection::hasActiveRtSec() {
  RtLockGuard g(lock_);
  return activeRtSec_ != nullptr;
}

bool c_SecHvxConnection::hasPendingRtSec() {
  RtLockGuard g(lock_);
  return pendingRtSec_ != nullptr;
}

// --- c_SecHvxConnectionClnt ----------------------------------------------------------

c_SecHvxConnectionClnt::c_SecHvxConnectionClnt(uint32_t handle, uint32_t* bindingIdOut, uint32_t v)
    : c_SecHvxConnection(handle, bindingIdOut, v) {}

c_SecHvxConnectionClnt::~c_SecHvxConnectionClnt() {
  // Queued outgoing frames are protected with the sessions still held, so
  // the frames go before the sessions.
  flushPendingFrames();
}

int c_SecHvxConnectionClnt::deliverMessage(AuthRxFrameDescriptor* frame, uint8_t deliveryByte) {
  const uint32_t length = frame->messageLength;
  auto* payload = static_cast<uint8_t*>(heapAlloc(fastHeap(), uint64_t{length} + 10, kHeapWipeOnFree));
  if (!payload) return 1;
  hvxConnectionPut32(payload, length);
  hvxConnectionPut32(payload + 4, frame->sequence);
  payload[8] = deliveryByte;
  payload[9] = 0;
  if (length) std::memcpy(payload + 10, frame->message, length);
  authQueuePostEvent(static_cast<uint32_t>(AuthEventCode::RX_MESSAGE), bindingId, payload);
  heapFree(payload);
  return 1;
}
