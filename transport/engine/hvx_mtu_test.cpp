#include "transport/engine/hvx_mtu_test.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "transport/engine/hvx_echo.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_tester_events.h"
#include "core/clock.h"
#include "core/heap.h"

namespace krv::hvx {

struct HvxMtuProbe {
  std::atomic<uint32_t> references;
  uint32_t outstanding;
  uint32_t size;
  HvxMtuTest* test;
  Status statuses[3];
  uint8_t cancelled;
  uint8_t reported;
  SilSockAddress source;
  SilSockAddress destination;
};

class cHvxMTUTestState {
 public:
  virtual ~cHvxMTUTestState() = default;
  virtual void Start(HvxMtuTest*) {}
  virtual void Cancel(HvxMtuTest*) {}
  virtual void Kicked(HvxMtuTest*) {}
  virtual void TimerComplete(HvxMtuTest*) {}
  virtual void ProbeComplete(HvxMtuTest*, Status, uint32_t, const SilSockAddress*, const SilSockAddress*) {}
  virtual const char* name() const { return "Base"; }
};

namespace hvx_mtu_test_detail {

constexpr uint16_t kPlateaus[] = {65535, 32000, 17914, 8166, 4352, 2002, 1500, 1492, 1436, 1400, 1280, 1006, 576, 508};
constexpr uint16_t kPlateauFloor = 296;
constexpr uint32_t kPlateauCount = sizeof kPlateaus / sizeof kPlateaus[0];

HvxRouteMtuQuery g_routeMtu = nullptr;

uint32_t mtuTestNowMs() { return static_cast<uint32_t>(processClock().monotonicNs() / 1000000u); }
uint32_t mtuTestId(const HvxMtuTest* t) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)); }
uint16_t headerBytes(const HvxMtuTest* t) { return silFamily(t->p.source) == kSilFamilyIpv6 ? 48 : 28; }

uint32_t systemRouteMtu(const SilSockAddress*, const SilSockAddress* destination) {
  SilSockAddress source{};
  uint32_t linkMtu = 0;
  return hvxRouteSource(*destination, &source, &linkMtu) ? linkMtu : 0;
}

class cHmtsIdle final : public cHvxMTUTestState {
 public:
  void Start(HvxMtuTest* t) override;
  void Cancel(HvxMtuTest* t) override;
  const char* name() const override { return "Idle"; }
};
class cHmtsWaitTimer final : public cHvxMTUTestState {
 public:
  void Cancel(HvxMtuTest* t) override;
  void Kicked(HvxMtuTest* t) override;
  void TimerComplete(HvxMtuTest* t) override;
  const char* name() const override { return "WaitTimer"; }
};
class cHmtsWaitProbe final : public cHvxMTUTestState {
 public:
  void Cancel(HvxMtuTest* t) override;
  void ProbeComplete(HvxMtuTest* t, Status status, uint32_t size, const SilSockAddress* source,
                     const SilSockAddress* destination) override;
  const char* name() const override { return "WaitProbe"; }
};
class cHmtsCancel final : public cHvxMTUTestState {
 public:
  const char* name() const override { return "Cancel"; }
};

cHmtsIdle g_mtuIdle;
cHmtsWaitTimer g_mtuWaitTimer;
cHmtsWaitProbe g_mtuWaitProbe;
cHmtsCancel g_mtuCancel;

cHvxMTUTestState* mtuState(HvxMtuTest* t) {
  rtLockAcquire(&t->lock);
  cHvxMTUTestState* s = t->state;
  rtLockRelease(&t->lock);
  return s;
}

bool mtuChangeState(HvxMtuTest* t, cHvxMTUTestState* next) {
  rtLockAcquire(&t->lock);
  cHvxMTUTestState* current = t->state;
  const bool final = current == &g_mtuCancel;
  if (!final) t->state = next;
  rtLockRelease(&t->lock);
  krv::evt::report(EV_HVX_MTU_TEST_FOUR, kEvtLevelDebug, final ? "IgnoreStateChange" : "NewState", mtuTestId(t),
                   current ? current->name() : "*", next->name());
  return !final;
}

void mtuReport(HvxMtuTest* t, uint16_t size, const SilSockAddress* source, const SilSockAddress* destination) {
  if (size == t->lastReported) return;
  t->lastReported = size;
  if (!t->p.callback) return;
  krv::evt::report(EV_HVX_MTU_TEST_SIX, kEvtLevelDebug, "Callback", mtuTestId(t),
                   static_cast<uint32_t>(t->p.context), uint32_t{size}, destination, source);
  t->p.callback(t->p.context, size, destination, source);
}

// --- timer --------------------------------------------------------------------------------------

