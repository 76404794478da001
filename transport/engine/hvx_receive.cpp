// The receive path of a tunnel connection: datagrams from the sockets routed
// to their connection, sequence and acknowledgement processing, frames held
// out of order and made whole from pieces, the route check of a frame's
// source, hand-over to the binding, and in-order delivery to the session
// core as indications (with XOFF and XON when it cannot take more), and the
// stray frames answered with an Abort. Engine thread, except the arrival of
// datagrams (socket threads) and the binding's receive completions, which
// only queue and wake.
#include "transport/engine/hvx_frame_blocks.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "transport/engine/hvx_compression.h"
#include "transport/engine/hvx_echo.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_redirect.h"
#include "transport/engine/hvx_reliability.h"
#include "transport/engine/hvx_reliability_events.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_settings.h"
#include "transport/engine/hvx_socket_manager.h"
#include "transport/frame/hvx_compressed_payload.h"
#include "transport/frame/hvx_control_block.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_builder.h"
#include "transport/frame/hvx_frame_precheck.h"
#include "transport/frame/hvx_identity.h"
#include "transport/frame/hvx_rt_frame.h"
#include "transport/frame/hvx_version.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"
#include "core/heap.h"
#include "services/auth/auth_services.h"
#include "services/session/session_services.h"
#include "sil/sock/socket.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::loadBe32;

