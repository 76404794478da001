// The send path of a tunnel connection: the send step that turns the work
// pending on a connection into frames (Sync, Established, Data, selective
// acknowledgements, heartbeats, Mortis, PostMortem) and hands them to the
// binding, the transmit step with fragmentation and the batched socket
// sends, real-time frames, Abort frames and the connection-down indication,
// the binding's transmit completions and the binding message it asks us to
// carry. Engine thread, except the completions (binding threads), which only
// queue and wake.
#include "transport/engine/hvx_frame_blocks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "transport/engine/hvx_compression.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_redirect.h"
#include "transport/engine/hvx_reliability.h"
#include "transport/engine/hvx_reliability_events.h"
#include "transport/engine/hvx_roaming.h"
#include "transport/engine/hvx_socket_manager.h"
#include "transport/frame/hvx_control_block.h"
#include "transport/frame/hvx_extensions.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_builder.h"
#include "transport/frame/hvx_identity.h"
#include "transport/frame/hvx_rt_frame.h"
#include "transport/frame/hvx_version.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"
#include "core/heap.h"
#include "core/time_functions.h"
#include "services/auth/auth_services.h"
#include "services/session/session_services.h"
#include "sil/sock/socket.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::storeBe16;
using krv::packetbytes::storeBe32;

namespace krv::hvx {

namespace {

constexpr const char* kHvxSendUnit = "hvxsend";

// The binding message of a connection waiting for its frame, or carried by
// the frame `sequence` until the peer acknowledges it. Any thread.
struct PendingBindingMessage {
  uint8_t* message = nullptr;
  uint32_t length = 0;
  uint32_t bindingId = 0;
  bool carried = false;
  uint32_t sequence = 0;
};
std::mutex g_bindingMessagesMu;
std::unordered_map<uint32_t, PendingBindingMessage>& bindingMessages() {
  static std::unordered_map<uint32_t, PendingBindingMessage> m;
  return m;
}

}  // namespace

HvxFrame* hvxNewFrame(uint32_t capacity) {
  auto* f = static_cast<HvxFrame*>(heapAlloc(utilityHeap(), sizeof(HvxFrame) + capacity, 0));
  if (!f) return nullptr;
  std::memset(f, 0, sizeof(HvxFrame));
  f->head.data = f->bytes;
  f->head.length = capacity;
  return f;
}

void hvxBindingMessageDelivered(HvxConnection* c, uint32_t sequence) {
  PendingBindingMessage delivered;
  {
    std::lock_guard<std::mutex> lock(g_bindingMessagesMu);
    auto it = bindingMessages().find(c->ulNCSourceAddress);
    if (it != bindingMessages().end() && it->second.carried && it->second.sequence == sequence) {
      delivered = it->second;
      bindingMessages().erase(it);
    }
  }
  if (delivered.message && delivered.bindingId == c->hSecurityContext) {
    authPostMsgDeliveryStatus(c->ulNCSourceAddress, delivered.bindingId, reinterpret_cast<uintptr_t>(delivered.message),
                              c->ulPeerHighestSeqAccepted, 0);
  }
}

void hvxForgetBindingMessage(uint32_t handle) {
  std::lock_guard<std::mutex> lock(g_bindingMessagesMu);
  bindingMessages().erase(handle);  // the binding frees its message with the connection
}

Status hvxSocketSendTo(SILSock::CSocket* socket, const uint8_t* bytes, uint32_t length, const SilSockAddress& to) {
  SILSock::CSGBuffer* buffer = nullptr;
  Status s = SILSock::createSGBuffer(hvxSocketProvider(), const_cast<uint8_t*>(bytes), length, &buffer);
  if (failed(s)) return s;
  s = SILSock::sendTo(socket, buffer, nullptr, &to, 0, nullptr, nullptr);
  SILSock::release(buffer);
  return s;
}

namespace {

// The policy's default DSCP/ECN marking for every connection (all ones: none).
std::atomic<uint32_t> g_policyMarker{0xFFFFFFFFu};

bool markingUnset(uint32_t v) { return v == 0xFFFFFFFFu || v == 0xFFFFFFFEu; }

// The type-of-service byte the connection's frames leave with: the policy's
// marking, else the setting's; the system's (0) when neither is set.
uint8_t typeOfService(const HvxConnection* c) {
  if (!markingUnset(c->ulPolicyDefaultDscpEcn)) return static_cast<uint8_t>(c->ulPolicyDefaultDscpEcn);
  if (!markingUnset(c->ulSettingDefaultDscpEcn)) return static_cast<uint8_t>(c->ulSettingDefaultDscpEcn);
  return 0;
}

// Puts the connection's marking on the socket when it changed (sends are
// synchronous on the engine thread, so it holds for the next datagrams).
void applyTypeOfService(HvxConnection* c, SILSock::CSocket* socket) {
  const uint8_t wanted = typeOfService(c);
  HvxFramePathState& p = c->sFramePath;
  if (p.markedSocket != socket) {
    p.markedSocket = socket;
    p.appliedTypeOfService = 0;
  }
  if (wanted == p.appliedTypeOfService) return;
  const int32_t level = silFamily(c->sSourceAddress) == kSilFamilyIpv6 ? SILSock::kLevelIpv6 : SILSock::kLevelIpv4;
  const uint8_t value = wanted;
  if (succeeded(SILSock::setSockOpt(socket, level, SILSock::kOptionTypeOfService, &value, sizeof value, nullptr))) {
    p.appliedTypeOfService = wanted;
  } else {
    HVX_TRACE(kHvxSendUnit);
  }
}

// The socket of the connection's source address, with the connection's
// marking on it; null (a bind requested) when there is none yet.
SILSock::CSocket* connectionSocket(HvxConnection* c) {
  HvxSocketManager* sockets = hvxSockets();
  if (!sockets) return nullptr;
  SILSock::CSocket* socket = sockets->findSocketByAddress(&c->sSourceAddress);
  if (!socket) {
    sockets->requestBind(&c->sSourceAddress, kHvxSocketOpOpen);
    HVX_TRACE(kHvxSendUnit);
    return nullptr;
  }
  applyTypeOfService(c, socket);
  return socket;
}

// The accounting of a send of `length` bytes (one datagram, or a segmented
// batch of them).
void noteSendOutcome(HvxConnection* c, Status s, uint32_t length) {
  if (failed(s)) {
    ++c->sHvxMib.ulOutDiscards;
    HVX_TRACE(kHvxSendUnit);
    // The path is gone (the interface went down): look for another.
    if (!(hvxLockedFlags(c) & kHvxFlagUnreachable) && hvxStateOf(c) >= kHvxStateEstablished && hvxStateOf(c) < kHvxStateDying) {
      hvxSetUnreachable(c, "Send complete error");
      hvxRequestRouteCalculation(c, 0);
    }
  } else {
    c->sHvxMib.ullBytesOut += length;
    // The engine-wide count, as every received datagram is counted there
    // (the application's "Bytes Sent" reads it).
    __atomic_add_fetch(&hvxGlobalStatistics().ullBytesOut, static_cast<uint64_t>(length), __ATOMIC_RELAXED);
    c->ulLastPacketTimeStampTx = static_cast<uint32_t>(hvxFrameClockMs());
  }
}

// Sends one datagram through the socket of the connection's source address.
Status socketSendNow(HvxConnection* c, const uint8_t* bytes, uint32_t length) {
  if (!hvxSockets()) return kStatusHvxStopping;
  SILSock::CSocket* socket = connectionSocket(c);
  if (!socket) return makeStatus(0x80150015u);
  const Status s = hvxSocketSendTo(socket, bytes, length, c->sPeerAddress);
  SILSock::release(socket);
  noteSendOutcome(c, s, length);
  return s;
}

// --- batched sends --------------------------------------------------------------------------------
//
// While a pass over a connection's queues runs (a batch scope is open on the
// engine thread), its whole frames are gathered instead of sent one by one:
// a run of datagrams to the same peer, all of one length but the last,
// leaves in one system call that has the system cut the buffer into those
// datagrams (UDP segmentation offload). The peer sees the same datagrams in
// the same order. Where the system refuses the segment size, the datagrams
// go one by one, and so do later batches.

constexpr uint32_t kBatchDatagrams = 32;
constexpr uint32_t kBatchBytes = 60000;  // under the 64 KB a send can take

struct SendBatch {
  int depth = 0;                 // open scopes on this thread
  HvxConnection* c = nullptr;    // the connection the gathered datagrams belong to
  uint32_t segment = 0;          // the length of each datagram but the last
  uint32_t count = 0;
  uint32_t length = 0;           // bytes gathered
  bool closed = false;           // the last datagram was shorter: nothing may follow it
  std::vector<uint8_t> bytes;
};

thread_local SendBatch t_sendBatch;
std::atomic<bool> g_segmentationRefused{false};

Status socketSendSegments(HvxConnection* c, const uint8_t* bytes, uint32_t length, uint16_t segment) {
  if (!hvxSockets()) return kStatusHvxStopping;
  SILSock::CSocket* socket = connectionSocket(c);
  if (!socket) return makeStatus(0x80150015u);
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  auto* header = reinterpret_cast<cmsghdr*>(control);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  SILSock::CSGBuffer* buffer = nullptr;
  Status s = SILSock::createSGBuffer(hvxSocketProvider(), const_cast<uint8_t*>(bytes), length, &buffer);
  if (succeeded(s)) {
    s = SILSock::sendTo(socket, buffer, nullptr, &c->sPeerAddress, sizeof control, control, nullptr);
    SILSock::release(buffer);
  }
  SILSock::release(socket);
  return s;
}

void flushSendBatch() {
  SendBatch& b = t_sendBatch;
  if (b.count == 0) return;
  HvxConnection* c = b.c;
  const uint32_t count = b.count;
  b.count = 0;
  b.c = nullptr;
  b.closed = false;
  const uint32_t length = b.length;
  b.length = 0;
  if (count > 1 && !g_segmentationRefused.load(std::memory_order_relaxed)) {
    const Status s = socketSendSegments(c, b.bytes.data(), length, static_cast<uint16_t>(b.segment));
    if (succeeded(s)) {
      noteSendOutcome(c, s, length);
      return;
    }
  }
  // One by one; when that works where the segmented send failed, the system
  // does not take segment sizes and is not asked again.
  bool anySent = false;
  for (uint32_t offset = 0; offset < length; offset += b.segment) {
    const uint32_t n = std::min(b.segment, length - offset);
    anySent = succeeded(socketSendNow(c, b.bytes.data() + offset, n)) || anySent;
  }
  if (count > 1 && anySent) g_segmentationRefused.store(true, std::memory_order_relaxed);
}

// Opens a batch scope on this thread; the outermost one sends what was gathered.
class SendBatchScope {
 public:
  SendBatchScope() { ++t_sendBatch.depth; }
  ~SendBatchScope() {
    if (--t_sendBatch.depth == 0) flushSendBatch();
  }
  SendBatchScope(const SendBatchScope&) = delete;
  SendBatchScope& operator=(const SendBatchScope&) = delete;
};

}  // namespace

// Sends through the socket of the connection's source address, after what a
// batch gathered (datagrams leave in the order they were sent).
Status hvxSocketSend(HvxConnection* c, const uint8_t* bytes, uint32_t length) {
  flushSendBatch();
  return socketSendNow(c, bytes, length);
}

namespace {

// A whole frame: gathered when a batch scope is open, else sent at once.
Status socketSendBatched(HvxConnection* c, const uint8_t* bytes, uint32_t length) {
  SendBatch& b = t_sendBatch;
  // A frame larger than the batch's room (an MTU set near 64 KB) leaves alone.
  if (b.depth == 0 || length == 0 || length > kBatchBytes || g_segmentationRefused.load(std::memory_order_relaxed)) {
    return hvxSocketSend(c, bytes, length);
  }
  if (b.count > 0 && (b.c != c || b.closed || length > b.segment || b.count >= kBatchDatagrams ||
                      b.length + length > kBatchBytes)) {
    flushSendBatch();
  }
  if (b.bytes.size() < kBatchBytes) b.bytes.resize(kBatchBytes);
  if (b.count == 0) {
    b.c = c;
    b.segment = length;
  } else if (length < b.segment) {
    b.closed = true;
  }
  std::memcpy(b.bytes.data() + b.length, bytes, length);
  b.length += length;
  ++b.count;
  return kStatusSuccess;
}

uint16_t currentMtu(const HvxConnection* c) {
  return std::max<uint16_t>(c->usCurrentMTU ? c->usCurrentMTU : 1400, kHvxMinMtu);
}

const uint8_t* checkIdentity(const HvxConnection* c, const uint8_t* frame, uint8_t type) {
  if (type == kHvxFrameSync || type == kHvxFrameEstablished) return frame + offsetof(HvxSyncFrame, identity);
  return reinterpret_cast<const uint8_t*>(c->sPermanentIdentifier);
}

}  // namespace

// --- transmit step ------------------------------------------------------------------------------

// One transmission of a frame: acknowledgement, transmission count, check,
// then whole or in pieces.
Status hvxTransmitFrame(HvxConnection* c, HvxFrame* f) {
  if (f->inBinding) return kStatusHvxBadRequest;
  uint8_t* b = f->bytes;
  if (f->type != kHvxFrameAbort) {
    // Under the lock: the dispatcher reads both to decide whether to wake us.
    rtLockAcquire(&c->sConnectionLock);
    const uint32_t ack = c->ulPeerLastSeqNumAck = hvxAcknowledgement(c);
    rtLockRelease(&c->sConnectionLock);
    storeBe32(b + 8, ack);
  }
  b[3] = f->transmissions;
  // The last sequence number sent: an unsequenced frame carries it plus one,
  // which tells the peer of frames it has not received (a lost last frame
  // with nothing behind it is asked for at once, not after our timeout).
  if (f->sequenced && f->transmissions == 0 && static_cast<int32_t>(f->sequence - c->ulLastSeqNum) > 0) {
    c->ulLastSeqNum = f->sequence;
  }
  f->rttSample = f->transmissions == 0;
  f->transmissions = static_cast<uint8_t>(std::min<uint32_t>(f->transmissions + 1u, 255u));
  f->lastSendMs = hvxFrameClockMs();
  if (!f->firstSendMs) f->firstSendMs = f->lastSendMs;
  c->ulActivityTimeStamp = static_cast<uint32_t>(f->lastSendMs);
  ++c->sHvxMib.ulOutRequests;
  b[18] = b[19] = 0;
  hvxSealFrame(b, f->length, checkIdentity(c, b, f->type));
  uint32_t mtu = currentMtu(c);
  const uint32_t sent = b[3];  // transmissions before this one
  f->mtuProbe = false;
  if (sent + 1 > 5) {
    const uint32_t small = silFamily(c->sSourceAddress) == kSilFamilyIpv6 ? 528 : 548;
    const uint32_t fallback = std::max<uint32_t>(std::min<uint32_t>(small, mtu / 2), 256);
    // A frame the usual size did not carry goes in smaller pieces: once it is
    // acknowledged the path-MTU search starts again.
    f->mtuProbe = f->length > fallback && f->type != kHvxFrameSync && (c->ulFlags & kHvxFlagFragmentsAllowed);
    mtu = fallback;
  }
  hvxChangeFlags(c, 0, kHvxFlagAckOwed);  // locked: other threads change flag words too
  c->sFramePath.sinceAck = 0;
  if (f->length <= mtu || !(c->ulFlags & kHvxFlagFragmentsAllowed) || f->type == kHvxFrameSync) {
    // A frame above the MTU leaves alone: the system may refuse a segment
    // size the path cannot carry.
    return f->length <= mtu ? socketSendBatched(c, b, f->length) : hvxSocketSend(c, b, f->length);
  }
  // Pieces: the whole frame (its own header included) cut into MTU - 28 byte pieces.
  const uint32_t piece = mtu - kHvxFragmentHeaderLength;
  const uint32_t count = (f->length + piece - 1) / piece;
  const uint32_t first = sent + 1 >= 4 ? (sent + 1) % count : 0;
  const uint16_t frameFlags = loadBe16(b + 16);
  const uint8_t* idForPieces = f->type == kHvxFrameEstablished ? nullptr : checkIdentity(c, b, f->type);
  std::vector<uint8_t> out(mtu);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = (first + i) % count;
    const uint32_t offset = index * piece;
    const uint32_t n = std::min(piece, f->length - offset);
    uint16_t flags = static_cast<uint16_t>(0x0140 | (frameFlags & 0x0007));
    if (offset != 0 && i != count - 1) flags &= ~kHvxFlagCongestion;
    std::memcpy(out.data(), b, 16);
    storeBe16(out.data(), static_cast<uint16_t>(n + kHvxFragmentHeaderLength));
    out[2] = kHvxFrameFragment;
    storeBe16(out.data() + 16, flags);
    out[18] = out[19] = 0;
    hvxPutOpaque32(out.data() + 20, c->ulNCSourceAddress);
    storeBe16(out.data() + 24, static_cast<uint16_t>(f->length));
    storeBe16(out.data() + 26, static_cast<uint16_t>(offset));
    std::memcpy(out.data() + kHvxFragmentHeaderLength, b + offset, n);
    hvxSealFrame(out.data(), n + kHvxFragmentHeaderLength, idForPieces);
    ++c->sHvxMib.ulFragCreates;
    ++c->sHvxMib.ulOutFragmentFrames;
    if (failed(hvxSocketSend(c, out.data(), n + kHvxFragmentHeaderLength))) {
      ++c->sHvxMib.ulFragFails;
      return kStatusHvxBadRequest;
    }
  }
  ++c->sHvxMib.ulFragOKs;
  return kStatusSuccess;
}

