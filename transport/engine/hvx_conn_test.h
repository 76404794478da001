// The connection tester: finds out whether, and from which local address, a
// set of server addresses answers the tunnel protocol's echo. A test pings
// its destinations (one after another or all at once) through the echo
// facility, falls back to other local sources in the order of the roaming
// interface table, repeats rounds after a delay up to a retry limit and
// reports one result to its completion routine.
//
// Each test is a small state machine whose states are process-wide
// singletons (Idle, WaitTimer, WaitPing, Done, Cancel). Every event runs on
// the engine thread "hvx"; only the timer's expiry runs on the timer thread
// and merely posts a work block. Link selection and the diagnostic ping use
// it. Owned by the tunnel engine.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"
#include "core/timer.h"
#include "base/ip/address.h"

struct RoamTableBlock;

namespace krv::hvx {

struct HvxNat64Table;
class cHvxConnTestState;

constexpr Status kStatusHvxTestCancelled = hvxStatus(0x0014);
constexpr Status kStatusHvxNoTarget = makeStatus(0x80150015u);
constexpr uint32_t kHvxUnlimitedRetries = 0xFFFFFFFFu;

enum HvxTestMode : uint32_t { AnySource = 0, FixedSource = 1, FasterSource = 2, DelayOnly = 3 };

struct HvxAddressNode {
  SilSockAddress address;
  HvxAddressNode* next;
};

// Called once with the result.
using HvxConnTestCompletion = void (*)(Status status, uint64_t context, uint32_t type,
                                       const SilSockAddress* destination, const SilSockAddress* source);

struct HvxConnTestParams {
  SilSockAddress source;
  HvxAddressNode* destinations;
  uint32_t pingTimeoutMs;
  uint8_t allAtOnce;  // 1: every destination of the source's family in one round
  uint32_t retries;   // extra rounds; kHvxUnlimitedRetries
  uint32_t delayMs;   // between rounds
  uint64_t context;
  uint32_t type;
  uint32_t pingConnection;
  HvxNat64Table* nat64;  // a copy, owned by the parameters
  uint32_t mode;
  char* name;
  HvxConnTestCompletion completion;
};

struct HvxConnTest {
  std::atomic<uint32_t> references;
  HvxConnTestParams* params;
  HvxAddressNode* triedSources;
  cHvxConnTestState* state;
  const SilSockAddress* currentSource;
  HvxAddressNode* currentDestination;
  uint32_t retryCount;
  uint32_t outstanding;
  TimerHandle timer;
  RtLock lock;
  void* pendingTimerBlock;
  uint32_t pingStartMs;
  // Set by the timer thread when the armed timer fired (its block is then
  // on the way); cleared at each arming.
  std::atomic<bool> armedTimerRan;
};

// --- parameters ------------------------------------------------------------------------
// Defaults: all at once, retries 0, delay 1, mode AnySource, name none.
void hvxConnTestInitParams(HvxConnTestParams* params);
Status hvxConnTestAddDestination(HvxConnTestParams* params, const SilSockAddress* address);
Status hvxConnTestSetName(HvxConnTestParams* params, const char* name);
// A copy of the connection's NAT64 table for the test (0x80000001 without memory).
Status hvxConnTestSetNat64(HvxConnTestParams* params, const HvxNat64Table* table);
void hvxConnTestFreeParams(HvxConnTestParams* params);

// --- tests -------------------------------------------------------------------------------
// A new test in Idle owning the parameters (a heap block; null without
// memory, the parameters then stay the caller's).
HvxConnTest* hvxConnTestCreate(HvxConnTestParams* params);
// Any thread: posts the Start to the engine thread.
void hvxConnTestStart(HvxConnTest* test);
// Engine thread.
void hvxConnTestCancel(HvxConnTest* test);
void hvxConnTestRelease(HvxConnTest* test);
bool hvxConnTestSameType(const HvxConnTest* test, uint32_t type);
bool hvxConnTestSameSource(const HvxConnTest* test, const SilSockAddress* address, uint32_t type);
// The name of the test's current state ("Idle", "WaitPing"...).
const char* hvxConnTestStateName(const HvxConnTest* test);

// --- NAT64 helpers -------------------------------------------------------------------------
// The entry index whose local address is this IPv6 address (ports ignored), or -1.
int32_t hvxNat64FindLocal(const HvxNat64Table* table, const SilSockAddress* address);
// That entry's prefix with the port cleared, or the zero IPv4 address.
SilSockAddress hvxNat64MappedPrefix(const HvxNat64Table* table, const SilSockAddress* address);
// The destination, synthesised into the prefix when the source is a NAT64
// local address and the destination IPv4.
SilSockAddress hvxNat64ConvertDestination(const HvxNat64Table* table, const SilSockAddress* source,
                                          const SilSockAddress* destination);

// --- the interface table the tester ranks sources by -----------------------------------------
// Default: the roaming interface table. Tests install their own.
using HvxInterfaceQuery = Status (*)(RoamTableBlock** out);
void hvxSetInterfaceQuery(HvxInterfaceQuery query);
Status hvxQueryInterfaceTable(RoamTableBlock** out);

// --- diagnostic ping -------------------------------------------------------------------------
// Synchronous one-destination test on any thread but "hvx" (there:
// 0x80000006 at once); 0x80030001 when the engine does not run.
Status hvxDiagnosticPing(const SilSockAddress* source, const SilSockAddress* destination, uint32_t timeoutMs,
                         uint32_t retries);

}  // namespace krv::hvx
