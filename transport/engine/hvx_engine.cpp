#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_redirect.h"

#include <atomic>
#include <arpa/inet.h>

#include <cstring>
#include <pthread.h>
#include <sched.h>

#include "services/auth/auth_services.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_echo.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_blocks.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_query.h"
#include "transport/engine/hvx_snapshot.h"
#include "transport/engine/hvx_settings.h"
#include "transport/engine/hvx_socket_manager.h"
#include "services/hvx/hvx_services.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "core/orchestrator.h"
#include "core/heap.h"
#include "core/tick_count.h"
#include "core/worker_pools.h"
#include "sil/service/sil_service.h"
#include "sil/sock/socket.h"

namespace krv::hvx {

namespace {

constexpr const char* kHvxEngineUnit = "hvxproto";

// Slots of the thread's event list.
constexpr uint32_t kSlotExit = 0;
constexpr uint32_t kSlotStop = 1;
constexpr uint32_t kSlotStart = 2;
constexpr uint32_t kSlotKick = 4;
constexpr uint32_t kSlotCount = 5;

constexpr uint16_t kHvxControlXon = 2;  // in-band control record: the peer may send again

constexpr uint32_t kTagQRWQ = fourCc('Q', 'R', 'W', 'Q');
constexpr uint32_t kTagQRDQ = fourCc('Q', 'R', 'D', 'Q');
constexpr uint32_t kTagQREQ = fourCc('Q', 'R', 'E', 'Q');
constexpr uint32_t kTagQRRQ = fourCc('Q', 'R', 'R', 'Q');

// The engine's services as the rest of the program calls them.
class HvxEngineServices final : public HvxServices {
 public:
  Status hvxPairPurge() override;
  Status hvxDispatchRequest(RequestBlock* request) override { return krv::hvx::hvxDispatchRequest(request); }
  Status hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t inputLength, uint32_t* consumedOut,
                             const void* input, uint32_t capacity, uint32_t* outputLength, void* output) override;
  uint32_t hvxGetConnectionStatistics(uint32_t handle, void* buffer, uint32_t size) override;
  uint32_t hvxGetConnectionMib(uint32_t handle, void* buffer) override;
  Status hvxHoldConnection(uint32_t handle) override { return krv::hvx::hvxHoldConnection(handle); }
  void hvxUnbindComplete(uint32_t handle) override { krv::hvx::hvxUnbindComplete(handle); }
  Status hvxTerminateConnection(uint32_t handle, uint32_t reason, Status status) override {
    return krv::hvx::hvxTerminateConnection(handle, reason, status);
  }
  Status hvxBindingTerminate(RequestBlock* request) override { return krv::hvx::hvxBindingTerminate(request); }
  Status hvxSendUnknownFlowNotice(ClientDevice* device) override {
    if (!device) device = clientCurrentDevice();
    if (!device || !device->connectionHandle) return kStatusNotFound;
    return hvxSendDatagramRequest(device->connectionHandle, 0);
  }
  void hvxSetPolicyMarker(uint32_t marker) override { hvxSetPolicyMarkerValue(marker); }
  void hvxSessionQueueDrained() override { krv::hvx::hvxSessionQueueDrained(); }
  // The engine host's sleep and wake.
  void hvxSuspendCallback() override { krv::hvx::hvxSuspendCallback(); }
  void hvxResumeCallback() override { krv::hvx::hvxResumeCallback(); }
};

// The completions and requests of the connections' bindings.
class HvxEngineBindingServices final : public HvxBindingServices {
 public:
  void hvxRxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, RequestBlock* frame, uint32_t payloadLength,
                          uint8_t*, uint8_t typeByte, Status status) override {
    hvxRxFrameCompleteInternal(tunnelHandle, bindingId, frame, payloadLength, typeByte, status);
  }
  void hvxTxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, void* frame, Status status) override {
    hvxTxFrameCompleteInternal(tunnelHandle, bindingId, frame, status);
  }
  void hvxRxRtFrameComplete(uint32_t tunnelHandle, void* frame, uint32_t trailerLength, Status status) override {
    hvxRxRtFrameCompleteInternal(tunnelHandle, frame, trailerLength, status);
  }
  void hvxTxRtFrameComplete(uint32_t tunnelHandle, void* frame, Status status) override {
    hvxTxRtFrameCompleteInternal(tunnelHandle, frame, status);
  }
  Status hvxSendBindingMessage(uint32_t handle, uint32_t bindingId, uint8_t* message, uint32_t length) override {
    return hvxSendBindingMessageInternal(handle, bindingId, message, length);
  }
  void hvxHoldFrameWakeups() override { hvxHoldFrameWakeupsInternal(); }
  void hvxReleaseFrameWakeups() override { hvxReleaseFrameWakeupsInternal(); }
};

struct HvxEngineGlobals {
  std::atomic<uint32_t> state{kHvxEngineDown};
  std::atomic<uint32_t> flags{0};  // written under engineLock
  RtLock engineLock{};
  RtLock echoLock{};
  uint32_t echoUsers = 0;
  PacketQueue qrwq{};
  PacketQueue qrdq{};
  PacketQueue qreq{};
  PacketQueue qrrq{};
  bool queuesCreated = false;
  bool qrrqCreated = false;
  RequestBlock receiveMarker{};
  HvxDefaults defaults{};
  HvxSettingsProvider settingsProvider{};
  HvxSocketManager* sockets = nullptr;
  SILSock::CProvider* defaultProvider = nullptr;
  SILSock::CCompletionContextFactory* factory = nullptr;
  SILSock::CProvider* protection = nullptr;
  std::atomic<bool> threadRunning{false};
  pthread_t threadId{};
  // Read by any thread that kicks the engine; written only by the engine's
  // configure and cleanup.
  std::atomic<RtEventList*> events{nullptr};
  RtAutoEvent startEvent{};
  Status statusWord = kStatusSuccess;
  PalThread* thread = nullptr;
  HvxMib statistics{};
  std::atomic<uint32_t> lastActivity{0};
  std::atomic<uint32_t> dispatchersInFlight{0};
  // Kicks between reading `events` and setting it: the cleanup waits for
  // them before it destroys the list (the socket layer's thread kicks for
  // every datagram it hands over, also while the engine ends).
  std::atomic<uint32_t> kicksInFlight{0};
  std::atomic<uint32_t> indicationsRefused{0};
  std::atomic<uint32_t> deferredHandled{0};
  HvxEngineServices services;
  HvxEngineBindingServices bindingServices;
  std::atomic<bool> tickQueued{false};
  bool servicesInstalled = false;
  // What hvxQuiet reads: the wake-ups asked for (hvxKick), the last of them
  // the thread took up before its pass, and whether a pass runs.
  std::atomic<uint64_t> wakeups{0};
  std::atomic<uint64_t> wakeupsTaken{0};
  std::atomic<bool> working{false};
};

HvxEngineGlobals& engine() {
  static HvxEngineGlobals g;
  return g;
}

const HvxSettingsProvider* g_providerOverride = nullptr;

