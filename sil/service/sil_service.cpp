#include "sil/service/sil_service.h"

#include <mutex>

#include "net/routes/adapter_table.h"
#include "net/routes/route_lookup.h"
#include "core/orchestrator.h"
#include "core/runtime_components.h"
#include "sil/sock/completion_context_impl.h"
#include "sil/sock/layer_state.h"
#include "sil/sock/platform_datagram_sockets.h"
#include "sil/sock/provider_impl.h"
#include "sil/sock/ready_socket_manager.h"
#include "sil/sock/socket.h"

namespace {

// --- socket layer guard ------------------------------------------------------------------

enum : uint32_t { kStopped = 0, kStarting = 1, kRunning = 2, kStopping = 3 };

struct SilSockStartGuard {
  SilSockStartGuard() { valid = succeeded(rtManualEventInit(&event)) ? 1 : 0; }

  uint8_t valid = 0;
  RtLock lock;
  uint32_t state = kStopped;
  uint64_t count = 0;
  RtManualEvent event;  // reset while a start or stop runs, set when it ends
};

SilSockStartGuard& guard() {
  static SilSockStartGuard g;
  return g;
}

// Enters for a start: `mustFinish` tells whether the caller does the work.
Status enterStart(bool* mustFinish) {
  SilSockStartGuard& g = guard();
  if (!mustFinish) return kStatusSilInvalidArg;
  if (!g.valid) return kStatusSilNotStarted;
  for (;;) {
    palLockAcquire(&g.lock);
    switch (g.state) {
      case kStopped:
        g.state = kStarting;
        rtManualEventReset(&g.event);
        palLockRelease(&g.lock);
        *mustFinish = true;
        return kStatusSuccess;
      case kRunning:
        if (g.count == UINT64_MAX) {
          palLockRelease(&g.lock);
          return kStatusSilUnusable;
        }
        ++g.count;
        palLockRelease(&g.lock);
        *mustFinish = false;
        return kStatusSuccess;
      case kStarting:
      case kStopping:
        palLockRelease(&g.lock);
        rtManualEventWait(&g.event, nullptr);
        break;
      default:
        palLockRelease(&g.lock);
        return kStatusSilFailure;
    }
  }
}

void finishStart(Status result) {
  SilSockStartGuard& g = guard();
  palLockAcquire(&g.lock);
  if (succeeded(result)) {
    ++g.count;
    g.state = kRunning;
  } else {
    g.state = kStopped;
  }
  rtManualEventSet(&g.event);
  palLockRelease(&g.lock);
}

Status enterStop(bool* mustFinish) {
  SilSockStartGuard& g = guard();
  if (!mustFinish) return kStatusSilInvalidArg;
  if (!g.valid) return kStatusSilNotStarted;
  for (;;) {
    palLockAcquire(&g.lock);
    switch (g.state) {
      case kRunning:
        *mustFinish = --g.count == 0;
        if (*mustFinish) {
          g.state = kStopping;
          rtManualEventReset(&g.event);
        }
        palLockRelease(&g.lock);
        return kStatusSuccess;
      case kStopped:
        palLockRelease(&g.lock);
        return kStatusSilNotStarted;
      case kStarting:
      case kStopping:
        palLockRelease(&g.lock);
        rtManualEventWait(&g.event, nullptr);
        break;
      default:
        palLockRelease(&g.lock);
        return kStatusSilFailure;
    }
  }
}

void finishStop() {
  SilSockStartGuard& g = guard();
  palLockAcquire(&g.lock);
  g.state = kStopped;
  rtManualEventSet(&g.event);
  palLockRelease(&g.lock);
}

constexpr uint64_t kProviderListWaitMs = 1000;

// The layer's hold on the system's receive stamping (platform_datagram_sockets.h),
// from its start to its stop; -1 without one. Only the start and the stop,
// which never overlap, touch it.
int32_t g_receiveStamping = -1;

// Takes the manager back and destroys it.
void dropManager(SILSock::ReadySocketManager* manager) {
  SILSock::ReadySocketManager* published = SILSock::withdrawReadyManager();
  SILSock::silReadyManagerDestroy(published ? published : manager);
}

Status startLayer() {
  SILSock::ReadySocketManager* manager = SILSock::silReadyManagerCreate();
  if (!manager) return kStatusSilUnusable;
  if (!SILSock::publishReadyManager(manager)) {
    SILSock::silReadyManagerDestroy(manager);
    return kStatusSilUnusable;
  }
  SILSock::CUnixProvider* provider = nullptr;
  Status s = SILSock::CUnixProvider::create(&provider);
  if (failed(s)) {
    dropManager(manager);
    return s;
  }
  SILSock::CCompletionContextFactory* factory = nullptr;
  s = provider->getCompletionContextFactory(&factory);
  if (succeeded(s) && !SILSock::installDefaults(provider, factory)) s = kStatusSilAlreadyInstalled;
  if (failed(s)) {
    if (factory) factory->release();
    provider->shutdown(nullptr);
    provider->release();
    dropManager(manager);
    return s;
  }
  // A refused hold fails nothing: the ICMP sockets still ask for their
  // stamps, and only the first answers on a host that stamped nothing before
  // may be stamped when read.
  g_receiveStamping = SILSock::holdReceiveStamping();
  return kStatusSuccess;  // the defaults keep the creation's references
}

Status stopLayer() {
  SILSock::CProvider* provider = nullptr;
  SILSock::CCompletionContextFactory* factory = nullptr;
  SILSock::takeDefaults(&provider, &factory);
  if (factory) factory->release();
  Status result = kStatusSuccess;
  if (provider) {
    const Status s = provider->shutdown(nullptr);
    if (failed(s)) result = s;
    provider->release();
  }
  SILSock::providerListWaitEmpty(kProviderListWaitMs);
  dropManager(nullptr);
  SILSock::releaseReceiveStamping(g_receiveStamping);
  g_receiveStamping = -1;
  return result;
}

// --- SIL service -----------------------------------------------------------------------------

struct SilServiceState {
  SilServiceState() { rtManualEventInit(&event); }

