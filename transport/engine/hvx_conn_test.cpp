#include "transport/engine/hvx_conn_test.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_echo.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_query.h"
#include "transport/engine/hvx_socket_manager.h"
#include "transport/engine/hvx_tester_events.h"
#include "net/roam/roam_table.h"
#include "net/routes/route_lookup.h"
#include "core/clock.h"
#include "core/heap.h"

namespace krv::hvx {

namespace hvx_conn_test_detail {

HvxInterfaceQuery g_interfaceQuery = nullptr;

uint32_t connTestNowMs() { return static_cast<uint32_t>(processClock().monotonicNs() / 1000000u); }

const char* nameOf(const HvxConnTest* t) { return t->params->name ? t->params->name : "Unknown"; }
uint32_t idOf(const HvxConnTest* t) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)); }

bool sourceSet(const SilSockAddress& a) {
  if (silFamily(a) == kSilFamilyNone) return false;
  static const uint8_t kZero[16] = {};
  if (silFamily(a) == kSilFamilyIpv4) return a.m_address.ipv4.addr != 0;
  if (silFamily(a) == kSilFamilyIpv6) {
    return std::memcmp(a.m_address.ipv6.addr, kZero, 16) != 0 || a.m_address.ipv6.scope_id != 0;
  }
  return true;
}

void freeNodes(HvxAddressNode** list) {
  while (*list) {
    HvxAddressNode* n = *list;
    *list = n->next;
    heapFree(n);
  }
}

Status appendNode(HvxAddressNode** list, const SilSockAddress& address, HvxAddressNode** out = nullptr) {
  auto* n = static_cast<HvxAddressNode*>(heapAlloc(utilityHeap(), sizeof(HvxAddressNode), 0));
  if (!n) return kStatusNoMemory;
  n->address = address;
  n->next = nullptr;
  HvxAddressNode** at = list;
  while (*at) at = &(*at)->next;
  *at = n;
  if (out) *out = n;
  return kStatusSuccess;
}

bool tried(const HvxConnTest* t, const SilSockAddress& a) {
  for (const HvxAddressNode* n = t->triedSources; n; n = n->next) {
    if (hvxSocketAddressMatch(n->address, a)) return true;
  }
  return false;
}

void addRef(HvxConnTest* t) { t->references.fetch_add(1); }

// A 0x2114 block that runs `routine(test, argument)` on the engine thread.
// A call block's end: after its routine ran, or unrun when the engine's end
// empties its work queue (a delay that ended after the engine stopped taking
// work posts its block there). An unrun block still holds its test.
Status callEnded(void* context, Status status) {
  auto* r = static_cast<HvxCallRequest*>(context);
  if (status == kStatusCancelled) hvxConnTestRelease(reinterpret_cast<HvxConnTest*>(r->argument1));
  heapFree(r);
  return kStatusSuccess;
}

HvxCallRequest* newCall(HvxConnTest* t, HvxCallRoutine routine, uint64_t argument) {
  auto* r = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->head.requestCode = kHvxWorkCallRoutine;
  r->head.completion = callEnded;
  r->head.completionContext = r;
  r->argument1 = reinterpret_cast<uint64_t>(t);
  r->argument2 = argument;
  r->routine = routine;
  return r;
}

Status post(HvxCallRequest* r) {
  const Status s = pktQueueInsertTail(hvxWorkQueue(), &r->head);
  if (s < 0) return s;
  hvxKick(hvxWorkQueue());
  return kStatusSuccess;
}

}  // namespace hvx_conn_test_detail
using namespace hvx_conn_test_detail;

// --- states -------------------------------------------------------------------------------

class cHvxConnTestState {
 public:
  virtual ~cHvxConnTestState() = default;
  virtual void Start(HvxConnTest*) {}
  virtual void Cancel(HvxConnTest*) {}
  virtual void TimerComplete(HvxConnTest*) {}
  virtual void PingComplete(HvxConnTest*, Status, const SilSockAddress*, const SilSockAddress*) {}
  virtual const char* name() const { return "Base"; }
};

