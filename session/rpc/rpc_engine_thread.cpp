#include "session/rpc/rpc_engine_thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_link_selection.h"
#include "services/hvx/hvx_services.h"
#include "services/policy/policy_services.h"
#include "session/rpc/rpc_events.h"
#include "session/rpc/rpc_messages.h"
#include "session/rpc/rpc_session_parts.h"
#include "session/rpc/session_core_services_impl.h"
#include "services/session/client_device.h"
#include "services/session/session_policy_state.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/orchestrator.h"
#include "core/runtime_components.h"
#include "core/worker_pools.h"

namespace {

using krv::evt::report;
namespace ev = krv::rpcev;

constexpr uint32_t kQueueTag = fourCc('r', 'p', 'c', 'Q');
constexpr Status kStatusRpcQueueFull = makeStatus(0x80010005);

// Events of the thread's event set.
constexpr uint32_t kEventLeave = 0;
constexpr uint32_t kEventStop = 1;
constexpr uint32_t kEventRun = 2;
constexpr uint32_t kEventKick = 4;
constexpr uint32_t kEventCount = 5;

// Lock rules: `lock` guards `state` and makes the state check and the queue
// insertion of rpcQueueRequest one step; it is never held across a dispatch,
// a phase or a wait. Everything else here belongs to the engine thread, or to
// the orchestrator's thread while the engine thread does not run.
struct RpcEngine {
  LockObject lock;
  uint32_t state = kRpcThreadNotCreated;
  PAL::EventList events;
  PAL::Event ack;
  PalThread* thread = nullptr;
  std::atomic<bool> threadKnown{false};
  pthread_t threadId{};
  Status result = kStatusSuccess;
  PacketQueue* queue = nullptr;
  bool initialised = false;  // services flags
  bool running = false;
  ClientDevice* currentDevice = nullptr;
};

RpcEngine& engine() {
  static RpcEngine e;
  return e;
}

RpcSessionParts* g_parts = nullptr;

}  // namespace

SessionCoreServicesImpl& sessionCoreServicesImpl() {
  static SessionCoreServicesImpl services;
  return services;
}

bool rpcEngineInitialised() { return engine().initialised; }

bool SessionCoreServicesImpl::rpcThreadRegistered() { return engine().threadKnown.load(std::memory_order_acquire); }

bool SessionCoreServicesImpl::rpcIsCurrentThread() {
  RpcEngine& e = engine();
  return e.threadKnown.load(std::memory_order_acquire) && pthread_equal(pthread_self(), e.threadId);
}

ClientDevice* SessionCoreServicesImpl::clientCurrentDevice() { return engine().currentDevice; }

Status SessionCoreServicesImpl::rpcQueueRequest(RequestBlock* block, uint32_t flags) {
  if (!block) return kStatusInvalidArg;
  RpcEngine& e = engine();
  e.lock.lock();
  if (e.state == kRpcThreadStopping || e.state == kRpcThreadNotCreated || !e.queue) {
    e.lock.unlock();
    return kStatusFail;  // the caller still owns the block
  }
  bool full = false;
  if (flags & kRpcQueueBeyondDepth) {
    full = pktQueueDepth(e.queue) >= static_cast<Status>(kRpcQueueDepth + kRpcQueueOverflowLimit);
  } else if (flags & kRpcQueueDatagram) {
    full = pktQueueDepth(e.queue) >= static_cast<Status>(kRpcDatagramQueueDepth);
  } else {
    full = pktQueueIsFull(e.queue) != 0;
  }
  Status s = full ? kStatusRpcQueueFull : pktQueueInsertTail(e.queue, block);
  e.lock.unlock();
  // A full queue kicks too: requests queued before the run would otherwise
  // wait for a kick that no refused caller can give.
  if (full || succeeded(s)) palEventListSet(&e.events, kEventKick);
  return failed(s) ? s : kStatusSuccess;
}