Status engineCompleteNothing(void*, Status) { return kStatusSuccess; }

void setFlagsLocked(uint32_t set, uint32_t clear) {
  HvxEngineGlobals& g = engine();
  g.flags.store((g.flags.load(std::memory_order_relaxed) | set) & ~clear, std::memory_order_release);
}

// --- requests the engine makes itself ------------------------------------------------

// A block of `bytes` from the fast heap whose head has `code` and no completion.
template <typename T>
T* newWorkBlock(uint32_t code) {
  auto* block = static_cast<T*>(heapAlloc(fastHeap(), sizeof(T), 0));
  if (block) block->head.requestCode = code;
  return block;
}

struct HvxHandleRequest {
  RequestBlock head;
  uint32_t handle;
  uint32_t word1;
  uint32_t word2;
  uint32_t pad;
};

uint32_t requestWord(const RequestBlock* request, uint32_t index) {
  if (!request->data || request->length < (index + 1) * 4) return 0;
  uint32_t v;
  std::memcpy(&v, request->data + index * 4, 4);
  return v;
}

bool hasWords(const RequestBlock* request, uint32_t count) {
  return request->data != nullptr && request->length >= count * 4;
}

// The connection that an embedded work request belongs to.
HvxConnection* connectionOfWorkRequest(RequestBlock* request) {
  return reinterpret_cast<HvxConnection*>(reinterpret_cast<char*>(request) - offsetof(HvxConnection, sWorkRequest));
}

void completeUnexpected(RequestBlock* request) {
  HVX_TRACE(kHvxEngineUnit);
  pktComplete(request, kStatusHvxBadRequest);
}

// Forwards request 0x1012 (u32 handle, payload) to the session core.
void forwardIndication(RequestBlock* request) {
  const uint32_t handle = requestWord(request, 0);
  HvxConnection* record = hvxLookupConnection(handle, kHvxLookupHeapRef);
  if (record) {
    const uint32_t payloadLength = request->length > 4 ? request->length - 4 : 0;
    hvxPostIndication(HVX_REQ_FORWARD_INDICATION, record, 0, kStatusSuccess, request->data + 4, payloadLength);
    hvxReleaseConnection(record, kHvxReleaseHeapRef);
  }
  pktComplete(request, record ? kStatusSuccess : kStatusHvxBadRequest);
}

void handleDeferredRelease(RequestBlock* request) {
  auto* r = reinterpret_cast<HvxHandleRequest*>(request);
  const uint32_t handle = r->handle;
  pktComplete(request, kStatusSuccess);
  void* entry = nullptr;
  HvxConnection* record = nullptr;
  if (hvxLookupConnectionRef(handle, 0, &entry, &record) != kStatusSuccess || !record) {
    HVX_TRACE(kHvxEngineUnit);
    return;
  }
  rtLockAcquire(&record->sConnectionLock);
  record->ulFlags2 &= ~kHvxFlag2DeferredRelease;
  rtLockRelease(&record->sConnectionLock);
  __atomic_add_fetch(&record->sHvxMib.ulDeferredReleasesComplete, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&engine().statistics.ulDeferredReleasesComplete, 1, __ATOMIC_RELAXED);
  engine().deferredHandled.fetch_add(1);
  hvxReleaseConnectionRecord(record, true);
}

void handleControlRecord(RequestBlock* request) {
  auto* r = reinterpret_cast<HvxHandleRequest*>(request);
  HvxConnection* record = hvxLookupConnection(r->handle, kHvxLookupHeapRef);
  if (!record || (record->usNCState & kHvxStateReleased)) {
    if (record) hvxReleaseConnection(record, kHvxReleaseHeapRef);
    pktComplete(request, kStatusSuccess);
    return;
  }
  if (hvxQueueRequest(request, hvxQueue(record, kHvxINBQ), false) < 0) pktComplete(request, kStatusHvxQueueFull);
  hvxReleaseConnection(record, kHvxReleaseHeapRef);
}

void handleAbort(RequestBlock* request) {
  auto* r = reinterpret_cast<HvxHandleRequest*>(request);
  HvxConnection* record = hvxLookupConnection(r->handle, kHvxLookupHeapRef);
  const uint32_t reason = r->word1;
  const Status status = static_cast<Status>(r->word2);
  pktComplete(request, kStatusSuccess);  // frees it: its words are read first
  if (!record) return;
  if (!(record->usNCState & kHvxStateReleased)) hvxEndConnection(record, status, reason, 0);
  hvxReleaseConnection(record, kHvxReleaseHeapRef);
}

