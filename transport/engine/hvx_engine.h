// The tunnel-protocol engine ("HVX", component code hvx): its global state,
// its lifecycle on the thread "hvx", the dispatcher that admits requests from
// any thread (hvxDispatchRequest) and the work processor the thread runs.
//
// Requests arrive as request blocks; indications to the session core leave
// through rpcQueueRequest. While the engine runs (hvxStart to hvxShutdown) it
// installs its HvxServices, so the calls of services/hvx/hvx_services.h reach
// it; while stopped those calls give the stopped-engine answers.
//
// Owned by the tunnel engine. The component is registered explicitly
// (hvxInstrument) by whoever starts the engine's conductor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/instrument_registry.h"
#include "core/packet_queue.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace SILSock {
class CProvider;
class CSocket;
}  // namespace SILSock

namespace krv::hvx {

class HvxSocketManager;

struct HvxConnection;
struct HvxMib;

// --- engine state and flags ---------------------------------------------------------
constexpr uint32_t kHvxEngineDown = 0;
constexpr uint32_t kHvxEngineInitialised = 1;
constexpr uint32_t kHvxEngineRunning = 2;
constexpr uint32_t kHvxEngineStopping = 3;

constexpr uint32_t kHvxEngineConfiguring = 0x80000000u;
constexpr uint32_t kHvxEngineNotReady = 0x2;
constexpr uint32_t kHvxEngineLocalSetupPending = 0x4;
constexpr uint32_t kHvxEngineHeldBack = 0x8;  // readiness waits while it is set (no step of the engine sets it)
constexpr uint32_t kHvxEngineReopenRequested = 0x10;
constexpr uint32_t kHvxEngineSettingsArrived = 0x20;
constexpr uint32_t kHvxEngineResumed = 0x80;
constexpr uint32_t kHvxEngineProcessingStarted = 0x100;

// --- request codes ------------------------------------------------------------------
constexpr uint32_t HVX_REQ_OPEN = 0x2000;
constexpr uint32_t HVX_REQ_CLOSE = 0x2001;
constexpr uint32_t HVX_REQ_SEND = 0x2002;
constexpr uint32_t HVX_REQ_SEND_PRIORITY = 0x2003;
constexpr uint32_t HVX_REQ_SEND_REALTIME = 0x2004;
constexpr uint32_t HVX_REQ_WAKE = 0x2005;
constexpr uint32_t HVX_REQ_RECEIVE_ON = 0x2008;
constexpr uint32_t HVX_REQ_UPDATE_PEER_ADDRESS = 0x2009;
constexpr uint32_t HVX_REQ_ECHO = 0x200A;
constexpr uint32_t HVX_REQ_RECEIVE_OFF = 0x200B;
constexpr uint32_t HVX_REQ_REOPEN_SOCKETS = 0x200C;
constexpr uint32_t HVX_REQ_ROAM_SIGNAL = 0x200D;
constexpr uint32_t HVX_REQ_FAILOVER = 0x200E;
constexpr uint32_t HVX_REQ_AUTH_EVENT = 0x200F;
constexpr uint32_t HVX_REQ_BINDING_PARAMETERS = 0x2010;
constexpr uint32_t HVX_REQ_BINDING_CONTEXT = 0x2011;
constexpr uint32_t HVX_REQ_BINDING_STATE = 0x2012;
constexpr uint32_t HVX_REQ_ROUTE_TEST = 0x2013;
constexpr uint32_t HVX_REQ_NAT64_SET = 0x2014;
constexpr uint32_t HVX_REQ_NAT64_CLEAR = 0x2015;
constexpr uint32_t HVX_REQ_FORWARD_INDICATION = 0x1012;

// Internal work codes.
constexpr uint32_t kHvxWorkReceiveMarker = 0x2100;
constexpr uint32_t kHvxWorkRetransmitCheck = 0x2101;
constexpr uint32_t kHvxWorkConnectIndicationReturned = 0x2102;
constexpr uint32_t kHvxWorkSignalDown = 0x2104;
constexpr uint32_t kHvxWorkInBandControl = 0x2106;
constexpr uint32_t kHvxWorkIdentityResult = 0x2107;
constexpr uint32_t kHvxWorkConnectIndication = 0x2108;
constexpr uint32_t kHvxWorkAbort = 0x2109;
constexpr uint32_t kHvxWorkSettingsResponse = 0x210A;
constexpr uint32_t kHvxWorkEcho = 0x210B;
constexpr uint32_t kHvxWorkRouteCalculation = 0x210C;
constexpr uint32_t kHvxWorkEchoExpired = 0x210D;
constexpr uint32_t kHvxWorkSendPath = 0x210E;
constexpr uint32_t kHvxWorkConnectionUpdate = 0x210F;
constexpr uint32_t kHvxWorkConnectionSettings = 0x2110;
constexpr uint32_t kHvxWorkSchedule = 0x2111;
constexpr uint32_t kHvxWorkDeferredRelease = 0x2112;
constexpr uint32_t kHvxWorkControlRecord = 0x2113;
constexpr uint32_t kHvxWorkCallRoutine = 0x2114;

// Indication codes (to the session core).
constexpr uint32_t HVX_IND_DISCONNECT = 0x1001;
constexpr uint32_t HVX_IND_RECEIVE = 0x1002;
constexpr uint32_t HVX_IND_REALTIME = 0x1003;
constexpr uint32_t HVX_IND_SEND_RESUMED = 0x1004;
constexpr uint32_t HVX_IND_SEND_BLOCKED = 0x1008;

constexpr uint16_t kHvxDefaultServerPort = 5008;
constexpr uint32_t kHvxMaxMessageLength = 65281;  // sends of this length or more are refused
constexpr uint32_t kHvxWorkQueueBase = 1024;

// --- records --------------------------------------------------------------------------

// The engine's defaults record: every new connection starts from it and the
// tunnel-protocol settings apply to it (hvx_settings.h gives each field's
// setting).
struct HvxDefaults {
  uint32_t receiveQueueLimit;          // 0: limit of the engine's receive queue
  uint32_t WorkQueueSize;              // 1
  uint32_t maxConnections;             // 2 (0: 8)
  uint32_t word3;                      // 3
  uint32_t ReceiveWindow;              // 4 (0: 64)
  uint32_t TransmitWindow;             // 5 (0: 64)
  uint16_t WindowMultiplier;           // 6
  uint16_t pad6;
  uint32_t InactivityTimeout;          // 7 minutes
  uint32_t LifeTimeout;                // 8 minutes
  uint32_t DelayAckTime;               // 9 ms
  uint32_t RetransmitTimeInitial;      // 10 ms
  uint32_t SyncRetransmitTime;         // 11 ms
  uint32_t RetransmitTimeMin;          // 12 ms
  uint32_t RetransmitTimeMax;          // 13 ms
  uint32_t RetransmitTimeTotal;        // 14 ms
  uint32_t RetransmitCountMin;         // 15
  uint32_t MTU;                        // 16
  uint32_t Options;                    // 17
  uint32_t UnreachableTimeout;         // 18 ms
  uint32_t HeartbeatTimeout;           // 19 ms
  uint32_t HeartbeatMultiple;          // 20
  uint32_t CompressionDictionarySize;  // 21
  uint32_t NewCompressionSettings;     // 22
  uint32_t CompressionSpeed;           // 23
  uint32_t AutoCompressionEnabled;     // 24
  uint32_t AutoCompressionSpeed;       // 25
  uint32_t DefaultEchoExpiryTimeout;   // 26 ms
  uint32_t word27;                     // 27
  uint32_t LBZone;                     // 28
  uint32_t word29;                     // 29
  uint32_t FramestoAdvanceCongestionWindow;  // 30
  uint32_t realTimeQueueSize;          // 31
  uint8_t realTimeIntegrity;           // 32 (one byte)
  uint8_t pad32[3];
  uint32_t SendCompleteTimeoutMs;      // 33
  uint32_t PathMTUDetection;           // 34
  uint32_t PathMTUProbeTime;           // 35 ms
  uint32_t DefaultDscp;                // 36
  SilSockAddress localBindAddress;     // IPv4 0.0.0.0, port ClientLocalPort (network order)
};
static_assert(offsetof(HvxDefaults, WindowMultiplier) == 24);
static_assert(offsetof(HvxDefaults, DelayAckTime) == 36);
static_assert(offsetof(HvxDefaults, RetransmitTimeMax) == 52);
static_assert(offsetof(HvxDefaults, Options) == 68);
static_assert(offsetof(HvxDefaults, CompressionDictionarySize) == 84);
static_assert(offsetof(HvxDefaults, CompressionSpeed) == 92);
static_assert(offsetof(HvxDefaults, DefaultEchoExpiryTimeout) == 104);
static_assert(offsetof(HvxDefaults, FramestoAdvanceCongestionWindow) == 120);
static_assert(offsetof(HvxDefaults, realTimeIntegrity) == 128);
static_assert(offsetof(HvxDefaults, SendCompleteTimeoutMs) == 132);
static_assert(offsetof(HvxDefaults, DefaultDscp) == 144);
static_assert(offsetof(HvxDefaults, localBindAddress) == 148);

// The initial values of the defaults record.
HvxDefaults hvxInitialDefaults();

// Parameters of HVX_REQ_OPEN (at the request's data).
struct HvxOpenParameters {
  uint64_t context;
  uint32_t handle;  // out
  SilSockAddress serverAddress;
  uint8_t poolIdentity[32];
  uint32_t flags;
  uint32_t pad0;
  const uint8_t* clientVersion;
  const uint8_t* deviceInformation;
  SilSockAddress overrideServerAddress;
  SilSockAddress overrideSourceAddress;
  uint32_t linkSelectionValue;
  uint8_t identity[32];
  uint32_t ulCreateParam1;
  uint32_t ulCreateParam2;
  uint32_t pad1;
};
static_assert(sizeof(HvxOpenParameters) == 200);

// Parameters of the send requests (at the request's data; the payload is the
// request's chain behind them as the send path reads it).
struct HvxSendParameters {
  uint32_t handle;
  uint32_t timeoutMs;
  uint32_t length;
};

// Parameters of the real-time send request (0x2004): those of every send,
// then the flow tag the receiver's 0x1003 carries; the payload follows at 24.
// The 0x1003 indication's payload is the flow tag (8 bytes) and then the
// frame's payload.
struct HvxRealTimeSendParameters {
  uint32_t handle;
  uint32_t timeoutMs;
  uint32_t length;
  uint32_t pad;
  uint64_t flowTag;
};
static_assert(sizeof(HvxRealTimeSendParameters) == 24);

// An indication block to the session core: a request block head with the
// indication code as its request code, then the connection's handle and
// binding context, reason and status, and the payload (its length in the
// head's length field, the bytes at data, inside the same heap block).
struct HvxIndication {
  RequestBlock head;
  uint32_t handle;
  uint32_t reason;
  Status status;
  uint32_t pad;
  void* bindingContext;
};

// --- component ---------------------------------------------------------------------------

constexpr uint32_t kInstrumentCodeHvx = fourCc('\0', 'h', 'v', 'x');
const orchestra::Instrument& hvxInstrument();

Status hvxConfigure();
Status hvxStart();
Status hvxShutdown();
Status hvxCleanup();

// --- settings provider -----------------------------------------------------------------

// A settings request (hvxBuildSettingsRequest): its data is the query the
// settings provider fills, its context the request itself. The engine's
// own (mask 11, the defaults record to apply to) or a connection's.
struct HvxSettingsRequest {
  RequestBlock head;
  uint32_t attributeClass;  // the category mask
  uint32_t handle;          // the connection's handle (0: the engine)
  HvxDefaults* defaults;
  HvxConnection* connection;
  uint8_t compact;          // 8-byte slots (else 12)
  uint8_t pad[7];
};

// A settings request for `mask` (bits of the settings table's categories:
// 1 client numbers, 2 client lists and texts, 4 server numbers, 8 server
// port and address list). Its data, allowance + 65,544 bytes: u32 value-space
// size (allowance + 65,536 - slots x slot size), u32 slot count, then one slot
// per table entry in table order whose categories share a bit with the mask
// or hold 0x10 or 0x20 (the protocol entry), then the value space. A slot is
// {u32 id, u32 value length} when compact, {u32 id, u32 categories, u32 value
// length} otherwise, each big-endian, lengths 0. The counts: small = 45 with
// mask bit 0 (1 without) + 24 with bit 2, large = 3 with bit 1 + 2 with bit 3;
// allowance = small x (12 compact, 16) + large x (72 compact, 76). Null
// without memory. Freed with heapFree once completed.
HvxSettingsRequest* hvxBuildSettingsRequest(uint32_t mask, bool compact, uint32_t handle);
// The mask of the engine's start and of a new connection (client numbers,
// client lists, server address list), and of the connect indication.
constexpr uint32_t kHvxSettingsMaskClient = 11;
constexpr uint32_t kHvxSettingsMaskAll = 15;
constexpr uint32_t kHvxSettingsRequestValueRoom = 65544;
// The readiness step: when the engine flags have neither LocalSetupPending
// (0x4) nor 0x8, Configuring and NotReady are cleared (under the engine
// lock) and the engine thread is woken.
void hvxEngineConfigured();

// Fetch: takes the request and completes it (pktComplete) once the settings
// are applied; a non-zero result means it did not take it.
struct HvxSettingsProvider {
  Status (*fetch)(HvxSettingsRequest* request, HvxConnection* connection) = nullptr;
  void* apply = nullptr;
  // The redirect check's query (hvx_redirect.h): the provider fills the
  // query's slots and answers through `done` with an answer block of at least
  // 96 bytes; a non-zero result means it did not take the query.
  Status (*redirectCheck)(RequestBlock* query, void (*done)(RequestBlock* answer), const char16_t* text,
                          const char16_t* text2, uint32_t protectionWord, const uint8_t* peerIdentity) = nullptr;
};
// The engine's settings provider while the engine runs.
const HvxSettingsProvider& hvxSettingsProvider();
// The provider hvxStartProcessing uses (default: the configuration store).
void hvxSetSettingsProvider(const HvxSettingsProvider* provider);

// --- a connection's own settings at its open ---
// Asks the engine's settings provider for one connection's settings
// (attribute class 11, engine thread). The configuration store applies them
// to the connection at once and completes the request, which frees it.
Status hvxFetchConnectionSettings(HvxConnection* connection);

// --- requests ----------------------------------------------------------------------------

Status hvxDispatchRequest(RequestBlock* request);
Status hvxKick(PacketQueue* queue);
Status hvxProcessWork();

// --- quiescence, for tests on a virtual clock ---------------------------------------------
// A test moves a virtual clock only while the engine is quiet, so that what
// the engine does at one moment is done before the clock moves on, however
// slowly its threads are scheduled: then every frame it sent is stamped with
// the time it was due, and every timer pass sees the frames before it.
// Quiet: the engine thread waits, with no wake-up pending, no request being
// admitted (hvxDispatchRequest) and nothing queued for it (work queue,
// received datagrams). Work that waits for a timer (the deferred queue)
// does not count: it moves with the clock. Also true while the engine does
// not run.
bool hvxQuiet();
// The wake-ups of the engine thread asked for so far: two quiet readings
// with the same count in between saw no work come and go.
uint64_t hvxWakeups();
// The address check of requests and local addresses.
Status hvxCheckAddress(const SilSockAddress* address);

// --- engine state for the engine's own parts ---------------------------------------------

uint32_t hvxEngineState();
uint32_t hvxEngineFlags();
bool hvxEngineStarted();  // state Running
bool hvxOnEngineThread();
PacketQueue* hvxWorkQueue();      // QRWQ
PacketQueue* hvxDeferredQueue();  // QRDQ
const HvxDefaults& hvxDefaults();
HvxDefaults* hvxDefaultsForUpdate();  // engine thread
HvxMib& hvxGlobalStatistics();
uint16_t hvxLocalBindPort();  // network order
void hvxEngineLock();
void hvxEngineUnlock();
// Sets flags under the engine lock.
void hvxSetEngineFlags(uint32_t bits);
void hvxClearEngineFlags(uint32_t bits);
// Posts an indication to the session core; when the session core refuses
// it, the engine completes and frees the block itself and counts it.
Status hvxPostIndication(uint32_t code, HvxConnection* record, uint32_t reason, Status status, const void* payload,
                         uint32_t length);
uint32_t hvxIndicationsRefused();
// The frame paths' view of the engine: its socket manager and socket
// provider (null while stopped), the kick of the receive path (any thread)
// and the queuing of one engine tick for the connection timers.
HvxSocketManager* hvxSockets();
SILSock::CProvider* hvxSocketProvider();
// One datagram through the socket to the address, with the engine's socket
// provider (hvx_send.cpp).
Status hvxSocketSendTo(SILSock::CSocket* socket, const uint8_t* bytes, uint32_t length, const SilSockAddress& to);
void hvxKickReceive();
void hvxQueueTick();
// The binding's completions of a connection's frames (any thread).
void hvxTxFrameCompleteInternal(uint32_t handle, uint32_t bindingId, void* frame, Status status);
void hvxRxFrameCompleteInternal(uint32_t handle, uint32_t bindingId, RequestBlock* frame, uint32_t payloadLength,
                                uint8_t marker, Status status);
void hvxTxRtFrameCompleteInternal(uint32_t handle, void* frame, Status status);
void hvxRxRtFrameCompleteInternal(uint32_t handle, void* frame, uint32_t trailerLength, Status status);
// The binding's bracket around a run of completions (its own thread): the
// connections it completed frames of are woken once, when it closes.
void hvxHoldFrameWakeupsInternal();
void hvxReleaseFrameWakeupsInternal();
// The binding's message for the next frame (any thread): 0, or 0x80030008
// for an unknown or dying connection, another binding, or a message still
// outstanding.
Status hvxSendBindingMessageInternal(uint32_t handle, uint32_t bindingId, uint8_t* message, uint32_t length);
// Called by the work processor when ReopenRequested was set (resume processing).
void hvxReopenAllSocketsForResume();
// Counts of internal requests handled, for tests of the work processor.
uint32_t hvxDeferredReleasesHandled();
// Routine of 0x2114 requests: called with the two arguments on the "hvx" thread.
using HvxCallRoutine = void (*)(uint64_t argument1, uint64_t argument2);
struct HvxCallRequest {
  RequestBlock head;
  uint64_t argument1;
  uint64_t argument2;
  HvxCallRoutine routine;
};

// --- echo facility (hvx_echo.h) ---------------------------------------------------------------
// QREQ, the echo lock that guards it and the count of echo operations in
// progress (a stop flushes QREQ only when none is).
PacketQueue* hvxEchoQueue();
void hvxEchoLock();
void hvxEchoUnlock();
void hvxEchoUsersAdjust(int32_t delta);

}  // namespace krv::hvx