namespace {

// --- phases ----------------------------------------------------------------------

Status rpcServicesInit() {
  RpcEngine& e = engine();
  if (e.initialised) return kStatusSuccess;
  if (failed(rpcExpiredQueueCreate())) return kRpcPhaseFailed;
  e.initialised = true;
  rpcClearHandlerTables();
  // The session core: its units' state, then the current device record and
  // the client's message handlers.
  Status s = rpcSessionParts().sessionCoreInit();
  if (succeeded(s)) {
    e.currentDevice = heapNew<ClientDevice>(utilityHeap(), 0);
    if (!e.currentDevice || failed(rpcDeviceInit(e.currentDevice))) {
      if (e.currentDevice) heapDelete(e.currentDevice);
      e.currentDevice = nullptr;
      rpcSessionParts().sessionCoreExit();
      s = kStatusFail;
    }
  }
  if (failed(s)) {
    e.initialised = false;
    rpcExpiredQueueDestroy();
    return kRpcPhaseFailed;
  }
  rpcRegisterClientHandlers();
  sessionPolicyState() = SessionPolicyState{};  // no policy known yet
  rpcSessionParts().startServices();
  report(ev::EV_ZAN_STARTUP, kEvtLevelInfo);
  return kStatusSuccess;
}

Status rpcServicesRun() {
  RpcEngine& e = engine();
  if (!e.initialised) return kRpcPhaseFailed;
  if (e.running) return kStatusSuccess;
  rpcSessionParts().runServices();
  e.running = true;
  return kStatusSuccess;
}

Status rpcServicesStop() {
  RpcEngine& e = engine();
  if (!e.running) return kRpcPhaseFailed;
  e.running = false;
  report(ev::EV_ZAN_HALT_DISCONNECT_INITIATED, kEvtLevelInfo);
  rpcSessionParts().stopServices();
  if (rpcPhaseSettings().stopSettleMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rpcPhaseSettings().stopSettleMs));
  }
  return kStatusSuccess;
}

Status rpcServicesExit() {
  RpcEngine& e = engine();
  if (!e.initialised) return kStatusSuccess;
  e.initialised = false;
  rpcSessionParts().exitServices();
  rpcSessionParts().sessionCoreExit();
  if (e.currentDevice) {
    rpcDeviceRelease(e.currentDevice);
    heapDelete(e.currentDevice);
    e.currentDevice = nullptr;
  }
  rpcExpiredQueueDestroy();
  rpcClearHandlerTables();
  return kStatusSuccess;
}

// --- the thread --------------------------------------------------------------------

std::atomic<uint32_t> g_drains{0};

void rpcDrainQueue(RpcEngine& e) {
  g_drains.fetch_add(1, std::memory_order_relaxed);
  const Status depth = pktQueueDepth(e.queue);
  for (Status i = 0; i < depth; ++i) {
    RequestBlock* block = nullptr;
    if (failed(pktQueueRemoveHead(e.queue, &block)) || !block) break;
    rpcDispatchRequest(block);
  }
  // Received payloads that found the queue full wait in the tunnel engine
  // (never dropped: their bytes belong to streams); there is room again.
  hvxSessionQueueDrained();
}

void acknowledge(RpcEngine& e, Status result) {
  e.result = result;
  palEventSet(&e.ack);
}