void handleReceiveOn(RequestBlock* request) {
  HvxConnection* record = hvxLookupConnection(requestWord(request, 0), kHvxLookupHeapRef);
  if (!record) {
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  rtLockAcquire(&record->sConnectionLock);
  record->ulFlags &= ~kHvxFlagReceiveHold;
  rtLockRelease(&record->sConnectionLock);
  hvxDeliverHeldWork(record);
  pktComplete(request, kStatusSuccess);
  rtLockAcquire(&record->sConnectionLock);
  const bool heldAgain = record->ulFlags & kHvxFlagReceiveHold;
  rtLockRelease(&record->sConnectionLock);
  // (A peer's close that waited behind the work ended the connection.)
  if (!heldAgain && __atomic_load_n(&record->usNCState, __ATOMIC_ACQUIRE) < kHvxStateDying) {
    if (hvxQueueControlRecord(record, kHvxControlXon, nullptr, 0) == kStatusSuccess) {
      krv::evt::report(EV_HVX_SENT_PEER_XON, kEvtLevelDebug, record->ulNCSourceAddress);
      hvxScheduleConnection(record, kHvxWorkSend, 0);
    } else {
      HVX_TRACE(kHvxEngineUnit);
      hvxEndConnection(record, kStatusHvxNoMemory, 15, kHvxWorkLocalFailure);
    }
  }
  hvxReleaseConnection(record, kHvxReleaseHeapRef);
}

void handleCallRoutine(RequestBlock* request) {
  auto* r = reinterpret_cast<HvxCallRequest*>(request);
  if (r->routine) r->routine(r->argument1, r->argument2);
  pktComplete(request, kStatusSuccess);
}

// One request taken off QRWQ by the work processor.
void dispatchWork(RequestBlock* request) {
  request->status = 2;
  switch (request->requestCode) {
    case kHvxWorkReceiveMarker:
      hvxProcessReceivedDatagrams();
      return;
    case kHvxWorkConnection:
      hvxConnectionWork(connectionOfWorkRequest(request));
      return;
    case kHvxWorkReleased:
      return;
    case kHvxWorkSchedule: {
      auto* r = reinterpret_cast<HvxHandleRequest*>(request);
      const uint32_t handle = r->handle;
      pktComplete(request, kStatusSuccess);
      if (HvxConnection* record = hvxLookupConnection(handle, kHvxLookupHeapRef)) {
        hvxConnectionWork(record);
        hvxReleaseConnection(record, kHvxReleaseHeapRef);
      }
      return;
    }
    case kHvxWorkDeferredRelease:
      handleDeferredRelease(request);
      return;
    case kHvxWorkControlRecord:
      handleControlRecord(request);
      return;
    case kHvxWorkCallRoutine:
      handleCallRoutine(request);
      return;
    case kHvxWorkAbort:
      handleAbort(request);
      return;
    case HVX_REQ_OPEN: {
      const Status s = hvxOpenConnection(request);
      if (s < 0) pktComplete(request, s);  // no connection: the open's status
      return;
    }
    case HVX_REQ_RECEIVE_ON:
      handleReceiveOn(request);
      return;
    case HVX_REQ_FORWARD_INDICATION:
      forwardIndication(request);
      return;
    case HVX_REQ_BINDING_PARAMETERS:
      hvxApplyBindingParameters(request);
      return;
    case HVX_REQ_BINDING_CONTEXT:
      hvxApplyText(request);
      return;
    case HVX_REQ_BINDING_STATE:
      hvxApplyBindingState(request);
      return;
    case HVX_REQ_NAT64_SET:
      hvxApplyNat64Set(request);
      return;
    case kHvxWorkIdentityResult:
      hvxApplyIdentityResult(request);
      return;
    case HVX_REQ_CLOSE:
      hvxCloseConnection(request);
      return;
    case HVX_REQ_NAT64_CLEAR:
      hvxApplyNat64Clear(request);
      return;
    case HVX_REQ_UPDATE_PEER_ADDRESS:
      hvxUpdatePeerAddress(request);
      return;
    case HVX_REQ_ROAM_SIGNAL:
      hvxHandleRoamSignal(request);
      return;
    case HVX_REQ_ROUTE_TEST:
      hvxRouteTest(request);
      return;
    case kHvxWorkRouteCalculation:
      hvxProcessRouteCalculation(request);
      return;
    case kHvxWorkConnectionUpdate:
      hvxProcessRedirectCheckRequest(request);
      return;
    case kHvxWorkConnectionSettings:
      hvxProcessRedirectCheckReply(request);
      return;
    // Echo requests and their expiry.
    case kHvxWorkEcho:
      hvxProcessEcho(reinterpret_cast<HvxPingRequest*>(request));
      return;
    case kHvxWorkEchoExpired:
      hvxProcessEchoExpiry(request);
      return;
    // A link-selection test's result.
    case HVX_REQ_FAILOVER:
      hvxAlsProcessTestResult(request);
      return;
    case HVX_REQ_SEND:
    case HVX_REQ_SEND_PRIORITY:
    case HVX_REQ_ECHO:
      HVX_TRACE(kHvxEngineUnit);  // never queued by the dispatcher: dropped
      return;
    default:
      // The handlers of failover, echo and connect-indication work come with
      // link selection and the testers; anything else is unexpected.
      completeUnexpected(request);
      return;
  }
}

// --- configuration step --------------------------------------------------------------

void configurationStep() {
  HvxEngineGlobals& g = engine();
  // 1. The receive queue and the receive marker.
  if (!g.qrrqCreated && pktQueueInit(&g.qrrq, g.defaults.receiveQueueLimit, kTagQRRQ) == kStatusSuccess) {
    g.qrrqCreated = true;
  }
  g.receiveMarker = RequestBlock{};
  g.receiveMarker.requestCode = kHvxWorkReceiveMarker;
  g.receiveMarker.completion = engineCompleteNothing;
  // 2. Limits.
  if (g.defaults.maxConnections == 0) g.defaults.maxConnections = 8;
  const uint32_t maximum = g.defaults.maxConnections;
  pktQueueSetLimit(&g.qrwq, kHvxWorkQueueBase + maximum);
  // 3. The handle table.
  if (!hvxHandleTableCreate(maximum)) {
    HVX_TRACE(kHvxEngineUnit);
    return;
  }
  // 4. The local bind address.
  const Status check = hvxCheckAddress(&g.defaults.localBindAddress);
  if (check == kStatusHvxInvalidAddress) {
    krv::evt::report(EV_HVX_INVALID_LISTEN_ADDRESS_SPECIFIED, kEvtLevelError, uint32_t{kHvxDefaultServerPort},
                     g.defaults.localBindAddress);
  } else if (check != kStatusSuccess && check != kStatusHvxIdentityNotSet && check != kStatusHvxPortNotSet) {
    const uint16_t family = silFamily(g.defaults.localBindAddress);
    const uint16_t port = g.defaults.localBindAddress.m_address.ipv4.port;
    if (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) {
      g.defaults.localBindAddress = family == kSilFamilyIpv4 ? kSilSockAddressIpv4Any : kSilSockAddressIpv6Any;
      g.defaults.localBindAddress.m_address.ipv4.port = port;
    }
  }
  // 5. Readiness.
  hvxEngineLock();
  setFlagsLocked(0, kHvxEngineLocalSetupPending);
  hvxEngineUnlock();
  hvxEngineConfigured();
}

}  // namespace

void hvxEngineConfigured() {
  HvxEngineGlobals& g = engine();
  hvxEngineLock();
  if (!(g.flags.load() & (kHvxEngineLocalSetupPending | kHvxEngineHeldBack))) {
    setFlagsLocked(0, kHvxEngineConfiguring | kHvxEngineNotReady);
  }
  hvxEngineUnlock();
  hvxKick(&g.qrwq);
}

