#include "session/connect/session_connect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include "transport/engine/hvx_engine.h"
#include "session/connect/session_connect_events.h"
#include "session/disconnect_reasons.h"
#include "session/state/connection_state.h"
#include "session/state/vpn_connection_state.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/time_functions.h"
#include "eventlog/event_record.h"
#include "services/hvx/hvx_services.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "config/config_store.h"

namespace {

namespace ev = krv::sessionconnectev;
using krv::hvx::HvxOpenParameters;
using krv::hvx::HVX_REQ_OPEN;
using krv::hvx::HVX_REQ_CLOSE;

constexpr uint64_t kMinRetryTimeoutMs = 10;
constexpr uint64_t kMaxRetryTimeoutMs = 24ull * 60 * 60 * 1000;
constexpr uint32_t kMaxBackoff = 1024;
constexpr uint32_t kReasonStopping = 112;
constexpr uint32_t kReasonLatch = 97;
constexpr uint32_t kReasonOpenFailed = 3;
constexpr uint32_t kReasonNoConnectRef = 55;
constexpr uint32_t kReasonReconnectSoon = 68;
constexpr char kInterfaceNameValue[] = "HvxInterfaceName";
// The client's version record: protocol 2.12, client version 14.56.22794.
constexpr uint16_t kClientVersion[7] = {12, 0, 2, 12, 14, 56, 22794};

// The close request's words as the tunnel protocol reads them.
struct HvxCloseParameters {
  uint32_t handle;
  uint32_t quiet;  // 1: the peer is not told
  uint32_t reason;
  uint32_t pad;
  uint64_t context;
};

struct OpenRequest {
  RequestBlock block;
  HvxOpenParameters params;
  uint8_t clientVersion[sizeof kClientVersion];
};

struct CloseRequest {
  RequestBlock block;
  HvxCloseParameters params;
};

SessionConnectHooks g_hooks;
uint32_t g_backoff = 1;  // engine thread
bool g_latch97 = false;  // engine thread
std::atomic<bool> g_adapterUp{false};
std::atomic<bool> g_routesAsked{false};     // "tunnel established" was asked of the adapter
std::atomic<bool> g_routesAnswered{false};  // ... and the adapter reported the update done
constexpr uint32_t kTriggerConnected = 0x2004;

// --- the inventory gate ---
// The first switch-on since the start set the gate (engine thread; cleared
// by the session core's exit, on the thread that stops it).
std::atomic<bool> g_switchedOnSinceStart{false};
bool g_policyAppliedSeen = false;     // engine thread: the policies were applied once in this process
constexpr uint32_t kPolicyUpdateApplied = 3;

uint32_t currentInventorySequence() { return g_hooks.inventorySequence ? g_hooks.inventorySequence() : 0; }
void sendInventory() {
  if (g_hooks.sendInventory) g_hooks.sendInventory();
}
void resetEvaluatedConnectionState() {
  if (g_hooks.resetEvaluatedConnectionState) g_hooks.resetEvaluatedConnectionState();
}
uint64_t inventoryIntervalMs() {
  return uint64_t{std::max<uint32_t>(sessionConnectSettings().inventoryIntervalMinutes, 1)} * 60'000;
}
void armInventoryTimer(uint64_t delayMs) {
  if (g_hooks.inventoryTimer) g_hooks.inventoryTimer(delayMs);
}

bool clientStopping() { return g_hooks.clientStopping && g_hooks.clientStopping(); }

uint32_t randomNumber() {
  if (g_hooks.random) return g_hooks.random();
  static std::mt19937 generator{std::random_device{}()};
  return generator();
}

void armReconnectTimer(ClientDevice* device, uint64_t delayMs) {
  if (g_hooks.reconnectTimer) g_hooks.reconnectTimer(device, delayMs);
}

// A new open of a device that has none: one more reconnect attempt.
void noteReconnectAttempt(ClientDevice* device) {
  if (device->connectionHandle != 0 || device->connecting) return;
  ++device->reconnectAttempts;
  krv::evt::report(ev::EV_ZAN_RECONNECT_ATTEMPT, kEvtLevelInfo, device->reconnectAttempts);
}

Status freeRequest(void* context, Status) {
  heapFree(context);
  return kStatusSuccess;
}

// Engine thread: the open's answer.
Status openCompletedOnEngine(void* context, Status status) {
  auto* request = static_cast<OpenRequest*>(context);
  auto* device = reinterpret_cast<ClientDevice*>(static_cast<uintptr_t>(request->params.context));
  const uint32_t handle = request->params.handle;
  heapFree(request);
  if (!device) return kStatusSuccess;
  if (status >= 0) {
    device->connectionHandle = handle;
    krv::evt::report(ev::EV_ZAN_CONNECT_REQUEST_SUCCESS, kEvtLevelDebug, handle);
    if (device->deferredCloseReason != 0 && std::exchange(device->connectAfterDeferredClose, false)) {
      // The open belonged to a session that was stopped; a start since
      // then gets an open of its own, and the messages held meanwhile (its
      // settings request among them) wait for that one.
      const uint32_t reason = std::exchange(device->deferredCloseReason, 0);
      sessionCloseConnection(device, reason);
      sessionConnect(device, device->deferredConnectMode, 0);
      return kStatusSuccess;
    }
    // The messages held while the connection opened leave now (the
    // settings request among the first).
    if (g_hooks.flushPendingMessages) g_hooks.flushPendingMessages(device);
    if (device->deferredCloseReason != 0) {
      const uint32_t reason = device->deferredCloseReason;
      device->deferredCloseReason = 0;
      sessionCloseConnection(device, reason);
      return kStatusSuccess;
    }
    if (device->openCompletion) device->openCompletion(device, status);
    return kStatusSuccess;
  }
  krv::evt::report(ev::EV_ZAN_CONNECT_REQUEST_FAILED, kEvtLevelWarning, status);
  device->connectionHandle = 0;
  device->sendResourcesUnavailable = false;
  device->connecting = false;
  const bool superseded = std::exchange(device->deferredCloseReason, 0) != 0;
  if (superseded && std::exchange(device->connectAfterDeferredClose, false)) {
    // The failed open was a stopped session's: it says nothing of the
    // start made since, which opens now; the messages held meanwhile wait
    // for that open.
    sessionConnect(device, device->deferredConnectMode, 0);
    return kStatusSuccess;
  }
  if (g_hooks.flushPendingMessages) g_hooks.flushPendingMessages(device);  // without a handle: failed
  if (device->openCompletion) {
    device->openCompletion(device, status);
    return kStatusSuccess;
  }
  // What the settings request does with a failed open: the session closes
  // with reason 3.
  sessionDisconnect(device, kReasonOpenFailed, false, true);
  return kStatusSuccess;
}

// The tunnel protocol's completion (its thread): back to the engine thread.
Status openCompleted(void* context, Status status) {
  auto* request = static_cast<OpenRequest*>(context);
  request->block.requestCode = kRpcRequestCallRoutine;
  request->block.completion = openCompletedOnEngine;
  request->block.completionContext = request;
  request->block.status = status;
  if (rpcIsCurrentThread()) return openCompletedOnEngine(request, status);
  if (rpcQueueRequest(&request->block, 0) < 0) heapFree(request);  // the engine thread is gone
  return kStatusSuccess;
}

Status sessionOpenConnection(ClientDevice* device, uint32_t mode, uint32_t extra) {
  (void)extra;
  if (device->connecting && device->connectionHandle == 0 && device->deferredCloseReason != 0) {
    // The running open is to be closed when it ends: this connect follows.
    device->connectAfterDeferredClose = true;
    device->deferredConnectMode = mode;
    return kStatusPending;
  }
  if (device->connecting || device->connectionHandle != 0) return kStatusSuccess;
  auto* request = static_cast<OpenRequest*>(heapAlloc(utilityHeap(), sizeof(OpenRequest), 0));
  if (!request) {
    krv::evt::report(ev::EV_ZAN_NO_RESOURCES, kEvtLevelWarning, HVX_REQ_OPEN);
    return kStatusNoMemory;
  }
  std::memset(request, 0, sizeof *request);
  uint16_t version[7];
  std::memcpy(version, kClientVersion, sizeof version);
  version[1] = static_cast<uint16_t>(device->kind);
  std::memcpy(request->clientVersion, version, sizeof version);
  if (g_hooks.beforeOpen) g_hooks.beforeOpen(device);
  request->params.context = reinterpret_cast<uintptr_t>(device);
  request->params.serverAddress = device->serverAddress;  // the device's copy of the server record
  // The identifier unit's connection is how the device's identifier is
  // obtained, so it cannot wait for it: it goes with the engine's fallback.
  if (device->kind == kClientDeviceKindIdentifier && g_hooks.fallbackIdentity) {
    g_hooks.fallbackIdentity(request->params.identity);
  }
  request->params.flags = mode | (device->kind == kClientDeviceKindIdentifier ? 1u : 0u);
  // The previous connection's failover target, once.
  if (silFamily(device->peerInformation.target) != kSilFamilyNone) {
    request->params.overrideServerAddress = device->peerInformation.target;
    request->params.overrideSourceAddress = device->peerInformation.targetSource;
    request->params.linkSelectionValue = device->peerInformation.attempts;
    device->peerInformation = ClientDevice::PeerInformation{};
  }
  request->params.clientVersion = request->clientVersion;
  request->block.requestCode = HVX_REQ_OPEN;
  request->block.data = reinterpret_cast<uint8_t*>(&request->params);
  request->block.length = sizeof request->params;
  request->block.completion = openCompleted;
  request->block.completionContext = request;
  device->connecting = true;
  const Status s = hvxDispatchRequest(&request->block);
  if (s < 0) {
    device->connecting = false;
    krv::evt::report(ev::EV_ZAN_NO_RESOURCES, kEvtLevelWarning, HVX_REQ_OPEN);
    heapFree(request);
    return kStatusFail;
  }
  clientNotify(kNotifyStatusChange, 0, nullptr);
  return kStatusPending;
}

}  // namespace

