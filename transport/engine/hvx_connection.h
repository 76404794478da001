// The tunnel connection record, its statistics block and the handle table.
//
// Every tunnel connection lives in one HvxConnection from the utility heap.
// Code outside the engine thread "hvx" never keeps a pointer to a record: it
// holds the connection's 32-bit handle and turns it into the record, with
// references, through the handle table (hvxLookupConnectionRef), giving the
// references back with hvxReleaseConnection. Work for a connection reaches
// the engine thread through hvxScheduleConnection.
//
// Lock order: handle-table lock, then a handle-block lock, then the
// connection's lock. Owned by the tunnel engine; the open, send and receive
// paths add their state behind the fields named here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "core/status.h"
#include "core/timer.h"
#include "base/ip/address.h"

namespace krv::hvx {

// Statistics counters of one connection, and (same layout) of the engine.
// 440 bytes, copied whole wherever statistics leave the engine.
struct HvxMib {
  uint32_t ulHead0;  // engine block: connection records in use
  uint32_t ulHead1;  // engine block: connections accepted by their server
  uint32_t ulForwarding, ulDefaultTTL, ulInReceives, ulInHdrErrors, ulInAddrErrors, ulForwDatagrams,
      ulInUnknownProtos, ulInDiscards, ulInRecvDiscards, ulInDelivers, ulOutRequests, ulOutDiscards, ulOutNoRoutes,
      ulReasmTimeout, ulReasmReqds, ulReasmOKs, ulReasmFails, ulFragOKs, ulFragFails, ulFragCreates,
      ulRoutingDiscards;
  uint32_t pad0;
  uint64_t ullBytesOut, ullBytesIn;
  uint32_t ulDuplicateFramesIn;
  uint32_t pad1;
  uint64_t ullDuplicateBytesIn;
  uint32_t ulRetransmitFramesIn, ulOutOfOrderFramesIn, ulDroppedFramesIn, ulRetransmitFramesOut;
  uint64_t ullRetransmitBytesOut;
  uint32_t ulInSyncFrames, ulInEstablishedFrames, ulInDataFrames, ulInAbortFrames, ulInMortisFrames,
      ulInPostMortemFrames, ulInFragmentFrames, ulOutSyncFrames, ulOutEstablishedFrames, ulOutDataFrames,
      ulOutAbortFrames, ulOutMortisFrames, ulOutPostMortemFrames, ulOutFragmentFrames, ulInEchoRequests,
      ulInEchoResponses, ulOutEchoRequests, ulOutEchoResponses, ulInBroadCastFrames, ulOutBroadCastFrames;
  uint64_t ullOutCompressedBytes, ullOutCompressibleBytes;
  uint32_t ulOutCompressedFrames;
  uint32_t pad2;
  uint64_t ullInDecompressedBytes, ullInDecompressibleBytes;
  uint32_t ulInCompressedFrames, ulBlockedConnections, ulSecsConnected, ulUnnamed0, ulUnnamed1, ulDeferredReleases,
      ulDeferredReleasesComplete, ulDisconnectsUp, ulDisconnectsCB, ulCreateConnections, ulConnectionsSignalled,
      ulConnectionsSignalledCB, ulConnectionsSignalledCBStale, ulSsiBinds, ulSsiReleases, ulGetPids, ulGetPidsCB;
  uint32_t pad3;
  uint64_t ullInRTQORBytes, ullOutRTQORBytes;
  uint32_t ulInRTQORPackets, ulOutRTQORPackets, sendCompleteTimeoutsRecover, sendCompleteTimeouts,
      rtqorDiscardFrames, rtqorSecurityRejects, rtqorSecurityNoKeys, rtqorHeaderErrors, rtqorExtHeaderErrors,
      rtqorUnassociatedFrames;
  uint32_t reserved[10];
};
static_assert(sizeof(HvxMib) == 440);
static_assert(offsetof(HvxMib, ulForwarding) == 8);
static_assert(offsetof(HvxMib, ullBytesOut) == 96);
static_assert(offsetof(HvxMib, ulRetransmitFramesOut) == 140);
static_assert(offsetof(HvxMib, ulInSyncFrames) == 152);
static_assert(offsetof(HvxMib, ulInCompressedFrames) == 272);
static_assert(offsetof(HvxMib, ulSecsConnected) == 280);
static_assert(offsetof(HvxMib, ullInRTQORBytes) == 344);
static_assert(offsetof(HvxMib, reserved) == 400);

// Link selection's record of a connection (its state machine comes with link
// selection): reference-counted, the count in its first word.
struct HvxServerRing;
struct HvxAlsInterface;
struct HvxConnTest;
struct HvxAls {
  uint32_t refCount;
  uint32_t unreachableTimeMs;
  // Link selection and failover (hvx_link_selection.h): its lock, the
  // server ring, the local interfaces, the test slots and the timeouts.
  RtLock lock;
  uint32_t handle;
  HvxServerRing* ring;
  HvxAlsInterface* live;
  HvxAlsInterface* departed;
  uint32_t liveCount;
  SilSockAddress baseAddress;
  SilSockAddress failoverTarget;
  SilSockAddress failoverTargetSource;
  uint8_t targetIdentifier[32];
  uint8_t restartPending;
  uint8_t failoverReason;
  uint8_t failoverPending;
  uint8_t reserved;
  uint32_t failoverAttempts;
  uint32_t pingTimeoutMs, initFailoverTimeoutMs, connectedFailoverTimeoutMs, gatewayTimeoutMs, gatewayRetryMs;
  uint32_t initialConfirmRounds;
  uint32_t defaultDeadGateway;
  HvxConnTest* slots[4];  // route, gateway search, faster interface, failover
  uint32_t lastGatewayTestMs, lastRouteTestMs, lastReceivedMs, failoverClockStartMs;
};

// --- usNCState ------------------------------------------------------------------
constexpr uint16_t kHvxStateIdle = 1;
constexpr uint16_t kHvxStateConnecting = 2;
constexpr uint16_t kHvxStateSyncSent = 4;
constexpr uint16_t kHvxStateSyncReceived = 8;
constexpr uint16_t kHvxStateEstablished = 16;
constexpr uint16_t kHvxStateDying = 2048;
constexpr uint16_t kHvxStateTerminated = 4096;
constexpr uint16_t kHvxStateRedirecting = 16384;
constexpr uint16_t kHvxStateReleased = 32768;

// --- ulWorkMask -----------------------------------------------------------------
constexpr uint32_t kHvxWorkLocalFailure = 1;
constexpr uint32_t kHvxWorkSend = 2;
constexpr uint32_t kHvxWorkRetransmit = 4;
constexpr uint32_t kHvxWorkHeartbeat = 8;
constexpr uint32_t kHvxWorkEnd = 32;
constexpr uint32_t kHvxWorkQueued = 64;

// --- ulFlags, ulFlags2 (the bits this engine core uses) --------------------------
constexpr uint32_t kHvxFlagReceiveHold = 0x100;
constexpr uint32_t kHvxFlagNoUpwardPeerNotices = 0x40000;  // no peer changes told to the session core
constexpr uint32_t kHvxFlagBindingTextsCleared = 0x80000;
constexpr uint32_t kHvxFlagUnreachable = 0x80000000u;
constexpr uint32_t kHvxFlag2DeferredRelease = 0x1;
constexpr uint32_t kHvxFlag2ReleaseReported = 0x40;
constexpr uint32_t kHvxFlag2RedirectCheckDone = 0x8000;
constexpr uint32_t kHvxFlag2AddressAllowAny = 0x10000;
constexpr uint32_t kHvxFlag2FromBinding = 0x100000;
constexpr uint32_t kHvxFlag2AuthDropFlag = 0x10000000;

// --- request codes used on a connection ----------------------------------------
constexpr uint32_t kHvxWorkConnection = 0x2103;
constexpr uint32_t kHvxWorkReleased = 0x2105;

constexpr uint32_t kHvxSignature = fourCc('Q', 'R', 'C', 'B');
constexpr uint32_t kHvxQueueCount = 11;

// Lookup flags.
constexpr uint32_t kHvxLookupOutsideRef = 1;
constexpr uint32_t kHvxLookupHeapRef = 2;
constexpr uint32_t kHvxLookupMarkReleased = 16;
// Release flags.
constexpr uint32_t kHvxReleaseOutsideRef = 4;
constexpr uint32_t kHvxReleaseHeapRef = 8;

// The eleven queues of a connection, in creation order.
enum HvxQueueIndex : uint32_t {
  kHvxSWKQ, kHvxINBQ, kHvxFRCQ, kHvxRWKQ, kHvxOUTQ, kHvxFRGQ, kHvxFOUQ, kHvxSECR, kHvxSECT, kHvxRTIQ, kHvxRPCQ,
};

// Timer slots of a connection.
enum HvxTimerIndex : uint32_t {
  kHvxInactivityTimer, kHvxLifeTimer, kHvxAckTimer, kHvxRetransmitTimer, kHvxHeartBeatTimer, kHvxKeepAliveTimer,
  kHvxIdleWindowTimer, kHvxIncompleteSessionTimer, kHvxTimerCount,
};

struct HvxSecBlockParams {
  uint32_t cbIntegrityCheck, cbEncBlock, cbEncPadBlock, cbEncFooter, cbEncMac, cbCtrModeEncBlock, cbCtrModeEncMac;
};

// The server's address list: a count and that many socket addresses.
struct HvxAddressList {
  uint32_t count;
  SilSockAddress entries[];
};

struct HvxReceiveBlock;
struct HvxFragmentChain;

// What the frame paths (hvx_frame_blocks.h) keep of a connection besides the
// fields the Parts name: the frames received ahead of the expected sequence,
// the frames being made whole from pieces, and the due times of the
// connection timers. Plain data, zero when the record is made; engine thread.
struct HvxFramePathState {
  // Received frames held ahead of the expected sequence, in sequence order
  // (linked through the blocks), and how many.
  HvxReceiveBlock* outOfOrderHead;
  HvxReceiveBlock* outOfOrderTail;
  uint32_t outOfOrderCount;
  // Frames arriving in pieces, one chain each, in sequence order.
  HvxFragmentChain* fragmentChains;
  uint64_t ackDueMs;         // the delayed acknowledgement leaves then
  uint32_t sinceAck;         // in-order frames since the last acknowledgement
  uint8_t ackAtOnce;         // the periodic acknowledgement leaves before the next received datagram
  uint8_t mortisSent;
  uint8_t postMortemSent;
  uint8_t xoffSent;
  // Received work waits in RWKQ because the session core's queue was full
  // (not because the session core asked for a pause).
  uint8_t heldForRoom;
  // The peer's Mortis came in order while received work still waited: the
  // connection closes once that work is delivered.
  uint8_t peerClosing;
  uint16_t stateBeforeEnd;   // set when the connection is ended by request
  uint32_t mortisSequence;
  // The next received sequence to be queued for delivery: what this side
  // acknowledges (a frame still in the binding's hands, or that could not
  // be queued, is not acknowledged yet).
  uint32_t deliverySequence;
  // Bytes of the frames held out of order and of the fragment chains.
  uint32_t heldBytes;
  uint64_t closeDeadlineMs;  // the bounded wait for the peer's answer to our Mortis
  uint64_t heartbeatNotBeforeMs;
  uint64_t linkSelectionDueMs;  // next periodic decision of link selection
  uint64_t keepAliveDueMs;
  uint32_t keepAliveFlags;
  uint32_t keepAlivesFired;
  uint64_t incompleteDueMs;
  uint64_t idleWindowDueMs;  // the idle-window check (every 60 s until the connection carried data)
  uint64_t realTimeSequence;
  uint32_t appliedTypeOfService;  // the marking this connection last put on its socket (0: the system's)
  // Outstanding frames before this sequence give no round-trip sample: a
  // resend was made while they were out (their acknowledgement could answer
  // either). Set while such frames are outstanding.
  uint32_t sampleFloor;
  uint8_t sampleFloorSet;
  const void* markedSocket;       // that socket (a reopened one starts with the system's again)
};

// One tunnel connection. Allocated zeroed from the utility heap; the heap's
// reference count is the record's.
struct HvxConnection {
  RequestBlock sQueueLink;  // the record itself in a PacketQueue (unused by this core)
  RtLock sConnectionLock;
  RtLock sIndicationLock;
  RequestBlock sWorkRequest;  // code 0x2103 live, 0x2105 once release began; completionContext = handle
  uint32_t ulNCDestinationAddress;
  uint32_t ulNCSourceAddress;  // the handle
  void* pBindingContext;
  uint32_t ulSignature;
  uint16_t usNCState;
  uint16_t usOptions;
  uint32_t ulWorkMask;
  // Changed by the engine thread and, under sConnectionLock, by dispatchers:
  // every change is one atomic read-modify-write so none is lost.
  std::atomic<uint32_t> ulFlags;
  uint32_t ulFlags2;
  uint32_t ulWorkItemId;