namespace {

// --- lifecycle steps on the "hvx" thread -----------------------------------------------

Status hvxInitialize() {
  HvxEngineGlobals& g = engine();
  if (failed(silServiceStart())) {
    HVX_TRACE(kHvxEngineUnit);
    return kStatusFail;
  }
  if (failed(SILSock::getDefaultProvider(&g.defaultProvider)) ||
      failed(SILSock::getDefaultCompletionContextFactory(&g.factory))) {
    if (g.defaultProvider) SILSock::release(g.defaultProvider);
    if (g.factory) SILSock::release(g.factory);
    g.defaultProvider = nullptr;
    g.factory = nullptr;
    silServiceStop();
    return kStatusFail;
  }
  hvxNewHandleSeed();
  // An operation marked on the engine's sockets is carried out by the next
  // pass of the engine thread, which the marking wakes.
  g.sockets = hvxSocketManagerCreate([] { hvxKick(&engine().qrwq); });
  if (!g.sockets) {
    SILSock::release(g.factory);
    SILSock::release(g.defaultProvider);
    g.factory = nullptr;
    g.defaultProvider = nullptr;
    silServiceStop();
    return kStatusHvxNoMemory;
  }
  rtLockInit(&g.engineLock);
  rtLockInit(&g.echoLock);
  g.echoUsers = 0;
  g.flags.store(kHvxEngineConfiguring | kHvxEngineLocalSetupPending | kHvxEngineNotReady);
  g.defaults = hvxInitialDefaults();
  const uint16_t port = hvxReadPortSettings();
  g.defaults.localBindAddress = kSilSockAddressIpv4Any;
  g.defaults.localBindAddress.m_address.ipv4.port = htons(port);
  g.statistics = HvxMib{};
  pktQueueInit(&g.qrwq, kHvxWorkQueueBase, kTagQRWQ);
  pktQueueInit(&g.qrdq, kHvxWorkQueueBase, kTagQRDQ);
  pktQueueInit(&g.qreq, 32, kTagQREQ);
  g.queuesCreated = true;
  g.state.store(kHvxEngineInitialised);
  return kStatusSuccess;
}

Status storeSettingsFetch(HvxSettingsRequest* request, HvxConnection* connection) {
  return hvxLoadSettings(request, connection);
}

Status hvxConfigurationComplete(void* context, Status) {
  auto* request = static_cast<RequestBlock*>(context);
  HvxEngineGlobals& g = engine();
  request->requestCode = kHvxWorkSettingsResponse;
  // At the head: requests queued while configuring wait behind the response.
  pktQueueInsertHead(&g.qrwq, request);
  hvxEngineLock();
  setFlagsLocked(kHvxEngineSettingsArrived, 0);
  hvxEngineUnlock();
  hvxKick(&g.qrwq);
  return kStatusSuccess;
}

Status hvxStartProcessing() {
  HvxEngineGlobals& g = engine();
  if (g.state.load() != kHvxEngineInitialised) {
    HVX_TRACE(kHvxEngineUnit);
    return kStatusHvxStopping;
  }
  SILSock::CProvider* provider = nullptr;
  Status s = SILSock::getDefaultProvider(&provider);
  if (s == kStatusSuccess) {
    // Installing the function applies it to the sockets registered so far,
    // so protection can reach the manager first.
    hvxSocketProtectionAttach(g.sockets, provider);
    SILSock::ProtectFunction protect = hvxSocketProtect;
    s = SILSock::providerIoctl(provider, SILSock::kProviderIoctlSetProtectFunction, &protect, sizeof protect,
                               nullptr, 0, nullptr);
    if (failed(s)) {
      hvxSocketProtectionAttach(nullptr, nullptr);
      SILSock::release(provider);
      return s;
    }
    g.protection = provider;
  }
  g.settingsProvider =
      g_providerOverride ? *g_providerOverride : HvxSettingsProvider{storeSettingsFetch, nullptr, hvxStoreRedirectCheck};
  g.state.store(kHvxEngineRunning);
  hvxEngineLock();
  setFlagsLocked(kHvxEngineProcessingStarted, 0);
  hvxEngineUnlock();
  if (!g.servicesInstalled) {
    setHvxServices(&g.services);
    setHvxBindingServices(&g.bindingServices);
    g.servicesInstalled = true;
  }
  g.tickQueued.store(false);  // a tick flushed by an earlier stop never ran
  hvxFramePathsStart();

  HvxSettingsRequest* request = hvxBuildSettingsRequest(kHvxSettingsMaskClient, true, 0);
  if (!request) {
    HVX_TRACE(kHvxEngineUnit);
    return kStatusSuccess;
  }
  request->defaults = &g.defaults;
  request->head.completion = hvxConfigurationComplete;
  if (g.settingsProvider.fetch(request, nullptr) != kStatusSuccess) heapFree(request);
  return kStatusSuccess;
}

Status hvxStopProcessing() {
  HvxEngineGlobals& g = engine();
  if (g.state.load() == kHvxEngineDown) {
    HVX_TRACE(kHvxEngineUnit);
    return kStatusHvxStopping;
  }
  g.state.store(kHvxEngineStopping);
  // Admission reads the state first: once no dispatcher is inside, nothing
  // new reaches the queues.
  while (g.dispatchersInFlight.load() != 0) sched_yield();
  hvxEngineLock();
  setFlagsLocked(kHvxEngineNotReady | kHvxEngineProcessingStarted, 0);
  hvxEngineUnlock();
  if (g.servicesInstalled) {
    setHvxServices(nullptr);
    setHvxBindingServices(nullptr);
    g.servicesInstalled = false;
  }
  hvxFramePathsStop();
  tossFlushPool(1);
  hvxCancelDeferredTimer();
  hvxSocketProtectionAttach(nullptr, nullptr);  // no protection reads the manager from here on
  if (g.sockets) g.sockets->destroyAllSockets();
  hvxPairClear();
  if (!(g.flags.load() & kHvxEngineLocalSetupPending) && g.qrrqCreated) pktQueueFlush(&g.qrrq);
  rtLockAcquire(&g.echoLock);
  const bool flushEcho = g.echoUsers == 0;
  rtLockRelease(&g.echoLock);
  if (flushEcho) pktQueueFlush(&g.qreq);
  hvxSocketManagerDestroy(g.sockets);
  g.sockets = nullptr;
  if (g.factory) SILSock::release(g.factory);
  if (g.defaultProvider) SILSock::release(g.defaultProvider);
  if (g.protection) SILSock::release(g.protection);
  g.factory = nullptr;
  g.defaultProvider = nullptr;
  g.protection = nullptr;
  return kStatusSuccess;
}

void hvxTerminate() {
  HvxEngineGlobals& g = engine();
  if (g.queuesCreated) {
    // Connections still held at the end and requests still queued are given
    // back here, so every accepted request completes once.
    hvxHandleTableDestroy(nullptr);
    RequestBlock* r = nullptr;
    while (pktQueueRemoveHead(&g.qrdq, &r) >= 0 && r) pktComplete(r, kStatusCancelled);
    while (pktQueueRemoveHead(&g.qrwq, &r) >= 0 && r) {
      if (r->requestCode == kHvxWorkConnection || r->requestCode == kHvxWorkReleased ||
          r->requestCode == kHvxWorkReceiveMarker) {
        continue;
      }
      pktComplete(r, kStatusCancelled);
    }
    pktQueueFlush(&g.qreq);
    pktQueueDeinit(&g.qrwq);
    pktQueueDeinit(&g.qrdq);
    pktQueueDeinit(&g.qreq);
    if (g.qrrqCreated) {
      pktQueueFlush(&g.qrrq);
      pktQueueDeinit(&g.qrrq);
      g.qrrqCreated = false;
    }
    g.queuesCreated = false;
  }
  if (g.state.load() != kHvxEngineDown) silServiceStop();
  g.state.store(kHvxEngineDown);
}

uint32_t hvxThreadMain(PalThread*) {
  HvxEngineGlobals& g = engine();
  g.threadId = pthread_self();
  g.threadRunning.store(true);
  if (hvxInitialize() != kStatusSuccess) g.statusWord = kStatusFail;
  rtAutoEventSignal(&g.startEvent);
  for (;;) {
    uint32_t slot = 0;
    if (rtEventListWaitAny(kSlotCount, g.events.load(), nullptr, &slot) != kStatusSuccess) continue;
    if (slot == kSlotExit) break;
    if (slot == kSlotStop) {
      g.statusWord = hvxStopProcessing();
      rtAutoEventSignal(&g.startEvent);
      if (rtEventListWait(g.events.load(), kSlotExit, nullptr) == kStatusSuccess) break;
    } else if (slot == kSlotStart) {
      g.statusWord = kStatusNoMemory;
      g.statusWord = hvxStartProcessing();
      hvxProcessWork();
      rtAutoEventSignal(&g.startEvent);
    } else if (slot == kSlotKick) {
      g.working.store(true);
      g.wakeupsTaken.store(g.wakeups.load());
      hvxProcessWork();
      g.working.store(false);
    }
  }
  hvxTerminate();
  g.threadRunning.store(false);
  return 0;
}

}  // namespace