SessionConnectSettings& sessionConnectSettings() {
  static SessionConnectSettings settings;
  return settings;
}

uint64_t sessionReconnectDelayMs(uint32_t reason, uint32_t flags, uint64_t retryTimeoutMs, uint32_t random,
                                 uint32_t backoff) {
  if (reason == kReasonReconnectSoon) return 1;
  const uint64_t t = std::clamp(retryTimeoutMs, kMinRetryTimeoutMs, kMaxRetryTimeoutMs);
  const uint64_t b = (flags & kReasonFlagBackoff) ? std::clamp<uint64_t>(backoff, 1, kMaxBackoff) : 1;
  return b * (random % (t / 10) + t);
}

uint32_t sessionNextBackoff(uint32_t current, uint32_t flags) {
  if (!(flags & kReasonFlagBackoff)) return 1;
  return std::min<uint32_t>(std::max<uint32_t>(current, 1) * 2, kMaxBackoff);
}

DisconnectPlan planDisconnect(uint32_t reason, bool reopen, uint32_t connectRefs, bool latchSet, bool ignoreFatal,
                              uint64_t retryTimeoutMs, uint32_t random, uint32_t backoff) {
  DisconnectPlan plan;
  if (latchSet) reason = kReasonLatch;
  plan.reason = reason;
  plan.flags = getDisconnectReasonFlags(reason, ignoreFatal);
  if (reason == kReasonLatch && !latchSet) {
    plan.flags |= kReasonFlagQuiet;
    plan.setsLatch = true;
  }
  const bool r = reopen && (plan.flags & kReasonFlagReopen);
  if (plan.flags & kReasonFlagReconnectAtOnce) {
    plan.reopenMode = kConnectModeImmediate;
  } else if (r) {
    plan.reopenMode = kConnectModeReopen;
  }
  if (r) {
    plan.action = DisconnectAction::kReopen;
  } else if (plan.flags & kReasonFlagHard) {
    plan.action = DisconnectAction::kHard;
  } else if (connectRefs > 0) {
    plan.action = DisconnectAction::kReconnectLater;
    plan.reconnectDelayMs = sessionReconnectDelayMs(reason, plan.flags, retryTimeoutMs, random, backoff);
  }
  return plan;
}