// Frames the binding gave back: sequenced ones become outstanding, all are sent.
void hvxFlushSecuredFrames(HvxConnection* c) {
  SendBatchScope batch;
  RequestBlock* r = nullptr;
  while (pktQueueRemoveHead(hvxQueue(c, kHvxSECT), &r) >= 0 && r) {
    auto* f = reinterpret_cast<HvxFrame*>(r);
    f->inBinding = false;
    if (f->realTime) {
      if (succeeded(hvxSocketSend(c, f->bytes, f->length))) {
        c->sHvxMib.ullOutRTQORBytes += f->length;
        ++c->sHvxMib.ulOutRTQORPackets;
      }
      heapFree(f);
      continue;
    }
    hvxTransmitFrame(c, f);
    if (!f->sequenced || pktQueueInsertTail(hvxQueue(c, kHvxFOUQ), &f->head) < 0) heapFree(f);
  }
}

namespace {

// Hands a built frame on: through the binding when the connection has one,
// else straight to the wire.
Status postFrame(HvxConnection* c, HvxFrame* f) {
  const uint32_t binding = c->hSecurityContext;
  if (binding && (f->sequenced || !(c->ulFlags & kHvxFlagControlAllowed))) {
    if (authTxFrameRecordSize() > kHvxAuthRecordBytes) {
      const bool numbered = f->sequenced;
      heapFree(f);
      if (numbered) hvxEndConnection(c, kStatusHvxNoMemory, 2, 0);
      return kStatusHvxNoMemory;
    }
    f->inBinding = true;
    // A protected body goes as its own part with the trailer room; the
    // binding message (when carried) with the header area it is written to.
    // A frame without a body (a Sync, a binding message alone, an
    // acknowledgement) gives the binding nothing to protect.
    RequestBlock* chain = f->protectedPart.data ? &f->protectedPart : f->hasBody ? &f->head : nullptr;
    const Status s = authPostTxFrame(c->ulNCSourceAddress, binding, reinterpret_cast<AuthEventRecord*>(f->authRecord),
                                     f->bindingBuffer, f->headerArea, f->sequence, f, chain, f->reservedLength,
                                     f->protectedPart.data ? &f->checksum : nullptr,
                                     f->protectedPart.data ? &f->protectedPart : nullptr,
                                     f->protectedPart.length - f->reservedLength, f->marker,
                                     f->aadLength ? f->aad : nullptr, f->aadLength);
    if (failed(s)) {
      // A numbered frame the binding refused would leave a hole the peer
      // waits for forever: the connection ends.
      HVX_TRACE(kHvxSendUnit);
      const bool numbered = f->sequenced;
      heapFree(f);
      if (numbered) hvxEndConnection(c, s, 2, 0);
      return s;
    }
    return kStatusSuccess;
  }
  hvxTransmitFrame(c, f);
  if (!f->sequenced || pktQueueInsertTail(hvxQueue(c, kHvxFOUQ), &f->head) < 0) heapFree(f);
  return kStatusSuccess;
}

uint32_t drawInitialSequence() {
  uint32_t isn = 0;
  while (isn == 0) {
    uint32_t r = 0;
    hvxRandomBytes(&r, sizeof r);
    isn = static_cast<uint32_t>(hvxFrameClockMs()) + r;
  }
  return isn;
}

// A built Sync, Mortis or PostMortem in wire order.
HvxFrame* buildSync(HvxConnection* c) {
  HvxFrame* f = hvxNewFrame(kHvxSyncHeaderLength);
  if (!f) return nullptr;
  const uint32_t isn = drawInitialSequence();
  c->ulNextSeqNum = isn + 1;
  c->ulLastSeqNum = c->ulLastSeqNumAckedByPeer = isn;
  HvxSyncFrame s{};
  s.header = {0, kHvxFrameSync, 0, isn, 0, 0, static_cast<uint16_t>(kHvxFlagSourceId | kHvxFlagClient), 0};
  s.sourceId = c->ulNCSourceAddress;
  s.headerLength = kHvxSyncHeaderLength;
  s.heartBeatMultiple = static_cast<uint8_t>(c->usHeartBeatMultiple);
  s.heartBeatSeconds = static_cast<uint16_t>(c->ulHeartBeatTime / 1000);
  s.options = c->usOptions;
  s.capabilities = static_cast<uint16_t>(((c->ulFlags & kHvxFlagClientVersionQueued) ? 0x2 : 0) | 0x1);
  s.mtu = s.mtuCopy = currentMtu(c);
  s.windowSizeTx = static_cast<uint16_t>(c->ulWindowSizeTx);
  s.windowSizeRx = static_cast<uint16_t>(c->ulWindowSizeRx);
  s.minRetransmitCount = c->usMinRetransmitCount;
  s.maxTotalRetransmitMinutes = static_cast<uint16_t>(c->ulMaxTotalRetxTimeout / 60000);
  s.minRetransmitTimeout = static_cast<uint16_t>(c->MinRetransmitTimeout);
  s.lifeTimeoutMinutes = c->usNCLifeTimeoutMinutes;
  s.inactivityTimeoutMinutes =
      c->usNCLifeTimeoutMinutes != 0 && c->usNCLifeTimeoutMinutes < c->usNCInactivityTimeoutMinutes
          ? c->usNCLifeTimeoutMinutes
          : c->usNCInactivityTimeoutMinutes;
  s.delayAckTime = c->usNCDelayAckTime;
  std::memcpy(s.identity, c->sPermanentIdentifier, kHvxIdentityLength);
  s.versionLength = sizeof kHvxVersionText - 1;
  std::memcpy(s.version, kHvxVersionText, sizeof s.version);
  size_t length = 0;
  hvxEncodeFrame(s, nullptr, 0, f->bytes, kHvxSyncHeaderLength, &length);
  f->length = static_cast<uint32_t>(length);
  f->type = kHvxFrameSync;
  f->sequence = isn;
  f->sequenced = true;
  ++c->sHvxMib.ulOutSyncFrames;
  hvxChangeFlags(c, kHvxFlagSyncSent);
  return f;
}

HvxFrame* buildClose(HvxConnection* c, uint8_t type, uint32_t sequence, uint16_t extraFlags) {
  HvxFrame* f = hvxNewFrame(kHvxCloseHeaderLength);
  if (!f) return nullptr;
  HvxCloseFrame m{};
  m.header = {0, type, 0, sequence, c->ulPeerSeqNumExpected, c->ulNCDestinationAddress,
              static_cast<uint16_t>(kHvxFlagSourceId | kHvxFlagClient | extraFlags), 0};
  m.sourceId = c->ulNCSourceAddress;
  m.headerLength = kHvxCloseHeaderLength;
  m.terminateReason = c->ulTerminateReason;
  m.terminateStatus = static_cast<uint32_t>(c->nTerminateStatus);
  size_t length = 0;
  hvxEncodeFrame(m, nullptr, 0, f->bytes, kHvxCloseHeaderLength, &length);
  f->length = static_cast<uint32_t>(length);
  f->type = type;
  f->sequence = sequence;
  return f;
}

// The send queue drained after it was full: the session core may send again
// (0x1004, once per blocked spell).
void sendQueueRelief(HvxConnection* c) {
  rtLockAcquire(&c->sIndicationLock);
  rtLockAcquire(&c->sConnectionLock);
  const bool blocked = c->ulFlags & kHvxFlagSendBlocked;
  const uint32_t waiting = static_cast<uint32_t>(std::max(pktQueueDepth(hvxQueue(c, kHvxSWKQ)), 0));
  const bool relieved = blocked && waiting <= std::max<uint32_t>(c->ulWindowSizeTx, 1);
  if (relieved) c->ulFlags &= ~kHvxFlagSendBlocked;
  rtLockRelease(&c->sConnectionLock);
  rtLockRelease(&c->sIndicationLock);
  if (!relieved || !c->pBindingContext) return;
  HvxIndicationHead head{c->ulNCSourceAddress, 0, static_cast<ClientDevice*>(c->pBindingContext)};
  if (HvxIndication* block =
          hvxNewSessionIndication(HVX_IND_SEND_RESOURCES, c, 0, kStatusSuccess, &head, sizeof head, nullptr, 0, nullptr)) {
    hvxPostSessionIndication(c, block);
  }
}

// The payload of a frame as the send path puts it out: the control block
// and the RPC messages, compressed when the connection compresses and the
// result is worth keeping (the control block then travels inside the
// compressed data). *marker: the compression marker for the binding.
void compressBody(HvxConnection* c, std::vector<uint8_t>* body, uint8_t* marker) {
  *marker = 0;
  if (body->empty() || !hvxShouldCompress(c, body->size())) return;
  std::vector<uint8_t> packed;
  const Status s = hvxDeflatePayload(c, body->data(), body->size(), &packed);
  if (s != kStatusSuccess) {
    // The frame goes plain and compression stays off for the connection:
    // the peer's stream only ever sees what was compressed.
    HVX_TRACE(kHvxSendUnit);
    c->ulCompressionDeferredCnt = 0xFFFFFFF;
    return;
  }
  if (!hvxKeepCompressed(c, body->size(), packed.size() - kHvxCompressedHeaderLength)) return;
  c->sHvxMib.ullOutCompressedBytes += packed.size();
  c->sHvxMib.ullOutCompressibleBytes += body->size();
  ++c->sHvxMib.ulOutCompressedFrames;
  body->swap(packed);
  *marker = kHvxMarkerCompressed;
}

// A selective-acknowledgement bitmap for the frames missing between the
// expected sequence and the highest one received: bit d stands for
// expected + d, set when that frame has not arrived.
std::vector<uint8_t> buildSelackBitmap(HvxConnection* c) {
  const uint32_t window = std::max<uint32_t>(c->ulWindowSizeRx, 1);
  std::vector<uint8_t> bitmap(hvxSackBitmapBytes(window), 0);
  const HvxFramePathState& p = c->sFramePath;
  // Based where the acknowledgement stands: frames from there to the
  // expected one came in (they are on their way to delivery).
  const uint32_t ack = hvxAcknowledgement(c);
  const uint32_t arrived = c->ulPeerSeqNumExpected - ack;
  const int32_t ahead = static_cast<int32_t>(c->ulPeerHighestSeqRecv - ack);
  if (ahead <= 0 && !p.outOfOrderHead) return bitmap;
  uint32_t highest = ahead > 0 ? static_cast<uint32_t>(ahead) : 0;
  for (const HvxReceiveBlock* r = p.outOfOrderHead; r; r = r->orderNext) {
    const int32_t d = static_cast<int32_t>(r->header.sequence - ack);
    if (d > 0) highest = std::max(highest, static_cast<uint32_t>(d));
  }
  highest = std::min({highest, window - 1, static_cast<uint32_t>(bitmap.size() * 8 - 1)});
  // Every frame below the highest is missing but those held out of order.
  std::vector<bool> held(highest, false);
  for (uint32_t d = 0; d < std::min(arrived, highest); ++d) held[d] = true;
  for (const HvxReceiveBlock* r = p.outOfOrderHead; r; r = r->orderNext) {
    const uint32_t d = r->header.sequence - ack;
    if (d < highest) held[d] = true;
  }
  for (uint32_t d = 0; d < highest; ++d) {
    if (!held[d]) hvxSackMarkMissing(bitmap.data(), static_cast<uint32_t>(bitmap.size()), d);
  }
  return bitmap;
}

}  // namespace

