#include "transport/engine/hvx_link_selection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "transport/engine/hvx_conn_test.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_server_list.h"
#include "transport/engine/hvx_tester_events.h"
#include "transport/engine/hvx_socket_manager.h"
#include "services/hvx/hvx_services.h"
#include "net/roam/roam_table.h"
#include "net/routes/route_lookup.h"
#include "core/clock.h"
#include "core/heap.h"

namespace krv::hvx {

namespace hvx_als_detail {

constexpr const char* kAlsUnit = "transport/frame/hvxals";
constexpr uint32_t kDefaultPingMs = 2000, kDefaultInitFoMs = 30000, kDefaultConnectedFoMs = 60000,
                   kDefaultGatewayMs = 30000, kDefaultGatewayRetryMs = 10000, kDefaultUnreachableMs = 30000;
constexpr uint32_t kRouteTestDelayMs = 1000, kConfirmDelayMs = 1000, kFailoverDelayMs = 30000;

uint32_t alsNowMs() { return static_cast<uint32_t>(processClock().monotonicNs() / 1000000u); }

uint32_t minNonzero(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

bool unspecified(const SilSockAddress& a) {
  static const uint8_t kZero[16] = {};
  if (silFamily(a) == kSilFamilyIpv4) return a.m_address.ipv4.addr == 0;
  if (silFamily(a) == kSilFamilyIpv6) return std::memcmp(a.m_address.ipv6.addr, kZero, 16) == 0;
  return true;
}

void lock(HvxAls* als) { rtLockAcquire(&als->lock); }
void unlock(HvxAls* als) { rtLockRelease(&als->lock); }

void cancelSlot(HvxAls* als, uint32_t slot) {
  lock(als);
  HvxConnTest* t = als->slots[slot];
  als->slots[slot] = nullptr;
  unlock(als);
  if (t) {
    hvxConnTestCancel(t);
    hvxConnTestRelease(t);
  }
}

void clearSlot(HvxAls* als, uint32_t slot) {
  lock(als);
  HvxConnTest* t = als->slots[slot];
  als->slots[slot] = nullptr;
  unlock(als);
  if (t) hvxConnTestRelease(t);
}

uint32_t slotOfType(uint32_t type) {
  switch (type) {
    case GatewaySearch: return kAlsSlotGateway;
    case RouteTest: return kAlsSlotRoute;
    case FasterInterface: return kAlsSlotFaster;
    default: return kAlsSlotFailover;
  }
}

// The test result travels to the engine thread as request 0x200E.
struct TestResult {
  RequestBlock head;
  uint32_t handle;
  Status status;
  SilSockAddress destination;
  SilSockAddress source;
  uint32_t type;
};

void alsTestCallback(Status status, uint64_t context, uint32_t type, const SilSockAddress* destination,
                     const SilSockAddress* source) {
  auto* r = static_cast<TestResult*>(heapAlloc(fastHeap(), sizeof(TestResult), 0));
  if (!r) {
    HVX_TRACE(kAlsUnit);
    return;
  }
  std::memset(r, 0, sizeof *r);
  r->head.requestCode = HVX_REQ_FAILOVER;
  r->handle = static_cast<uint32_t>(context);
  r->status = status;
  r->destination = *destination;
  r->source = *source;
  r->type = type;
  if (pktQueueInsertTail(hvxWorkQueue(), &r->head) < 0) {
    HVX_TRACE(kAlsUnit);
    heapFree(r);
    return;
  }
  hvxKick(hvxWorkQueue());
}

uint32_t failoverServerCount(HvxAls* als) { return als->ring ? als->ring->failoverServerCount : 0; }
bool failoverDisabled(HvxAls* als) { return als->ring && als->ring->failoverDisabled; }

Status postFailover(HvxAls* als, HvxConnection* c) {
  HvxFailoverIndication d{};
  d.handle = c->ulNCSourceAddress;
  d.sessionContext = reinterpret_cast<uint64_t>(c->pBindingContext);
  lock(als);
  d.target = als->failoverTarget;
  d.targetSource = als->failoverTargetSource;
  std::memcpy(d.targetIdentifier, als->targetIdentifier, sizeof d.targetIdentifier);
  d.attempts = als->failoverAttempts;
  unlock(als);
  const Status s = hvxPostIndication(HVX_IND_FAILOVER, c, 0, kStatusSuccess, &d, sizeof d);
  krv::evt::report(EV_HVX_ALS_RPC_WORK_QUEUE_FAILOVER, failed(s) ? kEvtLevelError : kEvtLevelDebug, uint32_t{0},
                   &d.target, static_cast<uint32_t>(s));
  return s;
}

// Re-targets a connection that is still synchronising to the failover target.
void switchServer(HvxAls* als, HvxConnection* c, uint32_t reason = kAlsReasonFailover) {
  rtLockAcquire(&c->sConnectionLock);
  c->ulWorkMask &= ~0x2u;
  c->ulFlags2 |= 0x8u;
  rtLockRelease(&c->sConnectionLock);
  // The outstanding Sync goes to the new server as it stands: the numbering
  // stays the one it announced, else the frames after the Established would
  // start behind a hole the server waits on for ever.
  hvxResetConnection(c, true);
  c->ulConfigureFlags = 3;
  c->usNCState = kHvxStateIdle;
  lock(als);
  const SilSockAddress target = als->failoverTarget;
  unlock(als);
  hvxSetPeerAddress(c, &target);
  hvxAlsSetBaseAddress(als, &c->sPeerAddress, reason);
  rtLockAcquire(&c->sConnectionLock);
  c->ulFlags2 |= 0x100u;
  rtLockRelease(&c->sConnectionLock);
  c->ulConfigureFlags = 0;
  c->ulCompressionEnabled = 0;
  c->ulNewCompressionSettings = 0;
  c->usOptions |= 0x1;
  c->usNCState = kHvxStateSyncSent;
  hvxScheduleConnection(c, kHvxWorkSend, 0);
}

void markBetterDead(HvxAls* als, const SilSockAddress& source) {
  lock(als);
  uint32_t key = 0;
  for (HvxAlsInterface* e = als->live; e; e = e->next) {
    if (hvxSocketAddressMatch(e->address, source)) key = e->priorityKey;
  }
  if (key) {
    for (HvxAlsInterface* e = als->live; e; e = e->next) {
      if (e->priorityKey < key) e->deadGateway = 1;
    }
  }
  unlock(als);
}

void insertByKey(HvxAls* als, HvxAlsInterface* n) {
  HvxAlsInterface** at = &als->live;
  while (*at && (*at)->priorityKey < n->priorityKey) at = &(*at)->next;
  n->next = *at;
  *at = n;
}

void freeList(HvxAlsInterface** list) {
  while (*list) {
    HvxAlsInterface* n = *list;
    *list = n->next;
    heapFree(n);
  }
}

bool sameEntry(const SilSockAddress& a, const SilSockAddress& b) {
  return hvxSocketAddressMatch(a, b) && a.m_address.ipv4.port == b.m_address.ipv4.port;
}

}  // namespace hvx_als_detail

namespace al = hvx_als_detail;

const char* hvxAlsReasonName(uint32_t reason) {
  static const char* const kNames[] = {"Connect",      "Failover",      "Redirection",
                                       "LB Selection", "Sync Failover", "Establish Frame"};
  return reason < 6 ? kNames[reason] : "Unknown Reason";
}

// --- life cycle ---------------------------------------------------------------------------------

void hvxAlsInit(HvxAls* als, uint32_t handle) {
  rtLockInit(&als->lock);
  als->handle = handle;
  als->ring = hvxServerRingCreate();
  als->pingTimeoutMs = al::kDefaultPingMs;
  als->initFailoverTimeoutMs = al::kDefaultInitFoMs;
  als->connectedFailoverTimeoutMs = al::kDefaultConnectedFoMs;
  als->gatewayTimeoutMs = al::kDefaultGatewayMs;
  als->gatewayRetryMs = al::kDefaultGatewayRetryMs;
  als->unreachableTimeMs = al::kDefaultUnreachableMs;
  als->initialConfirmRounds = 3;
  als->defaultDeadGateway = 1;
  als->lastReceivedMs = als->failoverClockStartMs = al::alsNowMs();
}

void hvxAlsDestroy(HvxAls* als) {
  for (uint32_t slot : {kAlsSlotRoute, kAlsSlotGateway, kAlsSlotFaster, kAlsSlotFailover}) {
    HvxConnTest* t = als->slots[slot];
    als->slots[slot] = nullptr;
    if (t) {
      hvxConnTestCancel(t);
      hvxConnTestRelease(t);
    }
  }
  hvxServerRingDestroy(als->ring);
  als->ring = nullptr;
  al::freeList(&als->live);
  al::freeList(&als->departed);
  als->liveCount = 0;
}

// --- settings --------------------------------------------------------------------------------

void hvxAlsSetPingTimeout(HvxAls* als, uint32_t seconds) { als->pingTimeoutMs = seconds * 1000; }
void hvxAlsSetFailoverDisabled(HvxAls* als, uint32_t value) {
  if (als->ring) als->ring->failoverDisabled = value != 0;
}
void hvxAlsSetInitFailoverTimeout(HvxAls* als, uint32_t seconds) {
  als->initFailoverTimeoutMs = seconds ? seconds * 1000 : kHvxAlsDisabled;
}
void hvxAlsSetConnectedFailoverTimeout(HvxAls* als, uint32_t seconds) {
  als->connectedFailoverTimeoutMs = seconds ? seconds * 1000 : kHvxAlsDisabled;
}
void hvxAlsSetGatewayRetry(HvxAls* als, uint32_t seconds) { als->gatewayRetryMs = (seconds ? seconds : 1) * 1000; }
void hvxAlsSetGatewayTimeout(HvxAls* als, uint32_t seconds) {
  als->gatewayTimeoutMs = seconds ? seconds * 1000 : kHvxAlsDisabled;
}
void hvxAlsSetUnreachableTimeout(HvxAls* als, uint32_t ms) {
  als->unreachableTimeMs = ms ? ms : al::kDefaultUnreachableMs;
}
void hvxAlsSetDefaultDeadGateway(HvxAls* als, uint32_t value) { als->defaultDeadGateway = value != 0; }

void hvxApplyLinkSelectionSetting(HvxConnection* c, uint32_t id, const uint8_t* value, uint32_t length,
                                  bool fromPeer) {
  HvxAls* als = c->pLinkSelection;
  if (!als || !value) return;
  if (id == 0x1201) {
    hvxAlsSetServerList(als, reinterpret_cast<const char*>(value), length, reinterpret_cast<const uint8_t*>(c->sPoolPID),
                        fromPeer);
    return;
  }
  if (length != 4) return;
  const uint32_t v = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 | uint32_t{value[2]} << 8 | value[3];
  switch (id) {
    case 0x1018: hvxAlsSetInitFailoverTimeout(als, v); break;
    case 0x1019: hvxAlsSetConnectedFailoverTimeout(als, v); break;
    case 0x101a: hvxAlsSetPingTimeout(als, v); break;
    case 0x101b: hvxAlsSetFailoverDisabled(als, v); break;
    case 0x1023: hvxAlsSetZone(als, v); break;
    case 0x1025: hvxAlsSetGatewayTimeout(als, v); break;
    case 0x1026: hvxAlsSetGatewayRetry(als, v); break;
    case 0x1027: hvxAlsSetDefaultDeadGateway(als, v); break;
    default: break;
  }
}

bool hvxAlsTestRunning(HvxAls* als, uint32_t slot) {
  al::lock(als);
  const bool running = als->slots[slot] != nullptr;
  al::unlock(als);
  return running;
}

uint32_t hvxAlsLiveCount(HvxAls* als) {
  al::lock(als);
  const uint32_t n = als->liveCount;
  al::unlock(als);
  return n;
}

// --- evaluation ----------------------------------------------------------------------------

uint32_t hvxAlsEvaluate(HvxAls* als, uint32_t lastReceivedMs, HvxConnection* c, const char* reason) {
  const uint32_t now = al::alsNowMs();
  if (lastReceivedMs && lastReceivedMs != als->lastReceivedMs) als->lastReceivedMs = lastReceivedMs;
  const uint32_t silence = now - als->lastReceivedMs;
  const uint32_t U = als->unreachableTimeMs;
  const bool syncing = c->usNCState == kHvxStateSyncSent;
  // Route test.
  uint32_t routeWait = 0;
  if (syncing || silence >= U) {
    const uint32_t sinceRoute = now - als->lastRouteTestMs;
    if (!hvxAlsTestRunning(als, kAlsSlotRoute) && hvxAlsLiveCount(als) != 0 && sinceRoute >= U) {
      krv::evt::report(EV_HVX_ALS_DELTA, kEvtLevelDebug, "Route Test", reason, silence, U);
      if (hvxAlsStartTest(als, c, kAlsSlotRoute, FixedSource, RouteTest, "Route Test")) als->lastRouteTestMs = now;
    } else {
      routeWait = sinceRoute >= U ? 0 : U - sinceRoute;
    }
  }
  if (!syncing && silence < U) routeWait = U - silence;
  // Gateway search.
  uint32_t gatewayWait = 0;
  uint32_t G = als->gatewayTimeoutMs;
  if (G != kHvxAlsDisabled) {
    if (syncing && als->pingTimeoutMs < G) G = als->pingTimeoutMs;
    if (G > silence) {
      gatewayWait = G - silence;
    } else {
      const uint32_t sinceGateway = now - als->lastGatewayTestMs;
      const bool running = hvxAlsTestRunning(als, kAlsSlotGateway);
      const uint32_t live = hvxAlsLiveCount(als);
      if (!running && live >= 2 && sinceGateway >= als->gatewayRetryMs) {
        krv::evt::report(EV_HVX_ALS_DELTA, kEvtLevelDebug, "Gateway", reason, silence, als->gatewayTimeoutMs);
        if (hvxAlsStartTest(als, c, kAlsSlotGateway, AnySource, GatewaySearch, "Gateway Search")) {
          als->lastGatewayTestMs = now;
        }
      } else {
        krv::evt::report(EV_HVX_ALS_GATEWAY_IGNORE, kEvtLevelDebug, uint32_t{running}, uint32_t{live < 2},
                         uint32_t{sinceGateway < als->gatewayRetryMs});
        gatewayWait = sinceGateway >= als->gatewayRetryMs ? 0 : als->gatewayRetryMs - sinceGateway;
      }
    }
  }
  // Failover.
  const uint32_t clock = std::min(silence, now - als->failoverClockStartMs);
  const uint32_t I = als->initFailoverTimeoutMs, C = als->connectedFailoverTimeoutMs;
  const bool connected = c->usNCState > kHvxStateSyncSent && c->usNCState <= kHvxStateEstablished;
  const char* name = nullptr;
  if (syncing && I && clock >= I) name = "Init Failover";
  if (connected && C && clock >= C) name = "Connected Failover";
  uint32_t failoverWait = 0;
  if (!name) {
    const uint32_t limit = syncing ? I : C;
    failoverWait = limit > clock ? limit - clock : 0;
  } else {
    const bool running = hvxAlsTestRunning(als, kAlsSlotFailover);
    const bool attempt = !al::failoverDisabled(als) && !running && !als->failoverPending &&
                         al::failoverServerCount(als) != 0 && !hvxAlsOnlyCurrentFailover(als);
    const bool started = attempt && hvxAlsStartTest(als, c, kAlsSlotFailover, AnySource, Failover, name);
    if (started) krv::evt::report(EV_HVX_ALS_DELTA, kEvtLevelDebug, name, reason, clock, syncing ? I : C);
    if (!started) {
      krv::evt::report(EV_HVX_ALS_FAILOVER_IGNORE, kEvtLevelDebug, uint32_t{al::failoverDisabled(als)},
                       uint32_t{als->failoverPending}, als->failoverAttempts, al::failoverServerCount(als),
                       uint32_t{hvxAlsOnlyCurrentFailover(als)}, uint32_t{running});
    }
  }
  const uint32_t result = al::minNonzero(failoverWait, al::minNonzero(gatewayWait, routeWait));
  return result ? result + 500 : 0;
}

// --- tests -------------------------------------------------------------------------------------

bool hvxAlsStartTest(HvxAls* als, HvxConnection* c, uint32_t slot, uint32_t mode, uint32_t type,
                     const char* name) {
  al::lock(als);
  HvxConnTest* existing = als->slots[slot];
  bool keep = false;
  if (existing) {
    keep = hvxConnTestSameType(existing, type) &&
           ((mode != FixedSource && mode != FasterSource) || hvxConnTestSameSource(existing, &c->sSourceAddress, type));
    if (!keep) als->slots[slot] = nullptr;
  }
  al::unlock(als);
  if (existing && !keep) {
    krv::evt::report(EV_HVX_CONN_MANAGER_TWO, kEvtLevelDebug, "Cancel previous test. Name =", name);
    hvxConnTestCancel(existing);
    hvxConnTestRelease(existing);
  }
  if (keep) return false;
  auto* p = static_cast<HvxConnTestParams*>(heapAlloc(utilityHeap(), sizeof(HvxConnTestParams), 0));
  if (!p) return false;
  hvxConnTestInitParams(p);
  p->type = type;
  p->mode = mode;
  p->context = c->ulNCSourceAddress;
  p->completion = al::alsTestCallback;
  p->pingTimeoutMs = als->pingTimeoutMs;
  p->retries = kHvxUnlimitedRetries;
  p->delayMs = als->gatewayRetryMs;
  const HvxNat64Table& nat = hvxNat64Table(c);
  if (nat.count && failed(hvxConnTestSetNat64(p, &nat))) {
    hvxConnTestFreeParams(p);
    return false;
  }
  bool ok = true;
  if (type == Failover) {
    p->allAtOnce = 0;
    ok = hvxAlsFillFailoverTargets(als, p);
  } else {
    p->source = c->sSourceAddress;
    rtLockAcquire(&c->sConnectionLock);
    if (silFamily(c->sPeerAddress) != kSilFamilyNone) hvxConnTestAddDestination(p, &c->sPeerAddress);
    if (c->pAddressList) {
      for (uint32_t i = 0; i < c->pAddressList->count; ++i) hvxConnTestAddDestination(p, &c->pAddressList->entries[i]);
    }
    rtLockRelease(&c->sConnectionLock);
    if (type == RouteTest) {
      p->delayMs = al::kRouteTestDelayMs;
      p->pingConnection = c->ulNCSourceAddress;
    } else if (type == ConfirmFailedServer) {
      p->retries = 2;
      p->delayMs = al::kConfirmDelayMs;
    } else if (type == FailoverDelay) {
      p->retries = 0;
      p->delayMs = al::kFailoverDelayMs;
    }
  }
  if (!ok || failed(hvxConnTestSetName(p, name))) {
    hvxConnTestFreeParams(p);
    return false;
  }
  HvxConnTest* t = hvxConnTestCreate(p);
  if (!t) {
    hvxConnTestFreeParams(p);
    return false;
  }
  al::lock(als);
  const bool stored = als->slots[slot] == nullptr;
  if (stored) als->slots[slot] = t;
  al::unlock(als);
  if (!stored) {
    hvxConnTestRelease(t);
    return false;
  }
  krv::evt::report(EV_HVX_CONN_MANAGER_TWO, kEvtLevelDebug, "Starting test. Name =", name);
  hvxConnTestStart(t);
  return true;
}

void hvxAlsProcessTestResult(RequestBlock* request) {
  auto* r = reinterpret_cast<al::TestResult*>(request);
  const al::TestResult result = *r;
  heapFree(request);
  if (result.status == kStatusHvxTestCancelled) return;
  HvxConnection* c = hvxLookupConnection(result.handle, kHvxLookupHeapRef);
  if (!c) return;
  HvxAls* als = c->pLinkSelection;
  const bool ok = result.status >= 0;
  const bool unreachable = (c->ulFlags & kHvxFlagUnreachable) != 0;
  switch (result.type) {
    case GatewaySearch:
    case FasterInterface: {
      const uint32_t slot = al::slotOfType(result.type);
      if (ok) {
        al::lock(als);
        HvxAlsInterface* found = nullptr;
        for (HvxAlsInterface* e = als->live; e; e = e->next) {
          if (hvxSocketAddressMatch(e->address, result.source)) found = e;
        }
        if (found) {
          found->deadGateway = 0;
          if (result.type == GatewaySearch) {
            for (HvxAlsInterface* e = als->live; e; e = e->next) {
              if (e->priorityKey < found->priorityKey) e->deadGateway = 1;
            }
          }
        }
        al::unlock(als);
        al::clearSlot(als, slot);
        if (found && !hvxSocketAddressMatch(result.source, c->sSourceAddress)) {
          hvxAlsSelectBestInterface(als, c, 0);
          if (HvxSocketManager* sockets = hvxSockets()) {
            sockets->requestBind(&c->sSourceAddress, kHvxSocketOpOpen);
            sockets->performPendingSocketOps();
          }
          if (hvxAlsStartTest(als, c, kAlsSlotRoute, FixedSource, RouteTest, "Route Test")) {
            als->lastRouteTestMs = al::alsNowMs();
          }
        }
      } else {
        al::clearSlot(als, slot);
      }
      break;
    }
    case RouteTest:
      if (ok) {
        const bool moved = !hvxSocketAddressMatch(result.source, c->sSourceAddress) ||
                           !hvxSocketAddressMatch(result.destination, c->sPeerAddress);
        if (moved) {
          hvxSetUnreachable(c, "Route test success - Address change");
          hvxSetSourceAddress(c, &result.source);
          hvxSetPeerAddress(c, &result.destination);
        }
        hvxSetReachable(c, 0, "Route test success");
        hvxAlsResetTimers(als, "Route test success");
        hvxForceRetransmission(c);
      }
      al::clearSlot(als, kAlsSlotRoute);
      break;
    case Failover:
      if (!ok || al::unspecified(result.destination) || al::unspecified(result.source) || !unreachable) {
        al::clearSlot(als, kAlsSlotFailover);
        break;
      }
      al::lock(als);
      als->failoverTarget = result.destination;
      als->failoverTargetSource = result.source;
      al::unlock(als);
      al::clearSlot(als, kAlsSlotFailover);
      hvxAlsStartTest(als, c, kAlsSlotFailover, FixedSource, ConfirmFailedServer, "Confirm Failed Server");
      break;
    case ConfirmFailedServer:
      if (!unreachable) {
        al::clearSlot(als, kAlsSlotFailover);
      } else if (result.status == kStatusHvxTimedOut || result.status == kStatusHvxNoTarget) {
        hvxAlsPerformFailover(als, c);
      } else if (!ok) {
        al::clearSlot(als, kAlsSlotFailover);
      } else if (c->usNCState == kHvxStateSyncSent && als->initialConfirmRounds == 0) {
        hvxAlsPerformFailover(als, c);
      } else {
        al::clearSlot(als, kAlsSlotFailover);
        hvxAlsStartTest(als, c, kAlsSlotFailover, DelayOnly, FailoverDelay, "Failover Delay");
      }
      break;
    case FailoverDelay:
      if (!ok || !unreachable) {
        al::clearSlot(als, kAlsSlotFailover);
      } else if (c->usNCState == kHvxStateSyncSent && als->initialConfirmRounds > 0) {
        --als->initialConfirmRounds;
        al::clearSlot(als, kAlsSlotFailover);
        hvxAlsStartTest(als, c, kAlsSlotFailover, FixedSource, ConfirmFailedServer, "Confirm Failed Server");
      } else {
        hvxAlsPerformFailover(als, c);
      }
      break;
    default:
      HVX_TRACE(al::kAlsUnit);
      break;
  }
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
}

void hvxAlsPerformFailover(HvxAls* als, HvxConnection* c) {
  if (c->usNCState == kHvxStateSyncSent) {
    // Still synchronising: switch silently to the target.
    al::switchServer(als, c);
    if (!hvxSocketAddressMatch(als->failoverTargetSource, c->sSourceAddress)) {
      al::markBetterDead(als, als->failoverTargetSource);
    }
    hvxAlsRestartTesters(als, "Failover");
    hvxAlsSelectBestInterface(als, c, 0);
    hvxForceRetransmission(c);
  } else if (succeeded(al::postFailover(als, c))) {
    als->failoverPending = 1;
  }
  al::clearSlot(als, kAlsSlotFailover);
}

bool hvxAlsSyncFailover(HvxAls* als, HvxConnection* c) {
  if (!als || c->usNCState != kHvxStateSyncSent) return false;
  SilSockAddress next{};
  if (!hvxAlsChooseFailoverServer(als, &c->sPeerAddress, &next)) return false;
  al::lock(als);
  als->failoverTarget = next;
  als->failoverTargetSource = c->sSourceAddress;
  al::unlock(als);
  al::switchServer(als, c, kAlsReasonSyncFailover);
  hvxAlsRestartTesters(als, "Sync Failover");
  hvxAlsSelectBestInterface(als, c, 0);
  hvxForceRetransmission(c);
  return true;
}

void hvxAlsSetBaseAddress(HvxAls* als, const SilSockAddress* address, uint32_t reason) {
  if (!address) return;
  krv::evt::report(EV_HVX_ALS_NEW_BASE_ADDRESS, kEvtLevelInfo, hvxAlsReasonName(reason), address, "",
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(als)));
  if (reason != kAlsReasonRedirection) {
    als->pingTimeoutMs = al::kDefaultPingMs;
    als->initFailoverTimeoutMs = al::kDefaultInitFoMs;
    als->connectedFailoverTimeoutMs = al::kDefaultConnectedFoMs;
    als->gatewayTimeoutMs = al::kDefaultGatewayMs;
    als->gatewayRetryMs = al::kDefaultGatewayRetryMs;
    als->unreachableTimeMs = al::kDefaultUnreachableMs;
    als->defaultDeadGateway = 1;
    als->initialConfirmRounds = 3;
    std::memset(als->targetIdentifier, 0, sizeof als->targetIdentifier);
    if (als->ring) {
      hvxServerRingClear(als->ring);
      als->ring->failoverDisabled = false;
      hvxAlsSetZone(als, 0);
    }
    als->failoverReason = reason == kAlsReasonFailover;
  }
  al::lock(als);
  als->baseAddress = *address;
  al::unlock(als);
  if (als->ring) {
    rtLockAcquire(&als->ring->lock);
    als->ring->baseAddress = *address;
    rtLockRelease(&als->ring->lock);
  }
}

void hvxAlsRestartTesters(HvxAls* als, const char* reason) {
  bool any = false;
  for (uint32_t slot : {kAlsSlotRoute, kAlsSlotGateway, kAlsSlotFaster, kAlsSlotFailover}) {
    any |= hvxAlsTestRunning(als, slot);
  }
  if (any) krv::evt::report(EV_HVX_CONN_MANAGER_TWO, kEvtLevelDebug, "Restarting testers due to", reason);
  for (uint32_t slot : {kAlsSlotRoute, kAlsSlotGateway, kAlsSlotFaster, kAlsSlotFailover}) al::cancelSlot(als, slot);
  als->restartPending = 1;
}

void hvxAlsResetTimers(HvxAls* als, const char* reason) {
  if (!hvxAlsTestRunning(als, kAlsSlotGateway) && !hvxAlsTestRunning(als, kAlsSlotRoute) &&
      !hvxAlsTestRunning(als, kAlsSlotFailover) && !als->failoverPending) {
    return;
  }
  als->lastReceivedMs = al::alsNowMs();
  al::cancelSlot(als, kAlsSlotGateway);
  al::cancelSlot(als, kAlsSlotRoute);
  hvxAlsCancelFailover(als, reason);
}

void hvxAlsCancelFailover(HvxAls* als, const char* reason) {
  if (!hvxAlsTestRunning(als, kAlsSlotFailover) && !als->failoverPending) return;
  al::cancelSlot(als, kAlsSlotFailover);
  if (als->failoverPending) {
    HvxConnection* c = hvxLookupConnection(als->handle, kHvxLookupHeapRef);
    HvxFailoverCancelIndication d{als->handle, 0, 0};
    if (c && succeeded(hvxPostIndication(HVX_IND_FAILOVER_CANCELLED, c, 0, kStatusSuccess, &d, sizeof d))) {
      krv::evt::report(EV_HVX_ALS_CANCEL, kEvtLevelDebug, reason);
      const SilSockAddress none{};
      krv::evt::report(EV_HVX_ALS_RPC_WORK_QUEUE_FAILOVER, kEvtLevelDebug, uint32_t{1}, &none, uint32_t{0});
      als->failoverPending = 0;
    }
    if (c) hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
  al::lock(als);
  als->failoverClockStartMs = al::alsNowMs();
  al::unlock(als);
}

void hvxAlsResetFailoverCount(HvxAls* als) { als->failoverAttempts = 0; }

// --- local interfaces ---------------------------------------------------------------------------

Status hvxAlsSynchronize(HvxAls* als, uint32_t noDeadDefault) {
  RoamTableBlock* table = nullptr;
  const Status q = hvxQueryInterfaceTable(&table);
  if (failed(q)) return q;
  uint32_t added = 0;
  std::vector<SilSockAddress> gone;
  al::lock(als);
  for (HvxAlsInterface* e = als->live; e; e = e->next) e->stale = 1;
  for (uint32_t i = 0; table && i < table->count; ++i) {
    const RoamInterface& r = table->records[i];
    if (r.hide || r.linkState == kRoamLinkDown || r.rank == 0 || r.adapter.addressCount == 0) continue;
    bool loopback = false;
    const uint32_t n = std::min(r.adapter.addressCount, kAdapterMaxAddresses);
    for (uint32_t k = 0; k < n; ++k) {
      const auto& a = r.adapter.addresses[k].address.sock;
      if (silFamily(reinterpret_cast<const SilSockAddress&>(a)) == kSilFamilyIpv4 && a.ipv4.addr_b[0] == 127) loopback = true;
      static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (silFamily(reinterpret_cast<const SilSockAddress&>(a)) == kSilFamilyIpv6 &&
          std::memcmp(a.ipv6.addr, kLoop6, 16) == 0) {
        loopback = true;
      }
    }
    if (loopback) continue;
    for (uint32_t k = 0; k < n; ++k) {
      SilSockAddress a{};
      std::memcpy(&a, &r.adapter.addresses[k].address.sock, sizeof a);
      SilAddress plain{};
      std::memcpy(&plain, &a, sizeof plain);
      plain.m_address.ipv4.pad = 0;
      const uint32_t key = r.addressKeys[k];
      if (key == 0 || silFamily(a) == kSilFamilyNone || getAddressScope(&plain) < 5) continue;
      HvxAlsInterface* entry = nullptr;
      HvxAlsInterface** at = &als->live;
      while (*at && !al::sameEntry((*at)->address, a)) at = &(*at)->next;
      bool returning = false;
      if (*at) {
        entry = *at;
        *at = entry->next;  // re-inserted by key below
      } else {
        HvxAlsInterface** d = &als->departed;
        while (*d && !al::sameEntry((*d)->address, a)) d = &(*d)->next;
        if (*d) {
          entry = *d;
          *d = entry->next;
          returning = true;
        } else {
          entry = static_cast<HvxAlsInterface*>(heapAlloc(utilityHeap(), sizeof(HvxAlsInterface), 0));
          if (!entry) continue;
          std::memset(entry, 0, sizeof *entry);
        }
        ++als->liveCount;
        ++added;
        if (!(noDeadDefault & 1) && als->defaultDeadGateway) entry->deadGateway = 1;
        (void)returning;
      }
      entry->stale = 0;
      entry->address = a;
      entry->linkMtu = r.adapter.linkMtu;
      entry->linkSpeed = r.reportedRxSpeed ? r.reportedRxSpeed : r.adapter.linkSpeedRx;
      entry->interfaceIndex = r.adapter.ifIndex;
      entry->priorityKey = key;
      al::insertByKey(als, entry);
    }
  }
  // Addresses that went away move to the departed list.
  HvxAlsInterface** at = &als->live;
  while (*at) {
    HvxAlsInterface* e = *at;
    if (!e->stale) {
      at = &e->next;
      continue;
    }
    *at = e->next;
    --als->liveCount;
    gone.push_back(e->address);
    HvxAlsInterface** d = &als->departed;
    while (*d) {
      if (al::sameEntry((*d)->address, e->address)) {
        HvxAlsInterface* old = *d;
        *d = old->next;
        heapFree(old);
      } else {
        d = &(*d)->next;
      }
    }
    e->next = als->departed;
    als->departed = e;
  }
  al::unlock(als);
  if (HvxSocketManager* sockets = hvxSockets()) {
    for (const auto& a : gone) sockets->requestClose(&a, 0);
  }
  if (added) hvxAlsCancelFailover(als, "New local address");
  if (table) heapFree(table);
  return kStatusSuccess;
}

Status hvxAlsHasInterfaces(HvxAls* als) { return hvxAlsLiveCount(als) ? kStatusSuccess : hvxStatus(0x0010); }

Status hvxAlsMarkFasterDead(HvxAls* als, const SilSockAddress* address) {
  if (address) al::markBetterDead(als, *address);
  al::lock(als);
  for (HvxAlsInterface* e = als->live; address && e; e = e->next) {
    if (hvxSocketAddressMatch(e->address, *address)) e->deadGateway = 0;
  }
  al::unlock(als);
  return kStatusFail;
}

Status hvxAlsSelectBestInterface(HvxAls* als, HvxConnection* c, uint32_t forceMtu) {
  const bool nat = hvxNat64Table(c).count != 0;
  HvxAlsInterface best{};
  bool haveBest = false, faster = false;
  uint32_t liveBefore = 0;
  std::vector<HvxStateOverride> states;
  for (;;) {
    al::lock(als);
    liveBefore = als->liveCount;
    uint16_t family = silFamily(c->sPeerAddress);
    if (family == kSilFamilyNone && c->pAddressList && c->pAddressList->count) {
      family = silFamily(c->pAddressList->entries[0]);
    }
    if (c->pAddressList) {
      for (uint32_t i = 0; i < c->pAddressList->count; ++i) {
        if (silFamily(c->pAddressList->entries[i]) != family) family = 0;
      }
    }
    HvxAlsInterface* live = nullptr;
    HvxAlsInterface* dead = nullptr;
    for (HvxAlsInterface* e = als->live; e; e = e->next) {
      if (!nat && family != 0 && silFamily(e->address) != family) continue;
      if (!e->deadGateway && !live) live = e;
      if (e->deadGateway && !dead) dead = e;
    }
    if (dead && !live) {
      // No live interface at all: the best dead one is tried after all.
      dead->deadGateway = 0;
      al::unlock(als);
      continue;
    }
    faster = live && dead && (dead->priorityKey >> 24) < (live->priorityKey >> 24);
    if (live) {
      best = *live;
      haveBest = true;
    }
    states.clear();
    for (HvxAlsInterface* e = als->live; e; e = e->next) {
      auto it = std::find_if(states.begin(), states.end(),
                             [&](const HvxStateOverride& s) { return s.ifIndex == e->interfaceIndex; });
      const uint32_t state = e->deadGateway ? kHvxStateNoLivePath : kHvxStateLivePath;
      if (it == states.end()) {
        states.push_back({e->interfaceIndex, state});
      } else if (state == kHvxStateLivePath) {
        it->state = state;
      }
    }
    al::unlock(als);
    break;
  }
  // The tunnel state of each interface goes to the roaming table.
  if (auto* list = static_cast<HvxStateOverrideList*>(
          heapAlloc(utilityHeap(), static_cast<uint32_t>(hvxStateOverrideListSize(states.size())), 0))) {
    list->count = static_cast<uint32_t>(states.size());
    if (!states.empty()) std::memcpy(list->pairs, states.data(), states.size() * sizeof(HvxStateOverride));
    roamSetHvxStateOverrides(list);
    heapFree(list);
  }
  bool kick = false;
  if (!haveBest) {
    hvxSetUnreachable(c, "No interfaces");
    rtLockAcquire(&c->sConnectionLock);
    c->ulFlags |= 0x2000;
    c->sSourceAddress = SilSockAddress{};
    rtLockRelease(&c->sConnectionLock);
    al::cancelSlot(als, kAlsSlotRoute);
  } else {
    if (best.linkSpeed && c->ullInterfaceSpeed != best.linkSpeed) c->ullInterfaceSpeed = best.linkSpeed;
    if (hvxSocketAddressMatch(best.address, c->sSourceAddress)) {
      if ((c->ulFlags & 0x2000) || als->restartPending) {
        hvxSetUnreachable(c, "Retransmitter Start");
        kick = true;
      }
    } else {
      SilSockAddress source = best.address;
      source.m_address.ipv4.port = 0;
      hvxSetSourceAddress(c, &source);
      const SilSockAddress peer = c->sPeerAddress;
      hvxSetPeerAddress(c, &peer);
      const bool v6 = silFamily(source) == kSilFamilyIpv6;
      const uint32_t linkLimit = best.linkMtu ? best.linkMtu - (v6 ? 48 : 28) : 0xFFFF;
      const uint32_t settingLimit = v6 ? (c->usSettingMTU > 20 ? c->usSettingMTU - 20 : c->usSettingMTU)
                                       : c->usSettingMTU;
      c->usLocalMTU = static_cast<uint16_t>(std::min(linkLimit, settingLimit ? settingLimit : linkLimit));
      c->usPathMTU = 0;
      if (HvxSocketManager* sockets = hvxSockets()) sockets->requestBind(&c->sSourceAddress, kHvxSocketOpOpen);
      hvxSetUnreachable(c, "New interface");
      HvxNewSourceIndication d{reinterpret_cast<uint64_t>(c->pBindingContext), c->ulNCSourceAddress,
                               c->sSourceAddress, c->sPeerAddress};
      hvxPostIndication(HVX_IND_NEW_SOURCE, c, 0, kStatusSuccess, &d, sizeof d);
      kick = true;
    }
    rtLockAcquire(&c->sConnectionLock);
    c->ulFlags &= ~0x2000u;
    rtLockRelease(&c->sConnectionLock);
  }
  if (kick) {
    hvxForceRetransmission(c);
    if (hvxAlsStartTest(als, c, kAlsSlotRoute, FixedSource, RouteTest, "Route Test")) {
      als->lastRouteTestMs = al::alsNowMs();
    }
  }
  hvxUpdateCurrentMtu(c, forceMtu & 1);
  if (faster) {
    if (hvxAlsStartTest(als, c, kAlsSlotFaster, FasterSource, FasterInterface, "Faster Interface")) {
      als->lastGatewayTestMs = al::alsNowMs();
    }
  } else {
    al::cancelSlot(als, kAlsSlotFaster);
  }
  if (hvxAlsTestRunning(als, kAlsSlotGateway) && liveBefore <= 1) al::cancelSlot(als, kAlsSlotGateway);
  als->restartPending = 0;
  return haveBest ? kStatusSuccess : kStatusFail;
}

}  // namespace krv::hvx