  uint32_t ulWindowSizeTx, ulWindowSizeRx, ulCurrentWindowTx, ulMaxScalableWindowTx;
  uint16_t usWindowMultiplier;
  uint32_t ulMaxScalableWindowRx;
  uint16_t usNCInactivityTimeoutMinutes, usNCRequestedInactivityTimeout;
  uint32_t ulUnnamedSnapshotWord;
  uint16_t usNCLifeTimeoutMinutes, usNCRequestedLifeTimeout;
  TimerHandle timers[kHvxTimerCount];
  uint16_t usPeerWindowSizeTx, usPeerWindowSizeRx, usHVXFragmentationCount, usPeerDelayedAck, usPeerHeartBeatTime,
      usPeerMinRetries, usMinPeerRetransmitTime, usPeerHeartBeatMultiple, usPeerRetransmitTimeInit,
      usPeerRetransmitMax, usPeerRetransmitTotal, usHvxSyncRetransmitTime, usPeerUnreachableTime;
  uint32_t ulMaxTotalRetxTimeout;
  uint16_t usMinRetransmitCount;
  uint16_t usNCDelayAckTime;
  uint32_t SampledRTT, SmoothedRTT, RTTVariance, BaseRetransmitTimeout, RetransmitBackoff, RetransmitTimeout,
      MinRetransmitTimeout, MaxRetransmitTimeout, RetransmitSampleTime, RetransmitTimeoutCount, LastRetransmitCount,
      LastFrameCount, SmoothedInterframeDelay;
  uint32_t ulRetransmitTime;
  uint32_t ulUnreachableTime;
  uint32_t ulSendCompleteTimeoutMs;
  uint32_t ulHeartBeatTime;
  uint16_t usHeartBeatMultiple;
  uint32_t ulLastRtqorRecv;
  uint16_t usSettingMTU, usLocalMTU, usCurrentLocalMTU, usPeerMTU, usPathMTU, usCurrentMTU, usMaxPeerPacketReceived;
  uint32_t ulSettingDefaultDscpEcn, ulPolicyDefaultDscpEcn;