// Whether frames beyond the expected one arrived (or wait out of order).
bool hvxSelackNothingMissing(const HvxConnection* c) {
  return static_cast<int32_t>(c->ulPeerHighestSeqRecv - c->ulPeerSeqNumExpected) < 1 && !c->sFramePath.outOfOrderHead;
}

// Whether a selective acknowledgement may go now: something is missing and
// no earlier one holds it back (that ends once the expected sequence
// reached what the earlier one covered, or after a quarter round trip).
bool hvxSelackAllowed(HvxConnection* c, uint64_t now) {
  if (hvxSelackNothingMissing(c)) return false;
  // Resends would be taken back as well while the pause lasts: the gap is
  // asked for once it ends (the timers look at it again).
  if (hvxReceiveHeldAtBound(c)) return false;
  if (!c->selackInhibited) return true;
  if (static_cast<int32_t>(c->ulPeerSeqNumExpected - c->selackInhibitUntilSeq) >= 0 ||
      now >= c->selackInhibitUntilTime) {
    c->selackInhibited = 0;
    c->selackSentCount = 0;
    return true;
  }
  return false;
}

// After a received frame was sequenced: a selective acknowledgement is
// asked for when one may go and no more received frames wait to be
// processed (the bitmap then names what the whole batch left missing),
// unless the acknowledgement is urgent; with nothing missing the inhibit
// ends. The timers ask for one a batch never got to.
void hvxSelackUpdate(HvxConnection* c) {
  if (hvxSelackNothingMissing(c)) {
    c->selackInhibited = 0;
    c->selackSentCount = 0;
    if (hvxLockedFlags(c) & kHvxFlagSelackWanted) hvxChangeFlags(c, 0, kHvxFlagSelackWanted);
    return;
  }
  if (!(hvxLockedFlags(c) & kHvxFlagAckUrgent) && hvxReceivedFramesWaiting()) return;
  if (hvxSelackAllowed(c, hvxFrameClockMs())) {
    hvxChangeFlags(c, kHvxFlagSelackWanted);
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
}

namespace {

// Bytes a protecting binding adds behind a body of `bodyBytes`: padding to
// its pad block, its trailer (type, padding count, checksum) and its tag; 0
// while the binding protects nothing (no trailer announced).
uint32_t hvxProtectionOverhead(const HvxSecBlockParams& p, uint32_t bodyBytes) {
  const uint32_t trailerSize = p.cbIntegrityCheck;  // checksum + 2
  if (trailerSize < 2) return 0;
  const uint32_t pad = p.cbEncPadBlock > 1 ? (p.cbEncPadBlock - (bodyBytes + trailerSize) % p.cbEncPadBlock) % p.cbEncPadBlock : 0;
  return pad + trailerSize + p.cbEncMac;
}

// Where the binding finds a built Data frame's parts: the header area of the
// binding message, the protected body (`bodyBytes` and `trailer` at the
// frame's end) and the associated data the peer's frame check gives it: the
// sender's connection id, the length, type and protected flags, and the
// binding block's head.
void notePartsForBinding(HvxConnection* c, HvxFrame* f, uint8_t* bindingBuffer, uint32_t bindingLength,
                         uint32_t bodyBytes, uint32_t trailer) {
  const uint32_t body = bodyBytes + trailer;
  f->hasBody = bodyBytes != 0;
  const uint8_t* block = nullptr;
  if (bindingBuffer && bindingLength) {
    block = f->bytes + f->length - body - hvxBindingBlockLength(bindingLength);
    f->bindingBuffer = bindingBuffer;
    f->headerArea = const_cast<uint8_t*>(block) + kHvxBindingHeadLength;
  }
  if (!trailer) return;
  f->protectedPart.data = f->bytes + f->length - body;
  f->protectedPart.length = body;
  f->reservedLength = trailer;
  uint8_t* r = f->aad;
  storeBe32(r, c->ulNCSourceAddress);
  storeBe16(r + 4, static_cast<uint16_t>(f->length));
  r[6] = f->type;
  storeBe16(r + 7, static_cast<uint16_t>(loadBe16(f->bytes + 16) & kHvxProtectedFlagsMask));
  f->aadLength = 9;
  if (block) {
    std::memcpy(r + 9, block, kHvxBindingHeadLength);
    f->aadLength = 13;
  }
}

// A Data frame (sequenced unless `unsequencedFlags`), with the control items
// and RPC messages taken from the queues when `carry`, and with a
// selective-acknowledgement bitmap when `selack` is given.
HvxFrame* buildData(HvxConnection* c, bool sequenced, uint16_t extraFlags, bool carry, bool* carried,
                   const std::vector<uint8_t>* selack = nullptr) {
  *carried = false;
  const uint32_t mtu = currentMtu(c);
  const uint32_t headerLength = kHvxDataHeaderLength + 4;
  uint32_t capacity = mtu > headerLength + 4 ? mtu - headerLength : 64;
  // Room for the largest record trailer of a protecting binding.
  if (const uint32_t most = hvxProtectionOverhead(c->secBlockParams, 0) + c->secBlockParams.cbEncPadBlock;
      c->secBlockParams.cbIntegrityCheck >= 2 && capacity > most + 64) {
    capacity -= most;
  }
  // A binding that only carries a footer (the compression marker, no
  // protection) gets room for it at the end of a payload.
  const uint32_t footer = c->hSecurityContext && c->secBlockParams.cbIntegrityCheck < 2
                              ? std::min<uint32_t>(c->secBlockParams.cbEncFooter, 64)
                              : 0;
  if (footer && capacity > footer + 64) capacity -= footer;
  std::vector<uint8_t> control;
  std::vector<uint8_t> payload;
  std::vector<RequestBlock*> sends;
  if (carry && (c->ulFlags & kHvxFlagControlAllowed) && !(c->ulFlags & kHvxFlagRedirectPending)) {
    std::vector<uint8_t> block(std::min<uint32_t>(capacity, 4096));
    HvxControlBlockWriter writer(block.data(), block.size());
    bool any = false;
    RequestBlock* r = nullptr;
    while (pktQueueRemoveHead(hvxQueue(c, kHvxINBQ), &r) >= 0 && r) {
      uint16_t type = 0, length = 0;
      if (r->data && r->length >= 4) {
        std::memcpy(&type, r->data, 2);
        std::memcpy(&length, r->data + 2, 2);
      }
      const Status s = (type & kHvxControlValueBit) ? writer.addValue(type, r->data + 4, length)
                                                    : writer.addShort(type, length);
      if (failed(s)) {
        pktQueueInsertHead(hvxQueue(c, kHvxINBQ), r);
        break;
      }
      any = true;
      pktComplete(r, kStatusSuccess);
    }
    size_t used = 0;
    if (any && writer.finish(&used) == kStatusSuccess) control.assign(block.begin(), block.begin() + used);
  }
  if (carry && (c->ulFlags & kHvxFlagRpcAllowed) && !(c->ulFlags & kHvxFlagPeerXoff)) {
    const uint32_t room = capacity > control.size() ? capacity - static_cast<uint32_t>(control.size()) : 0;
    RequestBlock* chain = room ? hvxDequeueBytes(hvxQueue(c, kHvxSWKQ), room) : nullptr;
    for (RequestBlock* r = chain; r;) {
      RequestBlock* next = r->nextFrame;
      r->nextFrame = nullptr;
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      if (hvxSendRequestBytes(r, &bytes, &length) &&
          static_cast<uint64_t>(bytes - r->data) + length <= r->length) {
        payload.insert(payload.end(), bytes, bytes + length);
        rtLockAcquire(&c->sConnectionLock);
        c->ulTxDataBuffered -= std::min(c->ulTxDataBuffered, length);
        rtLockRelease(&c->sConnectionLock);
        sends.push_back(r);
      } else {
        HVX_TRACE(kHvxSendUnit);
        pktComplete(r, kStatusHvxBadRequest);
      }
      r = next;
    }
  }
  if (!sends.empty()) sendQueueRelief(c);
  std::vector<uint8_t> binding;
  uint8_t* bindingBuffer = nullptr;
  if (sequenced && carry) {
    std::lock_guard<std::mutex> lock(g_bindingMessagesMu);
    auto it = bindingMessages().find(c->ulNCSourceAddress);
    if (it != bindingMessages().end() && !it->second.carried && it->second.bindingId == c->hSecurityContext) {
      // The binding writes the security header over these bytes
      // (authPostTxFrame's header area); a binding that does not keeps them.
      binding.assign(it->second.message, it->second.message + it->second.length);
      bindingBuffer = it->second.message;
      it->second.carried = true;
      it->second.sequence = c->ulNextSeqNum;
    }
  }
  *carried = !control.empty() || !payload.empty() || !binding.empty();
  if (!*carried && carry) {
    for (RequestBlock* r : sends) pktComplete(r, kStatusSuccess);
    return nullptr;
  }
  // The control block opens the payload; both may be compressed together.
  const bool hasControl = !control.empty();
  std::vector<uint8_t> body = std::move(control);
  body.insert(body.end(), payload.begin(), payload.end());
  uint8_t marker = 0;
  if (sequenced) compressBody(c, &body, &marker);
  if (hvxStateOf(c) >= kHvxStateTerminated) {
    // The compression streams could not be made: the connection ends.
    for (RequestBlock* r : sends) pktComplete(r, kStatusHvxConnectionEnding);
    *carried = false;
    return nullptr;
  }
  // The record trailer of a protecting binding goes behind the body, or the
  // footer of a binding that only carries one.
  const uint32_t bodyBytes = static_cast<uint32_t>(body.size());
  const uint32_t trailer = bodyBytes ? hvxProtectionOverhead(c->secBlockParams, bodyBytes) : 0;
  const uint32_t footerRoom = bodyBytes && !trailer ? footer : 0;
  body.resize(body.size() + trailer + footerRoom, 0);
  const uint32_t selackBytes = selack ? static_cast<uint32_t>(selack->size()) : 0;
  const uint32_t total = headerLength + static_cast<uint32_t>(body.size() + binding.size()) + selackBytes +
                         kHvxTimestampLength + 8 + 8;
  HvxFrame* f = hvxNewFrame(total);
  if (!f) {
    for (RequestBlock* r : sends) pktComplete(r, kStatusHvxNoMemory);
    return nullptr;
  }
  HvxDataFrameParts parts{};
  uint16_t flags = static_cast<uint16_t>(kHvxFlagSourceId | kHvxFlagClient | extraFlags);
  if (!sequenced) flags |= kHvxFlagUnsequenced;
  const uint32_t sequence = sequenced ? c->ulNextSeqNum : c->ulLastSeqNum + 1;
  parts.header = {0, kHvxFrameData, 0, sequence, c->ulPeerSeqNumExpected, c->ulNCDestinationAddress, flags, 0};
  parts.sourceId = c->ulNCSourceAddress;
  if (hasControl) {
    parts.controlBlock = body.data();
    parts.controlBlockLength = static_cast<uint32_t>(body.size());
  } else {
    parts.payload = body.empty() ? nullptr : body.data();
    parts.payloadLength = static_cast<uint32_t>(body.size());
  }
  if (selack) {
    parts.sackBitmap = selack->data();
    parts.sackBytes = selackBytes;
    parts.hasTimestamp = true;
    getSystemTimeFileTime(&parts.timestamp);
  }
  parts.bindingMessage = binding.empty() ? nullptr : binding.data();
  parts.bindingLength = static_cast<uint32_t>(binding.size());
  size_t length = 0;
  const Status s = hvxBuildDataFrame(parts, f->bytes, total, &length);
  for (RequestBlock* r : sends) pktComplete(r, failed(s) ? s : kStatusSuccess);
  if (failed(s)) {
    HVX_TRACE(kHvxSendUnit);
    heapFree(f);
    return nullptr;
  }
  f->length = static_cast<uint32_t>(length);
  f->type = kHvxFrameData;
  f->sequence = sequence;
  f->sequenced = sequenced;
  f->marker = marker;
  notePartsForBinding(c, f, bindingBuffer, static_cast<uint32_t>(binding.size()), bodyBytes + footerRoom, trailer);
  // A footer-only binding writes its footer into the last bytes it is handed.
  if (footerRoom) f->head.length = f->length;
  if (sequenced) {
    ++c->ulNextSeqNum;
    ++c->sHvxMib.ulOutDataFrames;
    c->ulBytesOutstanding += f->length;
  } else if (extraFlags & kHvxFlagHeartbeat) {
    ++c->ulTotalHeartBeatTx;
  } else {
    ++c->ulTotalAcksSent;
  }
  return f;
}

}  // namespace

// The end of the close: PostMortem once, the session core told, released;
// the kept close request completes with 0.
void hvxFinishClose(HvxConnection* c) {
  HvxFramePathState& p = c->sFramePath;
  if (!p.postMortemSent) {
    p.postMortemSent = true;
    hvxSetStateOf(c, kHvxStatePostMortem);
    if (HvxFrame* f = buildClose(c, kHvxFramePostMortem, c->ulLastSeqNum + 1, kHvxFlagUnsequenced)) {
      ++c->sHvxMib.ulOutPostMortemFrames;
      hvxTransmitFrame(c, f);
      heapFree(f);
    }
  }
  c->ulTerminateHow = 1;
  hvxSignalConnectionDown(c, 1, c->ulTerminateReason, c->nTerminateStatus);
  rtLockAcquire(&c->sConnectionLock);
  RequestBlock* close = c->pPendingCloseRequest;
  c->pPendingCloseRequest = nullptr;
  rtLockRelease(&c->sConnectionLock);
  if (close) pktComplete(close, kStatusSuccess);
  hvxSetStateOf(c, kHvxStateReleased);
  hvxDropFramePathState(c);
  hvxReleaseConnectionRecord(c, true);
}

void hvxSetPolicyMarkerValue(uint32_t marker) { g_policyMarker.store(marker, std::memory_order_release); }

namespace {

// Real-time requests queued when the step began, each one frame: through
// the binding when the connection has one.
void sendRealTimeFrames(HvxConnection* c) {
  if ((c->ulFlags & 0x10200000u) == 0 || (c->ulFlags & kHvxFlagRedirectPending)) return;
  int32_t queued = pktQueueDepth(hvxQueue(c, kHvxRTIQ));
  while (queued-- > 0 && hvxStateOf(c) == kHvxStateEstablished) {
    RequestBlock* r = nullptr;
    if (pktQueueRemoveHead(hvxQueue(c, kHvxRTIQ), &r) < 0 || !r) break;
    HvxRealTimeSendParameters p{};
    if (!r->data || r->length < sizeof p) {
      pktComplete(r, kStatusHvxBadRequest);
      continue;
    }
    std::memcpy(&p, r->data, sizeof p);
    if (p.length == 0 || r->length < sizeof p + p.length) {
      pktComplete(r, kStatusHvxStopping);  // an empty or short payload
      continue;
    }
    const bool integrity = hvxDefaults().realTimeIntegrity != 0;
    const uint32_t capacity = p.length + kHvxRtHeaderLength + kHvxRtIntegrityLength;
    HvxFrame* f = capacity < 65536 ? hvxNewFrame(capacity) : nullptr;
    size_t length = 0;
    if (!f || failed(hvxBuildRtFrame(c->ulNCDestinationAddress, p.flowTag, integrity, c->ulNCSourceAddress,
                                     r->data + sizeof p, p.length, f->bytes, capacity, &length))) {
      if (f) heapFree(f);
      pktComplete(r, capacity < 65536 ? makeStatus(0x80000001u) : kStatusHvxBadRequest);
      continue;
    }
    pktComplete(r, kStatusSuccess);
    f->length = static_cast<uint32_t>(length);
    f->type = kHvxFrameRealTime;
    f->realTime = true;
    const uint32_t binding = c->hSecurityContext;
    if (binding) {
      f->inBinding = true;
      const uint64_t sequence = ++c->sFramePath.realTimeSequence;
      if (failed(authPostTxRtFrame(c->ulNCSourceAddress, binding, reinterpret_cast<AuthEventRecord*>(f->authRecord),
                                   f, &f->head, c->ulNCSourceAddress, &sequence))) {
        heapFree(f);
      }
      continue;
    }
    if (succeeded(hvxSocketSend(c, f->bytes, f->length))) {
      c->sHvxMib.ullOutRTQORBytes += f->length;
      ++c->sHvxMib.ulOutRTQORPackets;
    }
    heapFree(f);
  }
}

}  // namespace

// --- abort and connection down ---------------------------------------------------------------

void hvxSignalConnectionDown(HvxConnection* c, uint32_t how, uint32_t reason, Status status) {
  rtLockAcquire(&c->sConnectionLock);
  if (c->ulFlags & kHvxFlagReleasedUpward) {
    rtLockRelease(&c->sConnectionLock);
    return;
  }
  if (c->ulTerminateReason == 0) c->ulTerminateReason = reason;
  if (c->nTerminateStatus == 0) c->nTerminateStatus = status;
  const bool first = !(c->ulFlags & kHvxFlagCloseRequested);
  c->ulFlags |= kHvxFlagCloseRequested | kHvxFlagReleasedUpward;
  const bool owned = c->pBindingContext != nullptr;
  rtLockRelease(&c->sConnectionLock);
  if (first && owned) {
    HvxDisconnectData d{};
    d.head.connectionHandle = c->ulNCSourceAddress;
    d.head.reason = c->ulTerminateReason;
    d.head.device = static_cast<ClientDevice*>(c->pBindingContext);
    d.how = how;
    d.status = c->nTerminateStatus;
    d.peerAddress = c->sPeerAddress;
    if (HvxIndication* block = hvxNewSessionIndication(HVX_IND_DISCONNECTED, c, c->ulTerminateReason,
                                                    c->nTerminateStatus, &d, sizeof d, nullptr, 0, nullptr)) {
      hvxPostSessionIndication(c, block);
    }
    ++c->sHvxMib.ulDisconnectsUp;
  }
}

namespace {

void sendAbortFrame(HvxConnection* c) {
  HvxAbortFrame a{};
  a.header = {0, kHvxFrameAbort, 0, c->ulNextSeqNum, c->ulPeerLastSeqNumAck, c->ulNCDestinationAddress,
              static_cast<uint16_t>(kHvxFlagSourceId | kHvxFlagClient), 0};
  a.sourceId = c->ulNCSourceAddress;
  a.headerLength = kHvxCloseHeaderLength;
  a.reason = mapDisconnectReasonForPeer(c->ulTerminateReason, c->ulPeerBinaryHvxVersion);
  a.status = static_cast<uint32_t>(c->nTerminateStatus);
  uint8_t bytes[kHvxCloseHeaderLength];
  size_t length = 0;
  hvxEncodeFrame(a, nullptr, 0, bytes, sizeof bytes, &length);
  hvxSealFrame(bytes, length, reinterpret_cast<const uint8_t*>(c->sPermanentIdentifier));
  for (int i = 0; i < 2; ++i) hvxSocketSend(c, bytes, static_cast<uint32_t>(length));
  c->sHvxMib.ullBytesOut += 36;
  ++c->sHvxMib.ulOutAbortFrames;
}

}  // namespace

// --- redirect: the Abort to the old server ---------------------------------------------------
void hvxSendRedirectAbort(HvxConnection* c, Status status, uint32_t reason) {
  c->ulTerminateReason = reason;
  c->nTerminateStatus = status;
  sendAbortFrame(c);
  c->ulTerminateReason = 0;
  c->nTerminateStatus = 0;
}

void hvxNoteEndingState(HvxConnection* c) {
  const uint16_t s = hvxStateOf(c);
  if (s < kHvxStateTerminated) c->sFramePath.stateBeforeEnd = s;
}

void hvxAbortConnection(HvxConnection* c, Status status, uint32_t reason) {
  uint16_t previous = hvxStateOf(c);
  if (previous & kHvxStateReleased) return;
  if (previous == kHvxStateTerminated && c->sFramePath.stateBeforeEnd) previous = c->sFramePath.stateBeforeEnd;
  hvxSetStateOf(c, kHvxStateTerminated);
  rtLockAcquire(&c->sConnectionLock);
  if (c->ulTerminateReason == 0) c->ulTerminateReason = reason;
  if (c->nTerminateStatus == 0) c->nTerminateStatus = status;
  c->ulTerminateHow = 1;
  // The peer is told whenever it knows the connection; the "no upward
  // notices" flag of an aborting close concerns the session core, not it.
  const bool peerKnows = (previous == 3 || previous > kHvxStateSyncSent) && c->ulNCDestinationAddress != 0 &&
                         !(c->ulFlags2 & kHvxFlag2IncompleteEnded);
  rtLockRelease(&c->sConnectionLock);
  if (peerKnows && previous < kHvxStateTerminated) sendAbortFrame(c);
  hvxSignalConnectionDown(c, 1, reason, status);
  rtLockAcquire(&c->sConnectionLock);
  RequestBlock* close = c->pPendingCloseRequest;
  c->pPendingCloseRequest = nullptr;
  rtLockRelease(&c->sConnectionLock);
  if (close) pktComplete(close, kStatusSuccess);
  hvxDropFramePathState(c);
  hvxReleaseConnectionRecord(c, true);
}

// --- send step ---------------------------------------------------------------------------------

// The hold of a selective acknowledgement ended: a timer pass looks at the
// gaps again.
uint32_t hvxSelackHoldEnded(void*, void*, uint64_t) {
  if (hvxEngineStarted()) hvxQueueTick();
  return 0;
}

namespace {

// An unsequenced acknowledgement with the bitmap of the frames missing;
// further ones are held back until the gap it names is filled or a quarter
// round trip passed.
void sendSelectiveAck(HvxConnection* c) {
  const uint64_t now = hvxFrameClockMs();
  if (!hvxSelackAllowed(c, now)) {
    // Still held back: the wish stays while frames are missing, for the
    // next acknowledgement once the hold ends.
    if (hvxSelackNothingMissing(c)) hvxChangeFlags(c, 0, kHvxFlagSelackWanted);
    return;
  }
  const std::vector<uint8_t> bitmap = buildSelackBitmap(c);
  bool carried = false;
  HvxFrame* f = buildData(c, false, 0, false, &carried, &bitmap);
  hvxChangeFlags(c, 0, kHvxFlagSelackWanted | kHvxFlagAckOwed | kHvxFlagAckNow | kHvxFlagAckUrgent);
  if (!f) return;
  if (!c->selackInhibited) {
    c->selackInhibited = 1;
    c->selackSentCount = 1;
    c->selackInhibitUntilTime = now + std::max<uint32_t>(c->SmoothedRTT, 7) / 4;
    // The timers look at the gap again when the hold ends (a timer already
    // pending for another connection does as well).
    tmrSchedule(&hvxFramePaths().selackHoldEnd, hvxSelackHoldEnded, nullptr, nullptr,
                static_cast<uint32_t>(std::max<uint64_t>(c->selackInhibitUntilTime - now, 1)), 0);
  } else {
    ++c->selackSentCount;
  }
  const uint32_t windowEnd = c->ulPeerSeqNumExpected + c->ulWindowSizeRx - 1;
  c->selackInhibitUntilSeq =
      static_cast<int32_t>(c->ulPeerHighestSeqRecv - windowEnd) < 0 ? c->ulPeerHighestSeqRecv : windowEnd;
  postFrame(c, f);
}

}  // namespace

Status hvxSendFrames(HvxConnection* c) {
  if (c->ulSignature != kHvxSignature) {
    HVX_TRACE(kHvxSendUnit);
    return kStatusHvxBadRequest;
  }
  // The whole frames of this pass leave together at its end (or before any
  // other datagram).
  SendBatchScope batch;
  const uint16_t s = hvxStateOf(c);
  if (s == kHvxStateTerminated) {
    hvxAbortConnection(c, c->nTerminateStatus, c->ulTerminateReason);
    return kStatusSuccess;
  }
  if (s == kHvxStateIdle) {
    rtLockAcquire(&c->sConnectionLock);
    const uint32_t configure = c->ulConfigureFlags;
    rtLockRelease(&c->sConnectionLock);
    if (configure != 0) {
      if ((configure & 7) == kHvxConfigureSendPending) {
        // The connection names no entity: the binding takes the users there are.
        // The binding's id is written into the connection before the binding
        // starts: its first message can reach the engine before
        // authNewBinding returns, and is only taken for the connection's
        // own binding.
        const Status b = authNewBinding(c->ulNCSourceAddress, c->sPermanentIdentifier, &c->hSecurityContext, 0x30002,
                                        (c->ulFlags2 & 0x2000) ? 1 : 0, (c->ulFlags2 & 0x1000) ? 1 : 0,
                                        kAuthBindingNoEntity, 0);
        if (failed(b)) {
          HVX_TRACE(kHvxSendUnit);
          c->hSecurityContext = 0;
          hvxEndConnection(c, b, 2, 0);
          return kStatusHvxQueueFull;
        }
        ++c->sHvxMib.ulSsiBinds;
        rtLockAcquire(&c->sConnectionLock);
        const uint32_t binding = c->hSecurityContext;
        c->ulConfigureFlags &= ~kHvxConfigureSendPending;
        rtLockRelease(&c->sConnectionLock);
        if (c->ulFlags2 & kHvxFlag2RedirectCheckDone) authPostNoRedirection(binding);
      }
      rtLockAcquire(&c->sConnectionLock);
      const bool ready = c->ulConfigureFlags == 0;
      rtLockRelease(&c->sConnectionLock);
      if (!ready) return kStatusSuccess;
    }
    hvxSetStateOf(c, kHvxStateConnecting);
    hvxPostIndication(HVX_IND_CONNECTING, c, 0, kStatusSuccess, nullptr, 0);
  }
  switch (hvxStateOf(c)) {
    case kHvxStateConnecting: {
      HvxFrame* f = buildSync(c);
      if (!f) {
        hvxEndConnection(c, kStatusHvxQueueFull, 2, 0);
        return kStatusHvxNoMemory;
      }
      hvxSetStateOf(c, kHvxStateSyncSent);
      f->waitMs = c->usHvxSyncRetransmitTime ? c->usHvxSyncRetransmitTime : hvxRetransmitBaseMs(c);
      postFrame(c, f);
      hvxFlushSecuredFrames(c);
      return kStatusSuccess;
    }
    case kHvxStateSyncSent:
      hvxFlushSecuredFrames(c);
      return kStatusSuccess;
    case kHvxStateEstablished:
    case kHvxStateClosing:
      break;
    default:
      hvxFlushSecuredFrames(c);
      return kStatusSuccess;
  }
  // The policy's marking changed: the peer hears of it in a control item
  // (4-byte value, or none when the marking is unset).
  const uint32_t marker = g_policyMarker.load(std::memory_order_acquire);
  if (marker != c->ulPolicyDefaultDscpEcn) {
    c->ulPolicyDefaultDscpEcn = marker;
    uint8_t value[4];
    storeBe32(value, marker);
    if (failed(hvxQueueControlRecord(c, kHvxControlDscpEcn, markingUnset(marker) ? nullptr : value,
                                     markingUnset(marker) ? 0 : 4))) {
      HVX_TRACE(kHvxSendUnit);
    }
  }
  sendRealTimeFrames(c);
  hvxFlushSecuredFrames(c);
  if ((hvxLockedFlags(c) & kHvxFlagSelackWanted) && hvxStateOf(c) == kHvxStateEstablished) sendSelectiveAck(c);
  uint32_t built = 0;
  for (;;) {
    if (hvxStateOf(c) != kHvxStateEstablished && hvxStateOf(c) != kHvxStateClosing) break;
    if (c->ulCurrentWindowTx > c->ulMaxScalableWindowTx && c->ulMaxScalableWindowTx) {
      c->ulCurrentWindowTx = c->ulWindowSizeTx;
    }
    const int32_t room =
        static_cast<int32_t>(c->ulCurrentWindowTx + c->ulLastSeqNumAckedByPeer - c->ulNextSeqNum);
    // Other threads change the flag word under the lock (a close, for one).
    const uint32_t flagsNow = hvxLockedFlags(c);
    const bool owed = flagsNow & (kHvxFlagAckOwed | kHvxFlagHeartbeatDue | 0x800);
    uint16_t extra = 0;
    if (room <= 0) hvxChangeFlags(c, kHvxFlagWindowFull);
    if (room == 1 && !(flagsNow & 0x8810)) {
      const uint32_t threshold = c->ulWindowSizeTx >= 64 ? 16 : std::max<uint32_t>(c->ulWindowSizeTx, 15) / 4;
      if (c->ulCurrentWindowTx < threshold) extra |= kHvxFlagCongestion;
    }
    if (hvxStateOf(c) == kHvxStateClosing) {
      if (room <= 0) break;
      HvxFramePathState& p = c->sFramePath;
      HvxFrame* m = buildClose(c, kHvxFrameMortis, c->ulNextSeqNum, 0);
      if (!m) break;
      m->sequenced = true;
      p.mortisSequence = c->ulNextSeqNum++;
      p.mortisSent = true;
      p.closeDeadlineMs = hvxFrameClockMs() + std::max<uint32_t>(3 * hvxRetransmitBaseMs(c), 2000);
      ++c->sHvxMib.ulOutMortisFrames;
      hvxSetStateOf(c, kHvxStateMortisSent);
      m->waitMs = hvxRetransmitBaseMs(c);
      postFrame(c, m);
      break;
    }
    const bool heartbeat = flagsNow & kHvxFlagHeartbeatDue;
    bool carried = false;
    HvxFrame* f = nullptr;
    if (room > 0) {
      f = buildData(c, true, extra, true, &carried);
      if (!f && carried) {
        hvxEndConnection(c, kStatusHvxQueueFull, 2, 0);
        return kStatusHvxNoMemory;
      }
    }
    if (!f) {
      if (!owed) break;
      uint16_t flags = 0;
      if (heartbeat) flags = kHvxFlagHeartbeat | ((flagsNow & kHvxFlagAnswerAtOnce) ? kHvxFlagCongestion : 0);
      f = buildData(c, false, flags, false, &carried);
      hvxChangeFlags(c, 0, kHvxFlagAckOwed | kHvxFlagHeartbeatDue | kHvxFlagAckNow | kHvxFlagAckUrgent);
      if (!f) break;
      postFrame(c, f);
      break;
    }
    f->waitMs = hvxRetransmitBaseMs(c);
    hvxChangeFlags(c, 0, kHvxFlagAckOwed | kHvxFlagAckNow | kHvxFlagAckUrgent);
    if (failed(postFrame(c, f))) return kStatusSuccess;
    if (++built >= std::max<uint32_t>(c->ulWindowSizeTx, 1)) {
      hvxScheduleConnection(c, kHvxWorkSend, 0);
      break;
    }
  }
  hvxFlushSecuredFrames(c);
  return kStatusSuccess;
}

// --- the binding's transmit completion -------------------------------------------------------

namespace {

// Wake-ups held while a binding completes a run of frames on its thread:
// the connections (and the work each needs) to wake when the run ends.
struct HeldWakeups {
  int depth = 0;
  uint32_t count = 0;
  uint32_t handles[16];
  uint32_t work[16];
};
thread_local HeldWakeups t_heldWakeups;

}  // namespace

// Wakes the connection for `work`, or notes it while wake-ups are held.
void hvxWakeForCompletion(HvxConnection* c, uint32_t work) {
  HeldWakeups& h = t_heldWakeups;
  if (h.depth > 0) {
    const uint32_t handle = c->ulNCSourceAddress;
    for (uint32_t i = 0; i < h.count; ++i) {
      if (h.handles[i] == handle) {
        h.work[i] |= work;
        return;
      }
    }
    if (h.count < std::size(h.handles)) {
      h.handles[h.count] = handle;
      h.work[h.count++] = work;
      return;
    }
  }
  hvxScheduleConnection(c, work, 0);
}

void hvxHoldFrameWakeupsInternal() { ++t_heldWakeups.depth; }

void hvxReleaseFrameWakeupsInternal() {
  HeldWakeups& h = t_heldWakeups;
  if (h.depth == 0 || --h.depth > 0) return;
  const uint32_t count = h.count;
  h.count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    HvxConnection* c = hvxLookupConnection(h.handles[i], kHvxLookupOutsideRef | kHvxLookupHeapRef);
    if (!c) continue;
    hvxScheduleConnection(c, h.work[i], 0);
    hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  }
}