uint32_t rpcThreadMain(PalThread*) {
  RpcEngine& e = engine();
  e.threadId = pthread_self();
  e.threadKnown.store(true, std::memory_order_release);
  if (!LockObject::init(&e.lock, 1)) {
    acknowledge(e, kStatusFail);
    return 0;
  }
  e.queue = pktQueueCreate(kRpcQueueDepth, kQueueTag);
  if (!e.queue) {
    e.lock.destroy();
    acknowledge(e, kStatusNoMemory);
    return 0;
  }
  const Status init = rpcServicesInit();
  if (failed(init)) {
    pktQueueFree(e.queue);
    e.queue = nullptr;
    e.lock.destroy();
    acknowledge(e, init);  // the result travels with the acknowledgement
    return 0;
  }
  e.lock.lock();
  e.state = kRpcThreadInitialised;
  e.lock.unlock();
  acknowledge(e, kStatusSuccess);

  for (bool leave = false; !leave;) {
    uint32_t index = 0;
    if (failed(palEventListWaitAny(&e.events, kEventCount, 0, nullptr, &index))) continue;
    switch (index) {
      case kEventKick: {
        e.lock.lock();
        const bool running = e.state == kRpcThreadRunning;
        e.lock.unlock();
        if (running) rpcDrainQueue(e);
        break;
      }
      case kEventRun: {
        e.lock.lock();
        const bool wasRunning = e.state == kRpcThreadRunning;
        e.state = kRpcThreadRunning;
        e.lock.unlock();
        acknowledge(e, wasRunning ? kStatusSuccess : rpcServicesRun());
        break;
      }
      case kEventStop: {
        const Status stopped = rpcServicesStop();
        e.lock.lock();
        e.state = kRpcThreadStopping;
        e.lock.unlock();
        rpcDrainQueue(e);  // the last drain; new requests are refused from now on
        acknowledge(e, stopped);
        palEventListWait(&e.events, kEventLeave, nullptr);
        leave = true;
        break;
      }
      case kEventLeave:
        leave = true;
        break;
      default:
        break;
    }
  }
  rpcServicesExit();
  e.lock.lock();
  e.state = kRpcThreadStopping;
  e.lock.unlock();
  pktQueueFlush(e.queue);  // requests never run (no stop before the leave) complete cancelled
  pktQueueFree(e.queue);
  e.queue = nullptr;
  return 0;
}

void closeThread(RpcEngine& e) {
  if (e.thread) {
    palThreadJoin(e.thread);
    palThreadClose(e.thread);
    e.thread = nullptr;
  }
  e.threadKnown.store(false, std::memory_order_release);
  e.lock.lock();
  e.state = kRpcThreadNotCreated;
  e.lock.unlock();
  e.lock.destroy();
  palEventListDestroy(&e.events);
}

Status waitForAck(RpcEngine& e) {
  palEventWait(&e.ack, nullptr);
  return e.result;
}

Status callRequest(RequestBlock* request) {
  struct CallData {
    RpcCallFunction function;
    uint64_t a;
    uint64_t b;
    uint32_t c;
  };
  CallData call{};
  if (request->data && request->length >= sizeof(CallData)) std::memcpy(&call, request->data, sizeof call);
  pktFreeChain(request);
  if (call.function) call.function(call.a, call.b, call.c);
  return kStatusSuccess;
}

std::atomic<uint32_t> g_maxMessageSize{0};
std::atomic<uint32_t> g_tcpWindowSetting{65536};
std::atomic<uint32_t> g_tcpWindow{65536};
// The tunnel's last two nonzero window figures (its transmit window and the
// largest it may scale to), packed low and high; 0 until reported.
std::atomic<uint64_t> g_tcpWindowFigures{0};

// The effective window: the setting scaled by the tunnel's figures, never
// below the setting.
uint32_t scaledTcpWindow(uint32_t setting, uint64_t figures) {
  const auto windowTx = static_cast<uint32_t>(figures);
  const auto maxScalable = static_cast<uint32_t>(figures >> 32);
  if (windowTx == 0 || maxScalable == 0) return setting;
  const uint64_t scaled = uint64_t{setting} * maxScalable / windowTx;
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(scaled, setting), UINT32_MAX));
}

void handleMessageSizes(ClientDevice* device, RequestBlock* request) {
  HvxMessageSizeIndication info{};
  if (device && request->data && request->length >= sizeof info) {
    std::memcpy(&info, request->data, sizeof info);
    device->pathMtu = info.maxMessageSize;
    device->pathMtuSecond = info.realtimeMaxMessageSize;
    if (info.maxMessageSize != 0) g_maxMessageSize = info.maxMessageSize;
    if (info.windowSizeTx != 0 && info.maxScalableWindowTx != 0) {
      const uint64_t figures = uint64_t{info.maxScalableWindowTx} << 32 | info.windowSizeTx;
      g_tcpWindowFigures = figures;
      g_tcpWindow = scaledTcpWindow(g_tcpWindowSetting.load(), figures);
    }
    if (info.changed == 1) {
      report(ev::EV_RPC_MTU_INFO, kEvtLevelDebug, info.maxMessageSize, info.realtimeMaxMessageSize,
             g_tcpWindow.load());
    }
  }
  pktComplete(request, kStatusSuccess);
}