  RtLock lock;
  uint32_t count = 0;
  RtManualEvent event;  // set once the start's result is stored
  Status result = kStatusSuccess;
  bool stopping = false;
};

SilServiceState& service() {
  static SilServiceState s;
  return s;
}

// Builds both tables at once (the sizes asked are not used).
Status startTables() {
  const Status s = adapterTableInit();
  if (failed(s)) return s;
  uint32_t needed = 0;
  adapterTableCopy(0, nullptr, 0, &needed);
  routeTableCopy(0, nullptr, 0, &needed);
  return kStatusSuccess;
}

// --- components ----------------------------------------------------------------------------------

Status configureSilService() { return silServiceStart(); }
Status cleanupSilService() {
  silServiceStop();
  return kStatusSuccess;
}
Status cleanupSilSock() { return silSockStop(); }

constinit orchestra::Instrument g_sil{
    .conductorCode = orchestra::kConductorCodeEngine,
    .code = kInstrumentCodeSil,
    .groupCode = kInstrumentCodeSil,
    .displayName = "SIL",
    .configure = {.plain = configureSilService},
    .cleanup = {.plain = cleanupSilService},
};

constinit orchestra::Instrument g_scks{
    .conductorCode = orchestra::kConductorCodeEngine,
    .code = kInstrumentCodeSilSockets,
    .groupCode = kInstrumentCodeSil,
    .displayName = "SIL Sockets",
    .configure = {.plain = silSockStart},
    .cleanup = {.plain = cleanupSilSock},
};

constinit orchestra::Instrument g_sckt{
    .conductorCode = orchestra::kConductorCodeEngine,
    .code = kInstrumentCodeSilSocketsToss,
    .groupCode = kInstrumentCodeSil,
    .displayName = "SIL Sockets TOSS",
    .requiredCodes = {kInstrumentCodeToss},
    .requiredCount = 1,
    .requiredByCodes = {kInstrumentCodeSilSockets},
    .requiredByCount = 1,
};

orchestra::Registration g_silNode;
orchestra::Registration g_scksNode;
orchestra::Registration g_scktNode;

}  // namespace

Status silSockStart() {
  bool mustFinish = false;
  const Status entered = enterStart(&mustFinish);
  if (failed(entered) || !mustFinish) return entered;
  const Status result = startLayer();
  finishStart(result);
  return result;
}

Status silSockStop() {
  bool mustFinish = false;
  const Status entered = enterStop(&mustFinish);
  if (failed(entered) || !mustFinish) return entered;
  const Status result = stopLayer();
  finishStop();
  return result;
}

Status silServiceStart() {
  const Status layer = silSockStart();
  if (failed(layer)) return SILSock::silSockResultToRuntime(layer);

  SilServiceState& s = service();
  Status result = kStatusSuccess;
  rtLockAcquire(&s.lock);
  if (s.count != 0) {
    ++s.count;
    rtLockRelease(&s.lock);
    rtManualEventWait(&s.event, nullptr);
    rtLockAcquire(&s.lock);
    result = s.result;
  } else {
    rtManualEventReset(&s.event);
    s.count = 1;
    rtLockRelease(&s.lock);
    result = startTables();
    rtLockAcquire(&s.lock);
    s.result = result;
    rtManualEventSet(&s.event);
  }
  if (failed(result)) {
    --s.count;
    rtLockRelease(&s.lock);
    silSockStop();
    return result;
  }
  rtLockRelease(&s.lock);
  return result;
}

SilServiceStarts silServiceStarts() {
  SilServiceState& s = service();
  rtLockAcquire(&s.lock);
  const SilServiceStarts starts{s.count, s.stopping};
  rtLockRelease(&s.lock);
  return starts;
}

void silServiceStop() {
  silSockStop();
  SilServiceState& s = service();
  rtLockAcquire(&s.lock);
  if (s.count > 1) {
    --s.count;
  } else if (s.count == 1 && !s.stopping) {
    s.stopping = true;
    rtManualEventReset(&s.event);
    rtLockRelease(&s.lock);
    adapterTableShutdown();
    rtLockAcquire(&s.lock);
    s.stopping = false;
    --s.count;
    // A start that arrived during the stop counted itself and waits: it fails.
    if (s.count != 0) s.result = kStatusInvalidState;
    rtManualEventSet(&s.event);
  }
  rtLockRelease(&s.lock);
}

const orchestra::Instrument& silInstrument() { return g_sil; }
const orchestra::Instrument& silSocketsInstrument() { return g_scks; }
const orchestra::Instrument& silSocketsTossInstrument() { return g_sckt; }

void registerSilComponents() {
  static std::once_flag once;
  std::call_once(once, [] {
    orchestra::registerInstrument(&g_silNode, orchestra::kConductorCodeEngine, &g_sil);
    orchestra::registerInstrument(&g_scksNode, orchestra::kConductorCodeEngine, &g_scks);
    orchestra::registerInstrument(&g_scktNode, orchestra::kConductorCodeEngine, &g_sckt);
  });
}