void hvxTxFrameCompleteInternal(uint32_t handle, uint32_t bindingId, void* frame, Status status) {
  auto* f = static_cast<HvxFrame*>(frame);
  if (!f) return;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) {
    heapFree(f);
    return;
  }
  if (status == kStatusSuccess && hvxStateOf(c) < kHvxStateDying && bindingId == c->hSecurityContext) {
    if (pktQueueInsertTail(hvxQueue(c, kHvxSECT), &f->head) < 0) {
      heapFree(f);
    } else {
      hvxWakeForCompletion(c, kHvxWorkSend);
    }
  } else {
    // A numbered frame lost here would leave a hole the peer waits for forever.
    const bool numbered = f->sequenced;
    heapFree(f);
    if (numbered && status != kStatusAuthFrameCancelled && hvxStateOf(c) < kHvxStateTerminated) {
      HVX_TRACE(kHvxSendUnit);
      hvxTerminateConnection(handle, 2, status == kStatusSuccess ? kStatusHvxBadRequest : status);
    }
  }
  hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
}

void hvxTxRtFrameCompleteInternal(uint32_t handle, void* frame, Status status) {
  auto* f = static_cast<HvxFrame*>(frame);
  if (!f) return;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  HvxMib& engineMib = hvxGlobalStatistics();
  if (c && status == kStatusSuccess && hvxStateOf(c) < kHvxStateDying) {
    if (pktQueueInsertTail(hvxQueue(c, kHvxSECT), &f->head) < 0) {
      heapFree(f);
    } else {
      hvxScheduleConnection(c, kHvxWorkSend, 0);
    }
  } else {
    uint32_t HvxMib::*counter = !c || hvxStateOf(c) >= kHvxStateDying ? &HvxMib::rtqorUnassociatedFrames
                                : status == makeStatus(0x80070024u)  ? &HvxMib::rtqorSecurityNoKeys
                                                                      : &HvxMib::rtqorSecurityRejects;
    if (c) __atomic_add_fetch(&(c->sHvxMib.*counter), 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&(engineMib.*counter), 1, __ATOMIC_RELAXED);
    heapFree(f);
  }
  if (c) hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
}

