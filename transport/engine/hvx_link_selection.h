// Link selection and server failover of a connection (its HvxAls): from the
// time since the server was last heard and from connection tests it decides
// when to re-check the route, when to look for another local interface
// (gateway search), when to move to a faster interface and when to fail
// over to another server of the server list. It also keeps the connection's
// view of the usable local addresses (live and departed, dead gateways) and
// picks the best live one as the connection's source.
//
// Decisions run on the engine thread "hvx"; test results come back as
// request 0x200E. The HvxAls lock guards the lists, slots and flags and is
// never held while tests start or indications are posted. Owned by the
// tunnel engine.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

struct RequestBlock;

namespace krv::hvx {

struct HvxAls;
struct HvxConnection;
struct HvxConnTest;

constexpr uint32_t kHvxAlsDisabled = 0x0FFFFFFF;

// Test types and their slots.
enum HvxTestType : uint32_t {
  GatewaySearch = 0,
  RouteTest = 1,
  FasterInterface = 2,
  Failover = 3,
  ConfirmFailedServer = 4,
  FailoverDelay = 5,
};
enum HvxAlsSlot : uint32_t { kAlsSlotRoute = 0, kAlsSlotGateway = 1, kAlsSlotFaster = 2, kAlsSlotFailover = 3 };

// Base-address reasons.
enum HvxAlsReason : uint32_t {
  kAlsReasonConnect = 0,
  kAlsReasonFailover = 1,
  kAlsReasonRedirection = 2,
  kAlsReasonLbSelection = 3,
  kAlsReasonSyncFailover = 4,
  kAlsReasonEstablishFrame = 5,
};
const char* hvxAlsReasonName(uint32_t reason);

// Indications to the session core.
constexpr uint32_t HVX_IND_FAILOVER = 0x100C;
constexpr uint32_t HVX_IND_FAILOVER_CANCELLED = 0x100D;
constexpr uint32_t HVX_IND_NEW_SOURCE = 0x1014;

struct HvxFailoverIndication {
  uint32_t handle;
  uint32_t pad;
  uint64_t sessionContext;
  SilSockAddress target;
  SilSockAddress targetSource;
  uint8_t targetIdentifier[32];  // zero in this system
  uint32_t attempts;
};
struct HvxFailoverCancelIndication {
  uint32_t handle;
  uint32_t pad;
  uint64_t zero;
};
struct HvxNewSourceIndication {
  uint64_t sessionContext;
  uint32_t handle;
  SilSockAddress source;
  SilSockAddress peer;
};

// One usable local address.
struct HvxAlsInterface {
  HvxAlsInterface* next;
  uint8_t stale;
  uint8_t deadGateway;
  uint8_t lowBandwidth;
  SilSockAddress address;
  uint32_t linkMtu;
  uint64_t linkSpeed;
  uint32_t interfaceIndex;
  uint32_t priorityKey;  // top 8 bits: the interface rank
};

// --- life cycle (hvx_connection.cpp creates and drops the record) ------------------------
void hvxAlsInit(HvxAls* als, uint32_t handle);
void hvxAlsDestroy(HvxAls* als);

// --- settings ----------------------------------------------------------------------------
void hvxAlsSetPingTimeout(HvxAls* als, uint32_t seconds);
void hvxAlsSetFailoverDisabled(HvxAls* als, uint32_t value);
void hvxAlsSetInitFailoverTimeout(HvxAls* als, uint32_t seconds);
void hvxAlsSetConnectedFailoverTimeout(HvxAls* als, uint32_t seconds);
void hvxAlsSetGatewayRetry(HvxAls* als, uint32_t seconds);
void hvxAlsSetGatewayTimeout(HvxAls* als, uint32_t seconds);
void hvxAlsSetUnreachableTimeout(HvxAls* als, uint32_t ms);
void hvxAlsSetDefaultDeadGateway(HvxAls* als, uint32_t value);

// One link-selection setting of the connection (engine thread): the
// AltServers timeouts, the zone and the server list text (saved under the
// listed peers when it came from the server).
void hvxApplyLinkSelectionSetting(HvxConnection* c, uint32_t id, const uint8_t* value, uint32_t length, bool fromPeer);

// --- decisions (engine thread) --------------------------------------------------------------
// The periodic decision; the delay after which it wants to run again, or 0.
uint32_t hvxAlsEvaluate(HvxAls* als, uint32_t lastReceivedMs, HvxConnection* c, const char* reason);
bool hvxAlsStartTest(HvxAls* als, HvxConnection* c, uint32_t slot, uint32_t mode, uint32_t type,
                     const char* name);
// Request 0x200E: a test's result.
void hvxAlsProcessTestResult(RequestBlock* request);
void hvxAlsSetBaseAddress(HvxAls* als, const SilSockAddress* address, uint32_t reason);
void hvxAlsRestartTesters(HvxAls* als, const char* reason);
void hvxAlsResetTimers(HvxAls* als, const char* reason);
void hvxAlsCancelFailover(HvxAls* als, const char* reason);
void hvxAlsResetFailoverCount(HvxAls* als);
void hvxAlsPerformFailover(HvxAls* als, HvxConnection* c);
bool hvxAlsTestRunning(HvxAls* als, uint32_t slot);
// --- a failed synchronisation (engine thread) ---
// (hvxAlsChooseFailoverServer, the next server of the ring, is in hvx_server_list.h.)
// A Sync that got no answer for the whole retransmission time: the connection
// is re-targeted, still synchronising, to the next failover server (base
// address reason Sync Failover) and its Sync goes out again at once. False
// when no server may be taken: the connection then ends as before.
bool hvxAlsSyncFailover(HvxAls* als, HvxConnection* c);

// --- local interfaces ------------------------------------------------------------------------
// Bit 0 of noDeadDefault: new and returning addresses are not dead by default.
Status hvxAlsSynchronize(HvxAls* als, uint32_t noDeadDefault);
// 0 when a live interface was chosen, 0x80000000 otherwise.
Status hvxAlsSelectBestInterface(HvxAls* als, HvxConnection* c, uint32_t forceMtu);
// 0 with live interfaces, else 0x80030010.
Status hvxAlsHasInterfaces(HvxAls* als);
Status hvxAlsMarkFasterDead(HvxAls* als, const SilSockAddress* address);
uint32_t hvxAlsLiveCount(HvxAls* als);

}  // namespace krv::hvx