namespace hvx_conn_test_detail {

class cHctsIdle final : public cHvxConnTestState {
 public:
  void Start(HvxConnTest* t) override;
  void Cancel(HvxConnTest* t) override;
  const char* name() const override { return "Idle"; }
};
class cHctsWaitTimer final : public cHvxConnTestState {
 public:
  void Cancel(HvxConnTest* t) override;
  void TimerComplete(HvxConnTest* t) override;
  const char* name() const override { return "WaitTimer"; }
};
class cHctsWaitPing final : public cHvxConnTestState {
 public:
  void Cancel(HvxConnTest* t) override;
  void PingComplete(HvxConnTest* t, Status status, const SilSockAddress* source,
                    const SilSockAddress* destination) override;
  const char* name() const override { return "WaitPing"; }
};
class cHctsDone final : public cHvxConnTestState {
 public:
  const char* name() const override { return "Done"; }
};
class cHctsCancel final : public cHvxConnTestState {
 public:
  const char* name() const override { return "Cancel"; }
};

cHctsIdle g_idle;
cHctsWaitTimer g_waitTimer;
cHctsWaitPing g_waitPing;
cHctsDone g_done;
cHctsCancel g_cancel;

cHvxConnTestState* stateOf(HvxConnTest* t) {
  rtLockAcquire(&t->lock);
  cHvxConnTestState* s = t->state;
  rtLockRelease(&t->lock);
  return s;
}

bool changeState(HvxConnTest* t, cHvxConnTestState* next) {
  rtLockAcquire(&t->lock);
  cHvxConnTestState* current = t->state;
  const bool final = current == &g_done || current == &g_cancel;
  if (!final) t->state = next;
  rtLockRelease(&t->lock);
  krv::evt::report(EV_HVX_CONN_TEST_FIVE, kEvtLevelDebug, nameOf(t), final ? "IgnoreStateChange" : "NewState",
                   idOf(t), current ? current->name() : "*", next->name());
  return !final;
}

// Reports the result and drops the running reference.
void report(HvxConnTest* t, Status status, const SilSockAddress* destination, const SilSockAddress* source) {
  HvxConnTestParams* p = t->params;
  if (p->completion) {
    static const SilSockAddress kZero{};
    const SilSockAddress& d = destination ? *destination : kZero;
    const SilSockAddress& s = source ? *source : kZero;
    krv::evt::report(EV_HVX_CONN_TEST_SEVEN, kEvtLevelDebug, nameOf(t), "Callback", idOf(t),
                     static_cast<uint32_t>(status), p->context, &d, &s);
    p->completion(status, p->context, p->type, &d, &s);
  }
  hvxConnTestRelease(t);
}

// --- source choice ---------------------------------------------------------------------------

uint32_t rankOwning(const RoamTableBlock* table, const SilSockAddress& a) {
  for (uint32_t i = 0; i < table->count; ++i) {
    const RoamInterface& r = table->records[i];
    for (uint32_t k = 0; k < r.adapter.addressCount && k < kAdapterMaxAddresses; ++k) {
      SilSockAddress candidate{};
      std::memcpy(&candidate, &r.adapter.addresses[k].address.sock, sizeof candidate);
      if (hvxSocketAddressMatch(candidate, a)) return r.rank;
    }
  }
  return 0;
}

Status getNextBestSourceAddr(HvxConnTest* t, uint16_t family) {
  RoamTableBlock* table = nullptr;
  const Status q = hvxQueryInterfaceTable(&table);
  if (failed(q)) {
    const Status s = q == kStatusNoMemory ? kStatusNoMemory : q;
    krv::evt::report(EV_HVX_CONN_MANAGER_THREE, kEvtLevelDebug, nameOf(t),
                     "getNextBestSourceAddr - roamQueryInterfaces failed, error =", static_cast<uint32_t>(s));
    return s;
  }
  if (!table || table->count == 0) {
    if (table) heapFree(table);
    return kStatusNotFound;
  }
  uint32_t limit = t->params->mode == FasterSource ? rankOwning(table, t->params->source) : 0;
  bool found = false;
  SilSockAddress candidate{};
  for (uint32_t i = 0; i < table->count; ++i) {
    const RoamInterface& r = table->records[i];
    if (r.rank == 0 || r.adapter.addressCount == 0) continue;
    // Only strictly better-ranked interfaces once a candidate or a limit is set.
    if (limit != 0 && r.rank >= limit) continue;
    bool here = false;
    for (uint32_t k = 0; k < r.adapter.addressCount && k < kAdapterMaxAddresses; ++k) {
      SilSockAddress a{};
      std::memcpy(&a, &r.adapter.addresses[k].address.sock, sizeof a);
      SilAddress plain{};
      std::memcpy(&plain, &a, sizeof plain);
      plain.m_address.ipv4.pad = 0;
      if (silFamily(a) == kSilFamilyNone || getAddressScope(&plain) < 5 || r.addressKeys[k] == 0) continue;
      if (family != 0 && silFamily(a) != family) continue;
      if (tried(t, a)) continue;
      candidate = a;
      here = true;
    }
    if (here) {
      found = true;
      limit = r.rank;
    }
  }
  heapFree(table);
  if (!found) return kStatusNotFound;
  HvxAddressNode* node = nullptr;
  if (failed(appendNode(&t->triedSources, candidate, &node))) return kStatusNoMemory;
  t->currentSource = &node->address;
  return kStatusSuccess;
}

uint16_t sharedDestinationFamily(const HvxConnTest* t) {
  uint16_t family = 0;
  for (const HvxAddressNode* n = t->params->destinations; n; n = n->next) {
    if (family == 0) {
      family = silFamily(n->address);
    } else if (family != silFamily(n->address)) {
      return 0;
    }
  }
  return family;
}

bool natSource(const HvxConnTest* t) {
  return t->currentSource && t->params->nat64 && hvxNat64FindLocal(t->params->nat64, t->currentSource) >= 0;
}

// --- pings ----------------------------------------------------------------------------------

void pingDone(uint64_t firstArgument, uint64_t context, Status status);

struct PingContext {
  HvxConnTest* test;
  SilSockAddress source;
  SilSockAddress destination;
};

void sendPing(HvxConnTest* t, const SilSockAddress& destination) {
  HvxConnTestParams* p = t->params;
  SilSockAddress converted = destination;
  if (p->nat64) converted = hvxNat64ConvertDestination(p->nat64, t->currentSource, &destination);
  if (natSource(t)) {
    if (silFamily(destination) == kSilFamilyIpv4) {
      krv::evt::report(EV_HVX_NAT64_CON_CONVERT, kEvtLevelDebug, t->currentSource, &destination, &converted);
    } else {
      krv::evt::report(EV_HVX_NAT64_CON_ALREADY_CONVERTED, kEvtLevelDebug, t->currentSource, &destination);
    }
  }
  HvxPingRequest* r = hvxNewPingRequest();
  auto* ctx = static_cast<PingContext*>(heapAlloc(utilityHeap(), sizeof(PingContext), 0));
  if (!r || !ctx) {
    if (r) heapFree(r);
    if (ctx) heapFree(ctx);
    --t->outstanding;
    stateOf(t)->PingComplete(t, kStatusNoMemory, nullptr, nullptr);
    return;
  }
  *ctx = {t, *t->currentSource, converted};
  r->timeoutMs = p->pingTimeoutMs;
  r->source = *t->currentSource;
  r->destination = converted;
  r->handle = p->pingConnection;
  r->firstArgument = reinterpret_cast<uint64_t>(ctx);
  r->completion = pingDone;
  krv::evt::report(EV_HVX_CONN_TEST_SIX, kEvtLevelDebug, nameOf(t), "Ping", idOf(t), p->pingTimeoutMs, &converted,
                   t->currentSource);
  addRef(t);
  if (pktQueueInsertTail(hvxWorkQueue(), &r->head) < 0) {
    heapFree(r);
    heapFree(ctx);
    --t->outstanding;
    stateOf(t)->PingComplete(t, kStatusNoMemory, nullptr, nullptr);
    hvxConnTestRelease(t);
    return;
  }
  hvxKick(hvxWorkQueue());
}

void pingDone(uint64_t firstArgument, uint64_t, Status status) {
  auto* ctx = reinterpret_cast<PingContext*>(firstArgument);
  HvxConnTest* t = ctx->test;
  const SilSockAddress source = ctx->source;
  const SilSockAddress destination = ctx->destination;
  heapFree(ctx);
  if (t->outstanding) --t->outstanding;
  stateOf(t)->PingComplete(t, status, &source, &destination);
  hvxConnTestRelease(t);
}

void sendPings(HvxConnTest* t) {
  t->pingStartMs = connTestNowMs();
  if (HvxSocketManager* sockets = hvxSockets()) sockets->performPendingSocketOps();
  bool sent = false;
  if (t->currentSource) {
    const bool nat = natSource(t);
    const uint16_t family = silFamily(*t->currentSource);
    if (t->params->allAtOnce) {
      // Count them all first: an answer cannot arrive before the round is out.
      HvxAddressNode* targets[64];
      uint32_t n = 0;
      for (HvxAddressNode* d = t->params->destinations; d && n < 64; d = d->next) {
        if (nat || silFamily(d->address) == family) targets[n++] = d;
      }
      t->outstanding += n;
      for (uint32_t i = 0; i < n; ++i) {
        sent = true;
        sendPing(t, targets[i]->address);
      }
    } else {
      while (t->currentDestination && !nat && silFamily(t->currentDestination->address) != family) {
        t->currentDestination = t->currentDestination->next;
      }
      if (t->currentDestination) {
        ++t->outstanding;
        sent = true;
        sendPing(t, t->currentDestination->address);
      }
    }
  }
  if (!sent) stateOf(t)->PingComplete(t, kStatusHvxNoTarget, nullptr, nullptr);
}

Status advance(HvxConnTest* t) {
  HvxConnTestParams* p = t->params;
  if (!p->allAtOnce && t->currentDestination) {
    t->currentDestination = t->currentDestination->next;
    if (!t->currentSource) {
      if (t->currentDestination) return kStatusHvxNoTarget;
    } else {
      const uint16_t family = silFamily(*t->currentSource);
      const bool nat = natSource(t);
      while (t->currentDestination && !nat && silFamily(t->currentDestination->address) != family) {
        t->currentDestination = t->currentDestination->next;
      }
      if (t->currentDestination) return kStatusSuccess;
    }
  }
  if (p->mode == FixedSource) {
    t->currentSource = nullptr;
    return kStatusHvxNoTarget;
  }
  for (;;) {
    if (failed(getNextBestSourceAddr(t, 0))) return kStatusHvxNoTarget;
    const uint16_t family = silFamily(*t->currentSource);
    const bool nat = natSource(t);
    for (HvxAddressNode* d = p->destinations; d; d = d->next) {
      if (nat || silFamily(d->address) == family) {
        t->currentDestination = d;
        return kStatusSuccess;
      }
    }
  }
}

// --- timer -------------------------------------------------------------------------------------

void timerRoutine(uint64_t argument1, uint64_t) {
  auto* t = reinterpret_cast<HvxConnTest*>(argument1);
  t->pendingTimerBlock = nullptr;
  stateOf(t)->TimerComplete(t);
  hvxConnTestRelease(t);
}

// Timer thread: only posts the block armed with the timer.
uint32_t timerFired(void* context, void* context2, uint64_t) {
  auto* t = static_cast<HvxConnTest*>(context);
  auto* block = static_cast<HvxCallRequest*>(context2);
  t->armedTimerRan.store(true, std::memory_order_release);
  if (block && failed(post(block))) {
    heapFree(block);
    hvxConnTestRelease(t);  // the armed timer's reference
  }
  return 0;
}

Status armTimer(HvxConnTest* t) {
  krv::evt::report(EV_HVX_CONN_TEST_FOUR, kEvtLevelDebug, nameOf(t), "Timer", idOf(t), t->params->delayMs);
  HvxCallRequest* block = newCall(t, timerRoutine, 0);
  if (!block) return kStatusNoMemory;
  addRef(t);
  t->pendingTimerBlock = block;
  t->armedTimerRan.store(false, std::memory_order_relaxed);
  const Status s = tmrSchedule(&t->timer, timerFired, t, block, t->params->delayMs, 0);
  if (failed(s)) {
    krv::evt::report(EV_HVX_CONN_TEST_THREE, kEvtLevelError, nameOf(t), "Timer creation failure",
                     static_cast<uint32_t>(s));
    t->pendingTimerBlock = nullptr;
    heapFree(block);
    hvxConnTestRelease(t);
    return s;
  }
  return kStatusSuccess;
}

void stopTimer(HvxConnTest* t) {
  if (!t->pendingTimerBlock) return;
  const Status cancelled = tmrCancelChecked(&t->timer, timerFired, t);
  // A timer service that no longer runs (the engine's end: it stops before
  // the engine gives back the connections it holds) refuses the cancel, yet
  // a timer that had not fired by then never does: its block and reference
  // are the test's to give back.
  const bool neverFires = cancelled != kStatusNotFound && !t->armedTimerRan.load(std::memory_order_acquire);
  if (cancelled == kStatusSuccess || neverFires) {
    heapFree(t->pendingTimerBlock);
    t->pendingTimerBlock = nullptr;
    stateOf(t)->TimerComplete(t);
    hvxConnTestRelease(t);
  } else {
    // Already fired: its block is on the way and finds the test cancelled.
    t->pendingTimerBlock = nullptr;
  }
}

// --- state operations ---------------------------------------------------------------------

void cHctsIdle::Start(HvxConnTest* t) {
  HvxConnTestParams* p = t->params;
  freeNodes(&t->triedSources);
  t->currentSource = nullptr;
  if (p->delayMs == 0) p->delayMs = 1;
  if (p->mode == AnySource && sourceSet(p->source)) appendNode(&t->triedSources, p->source);
  t->currentDestination = p->destinations;
  const uint16_t family = sharedDestinationFamily(t);
  if (p->mode == FixedSource && sourceSet(p->source)) {
    t->currentSource = &p->source;
  } else if (p->mode != DelayOnly) {
    getNextBestSourceAddr(t, family);
  }
  if (p->mode == DelayOnly) {
    if (!changeState(t, &g_waitTimer)) return;
    if (failed(armTimer(t)) && changeState(t, &g_done)) report(t, kStatusNoMemory, nullptr, nullptr);
    return;
  }
  if (!changeState(t, &g_waitPing)) return;
  sendPings(t);
}

void cHctsIdle::Cancel(HvxConnTest* t) {
  if (changeState(t, &g_cancel)) report(t, kStatusHvxTestCancelled, nullptr, nullptr);
}

void cHctsWaitTimer::Cancel(HvxConnTest* t) {
  if (!changeState(t, &g_cancel)) return;
  stopTimer(t);
  report(t, kStatusHvxTestCancelled, nullptr, nullptr);
}

void cHctsWaitTimer::TimerComplete(HvxConnTest* t) {
  krv::evt::report(EV_HVX_CONN_TEST_TWO, kEvtLevelDebug, nameOf(t), "TimerComplete");
  HvxConnTestParams* p = t->params;
  if (p->mode == DelayOnly) {
    ++t->retryCount;
    if (p->retries != kHvxUnlimitedRetries && t->retryCount > p->retries) {
      if (changeState(t, &g_done)) report(t, kStatusSuccess, nullptr, nullptr);
      return;
    }
  }
  if (!changeState(t, &g_idle)) return;
  g_idle.Start(t);
}

void cHctsWaitPing::Cancel(HvxConnTest* t) {
  if (changeState(t, &g_cancel)) report(t, kStatusHvxTestCancelled, nullptr, nullptr);
}

void cHctsWaitPing::PingComplete(HvxConnTest* t, Status status, const SilSockAddress* source,
                                 const SilSockAddress* destination) {
  static const SilSockAddress kZero{};
  krv::evt::report(EV_HVX_CONN_TEST_SIX, kEvtLevelDebug, nameOf(t), "PingComplete", idOf(t),
                   static_cast<uint32_t>(status), destination ? destination : &kZero, source ? source : &kZero);
  const uint32_t now = connTestNowMs();
  hvxPingHistoryAdd(static_cast<uint32_t>(status), t->pingStartMs, source, destination, now - t->pingStartMs);
  if (status >= 0) {
    if (changeState(t, &g_done)) report(t, status, destination, source);
    return;
  }
  if (t->outstanding > 0) return;
  if (succeeded(advance(t))) {
    if (changeState(t, &g_waitPing)) sendPings(t);
    return;
  }
  ++t->retryCount;
  HvxConnTestParams* p = t->params;
  if (p->retries != kHvxUnlimitedRetries && t->retryCount > p->retries) {
    if (changeState(t, &g_done)) report(t, status, destination, source);
    return;
  }
  if (!changeState(t, &g_waitTimer)) return;
  const Status armed = armTimer(t);
  if (failed(armed) && changeState(t, &g_done)) report(t, armed, nullptr, nullptr);
}

void startRoutine(uint64_t argument1, uint64_t) {
  auto* t = reinterpret_cast<HvxConnTest*>(argument1);
  stateOf(t)->Start(t);
  hvxConnTestRelease(t);
}

}  // namespace hvx_conn_test_detail
using namespace hvx_conn_test_detail;