void mtuTimerRoutine(uint64_t argument1, uint64_t generation) {
  auto* t = reinterpret_cast<HvxMtuTest*>(argument1);
  if (static_cast<uint32_t>(generation) == t->generation) {
    t->pendingTimerBlock = nullptr;
    mtuState(t)->TimerComplete(t);
  }
  hvxMtuTestRelease(t);
}

uint32_t mtuTimerFired(void* context, void* context2, uint64_t) {
  auto* t = static_cast<HvxMtuTest*>(context);
  auto* block = static_cast<HvxCallRequest*>(context2);
  t->armedTimerRan.store(true, std::memory_order_release);
  if (pktQueueInsertTail(hvxWorkQueue(), &block->head) < 0) {
    heapFree(block);
    hvxMtuTestRelease(t);
    return 0;
  }
  hvxKick(hvxWorkQueue());
  return 0;
}

void mtuStopTimer(HvxMtuTest* t) {
  ++t->generation;
  if (t->pendingTimerBlock) {
    // A timer service that no longer runs (the engine's end) refuses the
    // cancel, yet a timer that had not fired by then never does: its block
    // and reference are the test's to give back.
    const Status cancelled = tmrCancelChecked(&t->timer, mtuTimerFired, t);
    if (cancelled == kStatusSuccess ||
        (cancelled != kStatusNotFound && !t->armedTimerRan.load(std::memory_order_acquire))) {
      heapFree(t->pendingTimerBlock);
      hvxMtuTestRelease(t);
    }
  }
  t->pendingTimerBlock = nullptr;
}

void mtuArmTimer(HvxMtuTest* t, uint32_t delayMs) {
  if (delayMs == 0) return;
  krv::evt::report(EV_HVX_MTU_TEST_THREE, kEvtLevelDebug, "Timer", mtuTestId(t), delayMs);
  auto* block = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
  if (!block) return;
  std::memset(block, 0, sizeof *block);
  block->head.requestCode = kHvxWorkCallRoutine;
  block->argument1 = reinterpret_cast<uint64_t>(t);
  block->argument2 = ++t->generation;
  block->routine = mtuTimerRoutine;
  t->references.fetch_add(1);
  t->pendingTimerBlock = block;
  t->armedTimerRan.store(false, std::memory_order_relaxed);
  const Status s = tmrSchedule(&t->timer, mtuTimerFired, t, block, delayMs, 0);
  if (failed(s)) {
    krv::evt::report(EV_HVX_MTU_TEST_TWO, kEvtLevelError, "Timer creation failure", static_cast<uint32_t>(s));
    t->pendingTimerBlock = nullptr;
    heapFree(block);
    hvxMtuTestRelease(t);
  }
}

// --- probes -----------------------------------------------------------------------------------

void probeRelease(HvxMtuProbe* probe) {
  if (probe->references.fetch_sub(1) == 1) heapFree(probe);
}

void probeFinish(HvxMtuProbe* probe, Status status) {
  if (probe->reported) return;
  probe->reported = 1;
  HvxMtuTest* t = probe->test;
  if (!probe->cancelled) {
    if (t->probe == probe) t->probe = nullptr;
    mtuState(t)->ProbeComplete(t, status, probe->size, &probe->source, &probe->destination);
  }
  probeRelease(probe);  // the test's hold on its current probe
  hvxMtuTestRelease(t);
}

void probePingDone(uint64_t firstArgument, uint64_t context, Status status) {
  auto* probe = reinterpret_cast<HvxMtuProbe*>(firstArgument);
  const auto index = static_cast<uint32_t>(context);
  if (probe->outstanding) --probe->outstanding;
  probe->statuses[index] = status;
  krv::evt::report(EV_HVX_MTU_TEST_FOUR, kEvtLevelDebug, "PingComplete", mtuTestId(probe->test),
                   index == 1 ? "large" : "small", status >= 0 ? "answered" : "lost");
  const bool largeOk = probe->statuses[1] >= 0;
  if (probe->outstanding == 0 || largeOk) {
    Status result = kStatusFail;
    if (largeOk) {
      result = kStatusSuccess;
    } else if (probe->statuses[0] >= 0 && probe->statuses[2] >= 0) {
      result = kStatusHvxMessageTooLong;
    }
    probeFinish(probe, result);
  }
  probeRelease(probe);
}