// --- engine state -------------------------------------------------------------------------

uint32_t hvxEngineState() { return engine().state.load(); }
uint32_t hvxEngineFlags() { return engine().flags.load(); }
bool hvxEngineStarted() { return engine().state.load() == kHvxEngineRunning; }
bool hvxOnEngineThread() {
  HvxEngineGlobals& g = engine();
  return g.threadRunning.load() && pthread_equal(g.threadId, pthread_self());
}
PacketQueue* hvxWorkQueue() { return &engine().qrwq; }

// --- echo facility ------------------------------------------------------------------------
PacketQueue* hvxEchoQueue() { return &engine().qreq; }
void hvxEchoLock() { rtLockAcquire(&engine().echoLock); }
void hvxEchoUnlock() { rtLockRelease(&engine().echoLock); }
void hvxEchoUsersAdjust(int32_t delta) {
  hvxEchoLock();
  engine().echoUsers = static_cast<uint32_t>(static_cast<int32_t>(engine().echoUsers) + delta);
  hvxEchoUnlock();
}
PacketQueue* hvxDeferredQueue() { return &engine().qrdq; }
const HvxDefaults& hvxDefaults() { return engine().defaults; }
HvxDefaults* hvxDefaultsForUpdate() { return &engine().defaults; }
HvxMib& hvxGlobalStatistics() { return engine().statistics; }
uint16_t hvxLocalBindPort() { return engine().defaults.localBindAddress.m_address.ipv4.port; }
void hvxEngineLock() { rtLockAcquire(&engine().engineLock); }
void hvxEngineUnlock() { rtLockRelease(&engine().engineLock); }
void hvxSetEngineFlags(uint32_t bits) {
  hvxEngineLock();
  setFlagsLocked(bits, 0);
  hvxEngineUnlock();
}
void hvxClearEngineFlags(uint32_t bits) {
  hvxEngineLock();
  setFlagsLocked(0, bits);
  hvxEngineUnlock();
}
uint32_t hvxIndicationsRefused() { return engine().indicationsRefused.load(); }
uint32_t hvxDeferredReleasesHandled() { return engine().deferredHandled.load(); }
void hvxSetSettingsProvider(const HvxSettingsProvider* provider) { g_providerOverride = provider; }

const HvxSettingsProvider& hvxSettingsProvider() { return engine().settingsProvider; }

Status hvxFetchConnectionSettings(HvxConnection* connection) {
  HvxEngineGlobals& g = engine();
  if (!g.settingsProvider.fetch || !connection) return kStatusHvxStopping;
  HvxSettingsRequest* request = hvxBuildSettingsRequest(kHvxSettingsMaskClient, true, connection->ulNCSourceAddress);
  if (!request) {
    HVX_TRACE(kHvxEngineUnit);
    return kStatusHvxNoMemory;
  }
  request->connection = connection;
  const Status s = g.settingsProvider.fetch(request, connection);
  if (s != kStatusSuccess) heapFree(request);
  return s;
}

HvxDefaults hvxInitialDefaults() {
  HvxDefaults d{};
  d.receiveQueueLimit = 4096;
  d.WorkQueueSize = 1024;
  d.WindowMultiplier = 1;
  d.DelayAckTime = 300;
  d.RetransmitTimeInitial = 4000;
  d.SyncRetransmitTime = 4000;
  d.RetransmitTimeMin = 600;
  d.RetransmitTimeMax = 16000;
  d.RetransmitTimeTotal = 86400000;
  d.RetransmitCountMin = 3;
  d.MTU = 1472;
  d.Options = 0x747;
  d.UnreachableTimeout = 30000;
  d.HeartbeatTimeout = 30000;
  d.HeartbeatMultiple = 3;
  d.CompressionDictionarySize = 9;
  d.DefaultEchoExpiryTimeout = 1000;
  d.FramestoAdvanceCongestionWindow = 64;
  d.realTimeQueueSize = 4096;
  d.SendCompleteTimeoutMs = 1500;
  d.PathMTUProbeTime = 900000;
  d.localBindAddress = kSilSockAddressIpv4Any;
  return d;
}

Status hvxPostIndication(uint32_t code, HvxConnection* record, uint32_t reason, Status status, const void* payload,
                         uint32_t length) {
  auto* block = static_cast<HvxIndication*>(heapAlloc(fastHeap(), sizeof(HvxIndication) + length, 0));
  if (!block) return kStatusHvxNoMemory;
  block->head.requestCode = code;
  block->handle = record ? record->ulNCSourceAddress : 0;
  block->bindingContext = record ? record->pBindingContext : nullptr;
  block->reason = reason;
  block->status = status;
  block->head.length = length;
  block->head.data = reinterpret_cast<uint8_t*>(block + 1);
  if (length && payload) std::memcpy(block->head.data, payload, length);
  engine().lastActivity.store(getTickCountMs());
  const Status s = rpcQueueRequest(&block->head, 0);
  if (failed(s)) {
    engine().indicationsRefused.fetch_add(1);
    pktComplete(&block->head, s);  // no routine: freed here
  }
  return s;
}

HvxSocketManager* hvxSockets() { return engine().sockets; }
SILSock::CProvider* hvxSocketProvider() { return engine().defaultProvider; }

void hvxKickReceive() {
  HvxEngineGlobals& g = engine();
  pktQueueInsertTail(&g.qrwq, &g.receiveMarker);
  hvxKick(&g.qrwq);
}

void hvxQueueTick() {
  HvxEngineGlobals& g = engine();
  if (g.tickQueued.exchange(true)) return;
  auto* request = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
  if (!request) {
    g.tickQueued.store(false);
    return;
  }
  request->head.requestCode = kHvxWorkCallRoutine;
  request->routine = [](uint64_t, uint64_t) {
    engine().tickQueued.store(false);
    hvxRunConnectionTimers();
  };
  if (pktQueueInsertTail(&g.qrwq, &request->head) < 0) {
    heapFree(request);
    g.tickQueued.store(false);
    return;
  }
  hvxKick(&g.qrwq);
}

void hvxReopenAllSocketsForResume() {
  if (engine().sockets) engine().sockets->reopenAllSockets();
}

// --- component ---------------------------------------------------------------------------