Status sessionConnect(ClientDevice* device, uint32_t mode, uint32_t extra) {
  if (!device) return kStatusInvalidArg;
  if (device->connectionHandle == 0 && !device->connecting) {
    if (clientStopping()) {
      sessionDisconnect(device, kReasonStopping, false, false);
      return kStatusSuccess;
    }
    if (g_latch97) {
      sessionDisconnect(device, kReasonLatch, false, false);
      return kStatusSuccess;
    }
    // A gate set before (at the switch-on, by a drop, by a policy) now
    // awaits the inventory this connection sends.
    if (device->inventoryGate != 0) {
      device->inventoryGate = currentInventorySequence();
      krv::evt::report(ev::EV_ZAN_ZANCTL_CONNECT_CIRCUIT, kEvtLevelDebug, device->inventoryGate);
      resetEvaluatedConnectionState();
    }
    device->tunnelState = 0;
    if (device == clientCurrentDevice()) {
      if (g_hooks.clearDatagramPolicies) g_hooks.clearDatagramPolicies();
      // The periodic inventory, and one now.
      armInventoryTimer(inventoryIntervalMs());
      sendInventory();
    }
  }
  return sessionOpenConnection(device, mode, extra);
}

Status sessionCloseConnection(ClientDevice* device, uint32_t reason) {
  if (!device) return kStatusInvalidArg;
  if (device->connectionHandle == 0 && !device->connecting) return kStatusSuccess;
  if (device->connectionHandle == 0) {
    device->deferredCloseReason = reason;  // carried out when the open completes
    device->connectAfterDeferredClose = false;  // a connect asked for before this close is void
    return kStatusSuccess;
  }
  auto* request = static_cast<CloseRequest*>(heapAlloc(utilityHeap(), sizeof(CloseRequest), 0));
  if (request) {
    std::memset(request, 0, sizeof *request);
    request->params.handle = device->connectionHandle;
    request->params.reason = reason;
    request->params.context = reinterpret_cast<uintptr_t>(device);
    request->block.requestCode = HVX_REQ_CLOSE;
    request->block.data = reinterpret_cast<uint8_t*>(&request->params);
    request->block.length = sizeof request->params;
    request->block.completion = freeRequest;
    request->block.completionContext = request;
    if (hvxDispatchRequest(&request->block) < 0) heapFree(request);
  } else {
    krv::evt::report(ev::EV_ZAN_NO_RESOURCES, kEvtLevelWarning, HVX_REQ_CLOSE);
  }
  device->connectionHandle = 0;
  device->sendResourcesUnavailable = false;
  device->connecting = false;
  return kStatusSuccess;
}

