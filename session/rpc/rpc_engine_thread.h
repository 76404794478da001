// The "RPC" component (code rpc) of the engine's conductor: the engine
// thread "rpc", its request queues ("rpcQ" of depth 128, and "rpcB" of
// 2048 for the bulk work, see kRpcQueueBulk), the four phases in
// which the session core and the services it needs are created, started,
// stopped and destroyed, and the request dispatcher.
//
// Other threads hand the engine thread request blocks with rpcQueueRequest
// (services/session/session_services.h; the session core's services are
// installed here when the component is configured and removed at its
// cleanup) or calls with rpcPostCall. Requests queued before the thread runs
// wait for the first kick; once the thread stops every request is refused
// with 0x80000000 and the caller keeps its block.
//
// Thread state (under the thread's lock object): 0 not created,
// 1 initialised, 2 running, 3 stopping. Owned by the session core.
#pragma once

#include <cstdint>

#include "core/instrument_registry.h"
#include "core/platform_core.h"
#include "core/status.h"

struct RequestBlock;
class RpcSessionParts;

constexpr uint32_t kInstrumentCodeRpc = fourCc('\0', 'r', 'p', 'c');
constexpr uint32_t kInstrumentCodeAlert = fourCc('\0', 'a', 'l', 't');
constexpr uint32_t kInstrumentCodeHvxEngine = fourCc('\0', 'h', 'v', 'x');
constexpr uint32_t kInstrumentCodeVnic = fourCc('v', 'n', 'i', 'c');

constexpr uint32_t kRpcThreadNotCreated = 0;
constexpr uint32_t kRpcThreadInitialised = 1;
constexpr uint32_t kRpcThreadRunning = 2;
constexpr uint32_t kRpcThreadStopping = 3;

// Request codes of the dispatcher (0x1102, the work request, is
// kRpcRequestCallRoutine of session_services.h).
constexpr uint32_t kRpcRequestCall = 0x1101;
constexpr uint32_t kRpcRequestDatagram = 0x1103;
constexpr uint32_t kRpcRequestFecWork = 0x7034;
constexpr uint32_t kRpcRequestFecWork2 = 0x7035;
constexpr uint32_t kRpcQueueDepth = 128;

// Answer of rpcPostCall when the call cannot be posted.
constexpr Status kRpcPostRefused = 500;
// Result of a phase that fails (or is called out of order).
constexpr Status kRpcPhaseFailed = makeStatus(0xFFFFFFFF);

// The component record (conductor orch): requires tmr, toss, hvx, alt, vnic.
const orchestra::Instrument& rpcInstrument();
// Registers it with the process registry, once.
void registerRpcComponent();

// Component callbacks.
Status rpcStartThread();  // configure
Status rpcRunThread();    // start
Status rpcStopThread();   // shutdown
Status rpcExitThread();   // cleanup

using RpcCallFunction = void (*)(uint64_t a, uint64_t b, uint32_t c);
// Runs function(a, b, c) later on the engine thread; 0 or 500.
Status rpcPostCall(RpcCallFunction function, uint64_t a, uint64_t b, uint32_t c);
// Always 0; the block is completed or freed.
Status rpcDispatchRequest(RequestBlock* request);
// Drains begun since the process started (tests of the drain rule).
uint32_t rpcDrainCount();
// Bulk requests refused for a full bulk queue since the process started.
uint64_t rpcBulkRequestsRefused();

uint32_t rpcThreadState();
// The session core has started (phase init ran) and not exited since.
bool rpcEngineInitialised();
// True on the engine thread, and before the engine thread exists (then
// callers run their work inline).
bool rpcOnEngineThreadOrNone();

// The parts of the session core and its services that the phases bring up.
// Null restores the idle ones. Set before the component is configured.
void rpcSetSessionParts(RpcSessionParts* parts);
RpcSessionParts& rpcSessionParts();

// What indication 0x1009 last reported: the RPC maximum message size (0
// until reported; RPC TCP derives its largest payload from it) and the
// effective TCP-flow send window (the setting A_RPC_TcpFlowSendWindowSize
// scaled by the tunnel's window figures, never below the setting).
uint32_t rpcMaxMessageSize();
uint32_t rpcTcpFlowSendWindow();
// The setting A_RPC_TcpFlowSendWindowSize (65536 until pushed). The
// tunnel's last reported window figures keep scaling it.
void rpcSetTcpFlowSendWindowSetting(uint32_t bytes);
// Forgets the tunnel's figures and restores the default setting (tests).
void rpcResetTcpFlowSendWindowForTesting();

// Timing of the phases that tests may shorten.
struct RpcPhaseSettings {
  uint32_t stopSettleMs = 250;  // pause at the end of phase stop
};
RpcPhaseSettings& rpcPhaseSettings();