Status hvxConfigure() {
  HvxEngineGlobals& g = engine();
  tossConfigurePool("toss-packet", 1, 0, 1, 0);
  g.events.store(rtEventListCreate(kSlotCount));
  if (!g.events.load()) return kStatusNoMemory;
  rtAutoEventInit(&g.startEvent);
  g.statusWord = kStatusSuccess;
  Status s = palThreadCreate(&g.thread, hvxThreadMain, nullptr, "hvx");
  if (failed(s)) {
    rtEventDestroy(&g.startEvent);
    rtEventListDestroy(g.events.exchange(nullptr));
    return s;
  }
  s = rtAutoEventWait(&g.startEvent, nullptr);
  return failed(s) ? s : g.statusWord;
}

Status hvxStart() {
  HvxEngineGlobals& g = engine();
  if (!g.events.load()) return kStatusHvxNotStarted;
  rtEventListSet(g.events.load(), kSlotStart);
  const Status s = rtAutoEventWait(&g.startEvent, nullptr);
  return failed(s) ? s : g.statusWord;
}

Status hvxShutdown() {
  HvxEngineGlobals& g = engine();
  if (!g.events.load()) return kStatusSuccess;
  if (g.state.load() == kHvxEngineStopping) return kStatusSuccess;  // stopped already; the thread waits for its end
  rtEventListSet(g.events.load(), kSlotStop);
  return rtAutoEventWait(&g.startEvent, nullptr);
}

Status hvxCleanup() {
  HvxEngineGlobals& g = engine();
  if (!g.events.load()) return kStatusSuccess;
  hvxFreeIdleHandleBlocks();
  rtEventListSet(g.events.load(), kSlotExit);
  palThreadJoin(g.thread);
  palThreadClose(g.thread);
  g.thread = nullptr;
  rtEventDestroy(&g.startEvent);
  // A request refused while the engine is down still kicks it: one that
  // arrives from here on finds no event list, and one already inside the
  // dispatcher is waited for before the list goes.
  RtEventList* events = g.events.exchange(nullptr);
  while (g.dispatchersInFlight.load() != 0 || g.kicksInFlight.load() != 0) sched_yield();
  rtEventListDestroy(events);
  return kStatusSuccess;
}

const orchestra::Instrument& hvxInstrument() {
  static const orchestra::Instrument record = [] {
    orchestra::Instrument r{};
    r.conductorCode = orchestra::kConductorCodeEngine;
    r.code = kInstrumentCodeHvx;
    std::strncpy(r.displayName, "HVX", sizeof r.displayName - 1);
    const uint32_t required[] = {fourCc('\0', 't', 'm', 'r'), fourCc('t', 'o', 's', 's'), fourCc('\0', 's', 'i', 'l'),
                                 fourCc('a', 'u', 't', 'h'), fourCc('v', 'n', 'i', 'c')};
    for (uint32_t i = 0; i < 5; ++i) r.requiredCodes[i] = required[i];
    r.requiredCount = 5;
    r.configure.plain = hvxConfigure;
    r.start.plain = hvxStart;
    r.shutdown.plain = hvxShutdown;
    r.cleanup.plain = hvxCleanup;
    return r;
  }();
  return record;
}

// --- work processor -------------------------------------------------------------------------

Status hvxKick(PacketQueue*) {
  HvxEngineGlobals& g = engine();
  // Counted before the list is read: a cleanup that took the list away after
  // this read waits for the set to finish (both sequentially consistent).
  g.kicksInFlight.fetch_add(1);
  if (RtEventList* events = g.events.load()) {
    g.wakeups.fetch_add(1);
    rtEventListSet(events, kSlotKick);
  }
  g.kicksInFlight.fetch_sub(1);
  return kStatusSuccess;
}

bool hvxQuiet() {
  HvxEngineGlobals& g = engine();
  if (!g.threadRunning.load() || g.state.load() != kHvxEngineRunning) return true;
  const uint64_t asked = g.wakeups.load();
  return !g.working.load() && g.wakeupsTaken.load() == asked && g.dispatchersInFlight.load() == 0 &&
         pktQueueDepth(&g.qrwq) == 0 && !hvxReceivedFramesWaiting();
}

uint64_t hvxWakeups() { return engine().wakeups.load(); }

Status hvxProcessWork() {
  HvxEngineGlobals& g = engine();
  hvxEngineLock();
  uint32_t flags = g.flags.load();
  if (flags & kHvxEngineConfiguring) {
    RequestBlock* head = nullptr;
    pktQueuePeekHead(&g.qrwq, &head);
    if (!(flags & kHvxEngineSettingsArrived) || g.state.load() != kHvxEngineRunning || !head ||
        head->requestCode != kHvxWorkSettingsResponse) {
      hvxEngineUnlock();
      return kStatusSuccess;
    }
    pktQueueRemoveHead(&g.qrwq, &head);
    setFlagsLocked(0, kHvxEngineSettingsArrived);
    hvxEngineUnlock();
    if (head->status != kStatusSuccess) {
      krv::evt::report(EV_HVX_CONFIG_RESPONSE_ERROR_2, kEvtLevelError, head->requestCode,
                       static_cast<uint32_t>(head->status));
    }
    head->completion = nullptr;
    pktComplete(head, kStatusSuccess);  // frees it
    configurationStep();
    hvxEngineLock();
    flags = g.flags.load();
  }
  setFlagsLocked(0, kHvxEngineReopenRequested | kHvxEngineResumed);
  hvxEngineUnlock();
  const uint32_t state = g.state.load();
  if (state > kHvxEngineRunning) {
    HVX_TRACE(kHvxEngineUnit);
    return kHvxEngineStopping;
  }
  if (state < kHvxEngineRunning) {
    HVX_TRACE(kHvxEngineUnit);
    return kStatusHvxDown;
  }
  if (flags & kHvxEngineResumed) {
    hvxProcessResume();  // reopens the sockets too
  } else if (flags & kHvxEngineReopenRequested) {
    hvxReopenAllSocketsForResume();
  } else if (g.sockets && g.sockets->pending()) {
    g.sockets->performPendingSocketOps();
  }
  RequestBlock* moved = nullptr;
  while (pktQueueRemoveHead(&g.qrdq, &moved) >= 0 && moved) {
    if (pktQueueInsertTail(&g.qrwq, moved) < 0) {
      HVX_TRACE(kHvxEngineUnit);
      pktComplete(moved, kStatusHvxQueueFull);
      break;
    }
  }
  // One pass takes the requests present when it began; later ones wait for
  // the next pass, so the deferred queue is moved between them and cannot
  // starve behind a steady stream of work.
  const int32_t present = pktQueueDepth(&g.qrwq);
  for (int32_t taken = 0; taken < present && g.state.load() == kHvxEngineRunning; ++taken) {
    RequestBlock* request = nullptr;
    if (pktQueueRemoveHead(&g.qrwq, &request) < 0 || !request) return kStatusSuccess;
    dispatchWork(request);
  }
  if (pktQueueDepth(&g.qrwq) > 0) hvxKick(&g.qrwq);  // deferred work waits for its timer or the next kick
  return kStatusSuccess;
}

// --- dispatcher ------------------------------------------------------------------------------