void sessionDisconnect(ClientDevice* device, uint32_t reason, bool reopen, bool notify) {
  if (!device) return;
  const DisconnectPlan plan =
      planDisconnect(reason, reopen, device->connectRefCount, g_latch97, ignoreFatalDisconnect(),
                     sessionConnectSettings().reconnectRetryTimeoutMs, randomNumber(), g_backoff);
  if (plan.setsLatch) g_latch97 = true;
  device->connected = false;
  device->deviceInfoSent = false;
  if (device == clientCurrentDevice() && g_hooks.clearDatagramPolicies) g_hooks.clearDatagramPolicies();
  device->deviceState = 0;
  device->settingsState = 0;
  device->disconnectReason = plan.reason;
  switch (plan.action) {
    case DisconnectAction::kHard:
      if (notify) {
        if (plan.flags & kReasonFlagHard) setSessionCoreReady(false);
        if (g_hooks.providerDisconnected) g_hooks.providerDisconnected(plan.reason);
      }
      break;
    case DisconnectAction::kReconnectLater: {
      if (notify && !(plan.flags & kReasonFlagQuiet)) {
        const uint8_t low = static_cast<uint8_t>(plan.reason);
        clientNotify(kNotifySoftDisconnect, 1, &low);
      }
      device->reconnectScheduled = true;
      device->reconnectDueMs = getMonotonicMs() + plan.reconnectDelayMs;
      armReconnectTimer(device, plan.reconnectDelayMs);
      if (plan.reopenMode == 0) {
        const uint32_t multiplier =
            (plan.flags & kReasonFlagBackoff) ? std::clamp<uint32_t>(g_backoff, 1, kMaxBackoff) : 1;
        krv::evt::report(ev::EV_ZAN_RECONNECT_SCHEDULED, kEvtLevelInfo, plan.reconnectDelayMs, plan.reason,
                         multiplier, device->reconnectAttempts + 1);
      }
      break;
    }
    case DisconnectAction::kReopen:
    case DisconnectAction::kStayDown:
      break;
  }
  if (device == clientCurrentDevice() || !clientCurrentDevice()) g_backoff = sessionNextBackoff(g_backoff, plan.flags);
  if (plan.flags & kReasonFlagInventoryGate) {
    device->inventoryGate = currentInventorySequence();
    krv::evt::report(ev::EV_ZAN_ZANCTL_CIRCUIT_DROPPED, kEvtLevelDebug, device->inventoryGate);
  }
  if (notify) {
    krv::evt::report(ev::EV_ZAN_CIRCUIT_DROPPED, kEvtLevelInfo, plan.flags, plan.reason,
                     disconnectReasonTextId(plan.reason));
  }
  if (plan.reopenMode != 0) {
    noteReconnectAttempt(device);
    sessionConnect(device, plan.reopenMode, 0);
  }
  sessionRecomputeState();
  if (device == clientCurrentDevice()) {
    // The next connection asks the adapter again.
    g_routesAsked = false;
    g_routesAnswered = false;
    vpnSetConnectionState(kVpnStateDown);
  }
}

