// The path-MTU tester of a connection: probes of three tunnel pings (small,
// large, small) search the sizes of a plateau table below the interface's
// link MTU for the largest payload the path to the server carries; every
// newly found size goes to the connection's callback. After a search it
// waits for the probe frequency or a kick and searches again. A probe that
// gets no answer at all is repeated after 500 ms.
//
// States are process-wide singletons (Idle, WaitTimer, WaitProbe, Cancel);
// every event runs on the engine thread "hvx", only the timer's expiry runs
// on the timer thread and posts a block (a generation number makes a block
// of a stopped timer harmless). Owned by the tunnel engine.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"
#include "core/timer.h"
#include "base/ip/address.h"

namespace krv::hvx {

class cHvxMTUTestState;
struct HvxMtuProbe;

constexpr uint32_t kHvxMtuRetryMs = 500;
constexpr uint32_t kHvxMtuFirstGeneration = 65261;

using HvxMtuCallback = void (*)(uint64_t context, uint16_t size, const SilSockAddress* destination,
                                const SilSockAddress* source);

struct HvxMtuTestParams {
  uint32_t handle;
  uint32_t maximumSize;  // default 1472
  SilSockAddress source;
  SilSockAddress destination;
  uint32_t echoTimeoutMs;
  uint32_t probeFrequencyMs;  // 0: wait for kicks only
  uint64_t context;
  HvxMtuCallback callback;
};

struct HvxMtuTest {
  std::atomic<uint32_t> references;
  RtLock lock;
  cHvxMTUTestState* state;
  HvxMtuProbe* probe;
  uint32_t generation;
  TimerHandle timer;
  void* pendingTimerBlock;
  // Set by the timer thread when the armed timer fired (its block is then
  // on the way); cleared at each arming.
  std::atomic<bool> armedTimerRan;
  uint32_t lastKickMs;
  HvxMtuTestParams p;
  uint8_t descending;
  uint16_t nextSize;
  uint16_t lastGoodSize;
  uint16_t lastReported;
};

void hvxMtuTestInitParams(HvxMtuTestParams* params);
// A new test in Idle (null without memory).
HvxMtuTest* hvxMtuTestCreate(const HvxMtuTestParams* params);
// Any thread: post the Start or a kick to the engine thread.
void hvxMtuTestStart(HvxMtuTest* test);
void hvxMtuTestKick(HvxMtuTest* test);
// Engine thread.
void hvxMtuTestCancel(HvxMtuTest* test);
void hvxMtuTestRelease(HvxMtuTest* test);
const char* hvxMtuTestStateName(const HvxMtuTest* test);
// The next probe size up or down from `size` (the plateau table, the route's
// link MTU and the maximum).
uint16_t hvxMtuTestNextSize(const HvxMtuTest* test, uint16_t size, bool up);

// The link MTU of the route from source to destination (0: unknown). Default:
// the system's route; tests install their own.
using HvxRouteMtuQuery = uint32_t (*)(const SilSockAddress* source, const SilSockAddress* destination);
void hvxSetRouteMtuQuery(HvxRouteMtuQuery query);

}  // namespace krv::hvx