Status hvxCheckAddress(const SilSockAddress* address) {
  if (!address || silFamily(*address) == kSilFamilyNone) return kStatusHvxInvalidAddress;
  const uint16_t family = silFamily(*address);
  if (family != kSilFamilyIpv4 && family != kSilFamilyIpv6) return kStatusHvxPortNotSet;
  const auto& a = address->m_address;
  if (family == kSilFamilyIpv4 && a.ipv4.addr == 0) return kStatusHvxIdentityNotSet;
  if (family == kSilFamilyIpv6) {
    static const uint8_t zero[16] = {};
    if (std::memcmp(a.ipv6.addr, zero, 16) == 0 && a.ipv6.scope_id == 0) return kStatusHvxIdentityNotSet;
  }
  if (a.ipv4.port == 0) return kStatusHvxPortNotSet;
  if (family == kSilFamilyIpv4) {
    const uint8_t first = a.ipv4.addr_b[0];
    if (a.ipv4.addr == 0xFFFFFFFFu || (first & 0xF0) == 0xE0) return kStatusHvxInvalidAddress;
  } else if (a.ipv6.addr[0] == 0xFF) {
    return kStatusHvxInvalidAddress;
  }
  return kStatusSuccess;
}

namespace {

// Refusal: the status is stored, the thread kicked, the request stays the caller's.
Status refuse(RequestBlock* request, Status status) {
  request->status = status;
  hvxKick(&engine().qrwq);
  return status;
}

Status queueOnWorkQueue(RequestBlock* request, bool kick) {
  HvxEngineGlobals& g = engine();
  const Status s = hvxQueueRequest(request, &g.qrwq, false);
  if (s < 0) {
    HVX_TRACE(kHvxEngineUnit);
    request->status = kStatusHvxQueueFull;
    return kStatusHvxQueueFull;
  }
  if (kick) hvxKick(&g.qrwq);
  return s;
}

// Wakes the connection: work bit 2 and its work request on QRWQ.
Status wakeConnection(HvxConnection* record) {
  if (__atomic_load_n(&record->usNCState, __ATOMIC_ACQUIRE) >= kHvxStateDying) return 1;  // a dying one is not woken
  const Status s = hvxScheduleConnection(record, kHvxWorkSend, 1);
  return s == kStatusAlreadyExists || s == kStatusFail ? kStatusSuccess : s;
}

Status sendAccounting(RequestBlock* request, bool realTime, bool wakeAlways, bool running) {
  if (!hasWords(request, 3)) return refuse(request, kStatusHvxBadRequest);
  HvxSendParameters p;
  std::memcpy(&p, request->data, sizeof p);
  {
    const uint8_t* bytes = nullptr;
    if (!hvxSendRequestBytes(request, &bytes, &p.length)) return refuse(request, kStatusHvxBadRequest);
    if (bytes != request->data + sizeof p) p.timeoutMs = 0;  // the session core's record has no timeout
  }
  HvxConnection* record = hvxLookupConnection(p.handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!record) {
    krv::evt::report(EV_HVX_SEND_INVALID_HANDLE, kEvtLevelDebug, p.handle);
    return refuse(request, kStatusHvxBadRequest);
  }
  Status result = kStatusSuccess;
  if (p.length >= kHvxMaxMessageLength) {
    HVX_TRACE(kHvxEngineUnit);
    result = refuse(request, kStatusHvxMessageTooLong);
    hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
    return result;
  }
  if (realTime && p.timeoutMs == 0) {
    HVX_TRACE(kHvxEngineUnit);
    p.timeoutMs = 500;
    std::memcpy(request->data + 4, &p.timeoutMs, 4);
  }
  const bool flush = p.length == 0 && !realTime;
  PacketQueue* queue = hvxQueue(record, realTime ? kHvxRTIQ : kHvxSWKQ);
  bool full = false;
  if (!flush) {
    if (realTime && p.length == 0) HVX_TRACE(kHvxEngineUnit);
    const Status room = p.timeoutMs ? hvxQueueRequestWithTimeout(request, queue, p.timeoutMs, false)
                                    : hvxQueueRequest(request, queue, false);
    if (room < 0) {
      HVX_TRACE(kHvxEngineUnit);
      if (realTime) {
        krv::evt::report(EV_HVX_SEND_RTQOR_REQUEST_QUEUE_ERROR, kEvtLevelDebug, p.handle, p.length);
      } else {
        krv::evt::report(EV_HVX_SEND_REQUEST_QUEUE_ERROR, kEvtLevelDebug, p.handle, p.length);
      }
      request->status = room;
      hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
      return room;
    }
    result = room;
    full = room == 0;
    if (!realTime && full) hvxIndicateSendBlocked(record);
    if (realTime && full) {
      RequestBlock* oldest = nullptr;
      if (pktQueueRemoveHead(queue, &oldest) >= 0 && oldest) pktComplete(oldest, kStatusSuccess);
      result = pktQueueRoom(queue);
    }
  }
  bool wake = wakeAlways || realTime;
  rtLockAcquire(&record->sConnectionLock);
  if (!realTime) {
    record->ulTxDataBuffered += p.length;
    if (full || (record->qorMaxMessageSize > 8 && record->ulTxDataBuffered >= record->qorMaxMessageSize - 8) ||
        (record->ulMaxScalableWindowRx != 0 &&
         record->ulPeerSeqNumExpected - record->ulPeerLastSeqNumAck >= record->ulMaxScalableWindowRx)) {
      wake = true;
    }
  }
  rtLockRelease(&record->sConnectionLock);
  Status woken = 1;
  if (wake) {
    woken = wakeConnection(record);
    if (woken < 0) {
      HVX_TRACE(kHvxEngineUnit);
      woken = kStatusHvxQueueFull;
    }
    if (!realTime || running) hvxKick(&engine().qrwq);
  }
  hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  if (flush) {
    const Status room = wake ? (woken < 0 ? woken : pktQueueRoom(&engine().qrwq)) : 1;
    pktComplete(request, room);
    return room;
  }
  return result;
}

Status dispatchClose(RequestBlock* request, bool running) {
  if (!hasWords(request, 4)) return refuse(request, kStatusHvxBadRequest);
  HvxConnection* record = hvxLookupConnection(requestWord(request, 0), kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!record) return refuse(request, kStatusHvxBadRequest);
  rtLockAcquire(&record->sConnectionLock);
  if (record->usNCState > 3) {
    if (requestWord(request, 1) == 1) record->ulFlags |= kHvxFlagNoUpwardPeerNotices;
  } else {
    record->sWorkRequest.requestCode = kHvxWorkReleased;
  }
  rtLockRelease(&record->sConnectionLock);
  hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  return queueOnWorkQueue(request, running);
}

Status dispatchEcho(RequestBlock* request) {
  // 16-byte context, u32 timeout, u64 value, destination.
  constexpr uint32_t kEchoLength = 16 + 4 + 4 + 8 + sizeof(SilSockAddress);
  if (!request->data || request->length < kEchoLength) return refuse(request, kStatusHvxBadRequest);
  SilSockAddress destination;
  std::memcpy(&destination, request->data + 32, sizeof destination);
  Status check = hvxCheckAddress(&destination);
  if (check == kStatusHvxPortNotSet && silIsIpFamily(silFamily(destination)) &&
      destination.m_address.ipv4.port == 0) {
    krv::evt::report(EV_HVX_ZERO_PORT_SPECIFIED, kEvtLevelDebug, uint32_t{kHvxDefaultServerPort});
    check = kStatusSuccess;
    destination.m_address.ipv4.port = htons(kHvxDefaultServerPort);
  }
  if (check != kStatusSuccess) return refuse(request, check);
  // The ping request: the caller's context words, timeout and value, no
  // completion, source or connection.
  HvxPingRequest* ping = hvxNewPingRequest();
  if (!ping) return refuse(request, kStatusHvxNoMemory);
  std::memcpy(&ping->context, request->data, 8);
  std::memcpy(&ping->firstArgument, request->data + 8, 8);
  std::memcpy(&ping->timeoutMs, request->data + 16, 4);
  std::memcpy(&ping->outsideValue, request->data + 24, 8);
  ping->destination = destination;
  RequestBlock* copy = &ping->head;
  const Status room = queueOnWorkQueue(copy, true);
  if (room < 0) {
    heapFree(copy);
    return refuse(request, room);
  }
  pktComplete(request, room);
  return room;
}

Status dispatchByCode(RequestBlock* request, bool running) {
  HvxEngineGlobals& g = engine();
  switch (request->requestCode) {
    case HVX_REQ_OPEN:
      if (!request->data || request->length < sizeof(HvxOpenParameters)) {
        return refuse(request, kStatusHvxBadRequest);
      }
      // Connections are made on the engine thread.
      return queueOnWorkQueue(request, true);
    case HVX_REQ_CLOSE:
      return dispatchClose(request, running);
    case HVX_REQ_SEND:
      return sendAccounting(request, false, false, running);
    case HVX_REQ_SEND_PRIORITY:
      return sendAccounting(request, false, true, running);
    case HVX_REQ_SEND_REALTIME:
      return sendAccounting(request, true, true, running);
    case HVX_REQ_WAKE:
      pktComplete(request, kStatusSuccess);
      if (running) hvxKick(&g.qrwq);
      return kStatusSuccess;
    case HVX_REQ_ECHO:
      return dispatchEcho(request);
    case HVX_REQ_RECEIVE_OFF: {
      HvxConnection* record =
          hasWords(request, 1) ? hvxLookupConnection(requestWord(request, 0), kHvxLookupOutsideRef | kHvxLookupHeapRef)
                               : nullptr;
      if (!record) {
        HVX_TRACE(kHvxEngineUnit);
        pktComplete(request, kStatusHvxBadRequest);
        return kStatusHvxBadRequest;
      }
      rtLockAcquire(&record->sConnectionLock);
      record->ulFlags |= kHvxFlagReceiveHold;
      rtLockRelease(&record->sConnectionLock);
      hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
      pktComplete(request, kStatusSuccess);
      return kStatusSuccess;
    }
    case HVX_REQ_REOPEN_SOCKETS:
      hvxSetEngineFlags(kHvxEngineReopenRequested);
      pktComplete(request, kStatusSuccess);
      if (running) hvxKick(&g.qrwq);
      return kStatusSuccess;
    case HVX_REQ_AUTH_EVENT: {
      // u32 handle, u64 value, u32 kind, u64 value (natural layout: kind at 16).
      HvxConnection* record =
          hasWords(request, 5) ? hvxLookupConnection(requestWord(request, 0), kHvxLookupOutsideRef | kHvxLookupHeapRef)
                               : nullptr;
      if (!record) return refuse(request, kStatusHvxBadRequest);
      if (requestWord(request, 4) == 14) authPostEvent(108, record->hSecurityContext, 0, nullptr);
      hvxReleaseConnection(record, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
      pktComplete(request, kStatusSuccess);
      if (running) hvxKick(&g.qrwq);
      return kStatusSuccess;
    }
    case HVX_REQ_RECEIVE_ON:
    case HVX_REQ_UPDATE_PEER_ADDRESS:
    case HVX_REQ_ROAM_SIGNAL:
    case HVX_REQ_FAILOVER:
    case HVX_REQ_BINDING_PARAMETERS:
    case HVX_REQ_BINDING_CONTEXT:
    case HVX_REQ_BINDING_STATE:
    case HVX_REQ_ROUTE_TEST:
    case HVX_REQ_NAT64_SET:
    case HVX_REQ_NAT64_CLEAR:
    case HVX_REQ_FORWARD_INDICATION:
      return queueOnWorkQueue(request, true);
    default:
      // 0x2006, 0x2007, internal codes and anything unknown.
      HVX_TRACE(kHvxEngineUnit);
      return refuse(request, kStatusHvxBadRequest);
  }
}

}  // namespace

Status hvxDispatchRequest(RequestBlock* request) {
  if (!request) return kStatusHvxBadRequest;
  HvxEngineGlobals& g = engine();
  g.dispatchersInFlight.fetch_add(1);
  const uint32_t state = g.state.load();
  Status result;
  if (state == kHvxEngineDown) {
    HVX_TRACE(kHvxEngineUnit);
    result = refuse(request, kStatusHvxDown);
  } else if (state != kHvxEngineInitialised && state != kHvxEngineRunning) {
    HVX_TRACE(kHvxEngineUnit);
    result = refuse(request, kStatusHvxStopping);
  } else {
    request->status = 1;
    result = dispatchByCode(request, state == kHvxEngineRunning);
  }
  g.dispatchersInFlight.fetch_sub(1);
  return result;
}

// --- the HvxServices the engine installs -----------------------------------------------------

namespace {

Status HvxEngineServices::hvxPairPurge() { return krv::hvx::hvxPairPurge(); }

Status HvxEngineServices::hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t inputLength,
                                              uint32_t* consumedOut, const void* input, uint32_t capacity,
                                              uint32_t* outputLength, void* output) {
  return krv::hvx::hvxQueryInformation(infoClass, statusOut, inputLength, consumedOut, input, capacity, outputLength,
                               output);
}

uint32_t HvxEngineServices::hvxGetConnectionStatistics(uint32_t handle, void* buffer, uint32_t size) {
  return krv::hvx::hvxGetConnectionStatistics(handle, buffer, size);
}

uint32_t HvxEngineServices::hvxGetConnectionMib(uint32_t handle, void* buffer) {
  return krv::hvx::hvxGetConnectionMib(handle, buffer);
}

}  // namespace

}  // namespace krv::hvx

namespace krv::hvx {

void hvxTraceLocation(const char* unit, uint32_t line) {
  // Only the unit's name: what follows the last backslash, if any.
  const char* name = unit ? unit : "";
  if (const char* slash = std::strrchr(name, '\\')) name = slash + 1;
  krv::evt::report(EV_HVX_DEBUG_CHECK, kEvtLevelDebug, name, line);
}

}  // namespace krv::hvx