void sessionClose(ClientDevice* device, uint32_t reason, bool reopen, bool notify) {
  if (!device) return;
  sessionCloseConnection(device, reason);
  sessionDisconnect(device, reason, reopen, notify);
  device->vnicConfig = VnicConfigInfo{};
  if (g_hooks.forgetAppliedConfiguration) g_hooks.forgetAppliedConfiguration();
  krv::configDeleteValue(kInterfaceNameValue, nullptr, krv::ConfigScope::ProfileSettings);
}

void sessionServerFailover(ClientDevice* device, const void* peerInformation, uint32_t length) {
  if (!device || !peerInformation || length < sizeof(ClientDevice::PeerInformation)) return;
  ClientDevice::PeerInformation info;
  std::memcpy(&info, peerInformation, sizeof info);
  if (!silIsIpFamily(silFamily(info.target))) return;
  device->peerInformation = info;
  sessionClose(device, kReasonServerFailover, false, false);
  sessionConnect(device, kConnectModeFailover, 0);
}

void sessionAddConnectRef(ClientDevice* device, uint32_t mode) {
  if (!device) return;
  ++device->connectRefCount;
  if (device->reconnectScheduled) {
    device->reconnectScheduled = false;
    armReconnectTimer(device, 0);
  }
  if (isSessionCoreReady()) sessionConnect(device, mode, 0);
}

void sessionReleaseConnectRef(ClientDevice* device) {
  if (!device || device->connectRefCount == 0) return;
  if (--device->connectRefCount == 0 && (device->connectionHandle != 0 || device->connecting)) {
    device->reconnectScheduled = true;
    armReconnectTimer(device, sessionConnectSettings().disconnectTimeoutMs);
  }
}

void sessionReconnectTimerFired(ClientDevice* device) {
  if (!device) return;
  device->reconnectScheduled = false;
  if (!isSessionCoreReady()) return;
  if (device->connectRefCount == 0) {
    if (device->connectionHandle != 0 || device->connecting) {
      krv::evt::report(ev::EV_ZAN_AUTO_DISCONNECT_INITIATED, kEvtLevelInfo);
      sessionClose(device, kReasonNoConnectRef, false, true);
    }
    return;
  }
  noteReconnectAttempt(device);
  sessionConnect(device, 0, 0);
}

Status sessionConnectNow(ClientDevice* device, uint64_t* dueInMs) {
  if (dueInMs) *dueInMs = 0;
  if (!device) return kStatusNotFound;
  if (!isSessionCoreReady()) return kStatusNotActive;
  if (device->connectionHandle != 0 || device->connecting) return kStatusAlreadyExists;
  uint64_t due = 0;
  if (device->reconnectScheduled) {
    const uint64_t now = getMonotonicMs();
    due = device->reconnectDueMs > now ? device->reconnectDueMs - now : 0;
    device->reconnectScheduled = false;
    armReconnectTimer(device, 0);
  }
  krv::evt::report(ev::EV_ZAN_RECONNECT_NOW, kEvtLevelInfo, device->reconnectAttempts + 1, due);
  ++device->reconnectAttempts;
  if (device->connectRefCount == 0) {
    sessionAddConnectRef(device, 0);  // a start wants the device connected
  } else {
    sessionConnect(device, 0, 0);
  }
  if (dueInMs) *dueInMs = due;
  return kStatusSuccess;
}

namespace {

// A connect-now asked from another thread: the asking thread waits for the
// engine thread's answer; whichever of the two lets go last frees it (the
// asker gives up after its bound, the engine thread may run it later).
struct ConnectNowRequest {
  RequestBlock block{};
  std::mutex mu;
  std::condition_variable answered;
  bool done = false;
  Status result = kStatusNotActive;
  uint64_t dueInMs = 0;
  std::atomic<int> holders{2};
};

void releaseConnectNow(ConnectNowRequest* request) {
  if (request->holders.fetch_sub(1) == 1) delete request;
}

Status connectNowOnEngine(void* context, Status status) {
  auto* request = static_cast<ConnectNowRequest*>(context);
  uint64_t due = 0;
  // A block flushed by a stopping engine thread comes back with its refusal.
  const Status result = status >= 0 ? sessionConnectNow(clientCurrentDevice(), &due) : status;
  {
    std::lock_guard<std::mutex> g(request->mu);
    request->result = result;
    request->dueInMs = due;
    request->done = true;
  }
  request->answered.notify_all();
  releaseConnectNow(request);
  return kStatusSuccess;
}

}  // namespace