// --- parameters --------------------------------------------------------------------------------

void hvxConnTestInitParams(HvxConnTestParams* p) {
  *p = HvxConnTestParams{};
  p->allAtOnce = 1;
  p->delayMs = 1;
  p->mode = AnySource;
}

Status hvxConnTestAddDestination(HvxConnTestParams* p, const SilSockAddress* address) {
  return appendNode(&p->destinations, *address);
}

Status hvxConnTestSetName(HvxConnTestParams* p, const char* name) {
  const size_t n = std::strlen(name);
  auto* copy = static_cast<char*>(heapAlloc(utilityHeap(), n + 1, 0));
  if (!copy) return kStatusNoMemory;
  std::memcpy(copy, name, n + 1);
  if (p->name) heapFree(p->name);
  p->name = copy;
  return kStatusSuccess;
}

Status hvxConnTestSetNat64(HvxConnTestParams* p, const HvxNat64Table* table) {
  auto* copy = static_cast<HvxNat64Table*>(heapAlloc(utilityHeap(), sizeof(HvxNat64Table), 0));
  if (!copy) return kStatusNoMemory;
  *copy = *table;
  if (p->nat64) heapFree(p->nat64);
  p->nat64 = copy;
  return kStatusSuccess;
}

void hvxConnTestFreeParams(HvxConnTestParams* p) {
  if (!p) return;
  freeNodes(&p->destinations);
  if (p->nat64) heapFree(p->nat64);
  if (p->name) heapFree(p->name);
  heapFree(p);
}