bool staleFor(ClientDevice* device, uint32_t handle) { return !device || device->connectionHandle != handle; }

// The devices whose indications the engine thread takes: the current device
// and the other records of the session core (the identifier unit's).
bool rpcKnownDevice(ClientDevice* device) {
  return device && (device == engine().currentDevice || rpcSessionParts().ownsDevice(device));
}

void handleDisconnect(RequestBlock* request) {
  HvxIndicationHead head{};
  if (request->data && request->length >= sizeof head) std::memcpy(&head, request->data, sizeof head);
  ClientDevice* device = head.device;
  const uint32_t reason = head.reason;
  const uint32_t level = [&] {
    switch (reason) {
      case 7: case 17: case 19: case 20: case 22: case 25: case 26: case 32: case 33: case 94: case 138:
        return kEvtLevelError;
      case 18: case 21: case 23: case 24: case 27: case 28: case 29: case 30: case 60: case 72: case 139:
        return kEvtLevelWarning;
      default:
        return kEvtLevelInfo;
    }
  }();
  // The tunnel protocol's data: how the connection ended (its close code),
  // with which status (the server's, when the server ended it) and the
  // server's address.
  krv::hvx::HvxDisconnectData data{};
  if (request->data && request->length >= sizeof data) std::memcpy(&data, request->data, sizeof data);
  report(ev::EV_ZAN_DISCONNECT_INDICATION, level, data.how, reason,
         reason > 163 ? uint32_t{68000} : 34000 + reason, &data.peerAddress, static_cast<uint32_t>(data.status));
  if (!device || !rpcKnownDevice(device) ||
      (device->connectionHandle != 0 && device->connectionHandle != head.connectionHandle)) {
    pktComplete(request, kStatusSuccess);  // another connection of the device's: ignored
    return;
  }
  rpcCancelCoalescing(device);
  device->connectionHandle = 0;
  device->sendResourcesUnavailable = false;
  rpcFlushPendingMessages(device);  // without a handle every pending message fails
  rpcDropMultipart(device);
  rpcSessionParts().deviceDisconnected(device, request);
}

}  // namespace

RpcPhaseSettings& rpcPhaseSettings() {
  static RpcPhaseSettings settings;
  return settings;
}

void rpcSetSessionParts(RpcSessionParts* parts) { g_parts = parts; }

RpcSessionParts& rpcSessionParts() {
  static RpcIdleSessionParts idle;
  return g_parts ? *g_parts : idle;
}

const orchestra::Instrument& rpcInstrument() {
  static const orchestra::Instrument record = [] {
    orchestra::Instrument r{};
    r.conductorCode = orchestra::kConductorCodeEngine;
    r.code = kInstrumentCodeRpc;
    std::strncpy(r.displayName, "RPC", sizeof r.displayName - 1);
    const uint32_t required[] = {kInstrumentCodeTimer, kInstrumentCodeToss, kInstrumentCodeHvxEngine,
                                 kInstrumentCodeAlert, kInstrumentCodeVnic};
    for (uint32_t code : required) r.requiredCodes[r.requiredCount++] = code;
    r.configure.plain = rpcStartThread;
    r.start.plain = rpcRunThread;
    r.shutdown.plain = rpcStopThread;
    r.cleanup.plain = rpcExitThread;
    return r;
  }();
  return record;
}

void registerRpcComponent() {
  static orchestra::Instrument record = rpcInstrument();
  static orchestra::Registration node{};
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  orchestra::registerInstrument(&node, orchestra::kConductorCodeEngine, &record);
}