Status sessionPostConnectNow(uint64_t* dueInMs) {
  if (dueInMs) *dueInMs = 0;
  if (rpcIsCurrentThread()) return sessionConnectNow(clientCurrentDevice(), dueInMs);
  auto* request = new ConnectNowRequest;
  request->block.requestCode = kRpcRequestCallRoutine;
  request->block.status = kStatusSuccess;
  request->block.completion = connectNowOnEngine;
  request->block.completionContext = request;
  if (rpcQueueRequest(&request->block, 0) < 0) {
    delete request;  // refused: the block stayed ours
    return kStatusNotActive;
  }
  Status result = kStatusTimeout;
  {
    std::unique_lock<std::mutex> lock(request->mu);
    if (request->answered.wait_for(lock, std::chrono::seconds(30), [request] { return request->done; })) {
      result = request->result;
      if (dueInMs) *dueInMs = request->dueInMs;
    }
  }
  releaseConnectNow(request);
  return result;
}

void sessionConnectionCheck(ClientDevice* device) {
  if (!device || device->connectionHandle == 0) return;
  uint32_t handle = device->connectionHandle;
  uint8_t reachable = 0;
  Status queryStatus = kStatusFail;
  uint32_t consumed = 0;
  uint32_t length = 0;
  const Status s =
      hvxQueryInformation(6, &queryStatus, sizeof handle, &consumed, &handle, sizeof reachable, &length, &reachable);
  const bool answers = s >= 0 && length >= 1 && reachable != 0;
  const uint32_t before = device->deviceState;
  device->deviceState = answers ? kConnectionStateConnected : kConnectionStateUnreachable;
  if (before == kConnectionStateConnected && !answers) {
    krv::evt::report(ev::EV_ZAN_CONNECTION_NOT_ANSWERING, kEvtLevelInfo, device->connectionHandle);
  } else if (before == kConnectionStateUnreachable && answers) {
    krv::evt::report(ev::EV_ZAN_CONNECTION_ANSWERS_AGAIN, kEvtLevelInfo, device->connectionHandle);
  }
  sessionRecomputeState();
}

void sessionApplyConnectionState(bool on, uint32_t bypass, uint32_t reason) {
  ClientDevice* device = clientCurrentDevice();
  const uint32_t newBypass = on ? 0 : bypass;
  const bool wasReady = isSessionCoreReady();
  if (on && !g_switchedOnSinceStart.exchange(true)) {
    // The first switch-on since the session core started: the session
    // counts as connected only once the server has the device's inventory.
    resetEvaluatedConnectionState();
    if (device) {
      device->inventoryGate = currentInventorySequence();
      krv::evt::report(ev::EV_ZAN_SWITCH_LOCAL_MODE, kEvtLevelDebug, device->inventoryGate);
    }
  }
  if (!on) armInventoryTimer(0);
  if (!on && wasReady && device) {
    const uint32_t r = reason != 0 ? reason : kDisconnectReasonManual;
    if (device->reconnectScheduled) {
      device->reconnectScheduled = false;
      armReconnectTimer(device, 0);
    }
    device->reconnectAttempts = 0;
    sessionClose(device, r, false, false);
  }
  const uint32_t oldBypass = setGlobalBypass(newBypass);
  if (device && (oldBypass != newBypass || on != wasReady)) {
    if (!on && newBypass == 1) sessionReleaseConnectRef(device);
    if (on) ++device->connectRefCount;  // connects below, once ready
  }
  if (on) {
    setSessionCoreReady(true);
    if (device && device->connectRefCount > 0) sessionConnect(device, reason != 0 ? 4 : 0, 0);
  } else {
    setSessionCoreReady(false);
  }
  sessionRecomputeState();
}