// --- tests -----------------------------------------------------------------------------------

HvxConnTest* hvxConnTestCreate(HvxConnTestParams* params) {
  auto* t = static_cast<HvxConnTest*>(heapAlloc(utilityHeap(), sizeof(HvxConnTest), 0));
  if (!t) return nullptr;
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  new (&t->references) std::atomic<uint32_t>(1);
  new (&t->armedTimerRan) std::atomic<bool>(false);
  t->params = params;
  tmrInitHandle(&t->timer);
  rtLockInit(&t->lock);
  krv::evt::report(EV_HVX_CONN_TEST_THREE, kEvtLevelDebug, nameOf(t), "NewTest", idOf(t));
  t->state = &g_idle;
  return t;
}

void hvxConnTestStart(HvxConnTest* t) {
  addRef(t);  // running: dropped by the report
  HvxCallRequest* r = newCall(t, startRoutine, 0);
  if (!r) {
    report(t, kStatusNoMemory, nullptr, nullptr);
    return;
  }
  addRef(t);
  if (failed(post(r))) {
    heapFree(r);
    hvxConnTestRelease(t);
    report(t, kStatusFail, nullptr, nullptr);
  }
}

void hvxConnTestCancel(HvxConnTest* t) { stateOf(t)->Cancel(t); }