Status rpcStartThread() {
  RpcEngine& e = engine();
  if (e.thread) return kStatusWrongState;
  tossConfigurePool("toss-device", 3, 1, 2, 0);
  tossConfigurePool("toss-proxy", 4, 1, 2, 0);
  if (failed(palEventListInit(&e.events, kEventCount))) return kStatusNoMemory;
  if (failed(palEventInit(&e.ack, kPalEventManual))) {
    palEventListDestroy(&e.events);
    return kStatusNoMemory;
  }
  e.result = kStatusSuccess;
  const Status created = palThreadCreate(&e.thread, rpcThreadMain, nullptr, "rpc");
  if (failed(created)) {
    palEventDestroy(&e.ack);
    palEventListDestroy(&e.events);
    return created;
  }
  const Status result = waitForAck(e);
  if (failed(result)) {
    // Phase init failed: the thread has ended.
    palEventDestroy(&e.ack);
    closeThread(e);
    return result;
  }
  setSessionCoreServices(&sessionCoreServicesImpl());
  return kStatusSuccess;
}

Status rpcRunThread() {
  RpcEngine& e = engine();
  if (!e.thread) return kStatusWrongState;
  palEventReset(&e.ack);
  palEventListSet(&e.events, kEventRun);
  return waitForAck(e);
}

Status rpcStopThread() {
  RpcEngine& e = engine();
  if (!e.thread) return kStatusWrongState;
  if (rpcThreadState() == kRpcThreadStopping) return kStatusSuccess;  // stopped already
  palEventReset(&e.ack);
  palEventListSet(&e.events, kEventStop);
  waitForAck(e);
  return kStatusSuccess;
}

Status rpcExitThread() {
  RpcEngine& e = engine();
  if (!e.thread) return kStatusSuccess;
  palEventDestroy(&e.ack);
  palEventListSet(&e.events, kEventLeave);
  palThreadJoin(e.thread);
  setSessionCoreServices(nullptr);
  closeThread(e);
  return kStatusSuccess;
}

uint32_t rpcThreadState() {
  RpcEngine& e = engine();
  if (!e.lock.valid()) return e.state;
  e.lock.lock();
  const uint32_t s = e.state;
  e.lock.unlock();
  return s;
}

uint32_t rpcMaxMessageSize() { return g_maxMessageSize.load(); }

uint32_t SessionCoreServicesImpl::rpcCurrentMaxMessageSize() { return rpcMaxMessageSize(); }
uint32_t SessionCoreServicesImpl::rpcTcpSendWindowSize() { return rpcTcpFlowSendWindow(); }
uint32_t rpcTcpFlowSendWindow() { return g_tcpWindow.load(); }
void rpcSetTcpFlowSendWindowSetting(uint32_t bytes) {
  g_tcpWindowSetting = bytes;
  g_tcpWindow = scaledTcpWindow(bytes, g_tcpWindowFigures.load());
}

void rpcResetTcpFlowSendWindowForTesting() {
  g_tcpWindowFigures = 0;
  rpcSetTcpFlowSendWindowSetting(65536);
}

uint32_t rpcDrainCount() { return g_drains.load(std::memory_order_relaxed); }

bool rpcOnEngineThreadOrNone() { return !rpcThreadRegistered() || rpcIsCurrentThread(); }

Status rpcPostCall(RpcCallFunction function, uint64_t a, uint64_t b, uint32_t c) {
  struct CallBlock {
    RequestBlock block;
    RpcCallFunction function;
    uint64_t a;
    uint64_t b;
    uint32_t c;
    uint32_t pad;
  };
  auto* call = static_cast<CallBlock*>(heapAlloc(fastHeap(), sizeof(CallBlock), 0));
  if (!call) return kRpcPostRefused;
  call->block.requestCode = kRpcRequestCall;
  call->block.data = reinterpret_cast<uint8_t*>(&call->function);
  call->block.length = 32;
  call->function = function;
  call->a = a;
  call->b = b;
  call->c = c;
  if (failed(rpcQueueRequest(&call->block, 0))) {
    heapFree(call);
    return kRpcPostRefused;
  }
  return kStatusSuccess;
}

namespace {

// A datagram send goes to the policy engine's datagram relay, which applies
// the flow's datagram policy and sends it; while no relay runs it goes to the
// tunnel unchanged. A negative answer leaves the block with the caller.
Status sendDatagram(RequestBlock* request) {
  const Status relayed = rpcDatagramSend(request);
  return relayed == kStatusNotInitialized ? hvxDispatchRequest(request) : relayed;
}

}  // namespace