void sendProbe(HvxMtuTest* t) {
  if (t->probe) {
    t->probe->cancelled = 1;
    t->probe = nullptr;
  }
  krv::evt::report(EV_HVX_MTU_TEST_THREE, kEvtLevelDebug, "Probe", mtuTestId(t), uint32_t{t->nextSize});
  auto* probe = static_cast<HvxMtuProbe*>(heapAlloc(utilityHeap(), sizeof(HvxMtuProbe), 0));
  if (!probe) {
    mtuState(t)->ProbeComplete(t, kStatusNoMemory, 0, nullptr, nullptr);
    return;
  }
  std::memset(static_cast<void*>(probe), 0, sizeof *probe);
  // One reference for the test's hold, one for this call.
  new (&probe->references) std::atomic<uint32_t>(2);
  probe->size = t->nextSize;
  probe->test = t;
  probe->source = t->p.source;
  probe->destination = t->p.destination;
  for (Status& s : probe->statuses) s = kStatusNotInitialized;
  t->probe = probe;
  t->references.fetch_add(1);
  // A probe below the smallest size reports at once; its pings still go.
  if (probe->size < 256) probeFinish(probe, kStatusInvalidArg);
  for (uint32_t i = 0; i < 3; ++i) {
    HvxPingRequest* r = hvxNewPingRequest();
    if (!r) {
      probeFinish(probe, kStatusNoMemory);
      break;
    }
    r->timeoutMs = t->p.echoTimeoutMs;
    r->handle = t->p.handle;
    r->source = t->p.source;
    r->destination = t->p.destination;
    r->firstArgument = reinterpret_cast<uint64_t>(probe);
    r->context = i;
    r->completion = probePingDone;
    if (i == 1 && probe->size > 64) {
      r->largeEchoFlags = 256;
      r->paddingLength = probe->size - 64;
    }
    krv::evt::report(EV_HVX_MTU_TEST_FIVE, kEvtLevelDebug, "Ping", mtuTestId(t), t->p.echoTimeoutMs,
                     &t->p.destination, &t->p.source);
    probe->references.fetch_add(1);
    ++probe->outstanding;
    probe->statuses[i] = kStatusBusy;
    if (pktQueueInsertTail(hvxWorkQueue(), &r->head) < 0) {
      --probe->outstanding;
      probe->statuses[i] = kStatusNoMemory;
      heapFree(r);
      probeFinish(probe, kStatusNoMemory);
      probeRelease(probe);
      break;
    }
    hvxKick(hvxWorkQueue());
  }
  probeRelease(probe);
}

// --- state operations ---------------------------------------------------------------------------

void cHmtsIdle::Start(HvxMtuTest* t) {
  t->descending = 1;
  t->nextSize = t->lastGoodSize = static_cast<uint16_t>(t->p.maximumSize);
  t->lastReported = 0;
  if (mtuChangeState(t, &g_mtuWaitProbe)) sendProbe(t);
}

void cHmtsIdle::Cancel(HvxMtuTest* t) { mtuChangeState(t, &g_mtuCancel); }

void cHmtsWaitTimer::Cancel(HvxMtuTest* t) {
  mtuStopTimer(t);
  mtuChangeState(t, &g_mtuCancel);
}

void cHmtsWaitTimer::Kicked(HvxMtuTest* t) {
  const uint32_t now = mtuTestNowMs();
  if (t->lastKickMs != 0 && now - t->lastKickMs < t->p.echoTimeoutMs) return;
  t->lastKickMs = now ? now : 1;
  krv::evt::report(EV_HVX_MTU_TEST_ONE, kEvtLevelDebug, "Kicked");
  mtuStopTimer(t);
  if (mtuChangeState(t, &g_mtuWaitProbe)) sendProbe(t);
}

void cHmtsWaitTimer::TimerComplete(HvxMtuTest* t) {
  krv::evt::report(EV_HVX_MTU_TEST_ONE, kEvtLevelDebug, "TimerComplete");
  if (mtuChangeState(t, &g_mtuWaitProbe)) sendProbe(t);
}

void cHmtsWaitProbe::Cancel(HvxMtuTest* t) {
  if (t->probe) {
    t->probe->cancelled = 1;
    t->probe = nullptr;
  }
  mtuChangeState(t, &g_mtuCancel);
}

void cHmtsWaitProbe::ProbeComplete(HvxMtuTest* t, Status status, uint32_t size, const SilSockAddress* source,
                                   const SilSockAddress* destination) {
  static const SilSockAddress kZero{};
  krv::evt::report(EV_HVX_MTU_TEST_SIX, kEvtLevelDebug, "ProbeComplete", mtuTestId(t), static_cast<uint32_t>(status),
                   size, destination ? destination : &kZero, source ? source : &kZero);
  const auto probed = static_cast<uint16_t>(size);
  if (status == kStatusFail) {
    if (mtuChangeState(t, &g_mtuWaitTimer)) mtuArmTimer(t, kHvxMtuRetryMs);
  } else if (status == kStatusSuccess) {
    t->lastGoodSize = probed;
    const uint16_t up = hvxMtuTestNextSize(t, probed, true);
    if (up == probed) {
      mtuReport(t, probed, source, destination);
      t->descending = 1;
      if (mtuChangeState(t, &g_mtuWaitTimer)) mtuArmTimer(t, t->p.probeFrequencyMs);
    } else {
      t->descending = 0;
      t->nextSize = up;
      if (mtuChangeState(t, &g_mtuWaitProbe)) sendProbe(t);
    }
  } else if (status == kStatusHvxMessageTooLong && !t->descending) {
    mtuReport(t, t->lastGoodSize, source, destination);
    t->descending = 1;
    t->nextSize = t->lastGoodSize;
    if (mtuChangeState(t, &g_mtuWaitTimer)) mtuArmTimer(t, t->p.probeFrequencyMs);
  } else if (status == kStatusHvxMessageTooLong) {
    t->nextSize = hvxMtuTestNextSize(t, probed, false);
    if (mtuChangeState(t, &g_mtuWaitProbe)) sendProbe(t);
  }
  // Anything else: the test waits here until it is cancelled.
}

