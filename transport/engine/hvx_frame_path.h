// The frame paths of the tunnel engine as the rest of the engine calls them:
// the open of a connection, the send step that turns its pending work into
// frames (Sync, Established, Data, acknowledgements, heartbeats, Mortis,
// PostMortem, Abort), the receive path from the sockets' datagrams to
// in-order delivery as indications, and the connection timers, which run on
// the engine thread from one engine tick. hvx_frame_blocks.h says which file
// holds what.
//
// Everything here runs on the "hvx" thread except hvxDatagramArrived (socket
// threads) and the binding's completions (any thread), which only queue and
// kick. Owned by the tunnel engine.
#pragma once

#include <cstdint>

#include "core/packet_queue.h"
#include "core/status.h"
#include "base/ip/address.h"
#include "services/session/session_services.h"

namespace krv::hvx {

struct HvxConnection;

// --- ulFlags bits of the frame paths ---------------------------------------------------------
constexpr uint32_t kHvxFlagWindowFull = 0x1;
constexpr uint32_t kHvxFlagPeerXoff = 0x4;
constexpr uint32_t kHvxFlagAckOwed = 0x10;
constexpr uint32_t kHvxFlagSelackWanted = 0x20;
constexpr uint32_t kHvxFlagAckNow = 0x40;
constexpr uint32_t kHvxFlagAckUrgent = 0x80;
constexpr uint32_t kHvxFlagHeartbeatDue = 0x8000;
constexpr uint32_t kHvxFlagAnswerAtOnce = 0x10000;
constexpr uint32_t kHvxFlagControlAllowed = 0x200000;
constexpr uint32_t kHvxFlagFragmentsAllowed = 0x2000000;
constexpr uint32_t kHvxFlagClientVersionQueued = 0x4000000;
constexpr uint32_t kHvxFlagRedirectPending = 0x8000000;
constexpr uint32_t kHvxFlagRpcAllowed = 0x10000000;
constexpr uint32_t kHvxFlagSyncSent = 0x80000000u;
constexpr uint32_t kHvxFlagReleasedUpward = 0x1000000;
constexpr uint32_t kHvxFlag2FirstFrameSeen = 0x200;
constexpr uint32_t kHvxFlag2IncompleteEnded = 0x4000;

// Connection states of the close.
constexpr uint16_t kHvxStateMortisSent = 512;
constexpr uint16_t kHvxStatePostMortem = 1024;

// Indications to the session core.
constexpr uint32_t HVX_IND_DISCONNECTED = 0x1001;
constexpr uint32_t HVX_IND_RECEIVED = 0x1002;
constexpr uint32_t HVX_IND_RECEIVED_REALTIME = 0x1003;
constexpr uint32_t HVX_IND_SEND_RESOURCES = 0x1004;
constexpr uint32_t HVX_IND_CONNECTING = 0x100B;
constexpr uint32_t HVX_IND_MESSAGE_SIZES = 0x1009;

// The data of the indications, as the session core reads them. 0x1002: an
// RpcDataRecord (one block of messages: handle, context, its length twice
// and where the bytes lie) followed by the frame's payload. 0x1001 and
// 0x1003: the session core's indication head (handle, reason, context),
// then the fields below. The engine's HvxIndication head around the data
// carries the handle, reason, status and context as well.
struct HvxDisconnectData {
  HvxIndicationHead head;
  uint32_t how;
  Status status;
  SilSockAddress peerAddress;
};
struct HvxRealTimeData {
  HvxIndicationHead head;
  uint64_t flowTag;  // then the payload
};

// The largest reliable and real-time messages of the connection from its
// MTU and record protection; 0x1009 to the session core (which holds the
// connection) when they changed or when forced. Engine thread.
void hvxUpdateMessageSizes(HvxConnection* record, bool force);

// --- what the address, reachability and roaming code asks of the frame paths ---------------
// Every outstanding frame's no-progress clock starts again now (resume).
void hvxRestartFrameClocks(HvxConnection* record);
// The oldest outstanding frame is sent again at once and the others become
// due (a new path, or retransmission no longer held).
void hvxForceRetransmission(HvxConnection* record);
// Posts an indication whose data is `record` (the session core's layout).
void hvxPostSessionRecord(uint32_t code, HvxConnection* c, const void* record, uint32_t length);

// The open of a connection (request 0x2000) on the engine thread: 0 when the
// request was completed with 0; negative: not completed, the status stored.
Status hvxOpenConnection(RequestBlock* request);
// The status number the session core shows for a connection.
uint32_t hvxGetConnectionStatus(uint32_t handle);

// The connection work loop (work request 0x2103 / 0x2111).
void hvxConnectionWork(HvxConnection* record);
// The send step of one connection.
Status hvxSendFrames(HvxConnection* record);
// Ends a connection: state 4096, the session core told, and an Abort to the
// peer when it knows the connection.
void hvxAbortConnection(HvxConnection* record, Status status, uint32_t reason);
// Engine thread: remembers the state a connection is ended from, before it
// is set to 4096, for the Abort's choice whether the peer is told.
void hvxNoteEndingState(HvxConnection* record);
// A redirect: the old server gets an Abort with this status and reason
// while the connection itself goes on (hvx_redirect.h).
void hvxSendRedirectAbort(HvxConnection* record, Status status, uint32_t reason);
// Tells the session core once that the connection ended (0x1001).
void hvxSignalConnectionDown(HvxConnection* record, uint32_t how, uint32_t reason, Status status);

// --- receive path ---------------------------------------------------------------------------
// A received datagram as plain bytes (any thread): copied, queued, the engine
// kicked. Sockets of the engine reach the same queue through the socket
// manager's sink, which copies from the socket layer's buffer.
void hvxDatagramArrived(uint64_t socketId, const SilSockAddress* source, const uint8_t* data, uint32_t length);
// Engine thread: routes one datagram at once (a copy is taken).
void hvxReceiveDatagramNow(uint64_t socketId, const SilSockAddress* source, const uint8_t* data, uint32_t length);
// Engine thread: routes the queued datagrams (at most 128 a pass).
void hvxProcessReceivedDatagrams();

// The most a connection holds of frames received out of order and of frames
// being made whole from pieces, 16 MiB: beyond it a new one is dropped
// unacknowledged (and counted as discarded). Tests may lower it (0 restores it).
constexpr uint32_t kHvxHeldBytesLimit = 16u << 20;
uint32_t hvxHeldBytesLimit();
void hvxSetHeldBytesLimitForTest(uint32_t bytes);
// A connection's bound: the limit above, or, when its receive window scaled,
// what the window's frames take held (1500 bytes and the block's head a
// frame, at most 64 MiB) if that is more: a long path's window held behind
// one loss would otherwise pass 16 MiB and the frames beyond were dropped,
// to be sent again, on every loss.
constexpr uint64_t kHvxHeldBytesScaledMax = 64ull << 20;
uint64_t hvxHeldBytesBound(const HvxConnection* c);

// Receive on again (0x2008): the work held back goes to the session core.
void hvxDeliverHeldWork(HvxConnection* record);
// Any thread: the session core drained its queue. Connections whose received
// work waited for room in it deliver it on the engine thread (and let the
// peer send again).
void hvxSessionQueueDrained();

// --- timers -----------------------------------------------------------------------------------
// Engine thread, from the engine tick: the due timers of every connection.
void hvxRunConnectionTimers();
constexpr uint32_t kHvxTickMs = 50;
// Keep-alive firings of a connection so far (engine thread; for tests).
uint32_t hvxKeepAlivesFired(uint32_t handle);

// The connections the timers look after (the open adds each).
void hvxTrackConnection(uint32_t handle);

// --- engine start and stop of the frame paths -------------------------------------------------
void hvxFramePathsStart();
void hvxFramePathsStop();

// The policy's default DSCP/ECN marking for every connection (any thread;
// all ones: none). Each connection tells its peer at its next send step
// (control item 0x8009), and its frames leave with the marking.
void hvxSetPolicyMarkerValue(uint32_t marker);

// The unknown-flow notice: a send request whose RPC header has type 60,
// sequence 55555 and payload length `length` (0x80000001 without memory).
Status hvxSendDatagramRequest(uint32_t handle, uint32_t length);

}  // namespace krv::hvx