  uint32_t ulPeerInitialSeqNum, ulPeerSeqNumExpected, ulPeerLastSeqNumRecv, ulPeerHighestSeqRecv,
      ulPeerHighestSeqAccepted, ulPeerLastSeqNumAck;
  uint32_t ulNextSeqNum, ulLastSeqNum, ulLastSeqNumAckedByPeer, ulFirstOOOSeqNum, ulLastReleasedAck;
  PacketQueue queues[kHvxQueueCount];

  char sPeerPermanentId[32];
  SilSockAddress sSourceAddress, sPOPAddress, sPeerAddress;
  HvxAddressList* pAddressList;  // utility-heap block
  uint32_t ulRcvDataBuffered, ulTxDataBuffered;
  uint32_t ulTimeToLive, ulPriority;
  uint64_t ullEstablishedTimeStamp;
  uint32_t ulActivityTimeStamp;
  uint32_t ulPeerAddressUpdates;
  uint32_t ulTotalAcksSent, ulTotalAcksReceived, ulTotalDuplicateAcksReceived, ulTotalWindowProbesReceived,
      ulTotalWindowProbesSent, ulTotalHeartBeatTx, ulTotalHeartBeatRx, ulMaxRemoteDataOutstanding;
  uint32_t ulLastPacketTimeStampTx, ulLastPacketTimeStampRx, ulLastRoamTimeStamp, ulOutOfOrderTimeStamp,
      ulLastAckRxTimeStamp;
  uint32_t ulBytesOutstanding;
  uint32_t ulTerminateHow, ulTerminateReason;
  int32_t nTerminateStatus;
  RequestBlock* pPendingOpenRequest;
  RequestBlock* pPendingCloseRequest;
  uint32_t ulConfigureFlags;
  RequestBlock* pPendingSelectiveAck;
  void* pInterfaceRegistration;
  uint32_t hSecurityContext, hPreviousSecurityContext;
  uint32_t ulSecurityFlags;
  uint32_t ulSecurityMessageLength;
  HvxSecBlockParams secBlockParams;
  uint32_t dpLevel, dpClass;
  char16_t* pEntityText12346;
  char16_t* pEntityText;
  char16_t* pEntityText12345;
  uint32_t ulEntityTextKind, ulEntityText12345Kind;
  void* pInflateStream;
  void* pDeflateStream;
  uint32_t ulNewCompressionSettings, ulCompressionType;
  uint16_t usOldCompressionLevel, usCompressionSpeed;
  uint32_t ulCompressionEnabled, ulCompressionDeferredCnt, ulAutoCompressionEnabled;
  uint64_t ullAutoCompressionSpeed;
  uint32_t ulRetransmitWorkFlags;
  uint64_t ullInterfaceSpeed;
  uint32_t qorMaxMessageSize, rtqorMaxMessageSize;
  uint32_t ulAutoAck;
  uint32_t ulEchoExpiryTimeout;
  char sPermanentIdentifier[32];
  void* pMtuTester;
  uint32_t ulMTUProbeEnable, ulMTUProbeFrequencyMs;
  HvxAls* pLinkSelection;
  char sPoolPID[32], sRedirectPID[32], sRedirectorPID[32];
  SilSockAddress sRedirectorAddress;
  HvxAddressList* pRedirectAddressList;
  uint8_t sInterfaceInfo[836];
  uint32_t ulPeerBinaryHvxVersion;
  uint32_t ulIncompleteConnectionTimeout;
  uint32_t ulLastRetxBaseSequence, ulFramestoAdvanceCongestionWindow, ulAckedFrameCredit, ulLastLossTime,
      ulWindowAtLastLoss;
  int32_t peerClockOffsetMs;
  uint8_t sThroughputSample[40];
  uint32_t ulOutsideThreadLockCount;  // atomic
  uint32_t ulCreateParam1, ulCreateParam2;
  uint32_t ulCreateTime;
  HvxMib sHvxMib;
  // Selective acknowledgements this side sends: after one, further ones are
  // held back until ulPeerSeqNumExpected reaches selackInhibitUntilSeq or the
  // engine clock (ms) passes selackInhibitUntilTime.
  uint8_t selackInhibited;
  uint32_t selackSentCount;
  uint64_t selackInhibitUntilTime;
  uint32_t selackInhibitUntilSeq;
  HvxFramePathState sFramePath;
};

inline PacketQueue* hvxQueue(HvxConnection* c, HvxQueueIndex q) { return &c->queues[q]; }

// --- handle table -------------------------------------------------------------

constexpr uint32_t kHvxHandleBlockEntries = 255;
constexpr uint32_t kHvxHandleBlockIdleMs = 300000;

// Called by the table when it frees or allocates blocks (tests read it).
struct HvxHandleTable;
HvxHandleTable* hvxHandleTableCreate(uint32_t maxConnections);
void hvxHandleTableDestroy(HvxHandleTable* table);  // frees every block; handles in use are dropped
uint32_t hvxHandlesInUse();
uint32_t hvxHandleBlocks();

// The engine's one source of random bytes (handle seed, initial sequence
// numbers, jitter): the process random pool unless a test installs another
// (null restores the pool).
using HvxRandomFill = void (*)(void* buffer, uint32_t length);
void hvxSetRandomSource(HvxRandomFill fill);
void hvxRandomBytes(void* buffer, uint32_t length);

// Draws the handle seed (four random bytes masked to 0x0FFFFFFF).
void hvxNewHandleSeed();
uint32_t hvxHandleSeed();
// Tests replace the seed to reach the generation that would give handle 0.
void hvxSetHandleSeedForTest(uint32_t seed);

Status hvxAllocateHandle(uint32_t* handle);
Status hvxFreeHandle(uint32_t handle);
// Makes the reserved handle name the record (entry state "in use").
Status hvxBindHandle(uint32_t handle, HvxConnection* record);
// Frees every block without a handle in use (engine shutdown).
void hvxFreeIdleHandleBlocks();
// Engine end: some record still in the table (null when none), and the
// freeing of every block and of the table.
HvxConnection* hvxAnyConnection();
void hvxFreeAllHandleBlocks();
// The handles of the connections in the table (at most `capacity` written);
// how many there are. Any thread.
uint32_t hvxConnectionHandles(uint32_t* out, uint32_t capacity);
// Stops the deferred-release timer (engine stop).
void hvxCancelDeferredTimer();

Status hvxLookupConnectionRef(uint32_t handle, uint32_t flags, void** entry, HvxConnection** record);
HvxConnection* hvxLookupConnection(uint32_t handle, uint32_t flags);
Status hvxHoldConnection(uint32_t handle);
Status hvxReleaseConnection(HvxConnection* record, uint32_t flags);
void hvxUnbindComplete(uint32_t handle);

// --- records ------------------------------------------------------------------

struct HvxDefaults;
// `settings` is the engine's defaults record.
void hvxInitConnection(HvxConnection* record, uint32_t handle, void* bindingContext, const HvxDefaults& settings);
void hvxSetQueueLimits(HvxConnection* record);
// Before a new attempt (link selection): the address list cleared, options,
// windows, timeouts, MTU, heartbeat and compression reloaded from the
// defaults record; unless keepSequence, the sequence numbers start again
// and the peer's identifier is forgotten. FRCQ, SECR, SECT and OUTQ are
// flushed (their requests complete).
void hvxResetConnection(HvxConnection* record, bool keepSequence);
// ulAutoAck for a receive window.
uint32_t hvxAutoAckFor(uint32_t receiveWindow);
// The largest window in frames (the window fields of the Sync frame are 16
// bits) and the largest scaled window, whatever a setting asks for: the
// scaled receive window bounds the frames held out of order.
constexpr uint32_t kHvxMaxWindow = 65535;
constexpr uint32_t kHvxMaxScaledWindow = 1u << 30;
inline uint32_t hvxScaledWindow(uint32_t window, uint16_t multiplier) {
  const uint64_t scaled = uint64_t{window} * (multiplier ? multiplier : 1);
  return static_cast<uint32_t>(scaled < kHvxMaxScaledWindow ? scaled : kHvxMaxScaledWindow);
}

// Engine thread: a new record with its handle, link selection and queues
// (usNCState 1, one heap reference, the handle in use). 0x80030003 when the
// table is full, 0x80030007 without memory.
Status hvxCreateConnection(void* bindingContext, HvxConnection** out);

Status hvxScheduleConnection(HvxConnection* record, uint32_t workBits, uint32_t flags);
// Tail insert; the room left, or 0x80000003 unless allowQueued.
Status hvxQueueRequest(RequestBlock* request, PacketQueue* queue, bool allowQueued);
Status hvxQueueRequestWithTimeout(RequestBlock* request, PacketQueue* queue, uint32_t timeoutMs, bool allowQueued);
// Takes a given request off the queue; the depth left, 0x80000000 when it is
// not on this queue.
Status hvxRemoveRequest(PacketQueue* queue, RequestBlock* request);
// Takes up to `count` requests off the head as a chain linked by nextFrame
// (null when the queue is empty).
RequestBlock* hvxDequeueCount(PacketQueue* queue, uint32_t count);
// Takes requests off the head while their bytes stay within `bytes`, always
// at least one: a request's bytes are its length (send requests: the length
// parameter behind the handle and timeout).
RequestBlock* hvxDequeueBytes(PacketQueue* queue, uint32_t bytes);

// A send request's message bytes. Two layouts arrive: the engine's own
// {u32 handle, u32 timeout, u32 length, then the bytes}, and the session
// core's message request, whose data is its RpcDataRecord (handle, device,
// one block of messages, their length twice, a pointer to them) with the
// messages right behind it, or (a datagram request) at the end of the data
// behind a reserve. The second is recognised only when its length and
// pointer describe exactly the bytes behind the record, or the last bytes of
// the data. False when the request holds neither.
bool hvxSendRequestBytes(const RequestBlock* request, const uint8_t** bytes, uint32_t* length);

HvxMib* hvxStatisticsBlock(HvxConnection* record);
void hvxDropLinkSelection(HvxAls* als);

// --- in-band control records ---------------------------------------------------
// A control record for the peer (code 0x2106, from the fast heap): u16 type,
// u16 payload length, then the payload; data length = payload + 4. Queued on
// the connection's control queue INBQ for the send path. 0, or 0x80030007
// without memory.
Status hvxQueueControlRecord(HvxConnection* record, uint16_t type, const void* payload, uint16_t length);

// --- termination and release (engine thread unless said) ------------------------

Status hvxTerminateConnection(uint32_t handle, uint32_t reason, Status status);  // any thread
void hvxEndConnection(HvxConnection* record, Status status, uint32_t reason, uint32_t workBits);
// The binding's request: handle, security context, status, reason (16 bytes at data).
Status hvxBindingTerminate(RequestBlock* request);  // any thread
Status hvxReleaseConnectionRecord(HvxConnection* record, bool final);
Status hvxPostDeferred(HvxConnection* record, uint32_t code);
void hvxClearBindingTexts(HvxConnection* record);
void hvxStopMtuTester(HvxConnection* record);

// --- the binding's requests (engine thread) ----------------------------------------
// 0x2010, 0x2012 and 0x2011: applied when the request names the connection's
// current security context; each request is completed.
void hvxApplyBindingParameters(RequestBlock* request);
void hvxApplyBindingState(RequestBlock* request);
void hvxApplyText(RequestBlock* request);

// --- NAT64 table and send-blocked indication ------------------------------------------
// The connection's NAT64 table, kept in sInterfaceInfo: a count and up to 16
// entries, each a local IPv6 address, a prefix address (ports cleared) and
// the prefix length.
constexpr uint32_t kHvxNat64Entries = 16;
struct HvxNat64Entry {
  SilAddress localAddress;
  SilAddress prefixAddress;
  uint8_t prefixLength;
  uint8_t pad[3];
};
struct HvxNat64Table {
  uint32_t count;
  HvxNat64Entry entries[kHvxNat64Entries];
};
static_assert(sizeof(HvxNat64Table) == 836);
// Data of request 0x2014; request 0x2015 carries the handle at offset 8.
struct HvxNat64Parameters {
  uint32_t handle;
  uint8_t prefixLength;
  uint8_t pad[3];
  SilSockAddress localAddress;
  SilSockAddress prefixAddress;
};
// 0x2014: adds or replaces the entry of the local address (a seventeenth
// local address: 0x80000001); 0x2015: empties the table. Engine thread.
void hvxApplyNat64Set(RequestBlock* request);
void hvxApplyNat64Clear(RequestBlock* request);
const HvxNat64Table& hvxNat64Table(const HvxConnection* record);

// ulFlags 0x200: the session core was told that sends are blocked.
constexpr uint32_t kHvxFlagSendBlocked = 0x200;
// --- link speed and control values ------------------------------------------------------
// ulFlags2 0x80: the link is slow (automatic compression compresses only
// there); control items kHvxControlLinkSlow (3) and kHvxControlLinkFast (4)
// tell the peer.
constexpr uint32_t kHvxFlag2LinkSlow = 0x80;
constexpr uint32_t kHvxFlag2CompressionRecheck = 0x400;   // ulFlags2
constexpr uint16_t kHvxControlItemValue = 6;
// A 4-byte in-band control item (u16 type, u16 value) for the connection,
// queued through internal code 0x2113 (any thread): 0, or 0x80030003.
Status hvxQueueControlValue(uint32_t handle, uint16_t type, uint16_t value);
// Records the link speed; with notifyPeer tells the peer (item 4 fast, 3 slow).
void hvxSetLinkSpeed(HvxConnection* record, bool fast, bool notifyPeer);
// Control item 6 with the value: 0, 0x80030008 (unknown handle) or 0x80030003.
Status hvxSendControlValue(uint32_t handle, uint16_t value);

// Called while the connection's send queue is full: posts 0x1008 (session
// context u64, handle u32) once until the queue drains; 0. Any thread.
Status hvxIndicateSendBlocked(HvxConnection* record);

// --- the engine's own identity ---------------------------------------------------------
constexpr uint32_t HVX_IND_IDENTITY_REQUEST = 0x1007;
constexpr uint32_t kHvxIdentityFallbackNow = 0x1;        // flags of hvxGetLocalIdentity
constexpr uint32_t kHvxConfigureAwaitingIdentity = 0x2;  // ulConfigureFlags
constexpr uint32_t kHvxConfigureSendPending = 0x4;       // ulConfigureFlags: send once the identity is in

// Data of request 0x2107 (identity result): the connection, the status and
// the reason it ends with when the status is not 0.
struct HvxIdentityResultData {
  uint32_t handle;
  Status status;
  uint32_t reason;
  uint32_t pad;
};
// Data of indication 0x1007: the result's words, then the 32 bytes the
// session core fills with the identity before completing the block.
struct HvxIdentityRequestData {
  uint32_t handle;
  Status status;
  uint32_t reason;
  uint32_t pad;
  uint8_t identity[32];
};

// The fallback identity: the 16 upper-case hexadecimal digits of the system
// time, then "Pitcher", the rest zero.
void hvxFallbackIdentity(uint8_t* out);
bool hvxEngineIdentityKnown();
void hvxEngineIdentity(uint8_t* out);
void hvxForgetEngineIdentity();  // engine start and tests
// Gives the connection (none: only the engine) the engine's identity; asks
// the session core first while it is unknown (then the answer completes it
// through 0x2107). Flag 0x1 forms the fallback instead of asking. 0.
Status hvxGetLocalIdentity(HvxConnection* record, uint32_t flags);
// Completion of the 0x1007 block (any thread).
void hvxLocalIdentityComplete(RequestBlock* request, Status status);
// 0x2107 on the engine thread.
void hvxApplyIdentityResult(RequestBlock* request);

// --- close (request 0x2001: u32 handle, u32 mode, u32 reason, u32 status) -------------
constexpr uint32_t kHvxCloseAbort = 1;            // mode: end at once
constexpr uint32_t kHvxFlagCloseRequested = 0x2;  // ulFlags
constexpr uint16_t kHvxStateClosing = 256;
// Engine thread; completes the request unless it keeps it as
// pPendingCloseRequest (completed when the connection is released).
void hvxCloseConnection(RequestBlock* request);

}  // namespace krv::hvx
