#include "auth/engine/auth_thread.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "auth/auth_entity_services.h"
#include "services/auth/auth_services.h"
#include "auth/console_user_monitor.h"
#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_entity_table.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/bind_machine.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/eap_r3_service.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/frame_handlers.h"
#include "auth/engine/frame_records.h"
#include "auth/engine/binding_connection.h"
#include "auth/engine/keyx_machine.h"
#include "services/hvx/hvx_services.h"
#include "crypto/random_pool.h"
#include "security/session/cipher_suites.h"
#include "security/session/crypto_events.h"
#include "core/orchestrator.h"
#include "core/heap.h"
#include "core/instrument_registry.h"
#include "core/runtime_components.h"
#include "core/tick_count.h"
#include "core/worker_pools.h"
#include "config/config_store.h"
#include "config/named_settings.h"

namespace {

constexpr uint32_t ac(AuthEventCode c) { return static_cast<uint32_t>(c); }

// Router state: the "auth" thread only (atomics so that tests and entry
// points may read it).
struct AuthRouter {
  uint32_t lastBindingId = 0;
  std::atomic<bool> tooManyUsers{false};
  bool serviceStarted = false;
};

AuthRouter& authRouter() {
  static AuthRouter r;
  return r;
}

PalThread*& authThreadHandle() {
  static PalThread* t = nullptr;
  return t;
}

// Frame records of bindings that no longer exist complete as cancelled,
// so that the tunnel protocol gets every frame back once.
bool authCompleteFrameCancelled(AuthEventRecord* r) {
  switch (static_cast<AuthEventCode>(r->code)) {
    case AuthEventCode::RX_FRAME: {
      auto* f = authFrameDescriptor<AuthRxFrameDescriptor>(r);
      hvxRxFrameComplete(f->tunnelHandle, f->bindingId, f->frame, 0, nullptr, 0, kStatusAuthFrameCancelled);
      return true;
    }
    case AuthEventCode::TX_FRAME: {
      auto* f = authFrameDescriptor<AuthTxFrameDescriptor>(r);
      hvxTxFrameComplete(f->tunnelHandle, f->bindingId, f->frame, kStatusAuthFrameCancelled);
      return true;
    }
    case AuthEventCode::RX_RTFRAME: {
      auto* f = authFrameDescriptor<AuthRxRtFrameDescriptor>(r);
      hvxRxRtFrameComplete(f->tunnelHandle, f->frame, 0, kStatusAuthFrameCancelled);
      return true;
    }
    case AuthEventCode::TX_RTFRAME: {
      auto* f = authFrameDescriptor<AuthTxRtFrameDescriptor>(r);
      hvxTxRtFrameComplete(f->tunnelHandle, f->frame, kStatusAuthFrameCancelled);
      return true;
    }
    default:
      return false;
  }
}

void authUpdateLastBindingId(uint32_t id) {
  uint32_t& last = authRouter().lastBindingId;
  if (id > kAuthAllBindings) {
    if (id > last && last >= 0x402F257u) last = id;
  } else if ((id <= 10000 && last > kAuthAllBindings) || id > last) {
    last = id;
  }
}

// An event the router drops: frames still complete (cancelled) and a
// BINDING's connection goes back to the tunnel protocol, once.
void authDropEvent(AuthEventRecord* r) {
  if (authCompleteFrameCancelled(r)) return;
  if (r->code != ac(AuthEventCode::BINDING) || r->payloadLength < sizeof(void*)) return;
  c_SecHvxConnectionClnt* c;
  std::memcpy(&c, r->payload(), sizeof c);
  if (!c) return;
  const uint32_t handle = c->tunnelHandle;
  delete c;
  hvxUnbindComplete(handle);
}

uint32_t authPayloadEntity(const AuthEventRecord* r) {
  uint32_t e = 0xFFFFFFFFu;
  if (r->payloadLength >= 4) std::memcpy(&e, r->payload(), 4);
  return e;
}

// Broadcasts of id 0x4031966; false when the code is not one.
bool authFanOut(AuthEventRecord* r) {
  const auto code = static_cast<AuthEventCode>(r->code);
  if (code == AuthEventCode::DELETE_ALL_CONNECTIONS) {
    for (BndCtx* b = authBindingTableNext(nullptr); b; b = authBindingTableNext(b))
      authPostEventFront(ac(AuthEventCode::ERROR), b->bindingIdValue, r->payloadLength, r->payload());
    return true;
  }
  if (r->id != kAuthAllBindings) return false;
  switch (code) {
    case AuthEventCode::USER_AT_DESKTOP: {
      const uint32_t e = authPayloadEntity(r);
      for (BndCtx* b = authBindingTableNext(nullptr); b; b = authBindingTableNext(b)) {
        if ((b->bound && b->awaitingUser) || b->awaitingUserAtTray) {
          authQueuePostEvent(r->code, b->bindingIdValue, &e);
        } else if (b->bound && b->authenticationMode == 8 && !b->userAuthenticated) {
          const AuthStatusRecord refused{static_cast<uint32_t>(kStatusAuthRejected), 129, 0, 0, 0, 529, e};
          authQueuePostEvent(ac(AuthEventCode::ERROR), b->bindingIdValue, &refused);
        }
      }
      return true;
    }
    case AuthEventCode::USER_AT_DESKTOP_WITH_TRAY: {
      const uint32_t e = authPayloadEntity(r);
      for (BndCtx* b = authBindingTableNext(nullptr); b; b = authBindingTableNext(b))
        if (!b->bound && b->awaitingUserAtTray) authQueuePostEvent(r->code, b->bindingIdValue, &e);
      return true;
    }
    case AuthEventCode::SESSION_RESUMED: {
      BndCtx* first = authBindingTableNext(nullptr);
      if (first && first->bound) authQueuePostEvent(r->code, first->bindingIdValue, nullptr);
      return true;
    }
    case AuthEventCode::ZANSERV_STARTED:
      if (!authRouter().serviceStarted) {
        authRouter().serviceStarted = true;
        for (BndCtx* b = authBindingTableNext(nullptr); b; b = authBindingTableNext(b))
          authPostEventFront(r->code, b->bindingIdValue, 0, nullptr);
      }
      return true;
    case AuthEventCode::CHECK_SMARTCARD_VALIDITY:
    case AuthEventCode::CHECK_USER_COUNT: {
      BndCtx* first = authBindingTableNext(nullptr);
      if (first) authQueuePostEvent(r->code, first->bindingIdValue, nullptr);
      return true;
    }
    default:
      return false;
  }
}

AuthEntityEventObserver& authEntityEventObserver() {
  static AuthEntityEventObserver observer = nullptr;
  return observer;
}

void authHandleEntityEvent(AuthEventRecord* r) {
  if (AuthEntityEventObserver observe = authEntityEventObserver()) observe(*r);
  AuthEntityTableServices& table = authEntityTable();
  uint32_t words[2] = {0, 0};
  std::memcpy(words, r->payload(), std::min<uint32_t>(r->payloadLength, sizeof words));
  switch (r->code) {
    case 1002: table.authEntityOnDesktopUserLogoff(words[0]); break;
    case 1008: table.authEntityReportConnectionState(words[0], words[1]); break;
    case 1011: table.authEntityOnUserConnected(r->id, words[0], words[1]); break;
    default: break;
  }
}

// --- the engine behind auth_services.h ------------------------------------------

class AuthEngineImpl final : public AuthEngineServices, public AuthBindingServices {
 public:
  uint32_t authEntityFindByKey(uint32_t key) override { return authEntityTable().authEntityFindByKey(key); }
  Status authEntityOnUserAtDesktop(uint32_t key, const char16_t* name) override {
    return authEntityTable().authEntityOnUserAtDesktop(key, name);
  }
  Status authEntityOnUserAtTray(uint32_t key) override { return authEntityTable().authEntityOnUserAtTray(key); }
  void authEntityMarkLoggedOff(uint32_t id) override { authEntityTable().authEntityMarkLoggedOff(id); }
  void authPostEntityEvent(AuthEntityEventCode code, uint32_t id, uint32_t, const void* payload) override {
    authQueuePostEntityEvent(static_cast<uint32_t>(code), id, payload);
  }
  void authPostEvent(uint32_t code, uint32_t id, uint32_t, const void* payload) override {
    authQueuePostEvent(code, id, payload);
  }
  Status authClearCredentials() override {
    // The stored fast-reconnect token goes and the browser is flushed in
    // any case; the credentials only when exactly one user has an entity.
    krv::configDeleteValue("FRToken", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
    krv::configSetDword(1, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState);
    if (authEntityTable().authEntityRegularCount() != 1) return kStatusAuthNoSingleEntity;
    const Status s = authEntityTable().authEntityResetSoleCredentials();
    if (s != kStatusSuccess) return kStatusAuthNoSingleEntity;
    krv::evt::report(krv::auth::EV_ZAN_CREDS_CLEARED, kEvtLevelInfo);
    return kStatusSuccess;
  }
  Status authPostStatusNotice(uint32_t kind, uint32_t v, const char16_t* text) override {
    // Kind 0 always; 5, 13 and 14 only while credential dialogs are allowed
    // (the store's isDialogQuellEnabled answers that question).
    const bool dialogKind = kind == 5 || kind == 13 || kind == 14;
    if (kind == 0 || (dialogKind && krv::isDialogQuellEnabled())) authEntityTable().authEntityPostNotice(kind, v, text);
    return kStatusSuccess;
  }

  Status authNewBinding(uint32_t handle, const void*, uint32_t* bindingId, uint32_t protocol, uint8_t flagA,
                        uint8_t flagB, uint32_t entityId, uint32_t sessionValue) override;
  Status authPostRxFrame(uint32_t handle, uint32_t bindingId, AuthEventRecord* record, RequestBlock* frame,
                         const uint8_t* header, uint32_t headerLength, uint32_t sequence, const uint8_t* aad,
                         uint32_t aadLength) override {
    if (!record) return kStatusFail;
    auto* f = authFrameRecordStart<AuthRxFrameDescriptor>(record, AuthEventCode::RX_FRAME, bindingId);
    f->tunnelHandle = handle;
    f->bindingId = bindingId;
    f->frame = frame;
    f->header = header;
    f->headerLength = headerLength;
    f->sequence = sequence;
    f->associatedData = aad;
    f->associatedLength = aadLength;
    authQueuePostRecord(record);
    return kStatusSuccess;
  }
  Status authPostTxFrame(uint32_t handle, uint32_t bindingId, AuthEventRecord* record, void* message,
                         uint8_t* headerArea, uint32_t sequence, void* frame, RequestBlock* chain,
                         uint32_t reservedLength, uint32_t* checksumDestination, RequestBlock* checksumSource,
                         uint32_t checksumLength, uint8_t typeByte, const uint8_t* aad,
                         uint32_t aadLength) override {
    if (!record) return kStatusFail;
    auto* f = authFrameRecordStart<AuthTxFrameDescriptor>(record, AuthEventCode::TX_FRAME, bindingId);
    f->tunnelHandle = handle;
    f->bindingId = bindingId;
    f->messageBuffer = static_cast<uint8_t*>(message);
    f->headerArea = headerArea;
    f->sequence = sequence;
    f->frame = frame;
    f->chain = chain;
    f->reservedLength = reservedLength;
    f->checksumDestination = checksumDestination;
    f->checksumSource = checksumSource;
    f->checksumLength = checksumLength;
    f->typeByte = typeByte;
    f->associatedData = aad;
    f->associatedLength = aadLength;
    authQueuePostRecord(record);
    return kStatusSuccess;
  }
  Status authPostRxRtFrame(uint32_t handle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                           uint8_t* recordBytes, uint32_t totalLength, uint32_t headerLength,
                           uint32_t connectionValue, const uint64_t* sequence) override {
    if (!record) return kStatusFail;
    auto* f = authFrameRecordStart<AuthRxRtFrameDescriptor>(record, AuthEventCode::RX_RTFRAME, bindingId);
    f->tunnelHandle = handle;
    f->bindingId = bindingId;
    f->frame = frame;
    f->recordBytes = recordBytes;
    f->totalLength = totalLength;
    f->headerLength = headerLength;
    f->connectionValue = connectionValue;
    f->sequence = sequence;
    authQueuePostRecord(record);
    return kStatusSuccess;
  }
  Status authPostTxRtFrame(uint32_t handle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                           RequestBlock* frameChain, uint32_t connectionValue, const uint64_t* sequence) override {
    if (!record) return kStatusFail;
    auto* f = authFrameRecordStart<AuthTxRtFrameDescriptor>(record, AuthEventCode::TX_RTFRAME, bindingId);
    f->tunnelHandle = handle;
    f->bindingId = bindingId;
    f->frame = frame;
    f->frameChain = frameChain;
    f->connectionValue = connectionValue;
    f->sequence = sequence;
    authQueuePostRecord(record);
    return kStatusSuccess;
  }
  uint32_t authTxFrameRecordSize() override { return kAuthFrameRecordSize; }
  Status authVerifyFrameChecksum(uint32_t, uint32_t, const RequestBlock* chain, uint32_t length,
                                 const uint32_t* expected) override {
    if (!expected) return kStatusInvalidArg;
    return authFrameChecksum(chain, length) == *expected ? kStatusSuccess : kStatusFail;
  }
  void authPostMsgDeliveryStatus(uint32_t messageId, uint32_t bindingId, uint64_t v, uint32_t v2,
                                 uint32_t v3) override {
    const AuthDeliveryStatus d{messageId, v, v2, v3, 0};
    authQueuePostEvent(ac(AuthEventCode::MSG_DELIVERY_STATUS), bindingId, &d);
  }
  void authPostNoRedirection(uint32_t bindingId) override {
    authQueuePostEvent(ac(AuthEventCode::NO_REDIRECTION), bindingId, nullptr);
  }
  Status authPostSsiRelease(uint32_t, uint32_t bindingId, uint32_t reason, uint32_t value2) override {
    krv::evt::report(krv::auth::EV_SSI_RELEASE_CONTEXT, kEvtLevelDebug, bindingId, reason, reason + 34000);
    const AuthStatusRecord r{0, reason, 0, value2, 0, 474, 0xFFFFFFFFu};
    authQueuePostEvent(ac(AuthEventCode::SSI_RELEASE), bindingId, &r);
    return kStatusSuccess;
  }

 private:
  // Fills the record header (kind 1, foreign memory) and zeroes the descriptor.
  template <class Descriptor>
  static Descriptor* authFrameRecordStart(AuthEventRecord* r, AuthEventCode code, uint32_t bindingId) {
    r->link = {};
    r->kind = kAuthRecordEvent;
    r->flags = kAuthRecordForeign;
    r->code = static_cast<uint32_t>(code);
    r->id = bindingId;
    r->payloadLength = sizeof(Descriptor);
    r->reserved = 0;
    auto* f = authFrameDescriptor<Descriptor>(r);
    std::memset(static_cast<void*>(f), 0, sizeof(Descriptor));
    return f;
  }
};

AuthEngineImpl& authEngineImpl() {
  static AuthEngineImpl engine;
  return engine;
}

Status AuthEngineImpl::authNewBinding(uint32_t handle, const void*, uint32_t* bindingId, uint32_t protocol,
                                      uint8_t flagA, uint8_t flagB, uint32_t entityId, uint32_t sessionValue) {
  if (!authQueueCurrent() || authRouter().tooManyUsers.load() || authEntityTable().authEntityOutOfIds())
    return kStatusAuthNotRunning;
  auto* connection = new (std::nothrow) c_SecHvxConnectionClnt(handle, bindingId, protocol);
  if (!connection) return kStatusAuthNotRunning;
  connection->waitForUser = flagA;
  connection->userOnly = flagB;
  connection->sessionValue = sessionValue;
  const uint32_t id = connection->bindingId;
  // The BINDING record is made first, so that a binding whose record cannot
  // be made is refused rather than lost.
  AuthEventRecord* binding = authMakeEventRecord(ac(AuthEventCode::BINDING), id, &connection);
  if (!binding) {
    delete connection;
    return kStatusAuthNotRunning;
  }
  krv::evt::report(krv::auth::EV_SSI_BIND_SECURE_CONTEXT, kEvtLevelDebug, id, handle);
  hvxHoldConnection(handle);
  authQueuePostRecord(binding);
  if (entityId == kAuthDefaultEntity) return kStatusSuccess;
  if (isValidEntityId(entityId)) {
    const uint32_t payload[2] = {id, sessionValue};
    authQueuePostEntityEvent(1011, entityId, payload);
  } else if (entityId == kAuthEntityNone && authEntityTable().authEntityRegularCount() >= 1) {
    authQueuePostEvent(ac(AuthEventCode::RECONNECT_ALL_ENTITIES), id, nullptr);
  }
  return kStatusSuccess;
}

void authFreeHandledRecord(AuthEventRecord* r) {
  if (r->flags & kAuthRecordForeign) return;
  if (r->kind == kAuthRecordStop) {
    heapFree(r);
  } else {
    authFreeEventRecord(r);
  }
}

uint32_t authThreadEntry(PalThread* thread) { return authThreadMain(thread); }

Status authConfigurePhase() { return authCreateThread(); }
Status authStartPhase() { return authStartThread(); }
Status authShutdownPhase() {
  authStopThread();
  return kStatusSuccess;
}
Status authCleanupPhase() {
  authShutdown();
  return kStatusSuccess;
}

constinit orchestra::Instrument g_auth{
    .conductorCode = orchestra::kConductorCodeEngine,
    .code = kInstrumentCodeAuth,
    .groupCode = 0,
    .displayName = "Ring 0 Auth",
    .requiredCodes = {kInstrumentCodeTimer, kInstrumentCodeToss, kAuthRequiresSil, kInstrumentCodeAlt},
    .requiredCount = 4,
    .configure = {.plain = authConfigurePhase},
    .start = {.plain = authStartPhase},
    .shutdown = {.plain = authShutdownPhase},
    .cleanup = {.plain = authCleanupPhase},
};
orchestra::Registration g_authNode{};

}  // namespace

void registerAuthComponent() {
  static std::once_flag once;
  std::call_once(once, [] { orchestra::registerInstrument(&g_authNode, orchestra::kConductorCodeEngine, &g_auth); });
}

const orchestra::Instrument& authInstrument() { return g_auth; }

uint32_t authRouterLastBindingId() { return authRouter().lastBindingId; }

// --- life cycle ----------------------------------------------------------------

Status authCreateThread() {
  if (authQueueCreate() != kStatusSuccess) return kStatusFail;
  AuthRouter& r = authRouter();
  r.lastBindingId = 0;
  r.tooManyUsers = false;
  r.serviceStarted = false;
  authInit();
  cryptoStart();
  krv::evt::report(krv::auth::EV_SSI_CRYPTO_INITIALIZED, kEvtLevelInfo);
  // The key exchange machine, unless a test installed its own.
  if (!authMachineMakers().keyExchange) {
    AuthMachineMakers makers = authMachineMakers();
    makers.keyExchange = authMakeKeyExchangeTreeCtx;
    authSetMachineMakers(makers);
  }
  // The Binding and Bound machines, unless a test installed its own.
  if (!authMachineMakers().binding && !authMachineMakers().bound) {
    AuthMachineMakers makers = authMachineMakers();
    makers.binding = authMakeBindingTreeCtx;
    makers.bound = authMakeBoundTreeCtx;
    authSetMachineMakers(makers);
  }
  // The process-wide entity table, unless one is installed already (a test's).
  if (!authEntityTableInstalled()) setAuthEntityTableServices(&authEntityTableInstance());
  const Status table = authEntityTable().authEntityInit();
  if (table != kStatusSuccess) {
    krv::evt::report(krv::ssi::EV_SSI_CRYPTO_FAIL, kEvtLevelError, "authCreateThread - entityInit", table);
    authQueueDestroy();
    return kStatusNotInitialized;
  }
  eapR3QueueInit();
  tossConfigurePool("toss-crypto", kTossPoolCrypto, 0, 4, 2);
  setAuthEngineServices(&authEngineImpl());
  setAuthBindingServices(&authEngineImpl());
  return kStatusSuccess;
}

Status authInit() {
  // The random pool once, with the current tick mixed in. The EAP service
  // queue and the policy engine's system-event subscription belong to units
  // not built yet; the resume notice reaches the engine through
  // authOnSystemEvent. The EAP layer table comes through its slot.
  randomPoolInit();
  const uint32_t tick = getTickCountMs();
  randomPoolAddEntropy(&tick, sizeof tick);
  if (authEapSlots().installLayerTable != nullptr) authEapSlots().installLayerTable();
  return kStatusSuccess;
}

Status authStartThread() {
  const Status s = palThreadCreate(&authThreadHandle(), authThreadEntry, nullptr, "auth");
  consoleUserMonitorStart(authConsoleUsersChanged);
  return s;
}

void authStopThread() {
  AuthEventQueue* q = authQueueCurrent();
  if (!q) return;
  authQueuePostStop(q);
  if (PalThread* t = authThreadHandle()) {
    palThreadJoin(t);
    palThreadClose(t);
    authThreadHandle() = nullptr;
  }
}

void authShutdown() {
  consoleUserMonitorStop();
  setAuthBindingServices(nullptr);
  setAuthEngineServices(nullptr);
  authEntityTable().authEntityShutdown();
  if (&authEntityTable() == &authEntityTableInstance()) setAuthEntityTableServices(nullptr);
  if (authMachineMakers().keyExchange == authMakeKeyExchangeTreeCtx) {
    AuthMachineMakers makers = authMachineMakers();
    makers.keyExchange = nullptr;
    authSetMachineMakers(makers);
  }
  if (authMachineMakers().binding == authMakeBindingTreeCtx) {
    AuthMachineMakers makers = authMachineMakers();
    makers.binding = nullptr;
    makers.bound = nullptr;
    authSetMachineMakers(makers);
  }
  authBindingTableDestroy();
  // What is still queued: frames go back to the tunnel as cancelled (each
  // once), everything else is freed.
  if (AuthEventQueue* q = authQueueCurrent()) {
    while (AuthEventRecord* r = authQueuePopFront(q)) {
      if (r->kind == kAuthRecordEvent) authDropEvent(r);
      authFreeHandledRecord(r);
    }
  }
  authQueueDestroy();
  eapR3QueueDeinit();
}

// --- the thread ------------------------------------------------------------------

uint32_t authThreadMain(PalThread*) {
  AuthEventQueue* q = authQueueCurrent();
  if (!q) return 0;
  for (;;) {
    authQueueWait(q);
    if (authDrainQueue()) return 0;
    authQueueClearWake(q);
    // Records pushed after the first drain emptied the list but before the
    // flag was cleared did not signal: this drain takes them.
    if (authDrainQueue()) return 0;
  }
}

bool authDrainQueue() {
  AuthEventQueue* q = authQueueCurrent();
  if (!q) return false;
  bool stop = false;
  // A run of frame records completes in bulk: the tunnel wakes each
  // connection once per run (at most kFrameRun records), not once per frame.
  constexpr uint32_t kFrameRun = 32;
  uint32_t held = 0;
  while (AuthEventRecord* r = authQueuePopFront(q)) {
    const bool frame = r->kind == kAuthRecordEvent && (r->code == static_cast<uint32_t>(AuthEventCode::TX_FRAME) ||
                                                       r->code == static_cast<uint32_t>(AuthEventCode::RX_FRAME));
    if (held && (!frame || held == kFrameRun)) {
      hvxReleaseFrameWakeups();
      held = 0;
    }
    if (frame && held++ == 0) hvxHoldFrameWakeups();
    // A frame's record lives in the tunnel's frame, which its completion
    // may free while the record is handled: it is not read afterwards.
    if (r->flags & kAuthRecordForeign) {
      if (r->kind == kAuthRecordEvent) authProcessEvent(r);
      continue;
    }
    switch (r->kind) {
      case kAuthRecordStop: stop = true; break;
      case kAuthRecordEvent: authProcessEvent(r); break;
      case kAuthRecordEntityEvent: authHandleEntityEvent(r); break;
      default: break;
    }
    authFreeHandledRecord(r);
  }
  if (held) hvxReleaseFrameWakeups();
  return stop;
}

void authProcessEvent(AuthEventRecord* r) {
  AuthRouter& router = authRouter();
  const auto code = static_cast<AuthEventCode>(r->code);
  if (code == AuthEventCode::RETURN_PREPARE_CLIENT_CERTIFICATE) return;
  if (code == AuthEventCode::TOO_MANY_USERS) {
    router.tooManyUsers = true;
    return;
  }
  if (!authBindingTableExists()) {
    if (router.tooManyUsers) return authDropEvent(r);
    if (code == AuthEventCode::ZANSERV_STARTED) {
      router.serviceStarted = true;
      return;
    }
    router.lastBindingId = r->id;
    if (code == AuthEventCode::SESSION_RESUMED || code == AuthEventCode::CHECK_SMARTCARD_VALIDITY ||
        code == AuthEventCode::CHECK_USER_COUNT || code == AuthEventCode::DELETE_ALL_CONNECTIONS)
      return;
    authBindingTableCreate();
    if (code == AuthEventCode::USER_AT_DESKTOP || code == AuthEventCode::USER_CONNECTED) return;
    if (code == AuthEventCode::BINDING) return authCreateBindingContext(r);
    krv::evt::report(krv::auth::EV_SSI_UNEXPECTED_BIND_EVENT, kEvtLevelError, authEventName(r->code),
                     "Initialization", r->id);
    authCompleteFrameCancelled(r);
    return;
  }
  if (authFanOut(r)) return;
  if (BndCtx* b = r->id == kAuthAllBindings ? nullptr : authBindingTableLookup(r->id)) {
    authUpdateLastBindingId(r->id);
    if (code == AuthEventCode::BINDING) return;
    const bool frameOrMessage = (r->code >= 23 && r->code <= 27) || code == AuthEventCode::UNBIND ||
                                code == AuthEventCode::RX_MESSAGE;
    if (!frameOrMessage) b->deliverPending();
    b->current->handleEvent(r, b);
    return;
  }
  if (router.tooManyUsers) return authDropEvent(r);
  if (code == AuthEventCode::BINDING) return authCreateBindingContext(r);
  // Frames of a binding that is gone complete as cancelled, whatever its id.
  if (authCompleteFrameCancelled(r)) return;
  const uint32_t last = router.lastBindingId;
  const bool recent = r->id != kAuthAllBindings && r->id <= last && uint64_t{r->id} + 5 >= last;
  if (recent) {
    if (code == AuthEventCode::SSI_RELEASE || code == AuthEventCode::DIALOG_CLOSED ||
        code == AuthEventCode::DLG_USER_CANCEL)
      return;
  }
  krv::evt::report(krv::auth::EV_SSI_STALE_BIND_EVENT, r->id == kAuthAllBindings ? kEvtLevelError : kEvtLevelDebug,
                   authEventName(r->code), r->id);
}

// --- callbacks and entry points ---------------------------------------------------------

void authConsoleUsersChanged() {
  if (authEntityTable().authEntityCheckMultipleUsers())
    authQueuePostEvent(ac(AuthEventCode::CHECK_USER_COUNT), kAuthAllBindings, nullptr);
}

int authOnSystemEvent(uint32_t event) {
  if (event == 1) {
    authQueuePostEvent(ac(AuthEventCode::SESSION_RESUMED), kAuthAllBindings, nullptr);
    return 1;
  }
  return event == 3 ? 1 : 0;
}

void authPostReauthPolicyTrigger(uint32_t, uint32_t bindingId, uint32_t, uint32_t indication) {
  if (indication == 14) authQueuePostEvent(ac(AuthEventCode::REAUTH_POLICY_TRIGGER), bindingId, nullptr);
}

void authConnectionStateChanged(uint32_t) {}

Status authMakeTextRecord(uint32_t value, const char16_t* text, uint8_t** record, uint32_t* length) {
  uint32_t units = 0;
  if (text)
    while (text[units]) ++units;
  const uint32_t n = 4 + 2 * (units + 1);
  auto* r = static_cast<uint8_t*>(heapAlloc(fastHeap(), n, kHeapWipeOnFree));
  if (!r) return kStatusFail;
  std::memcpy(r, &value, 4);
  if (units) std::memcpy(r + 4, text, 2 * units);
  *record = r;
  *length = n;
  return kStatusSuccess;
}

Status authMakeValueRecord(uint32_t value1, uint32_t value2, uint8_t** record, uint32_t* length) {
  auto* r = static_cast<uint8_t*>(heapAlloc(fastHeap(), 8, kHeapWipeOnFree));
  if (!r) return kStatusFail;
  std::memcpy(r, &value1, 4);
  std::memcpy(r + 4, &value2, 4);
  *record = r;
  *length = 8;
  return kStatusSuccess;
}

void authSetEntityEventObserver(AuthEntityEventObserver observer) { authEntityEventObserver() = observer; }