Status rpcDispatchRequest(RequestBlock* request) {
  if (!request) return kStatusSuccess;
  RpcEngine& e = engine();
  switch (request->requestCode) {
    case kRpcRequestCall:
      callRequest(request);
      return kStatusSuccess;
    case kRpcRequestCallRoutine:
      pktComplete(request, request->status);
      return kStatusSuccess;
    case kRpcRequestDatagram: {
      ClientDevice* device = e.currentDevice;
      if (!device || !device->connectionHandle || !request->data || request->length < sizeof(RpcDataRecord)) {
        pktComplete(request, kStatusCancelled);
        return kStatusSuccess;
      }
      auto* record = reinterpret_cast<RpcDataRecord*>(request->data);
      request->requestCode = record->priority ? kRpcSendPriority : kRpcSendNormal;
      record->connectionHandle = device->connectionHandle;
      record->device = device;
      if (failed(sendDatagram(request))) pktComplete(request, kStatusCancelled);
      return kStatusSuccess;
    }
    case kRpcRequestFecWork:
    case kRpcRequestFecWork2:
      rpcSessionParts().fecWork(request);
      return kStatusSuccess;
    default:
      break;
  }

  HvxIndicationHead head{};
  if (request->data && request->length >= sizeof head) std::memcpy(&head, request->data, sizeof head);
  ClientDevice* device = head.device == e.currentDevice || rpcKnownDevice(head.device) ? head.device : nullptr;
  switch (request->requestCode) {
    case 0x1001:
      handleDisconnect(request);
      break;
    case kRpcIndicationReceive: {
      if (staleFor(device, head.connectionHandle)) {
        pktFreeChain(request);  // stale: freed undispatched
        break;
      }
      uint32_t count = 0;
      const RpcMessageHandlerEntry* table = rpcHandlerTable(device->kind, &count);
      rpcDispatchMessage(table, count, device, request, &device->receive);
      break;
    }
    case 0x1003:
      if (staleFor(device, head.connectionHandle)) {
        pktFreeChain(request);
      } else {
        rpcSessionParts().realtimeReceived(device, request);
      }
      break;
    case 0x1004:
      if (device) {
        device->sendResourcesUnavailable = false;
        report(ev::EV_ZANRPC_SEND_RESOURCES_AVAILABLE, kEvtLevelDebug);
        if (device->kind != kClientDeviceKindIdentifier) rpcSessionParts().sessionCanSend(true);
      }
      pktComplete(request, kStatusSuccess);
      break;
    case 0x1008:
      if (device) {
        device->sendResourcesUnavailable = true;
        if (device->kind != kClientDeviceKindIdentifier) rpcSessionParts().sessionCanSend(false);
        report(ev::EV_ZANRPC_SEND_RESOURCES_UNAVAILABLE, kEvtLevelDebug);
      }
      pktComplete(request, kStatusSuccess);
      break;
    case 0x1009:
      handleMessageSizes(device, request);
      break;
    case 0x1007:
    case 0x100B:
    case 0x100C:
    case 0x100D:
    case 0x1012:
      rpcSessionParts().otherIndication(device, request);
      break;
    case 0x1014: {
      // The session's connection moved to another uplink: the tunnel's
      // settings are applied again, so that the host route to the server
      // goes through the new uplink.
      krv::hvx::HvxNewSourceIndication moved{};
      if (request->data && request->length >= sizeof moved) std::memcpy(&moved, request->data, sizeof moved);
      ClientDevice* session = e.currentDevice;
      if (session && session->kind != kClientDeviceKindIdentifier && session->connectionHandle != 0 &&
          moved.handle == session->connectionHandle) {
        vnicRequestUpdateRoutes("new source address", 1);
      }
      pktComplete(request, kStatusSuccess);
      break;
    }
    case 0x1015:
    case 0x1016:
      pktComplete(request, request->status);
      break;
    default:
      pktComplete(request, kStatusFail);
      break;
  }
  return kStatusSuccess;
}