void mtuStartRoutine(uint64_t argument1, uint64_t kick) {
  auto* t = reinterpret_cast<HvxMtuTest*>(argument1);
  if (kick) {
    mtuState(t)->Kicked(t);
  } else {
    mtuState(t)->Start(t);
  }
  hvxMtuTestRelease(t);
}

void mtuPost(HvxMtuTest* t, uint64_t kick) {
  auto* block = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
  if (!block) return;
  std::memset(block, 0, sizeof *block);
  block->head.requestCode = kHvxWorkCallRoutine;
  block->argument1 = reinterpret_cast<uint64_t>(t);
  block->argument2 = kick;
  block->routine = mtuStartRoutine;
  t->references.fetch_add(1);
  if (pktQueueInsertTail(hvxWorkQueue(), &block->head) < 0) {
    heapFree(block);
    hvxMtuTestRelease(t);
    return;
  }
  hvxKick(hvxWorkQueue());
}

}  // namespace hvx_mtu_test_detail

namespace d = hvx_mtu_test_detail;

void hvxMtuTestInitParams(HvxMtuTestParams* params) {
  *params = HvxMtuTestParams{};
  params->maximumSize = 1472;
}

HvxMtuTest* hvxMtuTestCreate(const HvxMtuTestParams* params) {
  auto* t = static_cast<HvxMtuTest*>(heapAlloc(utilityHeap(), sizeof(HvxMtuTest), 0));
  if (!t) return nullptr;
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  new (&t->references) std::atomic<uint32_t>(1);
  new (&t->armedTimerRan) std::atomic<bool>(false);
  rtLockInit(&t->lock);
  tmrInitHandle(&t->timer);
  t->p = *params;
  t->generation = kHvxMtuFirstGeneration;
  t->descending = 1;
  t->nextSize = t->lastGoodSize = static_cast<uint16_t>(std::min<uint32_t>(params->maximumSize, 65535));
  krv::evt::report(EV_HVX_MTU_TEST_TWO, kEvtLevelDebug, "NewTest", d::mtuTestId(t));
  t->state = &d::g_mtuIdle;
  return t;
}

void hvxMtuTestStart(HvxMtuTest* t) { d::mtuPost(t, 0); }
void hvxMtuTestKick(HvxMtuTest* t) { d::mtuPost(t, 1); }
void hvxMtuTestCancel(HvxMtuTest* t) { d::mtuState(t)->Cancel(t); }

void hvxMtuTestRelease(HvxMtuTest* t) {
  if (!t) return;
  const uint32_t before = t->references.fetch_sub(1);
  if (before != 1) return;
  heapFree(t);
}

const char* hvxMtuTestStateName(const HvxMtuTest* t) { return d::mtuState(const_cast<HvxMtuTest*>(t))->name(); }

uint16_t hvxMtuTestNextSize(const HvxMtuTest* t, uint16_t size, bool up) {
  const uint16_t header = d::headerBytes(t);
  const auto total = static_cast<uint16_t>(size + header);
  uint32_t value = 0;
  uint32_t i = 0;
  while (i < d::kPlateauCount && d::kPlateaus[i] > total) ++i;
  if (i < d::kPlateauCount) {
    if (up) {
      value = i == 0 ? d::kPlateaus[0] : d::kPlateaus[i - 1];
    } else if (d::kPlateaus[i] != total) {
      value = d::kPlateaus[i];
    } else {
      value = i + 1 < d::kPlateauCount ? d::kPlateaus[i + 1] : d::kPlateauFloor;
    }
  } else {
    value = up ? 508 : d::kPlateauFloor;
  }
  const HvxRouteMtuQuery query = d::g_routeMtu ? d::g_routeMtu : d::systemRouteMtu;
  const uint32_t link = query(&t->p.source, &t->p.destination);
  if (link != 0 && link < value) value = link;
  const auto payload = static_cast<uint16_t>(value - header);
  return static_cast<uint16_t>(std::min<uint32_t>(payload, t->p.maximumSize));
}

void hvxSetRouteMtuQuery(HvxRouteMtuQuery query) { d::g_routeMtu = query; }

}  // namespace krv::hvx
