// What the frame-path files of the tunnel engine share: the block of a frame
// the send path builds (HvxFrame), the block of a received datagram
// (HvxReceiveBlock), the chain a frame sent in pieces is made whole in, the
// engine clock and flag helpers, and the steps one file hands to another.
//
// The frame paths, one concern a file:
//   hvx_open.cpp        the open of a connection, its work loop and status
//   hvx_send.cpp        the send step, the transmit step, the socket sends,
//                       Abort, the binding's transmit completions
//   hvx_receive.cpp     datagram routing, sequence and acknowledgement,
//                       reassembly, in-order delivery to the session core
//   hvx_retransmit.cpp  release of acknowledged frames and the retransmitter
//   hvx_timers.cpp      the connection timers run from the engine tick
//
// Engine thread ("hvx") unless said. Internal to the tunnel engine: nothing
// outside transport/engine includes this header.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/frame/hvx_frame_validate.h"
#include "core/clock.h"
#include "core/packet_queue.h"
#include "core/timer.h"
#include "base/ip/address.h"

namespace SILSock {
class CSocket;
}

namespace krv::hvx {

// Room for the binding's record of one frame (authTxFrameRecordSize); a
// binding that asks for more is refused its frames rather than overrunning.
constexpr uint32_t kHvxAuthRecordBytes = 256;
// The most pieces one frame may arrive in.
constexpr uint32_t kHvxMaxFragmentPieces = 256;
// The idle-window check runs this often until the connection carried data.
constexpr uint64_t kHvxIdleWindowMs = 60000;

// The engine clock of the frame paths, in ms.
inline uint64_t hvxFrameClockMs() { return processClock().monotonicNs() / 1000000u; }

inline bool hvxIdentityIsZero(const void* p) {
  static const uint8_t zero[kHvxIdentityLength] = {};
  return std::memcmp(p, zero, kHvxIdentityLength) == 0;
}

// The connection's state as other threads may change it.
inline uint16_t hvxStateOf(const HvxConnection* c) { return __atomic_load_n(&c->usNCState, __ATOMIC_ACQUIRE); }
inline void hvxSetStateOf(HvxConnection* c, uint16_t s) { __atomic_store_n(&c->usNCState, s, __ATOMIC_RELEASE); }

// ulFlags changes under the connection lock (other threads change it too).
inline void hvxChangeFlags(HvxConnection* c, uint32_t set, uint32_t clear = 0) {
  rtLockAcquire(&c->sConnectionLock);
  c->ulFlags |= set;
  c->ulFlags &= ~clear;
  rtLockRelease(&c->sConnectionLock);
}

// The flag word as other threads leave it (they change it under the lock).
inline uint32_t hvxLockedFlags(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  const uint32_t flags = c->ulFlags;
  rtLockRelease(&c->sConnectionLock);
  return flags;
}

// What this side acknowledges: the next received sequence to be queued for
// delivery (frames in the binding's hands are not covered yet), or, before
// the peer's first frame, the expected sequence.
inline uint32_t hvxAcknowledgement(const HvxConnection* c) {
  return (c->ulFlags2 & kHvxFlag2FirstFrameSeen) ? c->sFramePath.deliverySequence : c->ulPeerSeqNumExpected;
}

// The next sequence expected from the peer moves on (under the lock: the
// dispatcher reads it).
inline void hvxAdvanceExpected(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  ++c->ulPeerSeqNumExpected;
  rtLockRelease(&c->sConnectionLock);
}

// A frame built by the send step: its bytes in wire order (check field
// zero until transmission), kept while outstanding.
struct HvxFrame {
  RequestBlock head;  // on SECT and FOUQ; completion none (freed with the block)
  uint32_t handle;
  uint32_t sequence;
  uint32_t length;
  uint8_t type;
  uint8_t transmissions;  // 0 before the first
  bool sequenced;
  bool inBinding;
  bool realTime;
  uint64_t lastSendMs;
  uint64_t firstSendMs;
  uint64_t waitMs;
  uint64_t retransmitBaseMs;  // start of the no-progress interval (0: not started)
  bool rttSample;             // acknowledged before any resend: gives a round-trip sample
  uint8_t marker;             // the compression marker handed to the binding with the frame
  bool mtuProbe;              // last sent in pieces of the fallback size: its acknowledgement proves that size
  // What the binding protects: the binding message the frame carries (the
  // binding's buffer) and the frame's header area where its security header
  // goes; the protected part of the body (control block, payload and the
  // room for the record trailer) with its checksum and associated data.
  uint8_t* bindingBuffer;
  uint8_t* headerArea;
  bool hasBody;  // a Data frame with a control block or payload
  RequestBlock protectedPart;
  uint32_t reservedLength;
  uint32_t checksum;
  uint32_t aadLength;
  uint8_t aad[kHvxProtectionRecordLength];
  alignas(8) uint8_t authRecord[kHvxAuthRecordBytes];
  alignas(8) uint8_t bytes[];
};

// A frame block with room for `capacity` bytes (utility heap); null without memory.
HvxFrame* hvxNewFrame(uint32_t capacity);

// A received datagram: the bytes as they came, then (after checks) the
// located payload for the binding and delivery.
struct HvxReceiveBlock {
  RequestBlock head;  // data/length: the payload once located
  SilSockAddress source;
  uint64_t socketId;
  uint64_t arrivalMs;
  uint32_t length;
  HvxFrameHeader header;  // host order
  uint16_t headerLength;
  uint32_t sourceId;
  uint8_t marker;
  // What the binding verifies a frame with: its binding-message block (the
  // security header; null without one, pointing into bytes) and the record
  // the frame's protection covers.
  const uint8_t* bindingMessage;
  uint32_t bindingLength;
  uint32_t protectionLength;
  uint8_t protection[kHvxProtectionRecordLength];
  // What the frame's source does to the peer address once the frame is
  // accepted (delivered in order after the binding).
  uint8_t peerMove;
  // While held out of order: the neighbours in sequence order.
  HvxReceiveBlock* orderPrev;
  HvxReceiveBlock* orderNext;
  alignas(8) uint8_t authRecord[kHvxAuthRecordBytes];
  alignas(8) uint8_t bytes[];
};

// HvxReceiveBlock::peerMove.
constexpr uint8_t kHvxPeerStays = 0;
constexpr uint8_t kHvxPeerFollows = 1;        // roaming: the peer moves to the frame's source
constexpr uint8_t kHvxPeerKnownAddress = 2;   // another listed server address is taken over

// A zeroed receive block for a datagram of `length` bytes (fast heap); null
// when the heap is exhausted.
HvxReceiveBlock* hvxAllocReceiveBlock(uint32_t length);

// A frame arriving in pieces: the pieces' bytes at their offsets in `data`
// (total bytes) and the ranges they cover, in offset order.
struct HvxFragmentPiece {
  uint16_t offset;
  uint16_t length;
};
struct HvxFragmentChain {
  HvxFragmentChain* next;  // the connection's next chain, by sequence
  uint32_t sequence;
  uint32_t total;
  uint32_t bytes;          // covered so far
  uint32_t pieceCount;
  HvxFragmentPiece pieces[kHvxMaxFragmentPieces];
  alignas(8) uint8_t data[];
};

// Engine-wide state of the frame paths (engine thread).
struct HvxFramePathGlobals {
  TimerHandle tick = 0;
  TimerHandle selackHoldEnd = 0;  // a timer pass when a selective ack's hold ends
  bool running = false;
  std::vector<uint32_t> handles;  // live connections of the frame paths
};
HvxFramePathGlobals& hvxFramePaths();

// --- hvx_send.cpp ------------------------------------------------------------------------
// One transmission of a frame: acknowledgement, transmission count, check,
// then whole or in pieces.
Status hvxTransmitFrame(HvxConnection* c, HvxFrame* f);
// Frames the binding gave back: sequenced ones become outstanding, all are sent.
void hvxFlushSecuredFrames(HvxConnection* c);
// Sends through the socket of the connection's source address, after what a
// batch gathered (datagrams leave in the order they were sent).
Status hvxSocketSend(HvxConnection* c, const uint8_t* bytes, uint32_t length);
// Whether frames beyond the expected one arrived (or wait out of order).
bool hvxSelackNothingMissing(const HvxConnection* c);
// Whether a selective acknowledgement may go now.
bool hvxSelackAllowed(HvxConnection* c, uint64_t now);
// After a received frame was sequenced: a selective acknowledgement is asked
// for when one may go.
void hvxSelackUpdate(HvxConnection* c);
// The timer routine that looks at the gaps again when a selective ack's hold ends.
uint32_t hvxSelackHoldEnded(void*, void*, uint64_t);
// The end of the close: PostMortem once, the session core told, released.
void hvxFinishClose(HvxConnection* c);
// Wakes the connection for `work`, or notes it while a binding completes a
// run of frames on its thread.
void hvxWakeForCompletion(HvxConnection* c, uint32_t work);
// The binding message carried by the acknowledged frame `sequence` was
// delivered: the binding hears of it.
void hvxBindingMessageDelivered(HvxConnection* c, uint32_t sequence);
// The connection's waiting binding message is forgotten (the binding frees
// its message with the connection). Any thread.
void hvxForgetBindingMessage(uint32_t handle);

// --- hvx_retransmit.cpp -------------------------------------------------------------------
// Outstanding frames the peer acknowledged (sequence before
// ulLastSeqNumAckedByPeer) are freed; the round trip and the congestion
// window follow.
void hvxReleaseFrames(HvxConnection* c);
// The retransmission timeout the send path gives a new frame.
uint32_t hvxRetransmitBaseMs(const HvxConnection* c);
// The timer-driven retransmitter: the oldest outstanding frame is resent once
// its timeout passed.
void hvxRetransmit(HvxConnection* c, uint64_t now);
// The frames a peer's selective-acknowledgement bitmap asks for, resent at once.
void hvxApplySelectiveAck(HvxConnection* c, uint32_t ack, const uint8_t* bitmap, uint32_t bytes);

// --- hvx_receive.cpp ----------------------------------------------------------------------
// An indication to the session core in the record its Parts read: the
// engine's indication head (handle, reason, status, context) around data
// that begins with `record` (recordLength bytes) and goes on with the
// payload. *payloadAt: where the payload lies in the block.
HvxIndication* hvxNewSessionIndication(uint32_t code, HvxConnection* c, uint32_t reason, Status status,
                                       const void* record, uint32_t recordLength, const void* payload,
                                       uint32_t payloadLength, uint8_t** payloadAt);
void hvxPostSessionIndication(HvxConnection* c, HvxIndication* block);
// A frame accepted in order, after the binding.
void hvxDeliverFrame(HvxConnection* c, HvxReceiveBlock* r);
// The frames back from the binding (SECR), delivered in order.
void hvxProcessSecuredFrames(HvxConnection* c);
// A real-time frame's payload to the session core (0x1003 with the flow tag).
void hvxDeliverRealTime(HvxConnection* c, const uint8_t* payload, uint32_t length, uint64_t flowTag);
// Engine thread: a connection held for room in the session core's queue
// delivers its waiting work again.
void hvxResumeHeldForRoom(HvxConnection* c);
// Whether received datagrams still wait to be routed.
bool hvxReceivedFramesWaiting();
// Whether delivery is paused with the held work at its bound: a frame in
// order would be taken back now, so nothing is asked for again until the
// pause ends.
bool hvxReceiveHeldAtBound(HvxConnection* c);
// The engine's received-datagram queue and the socket manager's sink
// (engine start and stop).
void hvxReceivePathStart();
void hvxReceivePathStop();
// The frames the connection holds out of order or in pieces are freed and
// its frame-path state starts again (the connection ends or is released).
void hvxDropFramePathState(HvxConnection* c);

}  // namespace krv::hvx