void hvxConnTestRelease(HvxConnTest* t) {
  if (!t || t->references.fetch_sub(1) != 1) return;
  hvxConnTestFreeParams(t->params);
  freeNodes(&t->triedSources);
  heapFree(t);
}

bool hvxConnTestSameType(const HvxConnTest* t, uint32_t type) { return t->params->type == type; }

bool hvxConnTestSameSource(const HvxConnTest* t, const SilSockAddress* address, uint32_t type) {
  return hvxConnTestSameType(t, type) && hvxSocketAddressMatch(t->params->source, *address);
}

const char* hvxConnTestStateName(const HvxConnTest* t) {
  return stateOf(const_cast<HvxConnTest*>(t))->name();
}

// --- NAT64 helpers ---------------------------------------------------------------------------

int32_t hvxNat64FindLocal(const HvxNat64Table* table, const SilSockAddress* address) {
  if (!table || !address || silFamily(*address) != kSilFamilyIpv6) return -1;
  for (uint32_t i = 0; i < table->count && i < kHvxNat64Entries; ++i) {
    if (std::memcmp(table->entries[i].localAddress.m_address.ipv6.addr, address->m_address.ipv6.addr, 16) == 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

SilSockAddress hvxNat64MappedPrefix(const HvxNat64Table* table, const SilSockAddress* address) {
  SilSockAddress out{};
  const int32_t i = hvxNat64FindLocal(table, address);
  if (i < 0) {
    out.m_address.ipv4.addr_family = kSilFamilyIpv4;
    return out;
  }
  std::memcpy(&out, &table->entries[i].prefixAddress, sizeof(SilAddress));
  out.m_address.ipv6.port = 0;
  return out;
}

SilSockAddress hvxNat64ConvertDestination(const HvxNat64Table* table, const SilSockAddress* source,
                                          const SilSockAddress* destination) {
  const int32_t i = hvxNat64FindLocal(table, source);
  if (i < 0 || silFamily(*destination) != kSilFamilyIpv4) return *destination;
  SilSockAddress out{};
  if (!hvxNat64Embed(table->entries[i], *destination, &out)) return *destination;
  return out;
}

// --- interface table ----------------------------------------------------------------------------

void hvxSetInterfaceQuery(HvxInterfaceQuery query) { g_interfaceQuery = query; }

Status hvxQueryInterfaceTable(RoamTableBlock** out) {
  *out = nullptr;
  return g_interfaceQuery ? g_interfaceQuery(out) : roamCopyInterfaces(out);
}

// --- diagnostic ping ---------------------------------------------------------------------------

namespace hvx_conn_test_detail {

struct DiagnosticHolder {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status status = kStatusSuccess;
};

void diagnosticPingDone(Status status, uint64_t context, uint32_t, const SilSockAddress*, const SilSockAddress*) {
  auto* h = reinterpret_cast<DiagnosticHolder*>(context);
  std::lock_guard<std::mutex> g(h->mu);
  h->status = status;
  h->done = true;
  h->cv.notify_all();
}

}  // namespace hvx_conn_test_detail
using namespace hvx_conn_test_detail;

Status hvxDiagnosticPing(const SilSockAddress* source, const SilSockAddress* destination, uint32_t timeoutMs,
                         uint32_t retries) {
  if (!hvxEngineStarted()) return hvxStatus(0x0001);
  // Waiting on the engine thread for work of the engine thread never ends.
  if (hvxOnEngineThread()) return kStatusInvalidArg;
  auto* p = static_cast<HvxConnTestParams*>(heapAlloc(utilityHeap(), sizeof(HvxConnTestParams), 0));
  if (!p) return kStatusNoMemory;
  hvxConnTestInitParams(p);
  if (destination && silFamily(*destination) != kSilFamilyNone) {
    if (failed(hvxConnTestAddDestination(p, destination))) {
      hvxConnTestFreeParams(p);
      return kStatusNoMemory;
    }
  }
  // A given source is the one to ping from.
  if (source && silFamily(*source) != kSilFamilyNone) {
    p->source = *source;
    p->mode = FixedSource;
  }
  DiagnosticHolder holder;
  p->pingTimeoutMs = timeoutMs;
  p->retries = retries;
  p->context = reinterpret_cast<uint64_t>(&holder);
  p->completion = diagnosticPingDone;
  if (failed(hvxConnTestSetName(p, "Diagnostic Ping"))) {
    hvxConnTestFreeParams(p);
    return kStatusNoMemory;
  }
  HvxConnTest* t = hvxConnTestCreate(p);
  if (!t) {
    hvxConnTestFreeParams(p);
    return kStatusNoMemory;
  }
  hvxConnTestStart(t);
  std::unique_lock<std::mutex> lock(holder.mu);
  holder.cv.wait(lock, [&] { return holder.done; });
  const Status status = holder.status;
  lock.unlock();
  hvxConnTestRelease(t);
  return status;
}

}  // namespace krv::hvx
