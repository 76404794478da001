#include "auth/engine/eap_r3_service.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "auth/engine/auth_events.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/ima_service.h"
#include "auth/engine/prompt_events.h"
#include "core/orchestrator.h"
#include "core/heap.h"
#include "core/instrument_registry.h"
#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "services/auth/auth_services.h"

namespace eap_r3_service {

constexpr uint32_t kEapR3HeadOffset = sizeof(RequestBlock);
std::atomic<EapR3SessionHandler> gSessionHandler{nullptr};

struct EapR3State {
  PacketQueue* queue = nullptr;
  std::mutex lock;  // the wake event
  std::condition_variable wake;
  bool signalled = false;
  PalThread* thread = nullptr;
  std::mutex startLock;
  std::condition_variable started;
  bool running = false;
};

EapR3State& eapR3() {
  static EapR3State s;
  return s;
}

void setWake(bool on) {
  EapR3State& s = eapR3();
  std::lock_guard<std::mutex> g(s.lock);
  s.signalled = on;
  if (on) s.wake.notify_all();
}

uint32_t eapR3ServiceMain(PalThread*) {
  EapR3State& s = eapR3();
  {
    std::lock_guard<std::mutex> g(s.startLock);
    s.running = true;
  }
  s.started.notify_all();
  for (;;) {
    eapR3WaitMessage();
    RequestBlock* m = nullptr;
    if (eapR3TakeMessage(&m) != kStatusSuccess || !m) continue;
    const bool stop = eapR3Head(m)->kind == kEapR3Shutdown;
    if (!stop) eapR3ServiceDispatch(m);
    eapR3FreeMessage(m);
    if (stop) return 0;
  }
}

constexpr uint32_t kInstrumentCodeSvc3 = fourCc('s', 'v', 'c', '3');
constexpr uint32_t kInstrumentCodeEap3 = fourCc('e', 'a', 'p', '3');

Status eapR3Configure() { return eapR3ServiceThread(); }
Status eapR3Nothing() { return kStatusSuccess; }
Status eapR3Shutdown() {
  eapR3ServiceStop();
  return kStatusSuccess;
}

constinit orchestra::Instrument g_eapR3{
    .conductorCode = orchestra::kConductorCodeEngine,
    .code = kInstrumentCodeSvc3,
    .groupCode = 0,
    .displayName = "Service R3",
    .requiredCodes = {kInstrumentCodeEap3, kInstrumentCodeAlt},
    .requiredCount = 2,
    .configure = {.plain = eapR3Configure},
    .start = {.plain = eapR3Nothing},
    .shutdown = {.plain = eapR3Shutdown},
    .cleanup = {.plain = eapR3Nothing},
};
orchestra::Registration g_eapR3Node{};

}  // namespace eap_r3_service

using namespace eap_r3_service;

Status eapR3QueueInit() {
  EapR3State& s = eapR3();
  if (s.queue) return kStatusSuccess;
  s.queue = pktQueueCreate(kEapR3QueueLimit, fourCc('e', 'r', '3', 'q'));
  setWake(false);
  return s.queue ? kStatusSuccess : kStatusNoMemory;
}

void eapR3QueueDeinit() {
  EapR3State& s = eapR3();
  if (!s.queue) return;
  RequestBlock* m = nullptr;
  while (pktQueueRemoveHead(s.queue, &m) >= 0 && m) eapR3FreeMessage(m);
  pktQueueFree(s.queue);
  s.queue = nullptr;
}

RequestBlock* eapR3AllocMessage(uint32_t size, uint32_t kind, uint32_t bindingId) {
  const uint64_t total = uint64_t{kEapR3HeadOffset} + (size < sizeof(EapR3MessageHead) ? sizeof(EapR3MessageHead) : size);
  auto* m = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), total, kHeapWipeOnFree));
  if (!m) {
    krv::evt::report(krv::auth::EV_SSI_ERR_CREATE_SEC_R3_CALL, kEvtLevelError, kind, size);
    return nullptr;
  }
  std::memset(m, 0, total);
  EapR3MessageHead* h = eapR3Head(m);
  h->kind = kind;
  h->size = static_cast<uint32_t>(total - kEapR3HeadOffset);
  h->context = bindingId;
  return m;
}