void sessionSetAdapterUp(bool up) {
  g_adapterUp.store(up);
  // Reported up after the routes were asked for: the update is done.
  if (up && g_routesAsked) g_routesAnswered = true;
}
bool sessionAdapterUp() { return g_adapterUp.load(); }

bool sessionLocalStateCheck(ClientDevice* device) {
  if (!device) return false;
  const bool current = device == clientCurrentDevice();
  krv::evt::report(ev::EV_ZAN_LOCAL_STATE_CHECK, kEvtLevelDebug);
  // The first time in the process's life the policies are applied, the
  // server must see an inventory taken with them.
  bool sentNow = false;
  if (!g_policyAppliedSeen && g_hooks.policyUpdateState && g_hooks.policyUpdateState() == kPolicyUpdateApplied) {
    g_policyAppliedSeen = true;
    device->inventoryGate = currentInventorySequence();
    krv::evt::report(ev::EV_POLICY_DO_DEVCAPS_REQUEST, kEvtLevelDebug, device->inventoryGate);
    sendInventory();
    sentNow = true;
  }
  if (device->settingsState != 3 || device->outstandingPolicyRequests != 0) return current;
  if (device->inventoryGate != 0) {
    // Held back until the server has the awaited inventory: ask again.
    if (!sentNow) sendInventory();
    return current;
  }
  if (!sessionAdapterUp()) {
    if (current && g_hooks.connectAdapter) g_hooks.connectAdapter();
    return current;
  }
  if (!device->connected) {
    device->connected = true;
    clientNotify(kNotifyStatusChange, 0, nullptr);
    if (current && g_hooks.schedulePolicyEvaluation) g_hooks.schedulePolicyEvaluation(kTriggerConnected);
  }
  if (!device->deviceInfoSent) {
    krv::evt::report(ev::EV_ZAN_LOCAL_STATE_CHECK_RELEASE_QUEUE, kEvtLevelDebug);
    if (current) clientScheduleDeviceInfoReport(1);
  }
  if (current && vpnConnectionStateWord() != kVpnStateUp) {
    // The tunnel is up only once its settings are on the interface: traffic
    // passes from then on, and not before (an apply that fails ends the
    // session instead).
    if (!g_routesAsked) {
      // The adapter's routes first; its report of the update brings the
      // next check here, which then sets the VPN connection state up. An
      // adapter that updates no routes (a per-application tunnel that is
      // connected) has nothing to report.
      g_routesAsked = true;
      g_routesAnswered = g_hooks.adapterSkipsRouteUpdates && g_hooks.adapterSkipsRouteUpdates();
      vnicRequestUpdateRoutes("tunnel established", 0);
    }
    const bool applied =
        g_routesAnswered && (!g_hooks.tunnelSettingsApplied || g_hooks.tunnelSettingsApplied());
    if (applied) {
      g_routesAsked = false;
      g_routesAnswered = false;
      krv::evt::report(ev::EV_ZAN_LOCAL_STATE_CHECK_VPN_UP, kEvtLevelInfo);
      if (device->reconnectAttempts != 0) {
        krv::evt::report(ev::EV_ZAN_RECONNECTED, kEvtLevelInfo, device->reconnectAttempts);
        device->reconnectAttempts = 0;
      }
      vpnSetConnectionState(kVpnStateUp);
      sessionRecomputeState();  // connected now, for whoever asked before
    }
  }
  return current;
}

bool sessionCheckAllDevices() {
  ClientDevice* device = clientCurrentDevice();
  return device ? sessionLocalStateCheck(device) : false;
}

uint32_t sessionCurrentInventorySequence() { return currentInventorySequence(); }

void sessionInventoryTimerFired() {
  if (isGlobalBypassTraffic()) return;  // no inventory, no next tick: the next connection starts the cycle
  sendInventory();
  armInventoryTimer(inventoryIntervalMs());
}

void sessionConnectEngineStopped() {
  armInventoryTimer(0);
  g_switchedOnSinceStart = false;
}

void setSessionConnectHooks(SessionConnectHooks hooks) { g_hooks = std::move(hooks); }
uint32_t sessionBackoffMultiplier() { return g_backoff; }

void sessionConnectResetForTesting() {
  g_hooks = SessionConnectHooks{};
  g_backoff = 1;
  g_latch97 = false;
  g_adapterUp = false;
  g_routesAsked = false;
  g_routesAnswered = false;
  g_switchedOnSinceStart = false;
  g_policyAppliedSeen = false;
  sessionConnectSettings() = SessionConnectSettings{};
}