namespace krv::hvx {

namespace {

constexpr const char* kHvxReceiveUnit = "hvxrecv";

}  // namespace

HvxReceiveBlock* hvxAllocReceiveBlock(uint32_t length) {
  auto* f = static_cast<HvxReceiveBlock*>(heapAlloc(fastHeap(), sizeof(HvxReceiveBlock) + length + 8, 0));
  if (!f) return nullptr;
  std::memset(f, 0, sizeof(HvxReceiveBlock));
  f->length = length;
  return f;
}

HvxIndication* hvxNewSessionIndication(uint32_t code, HvxConnection* c, uint32_t reason, Status status,
                                       const void* record, uint32_t recordLength, const void* payload,
                                       uint32_t payloadLength, uint8_t** payloadAt) {
  auto* block =
      static_cast<HvxIndication*>(heapAlloc(fastHeap(), sizeof(HvxIndication) + recordLength + payloadLength, 0));
  if (!block) return nullptr;
  std::memset(block, 0, sizeof *block);
  block->head.requestCode = code;
  block->handle = c->ulNCSourceAddress;
  block->reason = reason;
  block->status = status;
  block->bindingContext = c->pBindingContext;
  block->head.data = reinterpret_cast<uint8_t*>(block + 1);
  block->head.length = recordLength + payloadLength;
  if (recordLength) std::memcpy(block->head.data, record, recordLength);
  if (payloadLength) std::memcpy(block->head.data + recordLength, payload, payloadLength);
  if (payloadAt) *payloadAt = block->head.data + recordLength;
  return block;
}

namespace {

// A received RPC frame's payload as the session core dispatches it: the
// data record (handle, context, one message block, its length twice, the
// messages) and the bytes. Reserved for up to `capacity` payload bytes
// before the frame is taken; filled once its payload is known.
HvxIndication* reserveReceived(HvxConnection* c, uint32_t capacity) {
  auto* block = static_cast<HvxIndication*>(
      heapAlloc(fastHeap(), sizeof(HvxIndication) + sizeof(RpcDataRecord) + capacity, 0));
  if (!block) return nullptr;
  std::memset(block, 0, sizeof *block);
  block->head.requestCode = HVX_IND_RECEIVED;
  block->handle = c->ulNCSourceAddress;
  block->status = kStatusSuccess;
  block->bindingContext = c->pBindingContext;
  block->head.data = reinterpret_cast<uint8_t*>(block + 1);
  return block;
}

void fillReceived(HvxConnection* c, HvxIndication* block, const uint8_t* payload, uint32_t length) {
  RpcDataRecord record{};
  record.connectionHandle = c->ulNCSourceAddress;
  record.device = static_cast<ClientDevice*>(c->pBindingContext);
  record.messageCount = 1;
  record.totalLength = record.remainingLength = length;
  record.messages = block->head.data + sizeof record;
  std::memcpy(block->head.data, &record, sizeof record);
  std::memcpy(block->head.data + sizeof record, payload, length);
  block->head.length = sizeof record + length;
}

}  // namespace

void hvxPostSessionIndication(HvxConnection* c, HvxIndication* block) {
  if (failed(rpcQueueRequest(&block->head, 0))) {
    HVX_TRACE(kHvxReceiveUnit);
    pktComplete(&block->head, kStatusHvxQueueFull);  // no routine: freed
    (void)c;
  }
}

void hvxPostSessionRecord(uint32_t code, HvxConnection* c, const void* record, uint32_t length) {
  if (HvxIndication* block = hvxNewSessionIndication(code, c, 0, kStatusSuccess, record, length, nullptr, 0, nullptr)) {
    hvxPostSessionIndication(c, block);
  }
}

// --- receive path ----------------------------------------------------------------------------

namespace {

void answerStray(const HvxReceiveBlock* r, const HvxReceivedFrame& v) {
  // An Abort of reason 69 to a frame of no connection that names its source.
  if (r->length < 24 || r->bytes[2] == kHvxFrameAbort || r->bytes[2] == kHvxFrameRealTime) return;
  const uint16_t flags = loadBe16(r->bytes + 16);
  if (!(flags & kHvxFlagSourceId)) return;
  HvxAbortFrame a{};
  a.header = {0, kHvxFrameAbort, 0, loadBe32(r->bytes + 8), loadBe32(r->bytes + 4) + 1,
              hvxGetOpaque32(r->bytes + 20), static_cast<uint16_t>(kHvxFlagSourceId | kHvxFlagClient), 0};
  a.headerLength = kHvxCloseHeaderLength;
  a.reason = kHvxReasonAddressGone;
  a.status = static_cast<uint32_t>(kStatusHvxBadRequest);
  uint8_t bytes[kHvxCloseHeaderLength];
  size_t length = 0;
  hvxEncodeFrame(a, nullptr, 0, bytes, sizeof bytes, &length);
  uint8_t identity[kHvxIdentityLength] = {};
  if (hvxEngineIdentityKnown()) hvxEngineIdentity(identity);
  hvxSealFrame(bytes, length, identity);
  (void)v;
  HvxSocketManager* sockets = hvxSockets();
  SILSock::CSocket* socket = sockets ? sockets->findSocketById(r->socketId) : nullptr;
  if (!socket) return;
  hvxSocketSendTo(socket, bytes, static_cast<uint32_t>(length), r->source);
  SILSock::release(socket);
  ++hvxGlobalStatistics().ulOutAbortFrames;
}

// Set when a connection's received work waits for room in the session
// core's queue; the session core's drain (or the next tick) resumes it.
std::atomic<bool> g_deliveryWaitsForRoom{false};

constexpr Status kStatusSessionQueueFull = makeStatus(0x80010005);

// A received frame whose payload was lost, or that can only be lost: the
// connection ends with the reason, never silently.
void endUndelivered(HvxConnection* c, uint32_t sequence, Status status, uint32_t reason) {
  krv::evt::report(EV_HVX_PROCESSING_FRAME, kEvtLevelError, c->ulNCSourceAddress, sequence, status);
  if (hvxStateOf(c) < kHvxStateTerminated) hvxAbortConnection(c, status, reason);
}

void pauseIfDue(HvxConnection* c);

// The session core's queue had no room for a received payload. Its frame is
// acknowledged already, so dropping it would cut a byte stream: the block
// waits in RWKQ (at its head when it was taken from there, keeping the
// order), the connection holds further received work behind it, and the
// peer is asked to pause (XOFF) until delivery resumes (pauseIfDue).
void holdForRoom(HvxConnection* c, HvxIndication* block, bool atHead) {
  hvxChangeFlags(c, kHvxFlagReceiveHold);
  HvxFramePathState& p = c->sFramePath;
  p.heldForRoom = true;
  g_deliveryWaitsForRoom.store(true, std::memory_order_release);
  PacketQueue* held = hvxQueue(c, kHvxRWKQ);
  if ((atHead ? pktQueueInsertHead(held, &block->head) : pktQueueInsertTail(held, &block->head)) < 0) {
    heapFree(block);
    endUndelivered(c, 0, kStatusHvxStopping, 2);
    return;
  }
  pauseIfDue(c);
}

}  // namespace

// Engine thread: a connection held for room delivers its waiting work again;
// when all of it went through, the peer may send again (XON).
void hvxResumeHeldForRoom(HvxConnection* c) {
  HvxFramePathState& p = c->sFramePath;
  if (!p.heldForRoom) return;
  p.heldForRoom = false;
  const bool paused = p.xoffSent;
  rtLockAcquire(&c->sConnectionLock);
  c->ulFlags &= ~kHvxFlagReceiveHold;
  rtLockRelease(&c->sConnectionLock);
  hvxDeliverHeldWork(c);
  if (hvxStateOf(c) >= kHvxStateDying) return;  // the peer's close followed the work
  if (hvxLockedFlags(c) & kHvxFlagReceiveHold) return;  // held again: the XOFF stands
  if (!paused) return;  // the peer was never asked to pause
  if (hvxQueueControlRecord(c, kHvxControlXon, nullptr, 0) == kStatusSuccess) {
    krv::evt::report(EV_HVX_SENT_PEER_XON, kEvtLevelDebug, c->ulNCSourceAddress);
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
}

namespace {

void resumeAllHeldForRoom(uint64_t, uint64_t) {
  for (uint32_t handle : hvxFramePaths().handles) {
    HvxConnection* c = hvxLookupConnection(handle, kHvxLookupHeapRef);
    if (!c) continue;
    if (!(hvxStateOf(c) & kHvxStateReleased)) hvxResumeHeldForRoom(c);
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
}

bool receiveHeld(HvxConnection* c) { return hvxLockedFlags(c) & kHvxFlagReceiveHold; }

// How much received work the connection holds while delivery is paused
// before it takes frames back: the work-queue size, or with a scaled window
// twice that window. The peer learns of the pause half a round trip late and
// up to a scaled window is in flight meanwhile; a smaller bound takes back
// frames the path delivered, drops every frame behind them that already
// passed the sequence check, and has the bitmap ask for all of them again.
// Payloads of a full frame each stay within the bound of frames held out of
// order (a peer ignoring the pause gets no more).
uint32_t heldWorkBound(HvxConnection* c) {
  const uint32_t limit = hvxQueue(c, kHvxRWKQ)->limit;
  if (c->ulMaxScalableWindowRx <= c->ulWindowSizeRx) return limit;
  const uint64_t most = kHvxHeldBytesScaledMax / (sizeof(HvxIndication) + sizeof(RpcDataRecord) + 1500u);
  return std::max<uint32_t>(limit, static_cast<uint32_t>(std::min<uint64_t>(2ull * c->ulMaxScalableWindowRx, most)));
}

// Asks the peer to pause (XOFF) while delivery is held, once. At once when
// the session core asked for the pause, or for room with the base window.
// Held for room with a scaled window, only once the held work reaches half
// its bound: a session core late by a moment (its queue full for a
// scheduling delay) would otherwise cost a long path a round trip of
// silence each time (the XON leaves only once the held work went, and the
// peer's data comes half a round trip after it), and what the peer has in
// flight when the XOFF leaves still fits the other half.
void pauseIfDue(HvxConnection* c) {
  HvxFramePathState& p = c->sFramePath;
  if (p.xoffSent) return;
  if (p.heldForRoom && c->ulMaxScalableWindowRx > c->ulWindowSizeRx &&
      static_cast<uint32_t>(pktQueueDepth(hvxQueue(c, kHvxRWKQ))) < heldWorkBound(c) / 2) {
    return;
  }
  if (hvxQueueControlRecord(c, kHvxControlXoff, nullptr, 0) == kStatusSuccess) {
    p.xoffSent = true;
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
}

// A frame in order that cannot be queued for delivery now (no indication
// block, or the held work at its bound while the session core or this side
// asked the peer to pause). It is not acknowledged yet (the acknowledgement
// stops at the delivery sequence), so it is taken back as if it never came:
// the expected sequence returns to it, the frames behind it that already
// passed the sequence check are dropped when they reach delivery, and the
// peer sends it again. A frame that carried a binding message is not taken
// back (the binding took its message): the connection ends.
void takeBack(HvxConnection* c, const HvxReceiveBlock* r, Status status, uint32_t reason) {
  const uint32_t sequence = r->header.sequence;
  if (r->bindingMessage) {
    endUndelivered(c, sequence, status, reason);
    return;
  }
  HvxFramePathState& p = c->sFramePath;
  p.deliverySequence = sequence;
  rtLockAcquire(&c->sConnectionLock);
  c->ulPeerSeqNumExpected = sequence;
  if (static_cast<int32_t>(c->ulPeerHighestSeqAccepted - sequence) >= 0) c->ulPeerHighestSeqAccepted = sequence - 1;
  rtLockRelease(&c->sConnectionLock);
  ++c->sHvxMib.ulInDiscards;
  p.sinceAck = 0;
  hvxChangeFlags(c, kHvxFlagAckOwed);
  hvxScheduleConnection(c, kHvxWorkSend, 0);
}

// The indication block a Data frame's payload needs, reserved before the
// frame is taken: for a compressed payload the length it announces, else
// its own. False when the frame was taken back instead.
bool reserveDelivery(HvxConnection* c, const HvxReceiveBlock* r, HvxIndication** block, uint32_t* reserved) {
  *block = nullptr;
  *reserved = 0;
  const uint8_t* payload = r->head.data;
  const uint32_t length = r->head.length;
  if (length == 0) return true;
  if (hvxReceiveHeldAtBound(c)) {
    takeBack(c, r, kStatusHvxQueueFull, 2);
    return false;
  }
  uint32_t capacity = length;
  if ((r->marker & kHvxMarkerCompressed) && length >= kHvxCompressedHeaderLength) {
    capacity = std::min<uint32_t>(loadBe32(payload), 65535);
  }
  *block = reserveReceived(c, capacity);
  if (!*block) {
    takeBack(c, r, kStatusHvxNoMemory, 25);
    return false;
  }
  *reserved = capacity;
  return true;
}

// The taken frame's payload (its control block already applied) goes to the
// session core, or waits in RWKQ while delivery is held. A posting the
// session core refuses other than for room ends the connection.
void deliverPayload(HvxConnection* c, uint32_t sequence, HvxIndication* block, uint32_t reserved,
                    const uint8_t* data, uint32_t length) {
  if (!block) return;
  if (length == 0 || length > reserved) {
    heapFree(block);
    if (length) endUndelivered(c, sequence, kStatusHvxMalformedFrame, 54);  // more than it announced
    return;
  }
  fillReceived(c, block, data, length);
  if (receiveHeld(c)) {
    // The session core asked for a pause: the work waits, the peer is asked
    // to stop sending until it is delivered.
    if (pktQueueInsertTail(hvxQueue(c, kHvxRWKQ), &block->head) < 0) {
      heapFree(block);
      endUndelivered(c, sequence, kStatusHvxStopping, 2);
      return;
    }
    pauseIfDue(c);
    return;
  }
  const Status posted = rpcQueueRequest(&block->head, 0);
  if (posted == kStatusSessionQueueFull) {
    holdForRoom(c, block, false);
    return;
  }
  if (failed(posted)) {
    heapFree(block);
    endUndelivered(c, sequence, posted, 2);
    return;
  }
  ++c->sHvxMib.ulInDelivers;
  ++hvxGlobalStatistics().ulInDelivers;
}

// Ends the redirect check: a binding that waited for it hears that no
// redirect follows.
void endRedirectWait(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  const bool waited = c->ulFlags & kHvxFlagRedirectPending;
  c->ulFlags &= ~kHvxFlagRedirectPending;
  rtLockRelease(&c->sConnectionLock);
  if (waited && c->hSecurityContext) authPostNoRedirection(c->hSecurityContext);
}

// Settings from the peer (a settings record): applied to the connection and
// kept. False ends the connection.
bool applyPeerSettings(HvxConnection* c, const HvxControlItem& item) {
  if (!(hvxLockedFlags(c) & kHvxFlagControlAllowed)) {
    hvxAbortConnection(c, kStatusHvxBadRequest, 15);
    return false;
  }
  endRedirectWait(c);
  if (item.valueLength < 8) return true;
  uint32_t words[2];
  std::memcpy(words, item.value, sizeof words);
  if (words[0] == 0 || words[1] == 0) {
    HVX_TRACE(kHvxReceiveUnit);
    return true;
  }
  const uint32_t before = c->ulNewCompressionSettings;
  const uint16_t optionsBefore = c->usOptions;
  hvxApplySettings(c, nullptr, item.value, item.valueLength, true, true, false);
  // New compression parameters: the streams are made again with them on first
  // use; the message sizes follow the new type now.
  if (c->ulNewCompressionSettings != before || c->usOptions != optionsBefore) {
    hvxFreeCompression(c, kHvxCompressBoth);
    hvxUpdateMessageSizes(c, false);
  }
  return true;
}

// Control items of a received block; false ends the connection.
bool applyControl(HvxConnection* c, const uint8_t* payload, uint32_t available, uint32_t* consumed) {
  HvxControlBlock block{};
  if (failed(hvxControlBlockOpen(payload, available, &block))) return false;
  *consumed = block.blockLength;
  HvxControlCursor cursor;
  hvxControlCursorInit(&cursor, block);
  HvxControlItem item;
  while (hvxControlCursorNext(&cursor, &item)) {
    switch (item.type) {
      case kHvxControlXoff:
        hvxChangeFlags(c, kHvxFlagPeerXoff);
        break;
      case kHvxControlXon:
        hvxChangeFlags(c, 0, kHvxFlagPeerXoff);
        hvxScheduleConnection(c, kHvxWorkSend, 0);
        break;
      case kHvxControlLinkSlow:
        rtLockAcquire(&c->sConnectionLock);
        c->ulFlags2 |= kHvxFlag2LinkSlow;
        rtLockRelease(&c->sConnectionLock);
        break;
      case kHvxControlLinkFast:
        rtLockAcquire(&c->sConnectionLock);
        c->ulFlags2 &= ~kHvxFlag2LinkSlow;
        rtLockRelease(&c->sConnectionLock);
        break;
      case kHvxControlPeerMtu:
        // The peer's limit (never below 256): the MTU and the message sizes follow.
        if (item.shortValue) {
          c->usPeerMTU = std::max<uint16_t>(item.shortValue, kHvxMinMtu);
          hvxUpdateCurrentMtu(c, false);
        }
        break;
      case kHvxControlSettings:
        if (!applyPeerSettings(c, item)) return true;  // the connection ended: nothing more to apply
        break;
      case kHvxControlPoolAnswer:
        if (!hvxReceivePoolAnswer(c, item.value, item.valueLength)) return true;  // ended or redirected
        break;
      case kHvxControlPopAddress:
        hvxReceivePopAddress(c, item.value, item.valueLength);
        break;
      default:
        HVX_TRACE(kHvxReceiveUnit);
        break;
    }
  }
  return true;
}

// The Established frame of the server, in state 4.
bool applyEstablished(HvxConnection* c, const HvxReceiveBlock* r) {
  HvxSyncFrame e;
  std::memcpy(&e, r->bytes, sizeof e);  // host order after the checks
  ++c->sHvxMib.ulInEstablishedFrames;
  if (hvxIdentityIsZero(c->sPeerPermanentId)) {
    std::memcpy(c->sPeerPermanentId, e.identity, kHvxIdentityLength);
  } else if (std::memcmp(c->sPeerPermanentId, e.identity, kHvxIdentityLength) != 0) {
    hvxAbortConnection(c, kStatusHvxConnectionEnding, kHvxReasonMalformedFrame);
    return false;
  }
  c->ulNCDestinationAddress = e.sourceId;
  if (e.mtu) c->usPeerMTU = std::max<uint16_t>(e.mtu, kHvxMinMtu);
  const uint16_t flooredLocal = hvxRecomputeMtu(c);
  c->usPeerWindowSizeTx = e.windowSizeTx;
  c->ulWindowSizeRx = std::max<uint32_t>(std::min<uint32_t>(c->ulWindowSizeRx, e.windowSizeTx), 8);
  c->ulAutoAck = hvxAutoAckFor(c->ulWindowSizeRx);
  c->usPeerWindowSizeRx = e.windowSizeRx;
  c->ulWindowSizeTx = c->ulCurrentWindowTx = std::max<uint32_t>(std::min<uint32_t>(c->ulWindowSizeTx, e.windowSizeRx), 8);
  c->usPeerMinRetries = e.minRetransmitCount;
  c->usPeerRetransmitTotal = e.maxTotalRetransmitMinutes;
  c->usMinPeerRetransmitTime = e.minRetransmitTimeout;
  c->usNCRequestedLifeTimeout = e.lifeTimeoutMinutes;
  if (e.lifeTimeoutMinutes && (!c->usNCLifeTimeoutMinutes || e.lifeTimeoutMinutes < c->usNCLifeTimeoutMinutes)) {
    c->usNCLifeTimeoutMinutes = e.lifeTimeoutMinutes;
  }
  c->usPeerDelayedAck = e.delayAckTime;
  if (c->MinRetransmitTimeout < e.delayAckTime) {
    c->MinRetransmitTimeout = std::min<uint32_t>(2u * e.delayAckTime, c->MaxRetransmitTimeout ? c->MaxRetransmitTimeout : 60000);
  }
  if (e.capabilities & 0x2) hvxChangeFlags(c, kHvxFlagClientVersionQueued);
  // The text fills its six bytes ("3.2QOR"); a length beyond them gives 0.
  HvxVersionText text{};
  text.length = e.versionLength;
  std::memcpy(text.text, e.version, sizeof e.version);
  c->ulPeerBinaryHvxVersion = hvxParseVersion(&text);
  c->usPeerHeartBeatTime = e.heartBeatSeconds;
  c->usPeerHeartBeatMultiple = e.heartBeatMultiple;
  rtLockAcquire(&c->sConnectionLock);
  if (!(e.options & 0x40)) {
    c->usOptions &= ~0x40;
    c->ulFlags &= ~kHvxFlagFragmentsAllowed;
  } else {
    c->ulFlags |= kHvxFlagFragmentsAllowed;
  }
  if (!(e.options & 0x100)) c->usOptions &= ~0x100;
  if (!(e.options & kHvxOptionRoaming)) c->usOptions &= ~kHvxOptionRoaming;
  const bool roams = c->usOptions & kHvxOptionRoaming;
  const bool redirectWasPending = c->ulFlags & kHvxFlagRedirectPending;
  if (!(e.options & 0x400)) {
    c->usOptions &= ~0x400;
    c->ulFlags &= ~kHvxFlagRedirectPending;
  }
  rtLockRelease(&c->sConnectionLock);
  if (redirectWasPending && !(e.options & 0x400) && c->hSecurityContext) authPostNoRedirection(c->hSecurityContext);
  c->ullEstablishedTimeStamp = hvxFrameClockMs();
  hvxSetStateOf(c, kHvxStateEstablished);
  if (c->ulIncompleteConnectionTimeout) c->sFramePath.incompleteDueMs = hvxFrameClockMs() + c->ulIncompleteConnectionTimeout;
  c->sFramePath.idleWindowDueMs = hvxFrameClockMs() + kHvxIdleWindowMs;
  hvxUpdateMessageSizes(c, true);
  hvxAnnounceMtu(c, false, flooredLocal);
  if (roams) hvxSetRoaming(c, true);
  return true;
}

}  // namespace

// A frame accepted in order, after the binding.
namespace {

void oweAck(HvxConnection* c, bool now);

// The reason and status of the peer's Mortis or PostMortem become the
// connection's, unless it is ending for a reason of its own.
void takeCloseReason(HvxConnection* c, const HvxReceiveBlock* r) {
  if (c->ulTerminateReason != 0) return;
  HvxCloseFrame m;
  std::memcpy(&m, r->bytes, sizeof m);  // host order after the checks
  c->ulTerminateReason = m.terminateReason;
  c->nTerminateStatus = static_cast<Status>(m.terminateStatus);
}

// An accepted frame: a peer address change its source announced is made now.
void followFrameSource(HvxConnection* c, const HvxReceiveBlock* r) {
  if (r->peerMove == kHvxPeerFollows) {
    hvxFollowPeerAddress(c, r->source);
  } else if (r->peerMove == kHvxPeerKnownAddress) {
    hvxSwitchToKnownPeerAddress(c, &r->source);
  }
}

// The peer's Mortis, in order: every frame before it was delivered (or
// waits in RWKQ for the session core, in which case the close follows
// that work).
void peerMortisInOrder(HvxConnection* c, const HvxReceiveBlock* r) {
  if (hvxStateOf(c) >= kHvxStateTerminated) return;
  takeCloseReason(c, r);
  if (pktQueueDepth(hvxQueue(c, kHvxRWKQ)) > 0) {
    c->sFramePath.peerClosing = 1;
    return;
  }
  hvxFinishClose(c);
}

}  // namespace

void hvxDeliverFrame(HvxConnection* c, HvxReceiveBlock* r) {
  const uint8_t type = r->header.type;
  uint8_t* payload = r->head.data;
  uint32_t length = r->head.length;
  // Frames are taken in sequence: one that is not next came behind a frame
  // that was taken back, and comes again.
  HvxFramePathState& p = c->sFramePath;
  const uint32_t sequence = r->header.sequence;
  if (sequence != p.deliverySequence) {
    ++c->sHvxMib.ulInDiscards;
    return;
  }
  p.deliverySequence = sequence + 1;
  // Taken: an acknowledgement sent while it was in the binding's hands did
  // not cover it, so one is owed again.
  if (c->ulPeerLastSeqNumAck != p.deliverySequence && !(hvxLockedFlags(c) & kHvxFlagAckOwed)) oweAck(c, false);
  if (type == kHvxFrameEstablished) {
    if (hvxStateOf(c) != kHvxStateSyncSent) return;
    if (!applyEstablished(c, r)) return;
    // The server kept option 0x400: the redirect check runs once the frame's
    // control items (a redirect among them) are through.
    if ((hvxLockedFlags(c) & kHvxFlagRedirectPending) && !(c->ulFlags2 & kHvxFlag2RedirectCheckDone) &&
        failed(hvxPostRedirectCheck(c))) {
      hvxAbortConnection(c, kStatusHvxNoMemory, 138);
      return;
    }
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  } else if (type == kHvxFrameMortis) {
    followFrameSource(c, r);
    peerMortisInOrder(c, r);
    return;
  } else if (type == kHvxFrameData) {
    const uint16_t s = hvxStateOf(c);
    if (s == 32) hvxSetStateOf(c, kHvxStateEstablished);
    if (s != kHvxStateEstablished && s != 32 && s != 64 && s != 128 && s != kHvxStateClosing &&
        s != kHvxStateMortisSent) {
      return;
    }
    ++c->sHvxMib.ulInDataFrames;
  } else {
    return;
  }
  // Room to queue the payload for delivery, before anything of the frame is
  // used (its control items, the inflater's stream, its source address).
  HvxIndication* block = nullptr;
  uint32_t reserved = 0;
  if (type == kHvxFrameData) {
    if (!reserveDelivery(c, r, &block, &reserved)) return;
    followFrameSource(c, r);
  }
  // A compressed payload is inflated here, in sequence order (the streaming
  // type's dictionary carries over from frame to frame).
  std::vector<uint8_t> inflated;
  if (type == kHvxFrameData && (r->marker & kHvxMarkerCompressed)) {
    const Status s = hvxInflatePayload(c, payload, length, &inflated);
    if (s != kStatusSuccess) {
      if (block) heapFree(block);
      // A stream that could not be created already ended the connection.
      if (s == kStatusHvxMalformedFrame && hvxStateOf(c) < kHvxStateTerminated) hvxAbortConnection(c, kStatusHvxBadRequest, 54);
      return;
    }
    c->sHvxMib.ullInDecompressedBytes += inflated.size();
    c->sHvxMib.ullInDecompressibleBytes += length;
    ++c->sHvxMib.ulInCompressedFrames;
    payload = inflated.data();
    length = static_cast<uint32_t>(inflated.size());
  }
  if (r->header.flags & kHvxFlagControl) {
    uint32_t consumed = 0;
    const uint16_t before = hvxStateOf(c);
    if (!applyControl(c, payload, length, &consumed)) {
      if (block) heapFree(block);
      hvxAbortConnection(c, kStatusHvxBadRequest, 54);
      return;
    }
    // An item ended the connection, or redirected it to another server.
    if (hvxStateOf(c) >= kHvxStateTerminated || hvxStateOf(c) != before) {
      if (block) heapFree(block);
      return;
    }
    payload += consumed;
    length -= consumed;
  }
  deliverPayload(c, sequence, block, reserved, payload, length);
}

namespace {

// In order: to the binding (its completion delivers) or straight on.
// False when the connection ended.
bool acceptInOrder(HvxConnection* c, HvxReceiveBlock* r) {
  const uint32_t binding = c->hSecurityContext;
  if (binding && authTxFrameRecordSize() > kHvxAuthRecordBytes) {
    heapFree(r);
    hvxAbortConnection(c, kStatusHvxNoMemory, 15);
    return false;
  }
  if (binding && r->header.type != kHvxFrameEstablished) {
    const Status s = authPostRxFrame(c->ulNCSourceAddress, binding, reinterpret_cast<AuthEventRecord*>(r->authRecord),
                                     &r->head, r->bindingMessage, r->bindingLength, r->header.sequence,
                                     r->protection, r->protectionLength);
    if (failed(s)) {
      heapFree(r);
      hvxAbortConnection(c, s, 15);
      return false;
    }
    return true;
  }
  if (binding && r->header.type == kHvxFrameEstablished) {
    // The Established opens the binding's exchange: the binding sees it too.
    hvxDeliverFrame(c, r);
    const Status s = authPostRxFrame(c->ulNCSourceAddress, binding, reinterpret_cast<AuthEventRecord*>(r->authRecord),
                                     &r->head, r->bindingMessage, r->bindingLength, r->header.sequence,
                                     r->protection, r->protectionLength);
    if (failed(s)) heapFree(r);
    r = nullptr;
    return hvxStateOf(c) < kHvxStateDying;
  }
  hvxDeliverFrame(c, r);
  heapFree(r);
  return hvxStateOf(c) < kHvxStateDying;
}

void oweAck(HvxConnection* c, bool now) {
  HvxFramePathState& p = c->sFramePath;
  const uint64_t due = hvxFrameClockMs() + (now ? 0 : (c->usNCDelayAckTime ? c->usNCDelayAckTime : 100));
  if (!(c->ulFlags & kHvxFlagAckOwed) || due < p.ackDueMs) p.ackDueMs = due;
  hvxChangeFlags(c, kHvxFlagAckOwed);
  if (now) hvxScheduleConnection(c, kHvxWorkSend, 0);
}

constexpr int32_t kHvxAckBeyondSent = -2;

// Sequence and acknowledgement of a checked frame; the distance ahead of
// the expected sequence, or -1 when it is not to be delivered
// (kHvxAckBeyondSent: it acknowledges frames never sent and changes nothing).
int32_t hvxProcessAck(HvxConnection* c, HvxReceiveBlock* r) {
  const HvxFrameHeader& h = r->header;
  if (!(c->ulFlags2 & kHvxFlag2FirstFrameSeen)) {
    if ((h.flags & kHvxFlagUnsequenced) ||
        (h.type != kHvxFrameEstablished && h.type != kHvxFrameFragment && h.type != kHvxFrameSync)) {
      return -1;
    }
    rtLockAcquire(&c->sConnectionLock);
    c->ulPeerInitialSeqNum = c->ulPeerSeqNumExpected = c->ulPeerHighestSeqRecv = c->ulPeerHighestSeqAccepted =
        c->ulPeerLastSeqNumAck = h.sequence;
    c->ulFlags2 |= kHvxFlag2FirstFrameSeen;
    rtLockRelease(&c->sConnectionLock);
    c->sFramePath.deliverySequence = h.sequence;
  }
  const uint32_t maxTx = c->ulMaxScalableWindowTx ? c->ulMaxScalableWindowTx : 1024;
  if (static_cast<int32_t>(h.acknowledgement - c->ulNextSeqNum) > 0) {
    ++c->sHvxMib.ulInHdrErrors;
    ++hvxGlobalStatistics().ulInHdrErrors;
    return kHvxAckBeyondSent;
  }
  if (h.acknowledgement - c->ulLastSeqNumAckedByPeer <= maxTx &&
      static_cast<int32_t>(c->ulNextSeqNum - h.acknowledgement) >= 0) {
    c->ulLastSeqNumAckedByPeer = h.acknowledgement;
    hvxReleaseFrames(c);
    if (c->ulFlags & kHvxFlagWindowFull) {
      hvxChangeFlags(c, 0, kHvxFlagWindowFull);
      hvxScheduleConnection(c, kHvxWorkSend, 0);
    }
  }
  c->ulPeerLastSeqNumRecv = h.sequence;
  if (static_cast<int32_t>(h.sequence - c->ulPeerHighestSeqRecv) > 0) c->ulPeerHighestSeqRecv = h.sequence;
  if (h.flags & kHvxFlagCongestion) {
    hvxChangeFlags(c, kHvxFlagAckOwed | kHvxFlagAckUrgent | ((h.flags & kHvxFlagUnsequenced) ? kHvxFlagAckNow : 0));
    oweAck(c, true);
  }
  if (h.flags & kHvxFlagUnsequenced) {
    ++c->sHvxMib.ulInDataFrames;
    if (h.flags & kHvxFlagHeartbeat) {
      ++c->ulTotalHeartBeatRx;
      if ((h.flags & kHvxFlagPowerDown) && hvxStateOf(c) == kHvxStateEstablished) {
        // The peer powers down: nothing is sent until it is heard again.
        hvxSetStateOf(c, kHvxStatePeerSuspended);
        hvxSetUnreachable(c, "Powerdown");
      }
    } else {
      ++c->ulTotalAcksReceived;
      // The peer's next sequence is ahead of ours: frames are missing (a
      // resend we asked for may have been lost too). A bitmap goes with the
      // delayed acknowledgement.
      const uint32_t ahead = h.sequence - c->ulPeerSeqNumExpected;
      const uint32_t maxAhead = c->ulMaxScalableWindowRx ? c->ulMaxScalableWindowRx : 2 * c->ulWindowSizeRx;
      if (ahead >= 1 && ahead <= maxAhead && hvxStateOf(c) == kHvxStateEstablished) {
        hvxChangeFlags(c, kHvxFlagSelackWanted);
        oweAck(c, false);
      }
    }
    return -1;
  }
  const uint32_t maxRx = c->ulMaxScalableWindowRx ? c->ulMaxScalableWindowRx : 2 * c->ulWindowSizeRx;
  const uint32_t d = h.sequence - c->ulPeerSeqNumExpected;
  if (d == 0) {
    if (h.type == kHvxFrameFragment) return 0;
    hvxAdvanceExpected(c);
    c->ulPeerHighestSeqAccepted = h.sequence;
    HvxFramePathState& p = c->sFramePath;
    if (c->ulAutoAck && ++p.sinceAck >= c->ulAutoAck) {
      oweAck(c, true);
      p.ackAtOnce = true;
    } else {
      oweAck(c, false);
    }
    return 0;
  }
  if (d >= maxRx) {
    if (h.type == kHvxFrameEstablished && h.sequence != c->ulPeerInitialSeqNum) {
      ++c->sHvxMib.ulInDiscards;
      hvxAbortConnection(c, kStatusHvxConnectionEnding, 95);
      return -1;
    }
    ++c->sHvxMib.ulRetransmitFramesIn;
    ++c->sHvxMib.ulDuplicateFramesIn;
    c->sHvxMib.ullDuplicateBytesIn += r->length;
    oweAck(c, true);
    return -1;
  }
  if (static_cast<int32_t>(h.sequence - c->ulPeerHighestSeqAccepted) > 0) c->ulPeerHighestSeqAccepted = h.sequence;
  oweAck(c, false);
  return static_cast<int32_t>(d);
}

// --- frames held out of order and frames arriving in pieces ------------------------------------

std::atomic<uint32_t> g_heldBytesLimit{kHvxHeldBytesLimit};

// What a held frame or chain counts against the connection's bound.
uint32_t heldCost(const HvxReceiveBlock* r) { return static_cast<uint32_t>(sizeof(HvxReceiveBlock)) + r->length; }
uint32_t heldCost(const HvxFragmentChain* chain) {
  return static_cast<uint32_t>(sizeof(HvxFragmentChain)) + chain->total;
}
// Whether `cost` more bytes fit the bound; counted as discarded when not.
bool roomToHold(HvxConnection* c, uint32_t cost) {
  if (uint64_t{c->sFramePath.heldBytes} + cost <= hvxHeldBytesBound(c)) return true;
  ++c->sHvxMib.ulInDiscards;
  HVX_TRACE(kHvxReceiveUnit);
  return false;
}

enum class Held : uint8_t { kHeld, kDuplicate, kNoRoom };

// Holds a frame received ahead of the expected sequence, in sequence order
// (searched from the tail: later frames mostly arrive later); a frame of a
// sequence that waits already is a duplicate; a frame beyond the bound is
// not held (it is not acknowledged either: the peer sends it again).
Held holdOutOfOrder(HvxConnection* c, HvxReceiveBlock* r) {
  HvxFramePathState& p = c->sFramePath;
  const uint32_t sequence = r->header.sequence;
  HvxReceiveBlock* before = p.outOfOrderTail;
  while (before && static_cast<int32_t>(before->header.sequence - sequence) > 0) before = before->orderPrev;
  if (before && before->header.sequence == sequence) return Held::kDuplicate;
  if (!roomToHold(c, heldCost(r))) return Held::kNoRoom;
  p.heldBytes += heldCost(r);
  r->orderPrev = before;
  r->orderNext = before ? before->orderNext : p.outOfOrderHead;
  if (r->orderNext) {
    r->orderNext->orderPrev = r;
  } else {
    p.outOfOrderTail = r;
  }
  if (before) {
    before->orderNext = r;
  } else {
    p.outOfOrderHead = r;
  }
  ++p.outOfOrderCount;
  return Held::kHeld;
}

// Takes the held frame of `sequence` off the list; null when none waits.
HvxReceiveBlock* takeOutOfOrder(HvxConnection* c, uint32_t sequence) {
  HvxFramePathState& p = c->sFramePath;
  HvxReceiveBlock* r = p.outOfOrderHead;
  while (r && r->header.sequence != sequence) {
    if (static_cast<int32_t>(r->header.sequence - sequence) > 0) return nullptr;
    r = r->orderNext;
  }
  if (!r) return nullptr;
  if (r->orderPrev) {
    r->orderPrev->orderNext = r->orderNext;
  } else {
    p.outOfOrderHead = r->orderNext;
  }
  if (r->orderNext) {
    r->orderNext->orderPrev = r->orderPrev;
  } else {
    p.outOfOrderTail = r->orderPrev;
  }
  r->orderPrev = r->orderNext = nullptr;
  --p.outOfOrderCount;
  p.heldBytes -= std::min(p.heldBytes, heldCost(r));
  return r;
}

// Releases the frames held behind the expected sequence, in order.
void hvxDrainOutOfOrder(HvxConnection* c) {
  HvxFramePathState& p = c->sFramePath;
  while (HvxReceiveBlock* r = takeOutOfOrder(c, c->ulPeerSeqNumExpected)) {
    hvxAdvanceExpected(c);
    c->sHvxMib.ulDroppedFramesIn += r->header.transmissionCount;
    if (!acceptInOrder(c, r)) return;
  }
  c->ulFirstOOOSeqNum = p.outOfOrderHead ? p.outOfOrderHead->header.sequence : 0;
  oweAck(c, true);
}

// The chain of the frame `sequence`, or null.
HvxFragmentChain* findChain(HvxConnection* c, uint32_t sequence) {
  for (HvxFragmentChain* chain = c->sFramePath.fragmentChains; chain; chain = chain->next) {
    if (chain->sequence == sequence) return chain;
  }
  return nullptr;
}

// Takes a chain off the connection's list and frees it.
void dropChain(HvxConnection* c, HvxFragmentChain* chain) {
  for (HvxFragmentChain** at = &c->sFramePath.fragmentChains; *at; at = &(*at)->next) {
    if (*at == chain) {
      *at = chain->next;
      break;
    }
  }
  c->sFramePath.heldBytes -= std::min(c->sFramePath.heldBytes, heldCost(chain));
  heapFree(chain);
}

// A new chain for the frame `sequence` of `total` bytes, in sequence order
// on the connection's list; null without memory or room under the bound
// (the piece is dropped: a resent one starts the chain again).
HvxFragmentChain* newChain(HvxConnection* c, uint32_t sequence, uint32_t total) {
  const uint32_t cost = static_cast<uint32_t>(sizeof(HvxFragmentChain)) + total;
  if (!roomToHold(c, cost)) return nullptr;
  auto* chain = static_cast<HvxFragmentChain*>(heapAlloc(fastHeap(), sizeof(HvxFragmentChain) + total, 0));
  if (!chain) return nullptr;
  std::memset(chain, 0, sizeof(HvxFragmentChain));
  chain->sequence = sequence;
  chain->total = total;
  c->sFramePath.heldBytes += cost;
  HvxFragmentChain** at = &c->sFramePath.fragmentChains;
  while (*at && static_cast<int32_t>((*at)->sequence - sequence) < 0) at = &(*at)->next;
  chain->next = *at;
  *at = chain;
  return chain;
}

void hvxReceiveFrame(HvxConnection* c, HvxReceiveBlock* r, bool* kept);

// A whole chain: the inner frame, checked again as it came, goes on. A
// chain whose frame finds no block is dropped (resent pieces start it
// again). The inner frame must carry the chain's sequence and be no
// Fragment itself: pieces do not nest.
void hvxReassembleFragments(HvxConnection* c, HvxFragmentChain* chain, const HvxReceiveBlock* last) {
  const uint32_t sequence = chain->sequence;
  const uint32_t total = chain->total;
  HvxReceiveBlock* inner = hvxAllocReceiveBlock(total);
  if (!inner) {
    ++c->sHvxMib.ulReasmFails;
    dropChain(c, chain);
    return;
  }
  std::memcpy(inner->bytes, chain->data, total);
  dropChain(c, chain);
  inner->source = last->source;
  inner->socketId = last->socketId;
  inner->arrivalMs = last->arrivalMs;
  if (total < kHvxCommonHeaderLength || loadBe32(inner->bytes + 4) != sequence ||
      inner->bytes[2] == kHvxFrameFragment) {
    ++c->sHvxMib.ulReasmFails;
    ++c->sHvxMib.ulInHdrErrors;
    heapFree(inner);
    return;
  }
  ++c->sHvxMib.ulReasmOKs;
  bool kept = false;
  hvxReceiveFrame(c, inner, &kept);
  if (!kept) heapFree(inner);
}

// A fragment: kept until its frame is whole, then the frame goes on.
void hvxReceiveFragment(HvxConnection* c, HvxReceiveBlock* r) {
  ++c->sHvxMib.ulReasmReqds;
  const uint32_t sequence = r->header.sequence;
  // Within the receive window as a whole frame is: the scaled one once the
  // peer pushed a multiplier. The base window alone threw away the pieces
  // of every frame more than 64 ahead of a gap while thousands were in
  // flight, and the peer had to send them all again.
  const uint32_t window = c->ulWindowSizeRx * std::max<uint32_t>(c->usWindowMultiplier, 1);
  if (static_cast<int32_t>(c->ulPeerSeqNumExpected + window - sequence) < 0) {
    HVX_TRACE(kHvxReceiveUnit);
    ++c->sHvxMib.ulInDiscards;
    return;  // beyond the window
  }
  if (static_cast<int32_t>(sequence - c->ulPeerSeqNumExpected) < 0) return;  // old
  HvxFragmentHeader fh;
  std::memcpy(&fh, r->bytes, sizeof fh);
  const uint32_t total = fh.totalLength;
  const uint32_t offset = fh.offset;
  // The piece is what the checked header's length covers (bytes behind it
  // in the datagram are no part of it).
  const uint32_t length =
      r->header.length > kHvxFragmentHeaderLength ? r->header.length - kHvxFragmentHeaderLength : 0;
  const uint8_t* piece = r->bytes + kHvxFragmentHeaderLength;
  if (length == 0 || offset + length > total) {
    ++c->sHvxMib.ulReasmFails;
    ++c->sHvxMib.ulInHdrErrors;
    return;
  }
  // Chains older than the expected sequence are gone.
  for (HvxFragmentChain** at = &c->sFramePath.fragmentChains; *at;) {
    HvxFragmentChain* old = *at;
    if (static_cast<int32_t>(old->sequence - c->ulPeerSeqNumExpected) < 0) {
      *at = old->next;
      c->sFramePath.heldBytes -= std::min(c->sFramePath.heldBytes, heldCost(old));
      heapFree(old);
    } else {
      at = &old->next;
    }
  }
  HvxFragmentChain* chain = findChain(c, sequence);
  if (chain && chain->total != total) {
    ++c->sHvxMib.ulReasmFails;
    dropChain(c, chain);
    chain = nullptr;
  }
  if (!chain) chain = newChain(c, sequence, total);
  if (!chain) {
    HVX_TRACE(kHvxReceiveUnit);
    return;
  }
  // Trim what the neighbours already hold.
  uint32_t begin = offset, end = offset + length;
  uint32_t next = 0;
  while (next < chain->pieceCount && chain->pieces[next].offset < offset) ++next;
  if (next > 0) {
    const HvxFragmentPiece& prev = chain->pieces[next - 1];
    const uint32_t prevEnd = uint32_t{prev.offset} + prev.length;
    if (prevEnd > begin) begin = std::min(prevEnd, end);
  }
  if (next < chain->pieceCount && chain->pieces[next].offset < end) {
    end = std::max<uint32_t>(chain->pieces[next].offset, begin);
  }
  c->sHvxMib.ullDuplicateBytesIn += length - (end - begin);
  if (end <= begin) return;  // fully covered
  if (chain->pieceCount + 1 > kHvxMaxFragmentPieces || chain->bytes + (end - begin) > total) {
    dropChain(c, chain);
    hvxAbortConnection(c, kStatusHvxBadRequest, 2);
    return;
  }
  // The trimmed piece goes between its neighbours (a piece that began inside
  // the one before it now begins where that one ends, still before `next`).
  std::memmove(&chain->pieces[next + 1], &chain->pieces[next], (chain->pieceCount - next) * sizeof(HvxFragmentPiece));
  chain->pieces[next] = {static_cast<uint16_t>(begin), static_cast<uint16_t>(end - begin)};
  ++chain->pieceCount;
  std::memcpy(chain->data + begin, piece + (begin - offset), end - begin);
  chain->bytes += end - begin;
  if (chain->bytes != total) return;
  hvxReassembleFragments(c, chain, r);
}

void fillPeerView(const HvxConnection* c, HvxPeerView* v) {
  *v = HvxPeerView{};
  v->handle = c->ulNCSourceAddress;
  v->usNCState = hvxStateOf(c);
  std::memcpy(v->sPeerPermanentId, c->sPeerPermanentId, kHvxIdentityLength);
  v->ulNCDestinationAddress = c->ulNCDestinationAddress;
  v->ulFlags2 = c->ulFlags2;
  v->ulWindowSizeTx = c->ulWindowSizeTx;
  std::memcpy(v->sRedirectorPID, c->sRedirectorPID, kHvxIdentityLength);
  auto* lock = const_cast<RtLock*>(&c->sConnectionLock);
  rtLockAcquire(lock);
  v->hasAddressList = c->pAddressList != nullptr;
  v->addressCount = c->pAddressList ? c->pAddressList->count : 0;
  rtLockRelease(lock);
  v->ulPeerAddressUpdates = c->ulPeerAddressUpdates;
}

// Whether the frame came in on the socket of the connection's current source.
bool onCurrentSocket(HvxConnection* c, const HvxReceiveBlock* r) {
  HvxSocketManager* sockets = hvxSockets();
  if (!sockets || !r->socketId) return false;
  return sockets->findSocketIdByAddress(&c->sSourceAddress) == r->socketId;
}

// Whether the address is one of the server's listed addresses.
bool isListedPeerAddress(HvxConnection* c, const SilSockAddress& address) {
  bool listed = false;
  rtLockAcquire(&c->sConnectionLock);
  if (c->pAddressList) {
    for (uint32_t i = 0; i < c->pAddressList->count && !listed; ++i) {
      listed = hvxPeerAddressMatch(c->pAddressList->entries[i], address);
    }
  }
  rtLockRelease(&c->sConnectionLock);
  return listed;
}

// A checked frame of the peer: a powered-down peer is back, and a peer
// heard on the current path is reachable again.
void noteLiveFrame(HvxConnection* c, const HvxReceiveBlock* r) {
  const bool powerDown = (r->header.flags & (kHvxFlagUnsequenced | kHvxFlagPowerDown)) ==
                         (kHvxFlagUnsequenced | kHvxFlagPowerDown);
  if (powerDown) return;
  if (hvxStateOf(c) == kHvxStatePeerSuspended) {
    hvxSetStateOf(c, kHvxStateEstablished);
    rtLockAcquire(&c->sConnectionLock);
    c->ulFlags2 &= ~0x800u;  // the round-trip estimate starts again
    rtLockRelease(&c->sConnectionLock);
    hvxRestartFrameClocks(c);
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
  const uint32_t flags = hvxLockedFlags(c);
  if ((flags & kHvxFlagUnreachable) && !(flags & kHvxFlagEngineSuspended)) {
    if (onCurrentSocket(c, r)) {
      hvxSetReachable(c, kHvxWorkSend, "New frame ack");
    } else {
      // Heard on another path than the current one: not yet reachable.
      HvxSocketManager* sockets = hvxSockets();
      const uint64_t current = sockets ? sockets->findSocketIdByAddress(&c->sSourceAddress) : 0;
      krv::evt::report(EV_HVX_REACHABLE_DELAY, kEvtLevelDebug, c->ulNCSourceAddress, uint64_t{r->socketId}, current,
                       "CheckReceivedFrameSequence");
    }
  }
  // The server is heard: link selection's searches and any failover stop.
  if (c->pLinkSelection && onCurrentSocket(c, r)) hvxAlsResetTimers(c->pLinkSelection, "Window advance");
}

// A frame of a connection: checked, then by type. *kept when the frame's
// block was taken (held or handed on).
void hvxReceiveFrame(HvxConnection* c, HvxReceiveBlock* r, bool* kept) {
  *kept = false;
  HvxPeerView view;
  fillPeerView(c, &view);
  HvxReceivedFrame v;
  hvxValidateFrame(r->bytes, r->length, &view, &v);
  switch (v.verdict) {
    case HvxFrameVerdict::kAccept:
      break;
    case HvxFrameVerdict::kAbortConnection:
      ++c->sHvxMib.ulInHdrErrors;
      hvxAbortConnection(c, kStatusHvxMalformedFrame, kHvxReasonMalformedFrame);
      return;
    case HvxFrameVerdict::kHeaderError:
    case HvxFrameVerdict::kAnswerAbort:
      ++c->sHvxMib.ulInHdrErrors;
      ++hvxGlobalStatistics().ulInHdrErrors;
      return;
    case HvxFrameVerdict::kRemoveSenderAddress:
      // An unauthenticated Abort 69: the sender's address is gone. With no
      // other address for the server the connection ends.
      ++c->sHvxMib.ulInDiscards;
      ++hvxGlobalStatistics().ulInDiscards;
      hvxRemovePeerAddress(c, &r->source);
      return;
    case HvxFrameVerdict::kNextAddress: {
      // An unauthenticated Abort 71 while connecting: the next server
      // address gets the Sync.
      ++c->sHvxMib.ulInDiscards;
      SilSockAddress next{};
      if (hvxNextPeerAddress(c, &next)) {
        hvxSetPeerAddress(c, &next);
        hvxForceRetransmission(c);
      }
      return;
    }
    default:
      ++c->sHvxMib.ulInDiscards;
      return;
  }
  r->header = v.header;
  r->headerLength = v.headerLength;
  r->sourceId = v.sourceId;
  r->bindingMessage = v.bindingMessage;
  r->bindingLength = v.bindingMessage ? v.bindingDataLength : 0;
  r->protectionLength = v.protectionLength;
  std::memcpy(r->protection, v.protection, sizeof r->protection);
  r->head.data = v.payload;
  r->head.length = v.payload ? v.payloadLength : 0;
  // A checked frame from another address than the peer's: the peer may move
  // there when roaming is allowed, else the frame is refused unless its
  // source is another of the server's listed addresses. Either move waits
  // until the frame is accepted.
  r->peerMove = kHvxPeerStays;
  if (silFamily(r->source) != kSilFamilyNone && silFamily(c->sPeerAddress) != kSilFamilyNone) {
    bool moves = false;
    if (hvxCheckPeerAddressChange(c, r->source, !(v.header.flags & kHvxFlagUnsequenced), v.header.sequence,
                                  v.header.sequence - c->ulPeerSeqNumExpected, &moves) == kStatusSuccess) {
      if (moves) r->peerMove = kHvxPeerFollows;
    } else if (onCurrentSocket(c, r) && isListedPeerAddress(c, r->source)) {
      r->peerMove = kHvxPeerKnownAddress;
    } else {
      ++c->sHvxMib.ulInAddrErrors;
      return;
    }
  }
  c->sHvxMib.ullBytesIn += r->length;
  ++c->sHvxMib.ulInReceives;
  const uint64_t now = hvxFrameClockMs();
  c->ulLastPacketTimeStampRx = static_cast<uint32_t>(now);
  c->ulActivityTimeStamp = static_cast<uint32_t>(now);
  switch (v.header.type) {
    case kHvxFrameAbort:
      ++c->sHvxMib.ulInAbortFrames;
      rtLockAcquire(&c->sConnectionLock);
      c->ulFlags2 |= kHvxFlag2IncompleteEnded;  // the peer knows: no Abort back
      rtLockRelease(&c->sConnectionLock);
      hvxAbortConnection(c, static_cast<Status>(v.abortStatus), v.abortReason);
      return;
    case kHvxFramePostMortem:
      // The peer's answer to our Mortis: nothing of it follows.
      ++c->sHvxMib.ulInPostMortemFrames;
      takeCloseReason(c, r);
      hvxFinishClose(c);
      return;
    case kHvxFrameMortis:
      // The peer closes: the Mortis takes its place in sequence like Data
      // and is acted on once every frame before it was delivered.
      ++c->sHvxMib.ulInMortisFrames;
      break;
    case kHvxFrameSync:
    case kHvxFrameEchoRequest:
    case kHvxFrameEchoResponse:
    case kHvxFrameInterfaceChange:
      return;
    default:
      break;
  }
  ++c->sHvxMib.ulInReceives;
  hvxCountReceived(c, r->length);
  const int32_t distance = hvxProcessAck(c, r);
  if (hvxStateOf(c) >= kHvxStateDying || distance == kHvxAckBeyondSent) return;
  noteLiveFrame(c, r);
  // The frames the peer's selective acknowledgement asks for go again at once.
  if (v.sackBitmap && hvxStateOf(c) >= kHvxStateEstablished) {
    hvxApplySelectiveAck(c, v.header.acknowledgement, v.sackBitmap, v.sackBytes);
  }
  HvxFramePathState& p = c->sFramePath;
  if (p.mortisSent && static_cast<int32_t>(c->ulLastSeqNumAckedByPeer - p.mortisSequence) > 0) {
    hvxFinishClose(c);
    return;
  }
  if (v.header.type == kHvxFrameFragment) {
    if (distance >= 0) {
      ++c->sHvxMib.ulInFragmentFrames;
      hvxReceiveFragment(c, r);
    }
    return;
  }
  if (distance < 0) return;
  if (distance > 0) {
    ++c->sHvxMib.ulOutOfOrderFramesIn;
    const Held held = holdOutOfOrder(c, r);
    if (held == Held::kNoRoom) return;  // dropped: the peer sends it again
    if (held == Held::kDuplicate) {
      ++c->sHvxMib.ulDuplicateFramesIn;
      c->sHvxMib.ullDuplicateBytesIn += r->length;
      return;  // 0x80030009: the same frame already waits
    }
    if (c->ulFirstOOOSeqNum == 0 || static_cast<int32_t>(r->header.sequence - c->ulFirstOOOSeqNum) < 0) {
      c->ulFirstOOOSeqNum = r->header.sequence;
    }
    *kept = true;
    hvxSelackUpdate(c);
    return;
  }
  *kept = true;
  if (!acceptInOrder(c, r)) return;
  if (p.outOfOrderHead) hvxDrainOutOfOrder(c);
  if (hvxStateOf(c) < kHvxStateDying) hvxSelackUpdate(c);
}

}  // namespace

void hvxProcessSecuredFrames(HvxConnection* c) {
  RequestBlock* b = nullptr;
  while (hvxStateOf(c) < kHvxStateDying && pktQueueRemoveHead(hvxQueue(c, kHvxSECR), &b) >= 0 && b) {
    auto* r = reinterpret_cast<HvxReceiveBlock*>(b);
    if (r->header.type == kHvxFrameRealTime) {
      uint64_t flowTag = 0;
      std::memcpy(&flowTag, &r->header.sequence, 4);
      std::memcpy(reinterpret_cast<uint8_t*>(&flowTag) + 4, &r->header.acknowledgement, 4);
      hvxDeliverRealTime(c, r->head.data, r->head.length, flowTag);
    } else if (r->header.type != kHvxFrameEstablished) {
      hvxDeliverFrame(c, r);
    }
    heapFree(r);
  }
}

// A real-time frame: 0x1003 with the flow tag, after the binding when the
// connection has one. Its arrival keeps the peer reachable.
void hvxDeliverRealTime(HvxConnection* c, const uint8_t* payload, uint32_t length, uint64_t flowTag) {
  c->ulLastRtqorRecv = static_cast<uint32_t>(hvxFrameClockMs());
  c->sHvxMib.ullInRTQORBytes += length;
  ++c->sHvxMib.ulInRTQORPackets;
  if (length == 0) return;
  HvxRealTimeData d{};
  d.head.connectionHandle = c->ulNCSourceAddress;
  d.head.device = static_cast<ClientDevice*>(c->pBindingContext);
  d.flowTag = flowTag;
  ++c->sHvxMib.ulInDelivers;
  if (HvxIndication* block = hvxNewSessionIndication(HVX_IND_RECEIVED_REALTIME, c, 0, kStatusSuccess, &d, sizeof d,
                                                  payload, length, nullptr)) {
    hvxPostSessionIndication(c, block);
  }
}

namespace {

void receiveRealTime(HvxConnection* c, HvxReceiveBlock* r, bool* kept) {
  HvxPeerView view;
  fillPeerView(c, &view);
  HvxRtFrameView v{};
  hvxValidateRtFrame(r->bytes, r->length, &view, &v);
  if (v.verdict != HvxRtVerdict::kAccept ||
      (v.checkValueOffset &&
       !hvxRtIntegrityMatches(r->bytes, v.frameLength, v.checkValueOffset, c->ulNCDestinationAddress))) {
    if (v.verdict == HvxRtVerdict::kHeaderError || v.checkValueOffset) {
      ++c->sHvxMib.rtqorHeaderErrors;
      ++hvxGlobalStatistics().rtqorHeaderErrors;
    } else {
      ++c->sHvxMib.rtqorDiscardFrames;
    }
    return;
  }
  // The route check (a real-time frame carries no sequence: it never moves
  // the peer), and liveness: a real-time frame on the current path makes the
  // peer reachable as well as a reliable one.
  bool moves = false;
  if (silFamily(r->source) != kSilFamilyNone && silFamily(c->sPeerAddress) != kSilFamilyNone &&
      hvxCheckPeerAddressChange(c, r->source, false, 0, 0, &moves) != kStatusSuccess) {
    ++c->sHvxMib.rtqorDiscardFrames;
    return;
  }
  const uint32_t flags = hvxLockedFlags(c);
  if ((flags & kHvxFlagUnreachable) && !(flags & kHvxFlagEngineSuspended) && hvxStateOf(c) >= kHvxStateEstablished &&
      onCurrentSocket(c, r)) {
    hvxSetReachable(c, kHvxWorkSend, "Rx RTQOR frame");
  }
  r->header.type = kHvxFrameRealTime;
  r->headerLength = v.headerLength;
  r->head.data = r->bytes + v.headerLength;
  r->head.length = v.payloadLength;
  std::memcpy(&r->header.sequence, &v.flowTag, 4);  // kept with the frame for the binding's completion
  std::memcpy(&r->header.acknowledgement, reinterpret_cast<const uint8_t*>(&v.flowTag) + 4, 4);
  const uint32_t binding = c->hSecurityContext;
  if (binding) {
    const uint64_t sequence = ++c->sFramePath.realTimeSequence;
    *kept = true;
    if (failed(authPostRxRtFrame(c->ulNCSourceAddress, binding, reinterpret_cast<AuthEventRecord*>(r->authRecord), r,
                                 r->bytes, v.frameLength, v.headerLength, c->ulNCDestinationAddress, &sequence))) {
      *kept = false;
    }
    return;
  }
  hvxDeliverRealTime(c, v.payload, v.payloadLength, v.flowTag);
}

PacketQueue g_received{};
bool g_receivedReady = false;
std::mutex g_receivedMu;

}  // namespace

bool hvxReceivedFramesWaiting() { return g_receivedReady && pktQueueDepth(&g_received) > 0; }

bool hvxReceiveHeldAtBound(HvxConnection* c) {
  return receiveHeld(c) && pktQueueDepth(hvxQueue(c, kHvxRWKQ)) >= static_cast<Status>(heldWorkBound(c));
}

void hvxRxFrameCompleteInternal(uint32_t handle, uint32_t bindingId, RequestBlock* frame, uint32_t payloadLength,
                                uint8_t marker, Status status) {
  auto* r = reinterpret_cast<HvxReceiveBlock*>(frame);
  if (!r) return;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) {
    heapFree(r);
    return;
  }
  if (status == kStatusSuccess && bindingId == c->hSecurityContext && hvxStateOf(c) < kHvxStateDying) {
    r->head.length = std::min(payloadLength, r->head.length);
    r->marker = marker;
    if (pktQueueInsertTail(hvxQueue(c, kHvxSECR), &r->head) < 0) {
      // Its sequence is taken: lost here, the frames behind it could never
      // be delivered. The connection ends.
      krv::evt::report(EV_HVX_PROCESSING_FRAME, kEvtLevelError, handle, r->header.sequence, kStatusHvxQueueFull);
      heapFree(r);
      if (hvxStateOf(c) < kHvxStateTerminated) hvxTerminateConnection(handle, 2, kStatusHvxQueueFull);
    } else {
      hvxWakeForCompletion(c, 1);
    }
  } else {
    // A frame the binding could not open (its record protection refused
    // it) ends the connection: it was acknowledged already, so its bytes
    // would be missing from the stream.
    const bool refused = status != kStatusSuccess && status != kStatusAuthFrameCancelled;
    if (refused) krv::evt::report(EV_HVX_SEC_PROCESSING_FRAME, kEvtLevelWarning, handle, r->header.sequence, status);
    heapFree(r);
    if (refused && hvxStateOf(c) < kHvxStateTerminated) hvxTerminateConnection(handle, 54, status);
  }
  hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
}

void hvxRxRtFrameCompleteInternal(uint32_t handle, void* frame, uint32_t trailerLength, Status status) {
  auto* r = static_cast<HvxReceiveBlock*>(frame);
  if (!r) return;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (c && status == kStatusSuccess && hvxStateOf(c) < kHvxStateDying) {
    // Delivered by the engine thread, like the reliable frames.
    r->head.length = r->head.length > trailerLength ? r->head.length - trailerLength : 0;
    if (pktQueueInsertTail(hvxQueue(c, kHvxSECR), &r->head) < 0) {
      heapFree(r);
    } else {
      hvxScheduleConnection(c, kHvxWorkLocalFailure, 0);
    }
  } else {
    if (c) __atomic_add_fetch(&c->sHvxMib.rtqorDiscardFrames, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&hvxGlobalStatistics().rtqorDiscardFrames, 1, __ATOMIC_RELAXED);
    heapFree(r);
  }
  if (c) hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
}

namespace {

// Queues one received datagram for the engine thread (the block is consumed).
void queueReceived(HvxReceiveBlock* r, uint64_t socketId, const SilSockAddress* source) {
  if (source) r->source = *source;
  r->socketId = socketId;
  r->arrivalMs = hvxFrameClockMs();
  // Only a datagram that finds the queue empty wakes the engine: behind any
  // other, a wake-up is pending or the engine's drain (which wakes itself
  // again for what it leaves) is running.
  // (The insert answers the new depth, taken with the queue's own lock, so
  // a drain that empties it meanwhile is seen.)
  Status depth = -1;
  {
    std::lock_guard<std::mutex> g(g_receivedMu);
    if (g_receivedReady) depth = pktQueueInsertTail(&g_received, &r->head);
    if (depth < 0) {
      heapFree(r);
      ++hvxGlobalStatistics().ulInDiscards;
      ++hvxGlobalStatistics().ulInRecvDiscards;
      return;
    }
  }
  if (depth == 1) hvxKickReceive();
}

// A frame block for a received datagram of `length` bytes; null (counted
// where the engine runs) when the engine is down, the length is out of range
// or no block is left.
HvxReceiveBlock* newReceivedFrame(uint32_t length) {
  if (!hvxEngineStarted() || length == 0 || length > 65535) return nullptr;
  HvxReceiveBlock* r = hvxAllocReceiveBlock(length);
  if (!r) ++hvxGlobalStatistics().ulInDiscards;
  return r;
}

// The socket manager's sink: the socket layer's buffer copied straight into
// the frame block.
void receivedDatagramBuffer(uint64_t socketId, const SilSockAddress* source, SILSock::CSGBuffer* datagram,
                            uint32_t length) {
  if (!datagram) return;
  HvxReceiveBlock* r = newReceivedFrame(length);
  if (!r) return;
  uint64_t copied = length;
  if (SILSock::sgBufferCopy(datagram, r->bytes, &copied) != kStatusSuccess || copied != length) {
    heapFree(r);
    ++hvxGlobalStatistics().ulInDiscards;
    return;
  }
  queueReceived(r, socketId, source);
}

}  // namespace

void hvxReceivePathStart() {
  {
    std::lock_guard<std::mutex> g(g_receivedMu);
    if (!g_receivedReady && pktQueueInit(&g_received, 4096, fourCc('Q', 'R', 'F', 'Q')) == kStatusSuccess) {
      g_receivedReady = true;
    }
  }
  hvxSetDatagramSink(receivedDatagramBuffer);
}

void hvxReceivePathStop() {
  hvxSetDatagramSink(nullptr);
  std::lock_guard<std::mutex> lock(g_receivedMu);
  if (g_receivedReady) {
    pktQueueFlush(&g_received);
    pktQueueDeinit(&g_received);
    g_receivedReady = false;
  }
}

uint32_t hvxHeldBytesLimit() { return g_heldBytesLimit.load(std::memory_order_relaxed); }
uint64_t hvxHeldBytesBound(const HvxConnection* c) {
  const uint64_t limit = hvxHeldBytesLimit();
  if (c->ulMaxScalableWindowRx <= c->ulWindowSizeRx) return limit;
  const uint64_t window = uint64_t{c->ulMaxScalableWindowRx} * (sizeof(HvxReceiveBlock) + 1500u);
  return std::max(limit, std::min(window, kHvxHeldBytesScaledMax));
}
void hvxSetHeldBytesLimitForTest(uint32_t bytes) {
  g_heldBytesLimit.store(bytes ? bytes : kHvxHeldBytesLimit, std::memory_order_relaxed);
}

void hvxDropFramePathState(HvxConnection* c) {
  hvxForgetBindingMessage(c->ulNCSourceAddress);
  HvxFramePathState& p = c->sFramePath;
  for (HvxReceiveBlock* r = p.outOfOrderHead; r;) {
    HvxReceiveBlock* next = r->orderNext;
    heapFree(r);
    r = next;
  }
  for (HvxFragmentChain* chain = p.fragmentChains; chain;) {
    HvxFragmentChain* next = chain->next;
    heapFree(chain);
    chain = next;
  }
  p = HvxFramePathState{};
  c->selackInhibited = 0;
  c->selackSentCount = 0;
  c->selackInhibitUntilTime = 0;
  c->selackInhibitUntilSeq = 0;
}

void hvxDatagramArrived(uint64_t socketId, const SilSockAddress* source, const uint8_t* data, uint32_t length) {
  HvxReceiveBlock* r = newReceivedFrame(length);
  if (!r) return;
  std::memcpy(r->bytes, data, length);
  queueReceived(r, socketId, source);
}

namespace {

// Routes one received datagram (its block is consumed).
void routeDatagram(HvxReceiveBlock* r) {
  uint32_t id = 0;
  HvxHeaderErrorKind error = HvxHeaderErrorKind::kNone;
  if (failed(hvxPeekFrameConnectionId(r->bytes, r->length, &id, &error))) {
    ++hvxGlobalStatistics().ulInHdrErrors;
    heapFree(r);
    return;
  }
  ++hvxGlobalStatistics().ulInReceives;
  hvxGlobalStatistics().ullBytesIn += r->length;
  // Echo frames go to the echo facility whatever connection they name.
  if (r->bytes[2] == kHvxFrameEchoRequest || r->bytes[2] == kHvxFrameEchoResponse) {
    hvxReceiveEchoFrame(r->socketId, &r->source, r->bytes, r->length);
    heapFree(r);
    return;
  }
  HvxConnection* c = id ? hvxLookupConnection(id, kHvxLookupHeapRef) : nullptr;
  if (!c || (hvxStateOf(c) & kHvxStateReleased)) {
    if (c) hvxReleaseConnection(c, kHvxReleaseHeapRef);
    ++hvxGlobalStatistics().ulInHdrErrors;
    HvxReceivedFrame v{};
    answerStray(r, v);
    heapFree(r);
    return;
  }
  bool kept = false;
  if (r->bytes[2] == kHvxFrameRealTime) {
    receiveRealTime(c, r, &kept);
  } else {
    hvxReceiveFrame(c, r, &kept);
  }
  if (!kept) heapFree(r);
  // The peer's window waits for the periodic acknowledgement: it leaves now,
  // not behind the rest of the received datagrams and the next work pass.
  // (Frames the binding already gave back are delivered first: the
  // acknowledgement covers what is queued for delivery.)
  HvxFramePathState& p = c->sFramePath;
  if (p.ackAtOnce) {
    p.ackAtOnce = false;
    if (hvxStateOf(c) == kHvxStateEstablished) {
      hvxProcessSecuredFrames(c);
      if (hvxStateOf(c) == kHvxStateEstablished) hvxSendFrames(c);
    }
  }
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
}

}  // namespace

void hvxReceiveDatagramNow(uint64_t socketId, const SilSockAddress* source, const uint8_t* data, uint32_t length) {
  if (length == 0 || length > 65535) return;
  HvxReceiveBlock* r = hvxAllocReceiveBlock(length);
  if (!r) return;
  std::memcpy(r->bytes, data, length);
  if (source) r->source = *source;
  r->socketId = socketId;
  r->arrivalMs = hvxFrameClockMs();
  routeDatagram(r);
}

void hvxProcessReceivedDatagrams() {
  if (!g_receivedReady) return;
  for (int i = 0; i < 128; ++i) {
    RequestBlock* block = nullptr;
    if (pktQueueRemoveHead(&g_received, &block) < 0 || !block) return;
    routeDatagram(reinterpret_cast<HvxReceiveBlock*>(block));
  }
  if (pktQueueDepth(&g_received) > 0) hvxKickReceive();
}

void hvxDeliverHeldWork(HvxConnection* c) {
  RequestBlock* r = nullptr;
  while (pktQueueRemoveHead(hvxQueue(c, kHvxRWKQ), &r) >= 0 && r) {
    auto* block = reinterpret_cast<HvxIndication*>(r);
    block->bindingContext = c->pBindingContext;
    reinterpret_cast<RpcDataRecord*>(block->head.data)->device = static_cast<ClientDevice*>(c->pBindingContext);
    const Status posted = rpcQueueRequest(&block->head, 0);
    if (posted == kStatusSessionQueueFull) {
      holdForRoom(c, block, true);  // the rest stays queued behind it
      return;
    }
    if (failed(posted)) {
      // Acknowledged when it was held: lost now, it ends the connection
      // (the held work does not keep its frame's sequence).
      pktComplete(&block->head, kStatusHvxQueueFull);
      endUndelivered(c, 0, posted, 2);
      return;
    }
    ++c->sHvxMib.ulInDelivers;
    ++hvxGlobalStatistics().ulInDelivers;
  }
  c->sFramePath.xoffSent = false;
  // The peer's Mortis waited behind this work: the connection closes now.
  if (c->sFramePath.peerClosing && hvxStateOf(c) < kHvxStateTerminated) {
    c->sFramePath.peerClosing = 0;
    hvxFinishClose(c);
  }
}

void hvxSessionQueueDrained() {
  if (!g_deliveryWaitsForRoom.exchange(false, std::memory_order_acq_rel)) return;
  auto* call = static_cast<HvxCallRequest*>(heapAlloc(fastHeap(), sizeof(HvxCallRequest), 0));
  if (!call) return;  // the engine's tick resumes the connection
  std::memset(call, 0, sizeof *call);
  call->head.requestCode = kHvxWorkCallRoutine;
  call->routine = resumeAllHeldForRoom;
  if (pktQueueInsertTail(hvxWorkQueue(), &call->head) < 0) {
    heapFree(call);
    return;
  }
  hvxKick(hvxWorkQueue());
}

}  // namespace krv::hvx