EapR3MessageHead* eapR3Head(RequestBlock* m) {
  return reinterpret_cast<EapR3MessageHead*>(reinterpret_cast<uint8_t*>(m) + kEapR3HeadOffset);
}

void eapR3FreeMessage(RequestBlock* m) {
  if (m) heapFree(m);
}

Status eapR3PostMessage(RequestBlock* m) {
  EapR3State& s = eapR3();
  if (!s.queue || !m) return kStatusFail;
  // Beyond the limit the queue still takes it and counts an overflow.
  const Status st = pktQueueInsertTail(s.queue, m);
  if (st >= 0) setWake(true);
  return st;
}

Status eapR3TakeMessage(RequestBlock** out) {
  EapR3State& s = eapR3();
  *out = nullptr;
  if (!s.queue) return makeStatus(0x80000009);
  std::lock_guard<std::mutex> g(s.lock);
  if (pktQueueRemoveHead(s.queue, out) < 0 || !*out) {
    s.signalled = false;
    return makeStatus(0x80000009);
  }
  s.signalled = pktQueueDepth(s.queue) > 0;
  return kStatusSuccess;
}

Status eapR3PeekMessage(RequestBlock** out) {
  EapR3State& s = eapR3();
  *out = nullptr;
  if (!s.queue || pktQueuePeekHead(s.queue, out) < 0 || !*out) return makeStatus(0x80000009);
  return kStatusSuccess;
}

void eapR3WaitMessage() {
  EapR3State& s = eapR3();
  std::unique_lock<std::mutex> g(s.lock);
  s.wake.wait(g, [&] { return s.signalled; });
}

uint32_t eapR3Overflows() {
  EapR3State& s = eapR3();
  if (!s.queue) return 0;
  RtLockGuard g(s.queue->lock);
  return s.queue->overflows;
}

void eapR3SetSessionHandler(EapR3SessionHandler handler) { eap_r3_service::gSessionHandler.store(handler); }

namespace {
AuthEapSlots& eapSlotStore() {
  static AuthEapSlots slots;
  return slots;
}
}  // namespace

void authSetEapSlots(const AuthEapSlots& slots) { eapSlotStore() = slots; }
const AuthEapSlots& authEapSlots() { return eapSlotStore(); }

void eapR3ServiceDispatch(RequestBlock* m) {
  EapR3MessageHead* h = eapR3Head(m);
  switch (h->kind) {
    case kEapR3Readiness: {
      uint8_t result[64] = {};
      const EapR3MessageHead head{kEapR3ReadinessResult, sizeof result, h->context};
      std::memcpy(result, &head, sizeof head);
      authPostEvent(static_cast<uint32_t>(AuthEventCode::ZANSERV_READY), h->context, sizeof result, result);
      break;
    }
    case kEapR3OpenSession:
    case kEapR3PacketIn:
    case kEapR3UserInput:
    case kEapR3CloseSession:
      if (auto handler = eap_r3_service::gSessionHandler.load()) handler(m);
      break;
    default:
      // The certificate work of implicit authentication (56 to 64).
      imaServiceDispatch(m);
      break;
  }
}

Status eapR3ServiceThread() {
  EapR3State& s = eapR3();
  if (s.thread) return kStatusSuccess;
  if (eapR3QueueInit() != kStatusSuccess) return kStatusNoMemory;
  {
    std::lock_guard<std::mutex> g(s.startLock);
    s.running = false;
  }
  const Status st = palThreadCreate(&s.thread, eapR3ServiceMain, nullptr, "eap r3 service");
  if (st != kStatusSuccess) {
    s.thread = nullptr;
    return st;
  }
  std::unique_lock<std::mutex> g(s.startLock);
  s.started.wait(g, [&] { return s.running; });
  return kStatusSuccess;
}

void eapR3ServiceStop() {
  EapR3State& s = eapR3();
  if (!s.thread) return;
  RequestBlock* stop = eapR3AllocMessage(64, kEapR3Shutdown, 0x4031966);
  if (stop && eapR3PostMessage(stop) < 0) eapR3FreeMessage(stop);
  palThreadJoin(s.thread);
  palThreadClose(s.thread);
  s.thread = nullptr;
}

void registerEapR3Component() {
  static std::once_flag once;
  std::call_once(once, [] { orchestra::registerInstrument(&g_eapR3Node, orchestra::kConductorCodeEngine, &g_eapR3); });
}