Status hvxSendBindingMessageInternal(uint32_t handle, uint32_t bindingId, uint8_t* message, uint32_t length) {
  if (!message || length == 0 || length > 32768) return kStatusHvxBadRequest;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) return kStatusHvxBadRequest;
  Status result = kStatusHvxBadRequest;
  if (hvxStateOf(c) < kHvxStateDying && bindingId != 0 && bindingId == c->hSecurityContext) {
    std::lock_guard<std::mutex> lock(g_bindingMessagesMu);
    // One message outstanding per connection.
    if (bindingMessages().emplace(handle, PendingBindingMessage{message, length, bindingId, false, 0}).second) {
      result = kStatusSuccess;
    }
  }
  if (result == kStatusSuccess) hvxScheduleConnection(c, kHvxWorkSend, 0);
  hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  return result;
}

Status hvxSendDatagramRequest(uint32_t handle, uint32_t length) {
  struct Notice {
    RequestBlock head;
    HvxSendParameters p;
    uint8_t rpc[8];
  };
  auto* n = static_cast<Notice*>(heapAlloc(fastHeap(), sizeof(Notice), 0));
  if (!n) return makeStatus(0x80000001u);
  std::memset(n, 0, sizeof *n);
  n->head.requestCode = HVX_REQ_SEND;
  n->head.data = reinterpret_cast<uint8_t*>(&n->p);
  n->head.length = sizeof n->p + sizeof n->rpc;
  n->p = {handle, 0, sizeof n->rpc};
  // The RPC header: type, flags, sequence and payload length, each 16 bits
  // with the low byte first.
  const uint16_t header[4] = {60, 0, 55555, static_cast<uint16_t>(length)};
  for (int i = 0; i < 4; ++i) {
    n->rpc[2 * i] = static_cast<uint8_t>(header[i]);
    n->rpc[2 * i + 1] = static_cast<uint8_t>(header[i] >> 8);
  }
  const Status s = krv::hvx::hvxDispatchRequest(&n->head);
  if (s < 0 && n->head.ownerQueue == nullptr) heapFree(n);
  return s;
}

}  // namespace krv::hvx
