// Open, send, receive and timers of tunnel connections (see hvx_frame_path.h).
#include "common/hvx/engine/hvx_frame_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/security/auth_new/auth_services.h"
#include "common/hvx/engine/hvx_connection.h"
#include "common/hvx/engine/hvx_reliability.h"
#include "common/hvx/engine/hvx_reliability_events.h"
#include "common/hvx/engine/hvx_compression.h"
#include "common/hvx/engine/hvx_echo.h"
#include "common/hvx/engine/hvx_link_selection.h"
#include "common/hvx/engine/hvx_mtu_test.h"
#include "common/hvx/engine/hvx_engine.h"
#include "common/hvx/engine/hvx_engine_events.h"
#include "common/hvx/engine/hvx_peer_address.h"
#include "common/hvx/engine/hvx_reachability.h"
#include "common/hvx/engine/hvx_redirect.h"
#include "common/hvx/engine/hvx_roaming.h"
#include "common/hvx/engine/hvx_settings.h"
#include "common/hvx/engine/hvx_socket_manager.h"
#include "common/hvx/hvx_compressed_payload.h"
#include "common/hvx/hvx_control_block.h"
#include "common/hvx/hvx_extensions.h"
#include "common/hvx/hvx_frame.h"
#include "common/hvx/hvx_frame_builder.h"
#include "common/hvx/hvx_frame_precheck.h"
#include "common/hvx/hvx_frame_validate.h"
#include "common/hvx/hvx_identity.h"
#include "common/hvx/hvx_rt_frame.h"
#include "common/hvx/hvx_services.h"
#include "common/hvx/hvx_version.h"
#include "common/hvx/hvx_wire.h"
#include "provider/session/session_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/heap.h"
#include "runtime/core/time_functions.h"
#include "runtime/core/timer.h"
#include "sil/sock/socket.h"

namespace krv::hvx {

namespace {

constexpr const char* kFramePathUnit = "hvxframe";
// Room for the binding's record of one frame (authTxFrameRecordSize); a
// binding that asks for more is refused its frames rather than overrunning.
constexpr uint32_t kAuthRecordBytes = 256;
constexpr uint32_t kMaxPieces = 256;
constexpr uint16_t kDefaultServerPort = 5008;
constexpr uint64_t kHvxIdleWindowMs = 60000;

uint64_t nowMs() { return processClock().monotonicNs() / 1000000u; }

bool zeroIdentity(const void* p) {
  static const uint8_t zero[kHvxIdentityLength] = {};
  return std::memcmp(p, zero, kHvxIdentityLength) == 0;
}

// A frame built by the send step: its bytes in wire order (check field
// zero until transmission), kept while outstanding.
struct TxFrame {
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
  alignas(8) uint8_t authRecord[kAuthRecordBytes];
  alignas(8) uint8_t bytes[];
};

TxFrame* newTxFrame(uint32_t capacity) {
  auto* f = static_cast<TxFrame*>(heapAlloc(utilityHeap(), sizeof(TxFrame) + capacity, 0));
  if (!f) return nullptr;
  std::memset(f, 0, sizeof(TxFrame));
  f->head.data = f->bytes;
  f->head.length = capacity;
  return f;
}

// A received datagram: the bytes as they came, then (after checks) the
// located payload for the binding and delivery.
struct RxFrame {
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
  alignas(8) uint8_t authRecord[kAuthRecordBytes];
  alignas(8) uint8_t bytes[];
};

RxFrame* newRxFrame(uint32_t length) {
  auto* f = static_cast<RxFrame*>(heapAlloc(fastHeap(), sizeof(RxFrame) + length + 8, 0));
  if (!f) return nullptr;
  std::memset(f, 0, sizeof(RxFrame));
  f->length = length;
  return f;
}

// State of a connection that only the frame paths use, by handle (engine thread).
struct Fragments {
  uint16_t total = 0;
  uint32_t bytes = 0;
  std::map<uint16_t, std::vector<uint8_t>> pieces;  // by offset
};
struct PathState {
  std::map<uint32_t, RxFrame*> outOfOrder;  // by sequence distance base: absolute sequence
  std::map<uint32_t, Fragments> fragments;  // by sequence
  uint64_t ackDueMs = 0;
  uint64_t closeDeadlineMs = 0;
  uint32_t mortisSequence = 0;
  bool mortisSent = false;
  bool postMortemSent = false;
  uint64_t lastRxMs = 0;
  uint32_t sinceAck = 0;
  bool ackAtOnce = false;  // the periodic acknowledgement leaves before the next received datagram
  uint64_t heartbeatNotBeforeMs = 0;
  uint64_t linkSelectionDueMs = 0;  // next periodic decision of link selection
  uint64_t keepAliveDueMs = 0;
  uint32_t keepAliveFlags = 0;
  uint32_t keepAlivesFired = 0;
  uint64_t incompleteDueMs = 0;
  uint64_t idleWindowDueMs = 0;  // the idle-window check (every 60 s until the connection carried data)
  bool xoffSent = false;
  // Received work waits in RWKQ because the session core's queue was full
  // (not because the session core asked for a pause).
  bool heldForRoom = false;
  uint64_t realTimeSequence = 0;
  uint16_t stateBeforeEnd = 0;  // set when the connection is ended by request
  // Selective acknowledgements we send: after one, further ones are held
  // back until the expected sequence reaches untilSequence or the clock
  // passes untilMs.
  bool selackInhibited = false;
  uint32_t selackSentCount = 0;
  uint64_t selackInhibitUntilMs = 0;
  uint32_t selackInhibitUntilSeq = 0;
  uint32_t appliedTypeOfService = 0;  // the marking this connection last put on its socket (0: the system's)
  const void* markedSocket = nullptr;  // that socket (a reopened one starts with the system's again)
};

struct FramePathGlobals {
  std::unordered_map<uint32_t, PathState> states;  // engine thread
  TimerHandle tick = 0;
  TimerHandle selackHoldEnd = 0;  // a timer pass when a selective ack's hold ends
  bool running = false;
  std::vector<uint32_t> handles;  // live connections of the frame paths
};

FramePathGlobals& paths() {
  static FramePathGlobals g;
  return g;
}

PathState& pathState(HvxConnection* c) { return paths().states[c->ulNCSourceAddress]; }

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

void dropPathState(uint32_t handle) {
  {
    std::lock_guard<std::mutex> lock(g_bindingMessagesMu);
    bindingMessages().erase(handle);  // the binding frees its message with the connection
  }
  auto& g = paths();
  auto it = g.states.find(handle);
  if (it == g.states.end()) return;
  for (auto& [seq, f] : it->second.outOfOrder) heapFree(f);
  g.states.erase(it);
}

void setFlags(HvxConnection* c, uint32_t set, uint32_t clear = 0) {
  rtLockAcquire(&c->sConnectionLock);
  c->ulFlags |= set;
  c->ulFlags &= ~clear;
  rtLockRelease(&c->sConnectionLock);
}

// The next sequence expected from the peer moves on (under the lock: the
// dispatcher reads it).
void advanceExpected(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  ++c->ulPeerSeqNumExpected;
  rtLockRelease(&c->sConnectionLock);
}

// The flag word as other threads leave it (they change it under the lock).
uint32_t lockedFlags(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  const uint32_t flags = c->ulFlags;
  rtLockRelease(&c->sConnectionLock);
  return flags;
}

uint16_t state(const HvxConnection* c) { return __atomic_load_n(&c->usNCState, __ATOMIC_ACQUIRE); }
void setState(HvxConnection* c, uint16_t s) { __atomic_store_n(&c->usNCState, s, __ATOMIC_RELEASE); }

// An indication to the session core in the record its Parts read: the
// engine's indication head (handle, reason, status, context) around data
// that begins with `record` (recordLength bytes) and goes on with the
// payload. *payloadAt: where the payload lies in the block.
HvxIndication* newSessionIndication(uint32_t code, HvxConnection* c, uint32_t reason, Status status,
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

// A received RPC frame's payload as the session core dispatches it: the
// data record (handle, context, one message block, its length twice, the
// messages) and the bytes.
HvxIndication* newReceivedIndication(HvxConnection* c, const uint8_t* payload, uint32_t length) {
  RpcDataRecord record{};
  record.connectionHandle = c->ulNCSourceAddress;
  record.device = static_cast<ClientDevice*>(c->pBindingContext);
  record.messageCount = 1;
  record.totalLength = record.remainingLength = length;
  uint8_t* at = nullptr;
  HvxIndication* block =
      newSessionIndication(HVX_IND_RECEIVED, c, 0, kStatusSuccess, &record, sizeof record, payload, length, &at);
  if (block) reinterpret_cast<RpcDataRecord*>(block->head.data)->messages = at;
  return block;
}

void postSessionIndication(HvxConnection* c, HvxIndication* block) {
  if (failed(rpcQueueRequest(&block->head, 0))) {
    HVX_TRACE(kFramePathUnit);
    pktComplete(&block->head, kStatusHvxQueueFull);  // no routine: freed
    (void)c;
  }
}

}  // namespace

void hvxPostSessionRecord(uint32_t code, HvxConnection* c, const void* record, uint32_t length) {
  if (HvxIndication* block = newSessionIndication(code, c, 0, kStatusSuccess, record, length, nullptr, 0, nullptr)) {
    postSessionIndication(c, block);
  }
}

namespace {

// --- link selection stand-in: the source address ------------------------------------------------

// The local address the system would use to reach the server.
bool routeSource(const SilSockAddress& server, SilSockAddress* out) {
  uint32_t linkMtu = 0;
  return hvxRouteSource(server, out, &linkMtu);
}

// --- socket send ----------------------------------------------------------------------------------

Status socketSendTo(SILSock::CSocket* socket, const uint8_t* bytes, uint32_t length, const SilSockAddress& to) {
  SILSock::CSGBuffer* buffer = nullptr;
  Status s = SILSock::createSGBuffer(hvxSocketProvider(), const_cast<uint8_t*>(bytes), length, &buffer);
  if (failed(s)) return s;
  s = SILSock::sendTo(socket, buffer, nullptr, &to, 0, nullptr, nullptr);
  SILSock::release(buffer);
  return s;
}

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
  PathState& p = paths().states[c->ulNCSourceAddress];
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
    HVX_TRACE(kFramePathUnit);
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
    HVX_TRACE(kFramePathUnit);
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
    HVX_TRACE(kFramePathUnit);
    // The path is gone (the interface went down): look for another.
    if (!(lockedFlags(c) & kHvxFlagUnreachable) && state(c) >= kHvxStateEstablished && state(c) < kHvxStateDying) {
      hvxSetUnreachable(c, "Send complete error");
      hvxRequestRouteCalculation(c, 0);
    }
  } else {
    c->sHvxMib.ullBytesOut += length;
    c->ulLastPacketTimeStampTx = static_cast<uint32_t>(nowMs());
  }
}

// Sends one datagram through the socket of the connection's source address.
Status socketSendNow(HvxConnection* c, const uint8_t* bytes, uint32_t length) {
  if (!hvxSockets()) return kStatusHvxStopping;
  SILSock::CSocket* socket = connectionSocket(c);
  if (!socket) return makeStatus(0x80150015u);
  const Status s = socketSendTo(socket, bytes, length, c->sPeerAddress);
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

// Sends through the socket of the connection's source address, after what a
// batch gathered (datagrams leave in the order they were sent).
Status socketSend(HvxConnection* c, const uint8_t* bytes, uint32_t length) {
  flushSendBatch();
  return socketSendNow(c, bytes, length);
}

// A whole frame: gathered when a batch scope is open, else sent at once.
Status socketSendBatched(HvxConnection* c, const uint8_t* bytes, uint32_t length) {
  SendBatch& b = t_sendBatch;
  // A frame larger than the batch's room (an MTU set near 64 KB) leaves alone.
  if (b.depth == 0 || length == 0 || length > kBatchBytes || g_segmentationRefused.load(std::memory_order_relaxed)) {
    return socketSend(c, bytes, length);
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

// --- transmit step ------------------------------------------------------------------------------

// One transmission of a frame: acknowledgement, transmission count, check,
// then whole or in pieces.
Status transmitFrame(HvxConnection* c, TxFrame* f) {
  if (f->inBinding) return kStatusHvxBadRequest;
  uint8_t* b = f->bytes;
  if (f->type != kHvxFrameAbort) {
    // Under the lock: the dispatcher reads both to decide whether to wake us.
    rtLockAcquire(&c->sConnectionLock);
    const uint32_t ack = c->ulPeerLastSeqNumAck = c->ulPeerSeqNumExpected;
    rtLockRelease(&c->sConnectionLock);
    hvxPutBe32(b + 8, ack);
  }
  b[3] = f->transmissions;
  f->rttSample = f->transmissions == 0;
  f->transmissions = static_cast<uint8_t>(std::min<uint32_t>(f->transmissions + 1u, 255u));
  f->lastSendMs = nowMs();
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
  setFlags(c, 0, kHvxFlagAckOwed);  // locked: other threads change flag words too
  paths().states[c->ulNCSourceAddress].sinceAck = 0;
  if (f->length <= mtu || !(c->ulFlags & kHvxFlagFragmentsAllowed) || f->type == kHvxFrameSync) {
    // A frame above the MTU leaves alone: the system may refuse a segment
    // size the path cannot carry.
    return f->length <= mtu ? socketSendBatched(c, b, f->length) : socketSend(c, b, f->length);
  }
  // Pieces: the whole frame (its own header included) cut into MTU - 28 byte pieces.
  const uint32_t piece = mtu - kHvxFragmentHeaderLength;
  const uint32_t count = (f->length + piece - 1) / piece;
  const uint32_t first = sent + 1 >= 4 ? (sent + 1) % count : 0;
  const uint16_t frameFlags = hvxGetBe16(b + 16);
  const uint8_t* idForPieces = f->type == kHvxFrameEstablished ? nullptr : checkIdentity(c, b, f->type);
  std::vector<uint8_t> out(mtu);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = (first + i) % count;
    const uint32_t offset = index * piece;
    const uint32_t n = std::min(piece, f->length - offset);
    uint16_t flags = static_cast<uint16_t>(0x0140 | (frameFlags & 0x0007));
    if (offset != 0 && i != count - 1) flags &= ~kHvxFlagCongestion;
    std::memcpy(out.data(), b, 16);
    hvxPutBe16(out.data(), static_cast<uint16_t>(n + kHvxFragmentHeaderLength));
    out[2] = kHvxFrameFragment;
    hvxPutBe16(out.data() + 16, flags);
    out[18] = out[19] = 0;
    hvxPutOpaque32(out.data() + 20, c->ulNCSourceAddress);
    hvxPutBe16(out.data() + 24, static_cast<uint16_t>(f->length));
    hvxPutBe16(out.data() + 26, static_cast<uint16_t>(offset));
    std::memcpy(out.data() + kHvxFragmentHeaderLength, b + offset, n);
    hvxSealFrame(out.data(), n + kHvxFragmentHeaderLength, idForPieces);
    ++c->sHvxMib.ulFragCreates;
    ++c->sHvxMib.ulOutFragmentFrames;
    if (failed(socketSend(c, out.data(), n + kHvxFragmentHeaderLength))) {
      ++c->sHvxMib.ulFragFails;
      return kStatusHvxBadRequest;
    }
  }
  ++c->sHvxMib.ulFragOKs;
  return kStatusSuccess;
}

// Frames the binding gave back: sequenced ones become outstanding, all are sent.
void flushSecuredFrames(HvxConnection* c) {
  SendBatchScope batch;
  RequestBlock* r = nullptr;
  while (pktQueueRemoveHead(hvxQueue(c, kHvxSECT), &r) >= 0 && r) {
    auto* f = reinterpret_cast<TxFrame*>(r);
    f->inBinding = false;
    if (f->realTime) {
      if (succeeded(socketSend(c, f->bytes, f->length))) {
        c->sHvxMib.ullOutRTQORBytes += f->length;
        ++c->sHvxMib.ulOutRTQORPackets;
      }
      heapFree(f);
      continue;
    }
    transmitFrame(c, f);
    if (!f->sequenced || pktQueueInsertTail(hvxQueue(c, kHvxFOUQ), &f->head) < 0) heapFree(f);
  }
}

// Hands a built frame on: through the binding when the connection has one,
// else straight to the wire.
Status postFrame(HvxConnection* c, TxFrame* f) {
  const uint32_t binding = c->hSecurityContext;
  if (binding && (f->sequenced || !(c->ulFlags & kHvxFlagControlAllowed))) {
    if (authTxFrameRecordSize() > kAuthRecordBytes) {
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
      HVX_TRACE(kFramePathUnit);
      const bool numbered = f->sequenced;
      heapFree(f);
      if (numbered) hvxEndConnection(c, s, 2, 0);
      return s;
    }
    return kStatusSuccess;
  }
  transmitFrame(c, f);
  if (!f->sequenced || pktQueueInsertTail(hvxQueue(c, kHvxFOUQ), &f->head) < 0) heapFree(f);
  return kStatusSuccess;
}

uint32_t drawInitialSequence() {
  uint32_t isn = 0;
  while (isn == 0) {
    uint32_t r = 0;
    hvxRandomBytes(&r, sizeof r);
    isn = static_cast<uint32_t>(nowMs()) + r;
  }
  return isn;
}

// A built Sync, Mortis or PostMortem in wire order.
TxFrame* buildSync(HvxConnection* c) {
  TxFrame* f = newTxFrame(kHvxSyncHeaderLength);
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
  setFlags(c, kHvxFlagSyncSent);
  return f;
}

TxFrame* buildClose(HvxConnection* c, uint8_t type, uint32_t sequence, uint16_t extraFlags) {
  TxFrame* f = newTxFrame(kHvxCloseHeaderLength);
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
          newSessionIndication(HVX_IND_SEND_RESOURCES, c, 0, kStatusSuccess, &head, sizeof head, nullptr, 0, nullptr)) {
    postSessionIndication(c, block);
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
    HVX_TRACE(kFramePathUnit);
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
  const PathState& p = pathState(c);
  const uint32_t ack = c->ulPeerSeqNumExpected;
  const int32_t ahead = static_cast<int32_t>(c->ulPeerHighestSeqRecv - ack);
  if (ahead <= 0 && p.outOfOrder.empty()) return bitmap;
  uint32_t highest = ahead > 0 ? static_cast<uint32_t>(ahead) : 0;
  for (const auto& [sequence, frame] : p.outOfOrder) {
    const int32_t d = static_cast<int32_t>(sequence - ack);
    if (d > 0) highest = std::max(highest, static_cast<uint32_t>(d));
  }
  highest = std::min({highest, window - 1, static_cast<uint32_t>(bitmap.size() * 8 - 1)});
  for (uint32_t d = 0; d < highest; ++d) {
    if (!p.outOfOrder.count(ack + d)) hvxSackMarkMissing(bitmap.data(), static_cast<uint32_t>(bitmap.size()), d);
  }
  return bitmap;
}

// Whether frames beyond the expected one arrived (or wait out of order).
bool selackNothingMissing(const HvxConnection* c, const PathState& p) {
  return static_cast<int32_t>(c->ulPeerHighestSeqRecv - c->ulPeerSeqNumExpected) < 1 && p.outOfOrder.empty();
}

bool receivedFramesWaiting();

// Whether a selective acknowledgement may go now: something is missing and
// no earlier one holds it back (that ends once the expected sequence
// reached what the earlier one covered, or after a quarter round trip).
bool selackAllowed(const HvxConnection* c, PathState& p, uint64_t now) {
  if (selackNothingMissing(c, p)) return false;
  if (!p.selackInhibited) return true;
  if (static_cast<int32_t>(c->ulPeerSeqNumExpected - p.selackInhibitUntilSeq) >= 0 || now >= p.selackInhibitUntilMs) {
    p.selackInhibited = false;
    p.selackSentCount = 0;
    return true;
  }
  return false;
}

// After a received frame was sequenced: a selective acknowledgement is
// asked for when one may go and no more received frames wait to be
// processed (the bitmap then names what the whole batch left missing),
// unless the acknowledgement is urgent; with nothing missing the inhibit
// ends. The timers ask for one a batch never got to.
void selackUpdate(HvxConnection* c) {
  PathState& p = pathState(c);
  if (selackNothingMissing(c, p)) {
    p.selackInhibited = false;
    p.selackSentCount = 0;
    if (lockedFlags(c) & kHvxFlagSelackWanted) setFlags(c, 0, kHvxFlagSelackWanted);
    return;
  }
  if (!(lockedFlags(c) & kHvxFlagAckUrgent) && receivedFramesWaiting()) return;
  if (selackAllowed(c, p, nowMs())) {
    setFlags(c, kHvxFlagSelackWanted);
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
}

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
void notePartsForBinding(HvxConnection* c, TxFrame* f, uint8_t* bindingBuffer, uint32_t bindingLength,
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
  hvxPutBe32(r, c->ulNCSourceAddress);
  hvxPutBe16(r + 4, static_cast<uint16_t>(f->length));
  r[6] = f->type;
  hvxPutBe16(r + 7, static_cast<uint16_t>(hvxGetBe16(f->bytes + 16) & kHvxProtectedFlagsMask));
  f->aadLength = 9;
  if (block) {
    std::memcpy(r + 9, block, kHvxBindingHeadLength);
    f->aadLength = 13;
  }
}

// A Data frame (sequenced unless `unsequencedFlags`), with the control items
// and RPC messages taken from the queues when `carry`, and with a
// selective-acknowledgement bitmap when `selack` is given.
TxFrame* buildData(HvxConnection* c, bool sequenced, uint16_t extraFlags, bool carry, bool* carried,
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
        HVX_TRACE(kFramePathUnit);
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
  if (state(c) >= kHvxStateTerminated) {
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
  TxFrame* f = newTxFrame(total);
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
    HVX_TRACE(kFramePathUnit);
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

// The end of the close: PostMortem once, the session core told, released;
// the kept close request completes with 0.
void finishClose(HvxConnection* c) {
  PathState& p = pathState(c);
  if (!p.postMortemSent) {
    p.postMortemSent = true;
    setState(c, kHvxStatePostMortem);
    if (TxFrame* f = buildClose(c, kHvxFramePostMortem, c->ulLastSeqNum + 1, kHvxFlagUnsequenced)) {
      ++c->sHvxMib.ulOutPostMortemFrames;
      transmitFrame(c, f);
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
  setState(c, kHvxStateReleased);
  const uint32_t handle = c->ulNCSourceAddress;
  hvxReleaseConnectionRecord(c, true);
  dropPathState(handle);
}

// Outstanding frames the peer acknowledged (sequence before `ack`) are freed.
// After frames were released: the loss-rate check, the round-trip sample
// (the smallest of the pass) and the congestion window.
void afterRelease(HvxConnection* c, uint32_t released, uint32_t lastSequence, uint64_t sample) {
  if (!released || !c->MaxRetransmitTimeout) return;
  const uint32_t now = static_cast<uint32_t>(nowMs());
  hvxCheckLossRate(c, now);
  if (sample < kHvxRttSampleLimitMs) {
    c->ulRetransmitTime = 0;
    hvxTakeRoundTripSample(c, static_cast<uint32_t>(sample));
  }
  const HvxSizesUpdate sizes = hvxGrowWindow(c, lastSequence, released, now);
  if (sizes != HvxSizesUpdate::kNone) hvxUpdateMessageSizes(c, sizes == HvxSizesUpdate::kForced);
  c->ulLastAckRxTimeStamp = now;
  if (pktQueueDepth(hvxQueue(c, kHvxFOUQ)) <= 0) c->ulRetransmitTime = 0;
}

void releaseAcknowledged(HvxConnection* c) {
  uint32_t released = 0;
  uint32_t lastSequence = 0;
  uint64_t sample = UINT64_MAX;
  const uint64_t now = nowMs();
  for (;;) {
    PacketQueue* q = hvxQueue(c, kHvxFOUQ);
    pktQueueLock(q);
    RequestBlock* head = q->head.next == &q->head ? nullptr : reinterpret_cast<RequestBlock*>(q->head.next);
    auto* f = reinterpret_cast<TxFrame*>(head);
    const bool acked = f && static_cast<int32_t>(c->ulLastSeqNumAckedByPeer - f->sequence) > 0;
    if (acked) pktQueueUnlinkHead(q);
    pktQueueUnlock(q);
    if (!acked) {
      afterRelease(c, released, lastSequence, sample);
      return;
    }
    ++released;
    lastSequence = f->sequence;
    if (f->rttSample) {
      sample = std::min<uint64_t>(sample, now - f->lastSendMs);
    } else if (f->mtuProbe) {
      ++c->usHVXFragmentationCount;
      if (c->pMtuTester) hvxMtuTestKick(static_cast<HvxMtuTest*>(c->pMtuTester));
    }
    c->ulBytesOutstanding -= std::min(c->ulBytesOutstanding, f->length);
    hvxCountAcknowledged(c, f->length, f->transmissions ? f->transmissions - 1u : 0u);
    if (hvxGetBe16(f->bytes + 16) & kHvxFlagBinding) {
      // The binding message it carried was delivered.
      PendingBindingMessage delivered;
      {
        std::lock_guard<std::mutex> lock(g_bindingMessagesMu);
        auto it = bindingMessages().find(c->ulNCSourceAddress);
        if (it != bindingMessages().end() && it->second.carried && it->second.sequence == f->sequence) {
          delivered = it->second;
          bindingMessages().erase(it);
        }
      }
      if (delivered.message && delivered.bindingId == c->hSecurityContext) {
        authPostMsgDeliveryStatus(c->ulNCSourceAddress, delivered.bindingId,
                                  reinterpret_cast<uintptr_t>(delivered.message), c->ulPeerHighestSeqAccepted, 0);
      }
    }
    heapFree(f);
  }
}

uint32_t retransmitBaseMs(const HvxConnection* c) {
  uint32_t rto = c->RetransmitTimeout ? c->RetransmitTimeout : 1000;
  if (c->MinRetransmitTimeout) rto = std::max(rto, c->MinRetransmitTimeout);
  return std::max<uint32_t>(rto, 200);
}

constexpr uint32_t kHvxFlagSuspended = 0x40000000;  // ulFlags: the connection is suspended

// The outstanding frames, in sequence order (engine thread; the queue only
// changes there).
std::vector<TxFrame*> outstandingFrames(HvxConnection* c) {
  std::vector<TxFrame*> out;
  PacketQueue* q = hvxQueue(c, kHvxFOUQ);
  pktQueueLock(q);
  for (PktLinks* l = q->head.next; l != &q->head; l = l->next) out.push_back(reinterpret_cast<TxFrame*>(l));
  pktQueueUnlock(q);
  return out;
}

// A resend: counted, and no outstanding frame gives a round-trip sample any
// more (an acknowledgement could be for either transmission).
void resendFrame(HvxConnection* c, TxFrame* f) {
  ++c->sHvxMib.ulRetransmitFramesOut;
  c->sHvxMib.ullRetransmitBytesOut += f->length;
  transmitFrame(c, f);
}
void forgetRoundTripSamples(HvxConnection* c) {
  for (TxFrame* f : outstandingFrames(c)) f->rttSample = false;
}

// The first resend of an unreachable episode also has the source's socket
// reopened, once it has existed for the unreachable time: a socket the
// system no longer routes would keep every resend from getting through.
void reopenSocketWhileUnreachable(HvxConnection* c) {
  HvxSocketManager* sockets = hvxSockets();
  if (!sockets || (c->ulFlags2 & kHvxFlag2ReopenedUnreachable)) return;
  const uint64_t id = sockets->findSocketIdByAddress(&c->sSourceAddress);
  if (!id || sockets->socketAgeById(id) < c->ulUnreachableTime) return;
  krv::evt::report(EV_HVX_UNREACHABLE_SOCKET_REOPEN, kEvtLevelDebug, c->ulNCSourceAddress, c->sSourceAddress);
  sockets->requestBind(&c->sSourceAddress, kHvxSocketOpReopen);
  rtLockAcquire(&c->sConnectionLock);
  c->ulFlags2 |= kHvxFlag2ReopenedUnreachable;
  rtLockRelease(&c->sConnectionLock);
}

// The end of a connection whose oldest frame made no progress for the whole
// retransmission time (reason 6).
void endForNoProgress(HvxConnection* c) {
  hvxNoteEndingState(c);
  rtLockAcquire(&c->sConnectionLock);
  c->ulTerminateReason = 6;
  c->nTerminateStatus = kStatusHvxTimedOut;
  rtLockRelease(&c->sConnectionLock);
  hvxScheduleConnection(c, kHvxWorkEnd, 0);
}

// The timer-driven retransmitter: the oldest outstanding frame is resent once
// the retransmission timeout passed since its last transmission; a timeout is
// a loss (the window may shrink) and backs the timeout off.
void retransmitOnTimer(HvxConnection* c, uint64_t now) {
  PacketQueue* q = hvxQueue(c, kHvxFOUQ);
  pktQueueLock(q);
  TxFrame* f = q->head.next == &q->head ? nullptr : reinterpret_cast<TxFrame*>(q->head.next);
  pktQueueUnlock(q);
  if (!f) {
    c->ulRetransmitTime = 0;
    return;
  }
  if (!c->ulRetransmitTime) c->ulRetransmitTime = static_cast<uint32_t>(now);
  if (!f->retransmitBaseMs) f->retransmitBaseMs = f->lastSendMs;
  // Suspension (ours, or the peer's power-down) freezes the no-progress clock.
  const uint32_t flags = lockedFlags(c);
  if ((flags & kHvxFlagSuspended) || state(c) == kHvxStatePeerSuspended) f->retransmitBaseMs = now;
  uint64_t elapsed = now - f->retransmitBaseMs;
  if (c->ulLastRtqorRecv) elapsed = std::min<uint64_t>(elapsed, static_cast<uint32_t>(now) - c->ulLastRtqorRecv);
  if (f->transmissions > c->usMinRetransmitCount && elapsed > std::max(c->ulUnreachableTime, c->MinRetransmitTimeout) &&
      c->ulUnreachableTime && !(c->ulFlags2 & 0x4) && !(flags & kHvxFlagUnreachable)) {
    hvxSetUnreachable(c, "Unreachable timeout");
  }
  if (f->transmissions > c->usMinRetransmitCount && c->ulMaxTotalRetxTimeout && elapsed > c->ulMaxTotalRetxTimeout) {
    // A Sync nobody answered: the next failover server of the list gets it,
    // while the list offers one.
    if (f->type == kHvxFrameSync && hvxAlsSyncFailover(c->pLinkSelection, c)) {
      f->retransmitBaseMs = now;  // the new server gets the whole time again
      return;
    }
    endForNoProgress(c);
    return;
  }
  const uint64_t timeout = f->type == kHvxFrameSync && c->usHvxSyncRetransmitTime
                               ? std::max<uint64_t>(f->waitMs, c->usHvxSyncRetransmitTime)
                               : retransmitBaseMs(c);
  if (now - f->lastSendMs < timeout) return;
  ++c->RetransmitTimeoutCount;
  const uint32_t count = f->transmissions ? f->transmissions - 1u : 0u;  // the header's count of the last send
  const HvxSizesUpdate sizes = hvxLossDetected(c, f->sequence, f->sequence, f->sequence, 0, 1, count, count,
                                               static_cast<uint32_t>(now));
  if (sizes != HvxSizesUpdate::kNone) hvxUpdateMessageSizes(c, sizes == HvxSizesUpdate::kForced);
  if (c->MaxRetransmitTimeout) hvxSetRetransmitTimeout(c, true);
  f->waitMs = std::min<uint64_t>(std::max<uint64_t>(f->waitMs, 200) * 2,
                                 c->MaxRetransmitTimeout ? c->MaxRetransmitTimeout : 8000);
  if (lockedFlags(c) & kHvxFlagUnreachable) reopenSocketWhileUnreachable(c);
  resendFrame(c, f);
  forgetRoundTripSamples(c);
  if (lockedFlags(c) & kHvxFlagUnreachable) hvxRequestRouteCalculation(c, kHvxRouteForce);
}

}  // namespace

void hvxSetPolicyMarkerValue(uint32_t marker) { g_policyMarker.store(marker, std::memory_order_release); }

void hvxRestartFrameClocks(HvxConnection* c) {
  const uint64_t now = nowMs();
  for (TxFrame* f : outstandingFrames(c)) {
    f->retransmitBaseMs = now;
    f->lastSendMs = now;
  }
  c->ulRetransmitTime = 0;
}

void hvxForceRetransmission(HvxConnection* c) {
  const std::vector<TxFrame*> frames = outstandingFrames(c);
  if (frames.empty()) return;
  for (TxFrame* f : frames) f->lastSendMs = 0;  // all due for the retransmitter
  TxFrame* oldest = frames.front();
  if (oldest->inBinding || !oldest->transmissions) return;
  resendFrame(c, oldest);
  forgetRoundTripSamples(c);
}

namespace {

// The frames a peer's selective-acknowledgement bitmap asks for, resent at
// once (engine thread, from the receive path).
void applySelectiveAck(HvxConnection* c, uint32_t ack, const uint8_t* bitmap, uint32_t bytes) {
  if (!bitmap || !bytes) return;
  const std::vector<TxFrame*> frames = outstandingFrames(c);
  std::vector<HvxSackFrameView> views;
  views.reserve(frames.size());
  for (TxFrame* f : frames) {
    const uint8_t headerCount = f->transmissions ? static_cast<uint8_t>(f->transmissions - 1u) : 255;
    views.push_back({f->sequence, headerCount, f->inBinding, false, static_cast<uint32_t>(f->lastSendMs)});
  }
  const uint64_t now = nowMs();
  const HvxSackPlan plan = hvxPlanSelectiveAck(c, ack, bitmap, bytes, views, static_cast<uint32_t>(now));
  if (plan.ignored || plan.resend.empty()) return;
  uint32_t first = 0, last = 0, minCount = 255, maxCount = 0;
  for (size_t i = 0; i < plan.resend.size(); ++i) {
    TxFrame* f = frames[plan.resend[i]];
    const uint32_t count = views[plan.resend[i]].headerCount == 255 ? 0 : views[plan.resend[i]].headerCount;
    if (i == 0) first = f->sequence;
    last = f->sequence;
    minCount = std::min(minCount, count);
    maxCount = std::max(maxCount, count);
    resendFrame(c, f);
  }
  const HvxSizesUpdate sizes =
      hvxLossDetected(c, c->ulLastSeqNumAckedByPeer, first, last, static_cast<uint32_t>(plan.resend.size()),
                      static_cast<uint32_t>(plan.resend.size()), minCount, maxCount, static_cast<uint32_t>(now));
  if (sizes != HvxSizesUpdate::kNone) hvxUpdateMessageSizes(c, sizes == HvxSizesUpdate::kForced);
  forgetRoundTripSamples(c);
}

// Real-time requests queued when the step began, each one frame: through
// the binding when the connection has one.
void sendRealTimeFrames(HvxConnection* c) {
  if ((c->ulFlags & 0x10200000u) == 0 || (c->ulFlags & kHvxFlagRedirectPending)) return;
  int32_t queued = pktQueueDepth(hvxQueue(c, kHvxRTIQ));
  while (queued-- > 0 && state(c) == kHvxStateEstablished) {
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
    TxFrame* f = capacity < 65536 ? newTxFrame(capacity) : nullptr;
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
      const uint64_t sequence = ++pathState(c).realTimeSequence;
      if (failed(authPostTxRtFrame(c->ulNCSourceAddress, binding, reinterpret_cast<AuthEventRecord*>(f->authRecord),
                                   f, &f->head, c->ulNCSourceAddress, &sequence))) {
        heapFree(f);
      }
      continue;
    }
    if (succeeded(socketSend(c, f->bytes, f->length))) {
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
    if (HvxIndication* block = newSessionIndication(HVX_IND_DISCONNECTED, c, c->ulTerminateReason,
                                                    c->nTerminateStatus, &d, sizeof d, nullptr, 0, nullptr)) {
      postSessionIndication(c, block);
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
  for (int i = 0; i < 2; ++i) socketSend(c, bytes, static_cast<uint32_t>(length));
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
  const uint16_t s = state(c);
  if (s < kHvxStateTerminated) pathState(c).stateBeforeEnd = s;
}

void hvxAbortConnection(HvxConnection* c, Status status, uint32_t reason) {
  uint16_t previous = state(c);
  if (previous & kHvxStateReleased) return;
  if (previous == kHvxStateTerminated) {
    const auto it = paths().states.find(c->ulNCSourceAddress);
    if (it != paths().states.end() && it->second.stateBeforeEnd) previous = it->second.stateBeforeEnd;
  }
  setState(c, kHvxStateTerminated);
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
  const uint32_t handle = c->ulNCSourceAddress;
  hvxReleaseConnectionRecord(c, true);
  dropPathState(handle);
}

// --- send step ---------------------------------------------------------------------------------

namespace {

// The hold of a selective acknowledgement ended: a timer pass looks at the
// gaps again.
uint32_t selackHoldEnded(void*, void*, uint64_t) {
  if (hvxEngineStarted()) hvxQueueTick();
  return 0;
}

// An unsequenced acknowledgement with the bitmap of the frames missing;
// further ones are held back until the gap it names is filled or a quarter
// round trip passed.
void sendSelectiveAck(HvxConnection* c) {
  PathState& p = pathState(c);
  const uint64_t now = nowMs();
  if (!selackAllowed(c, p, now)) {
    // Still held back: the wish stays while frames are missing, for the
    // next acknowledgement once the hold ends.
    if (selackNothingMissing(c, p)) setFlags(c, 0, kHvxFlagSelackWanted);
    return;
  }
  const std::vector<uint8_t> bitmap = buildSelackBitmap(c);
  bool carried = false;
  TxFrame* f = buildData(c, false, 0, false, &carried, &bitmap);
  setFlags(c, 0, kHvxFlagSelackWanted | kHvxFlagAckOwed | kHvxFlagAckNow | kHvxFlagAckUrgent);
  if (!f) return;
  if (!p.selackInhibited) {
    p.selackInhibited = true;
    p.selackSentCount = 1;
    p.selackInhibitUntilMs = now + std::max<uint32_t>(c->SmoothedRTT, 7) / 4;
    // The timers look at the gap again when the hold ends (a timer already
    // pending for another connection does as well).
    tmrSchedule(&paths().selackHoldEnd, selackHoldEnded, nullptr, nullptr,
                static_cast<uint32_t>(std::max<uint64_t>(p.selackInhibitUntilMs - now, 1)), 0);
  } else {
    ++p.selackSentCount;
  }
  const uint32_t windowEnd = c->ulPeerSeqNumExpected + c->ulWindowSizeRx - 1;
  p.selackInhibitUntilSeq =
      static_cast<int32_t>(c->ulPeerHighestSeqRecv - windowEnd) < 0 ? c->ulPeerHighestSeqRecv : windowEnd;
  postFrame(c, f);
}

}  // namespace

Status hvxSendFrames(HvxConnection* c) {
  if (c->ulSignature != kHvxSignature) {
    HVX_TRACE(kFramePathUnit);
    return kStatusHvxBadRequest;
  }
  // The whole frames of this pass leave together at its end (or before any
  // other datagram).
  SendBatchScope batch;
  const uint16_t s = state(c);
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
          HVX_TRACE(kFramePathUnit);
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
    setState(c, kHvxStateConnecting);
    hvxPostIndication(HVX_IND_CONNECTING, c, 0, kStatusSuccess, nullptr, 0);
  }
  switch (state(c)) {
    case kHvxStateConnecting: {
      TxFrame* f = buildSync(c);
      if (!f) {
        hvxEndConnection(c, kStatusHvxQueueFull, 2, 0);
        return kStatusHvxNoMemory;
      }
      setState(c, kHvxStateSyncSent);
      f->waitMs = c->usHvxSyncRetransmitTime ? c->usHvxSyncRetransmitTime : retransmitBaseMs(c);
      postFrame(c, f);
      flushSecuredFrames(c);
      return kStatusSuccess;
    }
    case kHvxStateSyncSent:
      flushSecuredFrames(c);
      return kStatusSuccess;
    case kHvxStateEstablished:
    case kHvxStateClosing:
      break;
    default:
      flushSecuredFrames(c);
      return kStatusSuccess;
  }
  // The policy's marking changed: the peer hears of it in a control item
  // (4-byte value, or none when the marking is unset).
  const uint32_t marker = g_policyMarker.load(std::memory_order_acquire);
  if (marker != c->ulPolicyDefaultDscpEcn) {
    c->ulPolicyDefaultDscpEcn = marker;
    uint8_t value[4];
    hvxPutBe32(value, marker);
    if (failed(hvxQueueControlRecord(c, kHvxControlDscpEcn, markingUnset(marker) ? nullptr : value,
                                     markingUnset(marker) ? 0 : 4))) {
      HVX_TRACE(kFramePathUnit);
    }
  }
  sendRealTimeFrames(c);
  flushSecuredFrames(c);
  if ((lockedFlags(c) & kHvxFlagSelackWanted) && state(c) == kHvxStateEstablished) sendSelectiveAck(c);
  uint32_t built = 0;
  for (;;) {
    if (state(c) != kHvxStateEstablished && state(c) != kHvxStateClosing) break;
    if (c->ulCurrentWindowTx > c->ulMaxScalableWindowTx && c->ulMaxScalableWindowTx) {
      c->ulCurrentWindowTx = c->ulWindowSizeTx;
    }
    const int32_t room =
        static_cast<int32_t>(c->ulCurrentWindowTx + c->ulLastSeqNumAckedByPeer - c->ulNextSeqNum);
    // Other threads change the flag word under the lock (a close, for one).
    const uint32_t flagsNow = lockedFlags(c);
    const bool owed = flagsNow & (kHvxFlagAckOwed | kHvxFlagHeartbeatDue | 0x800);
    uint16_t extra = 0;
    if (room <= 0) setFlags(c, kHvxFlagWindowFull);
    if (room == 1 && !(flagsNow & 0x8810)) {
      const uint32_t threshold = c->ulWindowSizeTx >= 64 ? 16 : std::max<uint32_t>(c->ulWindowSizeTx, 15) / 4;
      if (c->ulCurrentWindowTx < threshold) extra |= kHvxFlagCongestion;
    }
    if (state(c) == kHvxStateClosing) {
      if (room <= 0) break;
      PathState& p = pathState(c);
      TxFrame* m = buildClose(c, kHvxFrameMortis, c->ulNextSeqNum, 0);
      if (!m) break;
      m->sequenced = true;
      p.mortisSequence = c->ulNextSeqNum++;
      p.mortisSent = true;
      p.closeDeadlineMs = nowMs() + std::max<uint32_t>(3 * retransmitBaseMs(c), 2000);
      ++c->sHvxMib.ulOutMortisFrames;
      setState(c, kHvxStateMortisSent);
      m->waitMs = retransmitBaseMs(c);
      postFrame(c, m);
      break;
    }
    const bool heartbeat = flagsNow & kHvxFlagHeartbeatDue;
    bool carried = false;
    TxFrame* f = nullptr;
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
      setFlags(c, 0, kHvxFlagAckOwed | kHvxFlagHeartbeatDue | kHvxFlagAckNow | kHvxFlagAckUrgent);
      if (!f) break;
      postFrame(c, f);
      break;
    }
    f->waitMs = retransmitBaseMs(c);
    setFlags(c, 0, kHvxFlagAckOwed | kHvxFlagAckNow | kHvxFlagAckUrgent);
    if (failed(postFrame(c, f))) return kStatusSuccess;
    if (++built >= std::max<uint32_t>(c->ulWindowSizeTx, 1)) {
      hvxScheduleConnection(c, kHvxWorkSend, 0);
      break;
    }
  }
  flushSecuredFrames(c);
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

// Wakes the connection for `work`, or notes it while wake-ups are held.
void wakeForCompletion(HvxConnection* c, uint32_t work) {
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

}  // namespace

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
  auto* f = static_cast<TxFrame*>(frame);
  if (!f) return;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) {
    heapFree(f);
    return;
  }
  if (status == kStatusSuccess && state(c) < kHvxStateDying && bindingId == c->hSecurityContext) {
    if (pktQueueInsertTail(hvxQueue(c, kHvxSECT), &f->head) < 0) {
      heapFree(f);
    } else {
      wakeForCompletion(c, kHvxWorkSend);
    }
  } else {
    // A numbered frame lost here would leave a hole the peer waits for forever.
    const bool numbered = f->sequenced;
    heapFree(f);
    if (numbered && status != kStatusAuthFrameCancelled && state(c) < kHvxStateTerminated) {
      HVX_TRACE(kFramePathUnit);
      hvxTerminateConnection(handle, 2, status == kStatusSuccess ? kStatusHvxBadRequest : status);
    }
  }
  hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
}

void hvxTxRtFrameCompleteInternal(uint32_t handle, void* frame, Status status) {
  auto* f = static_cast<TxFrame*>(frame);
  if (!f) return;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  HvxMib& engineMib = hvxGlobalStatistics();
  if (c && status == kStatusSuccess && state(c) < kHvxStateDying) {
    if (pktQueueInsertTail(hvxQueue(c, kHvxSECT), &f->head) < 0) {
      heapFree(f);
    } else {
      hvxScheduleConnection(c, kHvxWorkSend, 0);
    }
  } else {
    uint32_t HvxMib::*counter = !c || state(c) >= kHvxStateDying ? &HvxMib::rtqorUnassociatedFrames
                                : status == makeStatus(0x80070024u)  ? &HvxMib::rtqorSecurityNoKeys
                                                                      : &HvxMib::rtqorSecurityRejects;
    if (c) __atomic_add_fetch(&(c->sHvxMib.*counter), 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&(engineMib.*counter), 1, __ATOMIC_RELAXED);
    heapFree(f);
  }
  if (c) hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
}

// --- receive path ----------------------------------------------------------------------------

namespace {

void answerStray(const RxFrame* r, const HvxReceivedFrame& v) {
  // An Abort of reason 69 to a frame of no connection that names its source.
  if (r->length < 24 || r->bytes[2] == kHvxFrameAbort || r->bytes[2] == kHvxFrameRealTime) return;
  const uint16_t flags = hvxGetBe16(r->bytes + 16);
  if (!(flags & kHvxFlagSourceId)) return;
  HvxAbortFrame a{};
  a.header = {0, kHvxFrameAbort, 0, hvxGetBe32(r->bytes + 8), hvxGetBe32(r->bytes + 4) + 1,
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
  socketSendTo(socket, bytes, static_cast<uint32_t>(length), r->source);
  SILSock::release(socket);
  ++hvxGlobalStatistics().ulOutAbortFrames;
}

// Set when a connection's received work waits for room in the session
// core's queue; the session core's drain (or the next tick) resumes it.
std::atomic<bool> g_deliveryWaitsForRoom{false};

constexpr Status kStatusSessionQueueFull = makeStatus(0x80010005);

// The session core's queue had no room for a received payload. Its frame is
// acknowledged already, so dropping it would cut a byte stream: the block
// waits in RWKQ (at its head when it was taken from there, keeping the
// order), the connection holds further received work behind it, and the
// peer is asked to pause (XOFF) until delivery resumes.
void holdForRoom(HvxConnection* c, HvxIndication* block, bool atHead) {
  setFlags(c, kHvxFlagReceiveHold);
  PathState& p = pathState(c);
  p.heldForRoom = true;
  g_deliveryWaitsForRoom.store(true, std::memory_order_release);
  PacketQueue* held = hvxQueue(c, kHvxRWKQ);
  if ((atHead ? pktQueueInsertHead(held, &block->head) : pktQueueInsertTail(held, &block->head)) < 0) {
    heapFree(block);
    ++c->sHvxMib.ulInDiscards;
  }
  if (!p.xoffSent && hvxQueueControlRecord(c, kHvxControlXoff, nullptr, 0) == kStatusSuccess) {
    p.xoffSent = true;
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
}

// Engine thread: a connection held for room delivers its waiting work again;
// when all of it went through, the peer may send again (XON).
void resumeHeldForRoom(HvxConnection* c) {
  PathState& p = pathState(c);
  if (!p.heldForRoom) return;
  p.heldForRoom = false;
  rtLockAcquire(&c->sConnectionLock);
  c->ulFlags &= ~kHvxFlagReceiveHold;
  rtLockRelease(&c->sConnectionLock);
  hvxDeliverHeldWork(c);
  if (lockedFlags(c) & kHvxFlagReceiveHold) return;  // held again: the XOFF stands
  if (hvxQueueControlRecord(c, kHvxControlXon, nullptr, 0) == kStatusSuccess) {
    krv::evt::report(EV_HVX_SENT_PEER_XON, kEvtLevelDebug, c->ulNCSourceAddress);
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
}

void resumeAllHeldForRoom(uint64_t, uint64_t) {
  for (uint32_t handle : paths().handles) {
    HvxConnection* c = hvxLookupConnection(handle, kHvxLookupHeapRef);
    if (!c) continue;
    if (!(state(c) & kHvxStateReleased)) resumeHeldForRoom(c);
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
}

void deliverPayload(HvxConnection* c, const uint8_t* data, uint32_t length) {
  if (length == 0) return;
  rtLockAcquire(&c->sConnectionLock);
  const bool held = c->ulFlags & kHvxFlagReceiveHold;
  rtLockRelease(&c->sConnectionLock);
  if (held) {
    // The session core asked for a pause: the work waits, the peer is asked
    // to stop sending until it is delivered.
    HvxIndication* block = newReceivedIndication(c, data, length);
    if (!block) {
      hvxEndConnection(c, kStatusHvxNoMemory, 25, 0);
      return;
    }
    if (pktQueueInsertTail(hvxQueue(c, kHvxRWKQ), &block->head) < 0) {
      heapFree(block);
      ++c->sHvxMib.ulInDiscards;
      return;
    }
    PathState& p = pathState(c);
    if (!p.xoffSent && hvxQueueControlRecord(c, kHvxControlXoff, nullptr, 0) == kStatusSuccess) {
      p.xoffSent = true;
      hvxScheduleConnection(c, kHvxWorkSend, 0);
    }
    return;
  }
  HvxIndication* block = newReceivedIndication(c, data, length);
  if (!block) return;
  const Status posted = rpcQueueRequest(&block->head, 0);
  if (posted == kStatusSessionQueueFull) {
    holdForRoom(c, block, false);
    return;
  }
  if (failed(posted)) {
    HVX_TRACE(kFramePathUnit);
    pktComplete(&block->head, kStatusHvxQueueFull);  // no routine: freed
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
  if (!(lockedFlags(c) & kHvxFlagControlAllowed)) {
    hvxAbortConnection(c, kStatusHvxBadRequest, 15);
    return false;
  }
  endRedirectWait(c);
  if (item.valueLength < 8) return true;
  uint32_t words[2];
  std::memcpy(words, item.value, sizeof words);
  if (words[0] == 0 || words[1] == 0) {
    HVX_TRACE(kFramePathUnit);
    return true;
  }
  const uint32_t before = c->ulNewCompressionSettings;
  const uint16_t optionsBefore = c->usOptions;
  hvxApplySettings(c, nullptr, item.value, item.valueLength, true, true, false);
  // New compression parameters: the streams are made again with them on first use.
  if (c->ulNewCompressionSettings != before || c->usOptions != optionsBefore) hvxFreeCompression(c, kHvxCompressBoth);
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
        setFlags(c, kHvxFlagPeerXoff);
        break;
      case kHvxControlXon:
        setFlags(c, 0, kHvxFlagPeerXoff);
        hvxScheduleConnection(c, kHvxWorkSend, 0);
        break;
      case kHvxControlLinkSlow:
        rtLockAcquire(&c->sConnectionLock);
        c->ulFlags2 |= kHvxFlag2LinkFast;
        rtLockRelease(&c->sConnectionLock);
        break;
      case kHvxControlLinkFast:
        rtLockAcquire(&c->sConnectionLock);
        c->ulFlags2 &= ~kHvxFlag2LinkFast;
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
        HVX_TRACE(kFramePathUnit);
        break;
    }
  }
  return true;
}

// The Established frame of the server, in state 4.
bool applyEstablished(HvxConnection* c, const RxFrame* r) {
  HvxSyncFrame e;
  std::memcpy(&e, r->bytes, sizeof e);  // host order after the checks
  ++c->sHvxMib.ulInEstablishedFrames;
  if (zeroIdentity(c->sPeerPermanentId)) {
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
  if (e.capabilities & 0x2) setFlags(c, kHvxFlagClientVersionQueued);
  HvxVersionText text{};
  if (e.versionLength < sizeof text.text) {
    text.length = e.versionLength;
    std::memcpy(text.text, e.version, std::min<size_t>(e.versionLength, sizeof e.version));
    c->ulPeerBinaryHvxVersion = hvxParseVersion(&text);
  }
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
  c->ullEstablishedTimeStamp = nowMs();
  setState(c, kHvxStateEstablished);
  if (c->ulIncompleteConnectionTimeout) pathState(c).incompleteDueMs = nowMs() + c->ulIncompleteConnectionTimeout;
  pathState(c).idleWindowDueMs = nowMs() + kHvxIdleWindowMs;
  hvxUpdateMessageSizes(c, true);
  hvxAnnounceMtu(c, false, flooredLocal);
  if (roams) hvxSetRoaming(c, true);
  return true;
}

// A frame accepted in order, after the binding.
void deliverFrame(HvxConnection* c, RxFrame* r) {
  const uint8_t type = r->header.type;
  uint8_t* payload = r->head.data;
  uint32_t length = r->head.length;
  if (type == kHvxFrameEstablished) {
    if (state(c) != kHvxStateSyncSent) return;
    if (!applyEstablished(c, r)) return;
    // The server kept option 0x400: the redirect check runs once the frame's
    // control items (a redirect among them) are through.
    if ((lockedFlags(c) & kHvxFlagRedirectPending) && !(c->ulFlags2 & kHvxFlag2RedirectCheckDone) &&
        failed(hvxPostRedirectCheck(c))) {
      hvxAbortConnection(c, kStatusHvxNoMemory, 138);
      return;
    }
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  } else if (type == kHvxFrameData) {
    const uint16_t s = state(c);
    if (s == 32) setState(c, kHvxStateEstablished);
    if (s != kHvxStateEstablished && s != 32 && s != 64 && s != 128 && s != kHvxStateClosing &&
        s != kHvxStateMortisSent) {
      return;
    }
    ++c->sHvxMib.ulInDataFrames;
  } else {
    return;
  }
  // A compressed payload is inflated here, in sequence order (the streaming
  // type's dictionary carries over from frame to frame).
  std::vector<uint8_t> inflated;
  if (type == kHvxFrameData && (r->marker & kHvxMarkerCompressed)) {
    const Status s = hvxInflatePayload(c, payload, length, &inflated);
    if (s != kStatusSuccess) {
      // A stream that could not be created already ended the connection.
      if (s == kStatusHvxMalformedFrame && state(c) < kHvxStateTerminated) hvxAbortConnection(c, kStatusHvxBadRequest, 54);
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
    const uint16_t before = state(c);
    if (!applyControl(c, payload, length, &consumed)) {
      hvxAbortConnection(c, kStatusHvxBadRequest, 54);
      return;
    }
    // An item ended the connection, or redirected it to another server.
    if (state(c) >= kHvxStateTerminated || state(c) != before) return;
    payload += consumed;
    length -= consumed;
  }
  deliverPayload(c, payload, length);
}

// In order: to the binding (its completion delivers) or straight on.
// False when the connection ended.
bool acceptInOrder(HvxConnection* c, RxFrame* r) {
  const uint32_t binding = c->hSecurityContext;
  if (binding && authTxFrameRecordSize() > kAuthRecordBytes) {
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
    deliverFrame(c, r);
    const Status s = authPostRxFrame(c->ulNCSourceAddress, binding, reinterpret_cast<AuthEventRecord*>(r->authRecord),
                                     &r->head, r->bindingMessage, r->bindingLength, r->header.sequence,
                                     r->protection, r->protectionLength);
    if (failed(s)) heapFree(r);
    r = nullptr;
    return state(c) < kHvxStateDying;
  }
  deliverFrame(c, r);
  heapFree(r);
  return state(c) < kHvxStateDying;
}

void oweAck(HvxConnection* c, bool now) {
  PathState& p = pathState(c);
  const uint64_t due = nowMs() + (now ? 0 : (c->usNCDelayAckTime ? c->usNCDelayAckTime : 100));
  if (!(c->ulFlags & kHvxFlagAckOwed) || due < p.ackDueMs) p.ackDueMs = due;
  setFlags(c, kHvxFlagAckOwed);
  if (now) hvxScheduleConnection(c, kHvxWorkSend, 0);
}

constexpr int32_t kHvxAckBeyondSent = -2;

// Sequence and acknowledgement of a checked frame; the distance ahead of
// the expected sequence, or -1 when it is not to be delivered
// (kHvxAckBeyondSent: it acknowledges frames never sent and changes nothing).
int32_t processAck(HvxConnection* c, RxFrame* r) {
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
    releaseAcknowledged(c);
    if (c->ulFlags & kHvxFlagWindowFull) {
      setFlags(c, 0, kHvxFlagWindowFull);
      hvxScheduleConnection(c, kHvxWorkSend, 0);
    }
  }
  c->ulPeerLastSeqNumRecv = h.sequence;
  if (static_cast<int32_t>(h.sequence - c->ulPeerHighestSeqRecv) > 0) c->ulPeerHighestSeqRecv = h.sequence;
  if (h.flags & kHvxFlagCongestion) {
    setFlags(c, kHvxFlagAckOwed | kHvxFlagAckUrgent | ((h.flags & kHvxFlagUnsequenced) ? kHvxFlagAckNow : 0));
    oweAck(c, true);
  }
  if (h.flags & kHvxFlagUnsequenced) {
    ++c->sHvxMib.ulInDataFrames;
    if (h.flags & kHvxFlagHeartbeat) {
      ++c->ulTotalHeartBeatRx;
      if ((h.flags & kHvxFlagPowerDown) && state(c) == kHvxStateEstablished) {
        // The peer powers down: nothing is sent until it is heard again.
        setState(c, kHvxStatePeerSuspended);
        hvxSetUnreachable(c, "Powerdown");
      }
    } else {
      ++c->ulTotalAcksReceived;
      // The peer's next sequence is ahead of ours: frames are missing (a
      // resend we asked for may have been lost too). A bitmap goes with the
      // delayed acknowledgement.
      const uint32_t ahead = h.sequence - c->ulPeerSeqNumExpected;
      const uint32_t maxAhead = c->ulMaxScalableWindowRx ? c->ulMaxScalableWindowRx : 2 * c->ulWindowSizeRx;
      if (ahead >= 1 && ahead <= maxAhead && state(c) == kHvxStateEstablished) {
        setFlags(c, kHvxFlagSelackWanted);
        oweAck(c, false);
      }
    }
    return -1;
  }
  const uint32_t maxRx = c->ulMaxScalableWindowRx ? c->ulMaxScalableWindowRx : 2 * c->ulWindowSizeRx;
  const uint32_t d = h.sequence - c->ulPeerSeqNumExpected;
  if (d == 0) {
    if (h.type == kHvxFrameFragment) return 0;
    advanceExpected(c);
    c->ulPeerHighestSeqAccepted = h.sequence;
    PathState& p = pathState(c);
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

// Releases the frames held behind the expected sequence, in order.
void drainOutOfOrder(HvxConnection* c) {
  PathState& p = pathState(c);
  for (;;) {
    auto it = p.outOfOrder.find(c->ulPeerSeqNumExpected);
    if (it == p.outOfOrder.end()) break;
    RxFrame* r = it->second;
    p.outOfOrder.erase(it);
    advanceExpected(c);
    c->sHvxMib.ulDroppedFramesIn += r->header.transmissionCount;
    if (!acceptInOrder(c, r)) return;
  }
  if (p.outOfOrder.empty()) c->ulFirstOOOSeqNum = 0;
  else c->ulFirstOOOSeqNum = p.outOfOrder.begin()->first;
  oweAck(c, true);
}

void receiveFrame(HvxConnection* c, RxFrame* r, bool* kept);

// A fragment: kept until its frame is whole, then the frame goes on.
void receiveFragment(HvxConnection* c, RxFrame* r) {
  ++c->sHvxMib.ulReasmReqds;
  const uint32_t sequence = r->header.sequence;
  if (static_cast<int32_t>(c->ulPeerSeqNumExpected + c->ulWindowSizeRx - sequence) < 0) {
    HVX_TRACE(kFramePathUnit);
    ++c->sHvxMib.ulInDiscards;
    return;  // beyond the window
  }
  if (static_cast<int32_t>(sequence - c->ulPeerSeqNumExpected) < 0) return;  // old
  HvxFragmentHeader fh;
  std::memcpy(&fh, r->bytes, sizeof fh);
  const uint32_t total = fh.totalLength;
  const uint32_t offset = fh.offset;
  const uint32_t length = r->length - kHvxFragmentHeaderLength;
  const uint8_t* piece = r->bytes + kHvxFragmentHeaderLength;
  if (length == 0 || offset + length > total) {
    ++c->sHvxMib.ulReasmFails;
    ++c->sHvxMib.ulInHdrErrors;
    return;
  }
  PathState& p = pathState(c);
  for (auto it = p.fragments.begin(); it != p.fragments.end();) {
    if (static_cast<int32_t>(it->first - c->ulPeerSeqNumExpected) < 0) it = p.fragments.erase(it);
    else ++it;
  }
  Fragments& chain = p.fragments[sequence];
  if (chain.total != total) {
    if (chain.total != 0) ++c->sHvxMib.ulReasmFails;
    chain = Fragments{};
    chain.total = static_cast<uint16_t>(total);
  }
  // Trim what the neighbours already hold.
  uint32_t begin = offset, end = offset + length;
  auto next = chain.pieces.lower_bound(static_cast<uint16_t>(offset));
  if (next != chain.pieces.begin()) {
    auto prev = std::prev(next);
    const uint32_t prevEnd = prev->first + static_cast<uint32_t>(prev->second.size());
    if (prevEnd > begin) begin = std::min(prevEnd, end);
  }
  if (next != chain.pieces.end() && next->first < end) end = std::max<uint32_t>(next->first, begin);
  c->sHvxMib.ullDuplicateBytesIn += length - (end - begin);
  if (end <= begin) return;  // fully covered
  if (chain.pieces.size() + 1 > kMaxPieces || chain.bytes + (end - begin) > total) {
    p.fragments.erase(sequence);
    hvxAbortConnection(c, kStatusHvxBadRequest, 2);
    return;
  }
  chain.pieces[static_cast<uint16_t>(begin)].assign(piece + (begin - offset), piece + (end - offset));
  chain.bytes += end - begin;
  if (chain.bytes != total) return;
  // Whole: the inner frame, checked again as it came.
  RxFrame* inner = newRxFrame(total);
  if (!inner) return;
  for (const auto& [at, bytes] : chain.pieces) std::memcpy(inner->bytes + at, bytes.data(), bytes.size());
  p.fragments.erase(sequence);
  inner->source = r->source;
  inner->socketId = r->socketId;
  inner->arrivalMs = r->arrivalMs;
  if (total < kHvxCommonHeaderLength || hvxGetBe32(inner->bytes + 4) != sequence) {
    ++c->sHvxMib.ulReasmFails;
    heapFree(inner);
    return;
  }
  ++c->sHvxMib.ulReasmOKs;
  bool kept = false;
  receiveFrame(c, inner, &kept);
  if (!kept) heapFree(inner);
}

void fillPeerView(const HvxConnection* c, HvxPeerView* v) {
  *v = HvxPeerView{};
  v->handle = c->ulNCSourceAddress;
  v->usNCState = state(c);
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
bool onCurrentSocket(HvxConnection* c, const RxFrame* r) {
  HvxSocketManager* sockets = hvxSockets();
  if (!sockets || !r->socketId) return false;
  return sockets->findSocketIdByAddress(&c->sSourceAddress) == r->socketId;
}

// A checked frame of the peer: a powered-down peer is back, and a peer
// heard on the current path is reachable again.
void noteLiveFrame(HvxConnection* c, const RxFrame* r) {
  const bool powerDown = (r->header.flags & (kHvxFlagUnsequenced | kHvxFlagPowerDown)) ==
                         (kHvxFlagUnsequenced | kHvxFlagPowerDown);
  if (powerDown) return;
  if (state(c) == kHvxStatePeerSuspended) {
    setState(c, kHvxStateEstablished);
    rtLockAcquire(&c->sConnectionLock);
    c->ulFlags2 &= ~0x800u;  // the round-trip estimate starts again
    rtLockRelease(&c->sConnectionLock);
    hvxRestartFrameClocks(c);
    hvxScheduleConnection(c, kHvxWorkSend, 0);
  }
  const uint32_t flags = lockedFlags(c);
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
void receiveFrame(HvxConnection* c, RxFrame* r, bool* kept) {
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
  // A checked frame from another address than the peer's: the peer moved
  // there when roaming is allowed, else the frame is refused.
  // Another of the server's listed addresses is taken over without roaming.
  if (silFamily(r->source) != kSilFamilyNone && silFamily(c->sPeerAddress) != kSilFamilyNone &&
      hvxCheckPeerAddressChange(c, r->source, !(v.header.flags & kHvxFlagUnsequenced), v.header.sequence,
                                v.header.sequence - c->ulPeerSeqNumExpected) != kStatusSuccess &&
      !(onCurrentSocket(c, r) && hvxSwitchToKnownPeerAddress(c, &r->source))) {
    ++c->sHvxMib.ulInAddrErrors;
    return;
  }
  c->sHvxMib.ullBytesIn += r->length;
  ++c->sHvxMib.ulInReceives;
  const uint64_t now = nowMs();
  pathState(c).lastRxMs = now;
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
    case kHvxFrameMortis:
    case kHvxFramePostMortem:
      ++(v.header.type == kHvxFrameMortis ? c->sHvxMib.ulInMortisFrames : c->sHvxMib.ulInPostMortemFrames);
      if (v.header.type == kHvxFrameMortis) advanceExpected(c);
      if (c->ulTerminateReason == 0) {
        HvxCloseFrame m;
        std::memcpy(&m, r->bytes, sizeof m);
        c->ulTerminateReason = m.terminateReason;
        c->nTerminateStatus = static_cast<Status>(m.terminateStatus);
      }
      finishClose(c);
      return;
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
  const int32_t distance = processAck(c, r);
  if (state(c) >= kHvxStateDying || distance == kHvxAckBeyondSent) return;
  noteLiveFrame(c, r);
  // The frames the peer's selective acknowledgement asks for go again at once.
  if (v.sackBitmap && state(c) >= kHvxStateEstablished) {
    applySelectiveAck(c, v.header.acknowledgement, v.sackBitmap, v.sackBytes);
  }
  PathState& p = pathState(c);
  if (p.mortisSent && static_cast<int32_t>(c->ulLastSeqNumAckedByPeer - p.mortisSequence) > 0) {
    finishClose(c);
    return;
  }
  if (v.header.type == kHvxFrameFragment) {
    if (distance >= 0) {
      ++c->sHvxMib.ulInFragmentFrames;
      receiveFragment(c, r);
    }
    return;
  }
  if (distance < 0) return;
  if (distance > 0) {
    ++c->sHvxMib.ulOutOfOrderFramesIn;
    if (!p.outOfOrder.emplace(r->header.sequence, r).second) {
      ++c->sHvxMib.ulDuplicateFramesIn;
      c->sHvxMib.ullDuplicateBytesIn += r->length;
      return;  // 0x80030009: the same frame already waits
    }
    if (c->ulFirstOOOSeqNum == 0 || static_cast<int32_t>(r->header.sequence - c->ulFirstOOOSeqNum) < 0) {
      c->ulFirstOOOSeqNum = r->header.sequence;
    }
    *kept = true;
    selackUpdate(c);
    return;
  }
  *kept = true;
  if (!acceptInOrder(c, r)) return;
  if (!p.outOfOrder.empty()) drainOutOfOrder(c);
  if (state(c) < kHvxStateDying) selackUpdate(c);
}

// A real-time frame: 0x1003 with the flow tag, after the binding when the
// connection has one. Its arrival keeps the peer reachable.
void deliverRealTime(HvxConnection* c, const uint8_t* payload, uint32_t length, uint64_t flowTag) {
  c->ulLastRtqorRecv = static_cast<uint32_t>(nowMs());
  c->sHvxMib.ullInRTQORBytes += length;
  ++c->sHvxMib.ulInRTQORPackets;
  if (length == 0) return;
  HvxRealTimeData d{};
  d.head.connectionHandle = c->ulNCSourceAddress;
  d.head.device = static_cast<ClientDevice*>(c->pBindingContext);
  d.flowTag = flowTag;
  ++c->sHvxMib.ulInDelivers;
  if (HvxIndication* block = newSessionIndication(HVX_IND_RECEIVED_REALTIME, c, 0, kStatusSuccess, &d, sizeof d,
                                                  payload, length, nullptr)) {
    postSessionIndication(c, block);
  }
}

void receiveRealTime(HvxConnection* c, RxFrame* r, bool* kept) {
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
  // The route check, and liveness: a real-time frame on the current path
  // makes the peer reachable as well as a reliable one.
  if (silFamily(r->source) != kSilFamilyNone && silFamily(c->sPeerAddress) != kSilFamilyNone &&
      hvxCheckPeerAddressChange(c, r->source, false, 0, 0) != kStatusSuccess) {
    ++c->sHvxMib.rtqorDiscardFrames;
    return;
  }
  const uint32_t flags = lockedFlags(c);
  if ((flags & kHvxFlagUnreachable) && !(flags & kHvxFlagEngineSuspended) && state(c) >= kHvxStateEstablished &&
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
    const uint64_t sequence = ++pathState(c).realTimeSequence;
    *kept = true;
    if (failed(authPostRxRtFrame(c->ulNCSourceAddress, binding, reinterpret_cast<AuthEventRecord*>(r->authRecord), r,
                                 r->bytes, v.frameLength, v.headerLength, c->ulNCDestinationAddress, &sequence))) {
      *kept = false;
    }
    return;
  }
  deliverRealTime(c, v.payload, v.payloadLength, v.flowTag);
}

PacketQueue g_received{};
bool g_receivedReady = false;
std::mutex g_receivedMu;

bool receivedFramesWaiting() { return g_receivedReady && pktQueueDepth(&g_received) > 0; }

}  // namespace

void hvxRxFrameCompleteInternal(uint32_t handle, uint32_t bindingId, RequestBlock* frame, uint32_t payloadLength,
                                uint8_t marker, Status status) {
  auto* r = reinterpret_cast<RxFrame*>(frame);
  if (!r) return;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) {
    heapFree(r);
    return;
  }
  if (status == kStatusSuccess && bindingId == c->hSecurityContext && state(c) < kHvxStateDying) {
    r->head.length = std::min(payloadLength, r->head.length);
    r->marker = marker;
    if (pktQueueInsertTail(hvxQueue(c, kHvxSECR), &r->head) < 0) {
      heapFree(r);
    } else {
      wakeForCompletion(c, 1);
    }
  } else {
    // A frame the binding could not open (its record protection refused
    // it) ends the connection: it was acknowledged already, so its bytes
    // would be missing from the stream.
    const bool refused = status != kStatusSuccess && status != kStatusAuthFrameCancelled;
    if (refused) krv::evt::report(EV_HVX_SEC_PROCESSING_FRAME, kEvtLevelWarning, handle, r->header.sequence, status);
    heapFree(r);
    if (refused && state(c) < kHvxStateTerminated) hvxTerminateConnection(handle, 54, status);
  }
  hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
}

void hvxRxRtFrameCompleteInternal(uint32_t handle, void* frame, uint32_t trailerLength, Status status) {
  auto* r = static_cast<RxFrame*>(frame);
  if (!r) return;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (c && status == kStatusSuccess && state(c) < kHvxStateDying) {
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
void queueReceived(RxFrame* r, uint64_t socketId, const SilSockAddress* source) {
  if (source) r->source = *source;
  r->socketId = socketId;
  r->arrivalMs = nowMs();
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
RxFrame* newReceivedFrame(uint32_t length) {
  if (!hvxEngineStarted() || length == 0 || length > 65535) return nullptr;
  RxFrame* r = newRxFrame(length);
  if (!r) ++hvxGlobalStatistics().ulInDiscards;
  return r;
}

// The socket manager's sink: the socket layer's buffer copied straight into
// the frame block.
void datagramBufferArrived(uint64_t socketId, const SilSockAddress* source, SILSock::CSGBuffer* datagram,
                           uint32_t length) {
  if (!datagram) return;
  RxFrame* r = newReceivedFrame(length);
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

void hvxDatagramArrived(uint64_t socketId, const SilSockAddress* source, const uint8_t* data, uint32_t length) {
  RxFrame* r = newReceivedFrame(length);
  if (!r) return;
  std::memcpy(r->bytes, data, length);
  queueReceived(r, socketId, source);
}

namespace {

// Routes one received datagram (its block is consumed).
void routeDatagram(RxFrame* r) {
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
  if (!c || (state(c) & kHvxStateReleased)) {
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
    receiveFrame(c, r, &kept);
  }
  if (!kept) heapFree(r);
  // The peer's window waits for the periodic acknowledgement: it leaves now,
  // not behind the rest of the received datagrams and the next work pass.
  PathState& p = pathState(c);
  if (p.ackAtOnce) {
    p.ackAtOnce = false;
    if (state(c) == kHvxStateEstablished) hvxSendFrames(c);
  }
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
}

}  // namespace

void hvxReceiveDatagramNow(uint64_t socketId, const SilSockAddress* source, const uint8_t* data, uint32_t length) {
  if (length == 0 || length > 65535) return;
  RxFrame* r = newRxFrame(length);
  if (!r) return;
  std::memcpy(r->bytes, data, length);
  if (source) r->source = *source;
  r->socketId = socketId;
  r->arrivalMs = nowMs();
  routeDatagram(r);
}

void hvxProcessReceivedDatagrams() {
  if (!g_receivedReady) return;
  for (int i = 0; i < 128; ++i) {
    RequestBlock* block = nullptr;
    if (pktQueueRemoveHead(&g_received, &block) < 0 || !block) return;
    routeDatagram(reinterpret_cast<RxFrame*>(block));
  }
  if (pktQueueDepth(&g_received) > 0) hvxKickReceive();
}

// --- work loop ----------------------------------------------------------------------------------

namespace {

void connectionWorkHeld(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  c->ulWorkMask &= ~kHvxWorkQueued;
  rtLockRelease(&c->sConnectionLock);
  hvxProcessReceivedDatagrams();
  for (int round = 0; round < 16; ++round) {
    if (state(c) & kHvxStateReleased) return;
    rtLockAcquire(&c->sConnectionLock);
    const uint32_t mask = c->ulWorkMask;
    c->ulWorkMask &= ~(kHvxWorkLocalFailure | kHvxWorkSend | kHvxWorkRetransmit | kHvxWorkEnd | 0x10);
    rtLockRelease(&c->sConnectionLock);
    if ((mask & kHvxWorkEnd) || state(c) == kHvxStateTerminated) {
      hvxAbortConnection(c, c->nTerminateStatus, c->ulTerminateReason);
      return;
    }
    if (state(c) >= kHvxStateDying) return;
    if (!(mask & (kHvxWorkLocalFailure | kHvxWorkSend | kHvxWorkRetransmit))) return;
    if (mask & kHvxWorkLocalFailure) {
      // Frames back from the binding, delivered in order.
      RequestBlock* b = nullptr;
      while (state(c) < kHvxStateDying && pktQueueRemoveHead(hvxQueue(c, kHvxSECR), &b) >= 0 && b) {
        auto* r = reinterpret_cast<RxFrame*>(b);
        if (r->header.type == kHvxFrameRealTime) {
          uint64_t flowTag = 0;
          std::memcpy(&flowTag, &r->header.sequence, 4);
          std::memcpy(reinterpret_cast<uint8_t*>(&flowTag) + 4, &r->header.acknowledgement, 4);
          deliverRealTime(c, r->head.data, r->head.length, flowTag);
        } else if (r->header.type != kHvxFrameEstablished) {
          deliverFrame(c, r);
        }
        heapFree(r);
      }
    }
    if (state(c) >= kHvxStateDying) continue;
    hvxSendFrames(c);
  }
}

}  // namespace

void hvxConnectionWork(HvxConnection* c) {
  // The work request lives in the record: hold it while the loop may end it.
  // (a heap reference and its link-selection count, as a lookup takes them).
  heapAddRef(c);
  if (c->pLinkSelection) __atomic_add_fetch(&c->pLinkSelection->refCount, 1, __ATOMIC_ACQ_REL);
  connectionWorkHeld(c);
  hvxReportThroughput(c, static_cast<uint32_t>(nowMs()));
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
}

// --- timers ---------------------------------------------------------------------------------------

void hvxRunConnectionTimers() {
  FramePathGlobals& g = paths();
  const uint64_t now = nowMs();
  std::vector<uint32_t> live;
  for (uint32_t handle : g.handles) {
    HvxConnection* c = hvxLookupConnection(handle, kHvxLookupHeapRef);
    if (!c || (state(c) & kHvxStateReleased)) {
      if (c) hvxReleaseConnection(c, kHvxReleaseHeapRef);
      dropPathState(handle);
      continue;
    }
    live.push_back(handle);
    PathState& p = pathState(c);
    const uint16_t s = state(c);
    // Received work still waiting for room in the session core's queue.
    if (p.heldForRoom) resumeHeldForRoom(c);
    // Retransmission of the oldest outstanding frame.
    if (s >= kHvxStateSyncSent && s < kHvxStateDying) retransmitOnTimer(c, now);
    // Sends left for the next pass.
    if (s == kHvxStateEstablished && pktQueueDepth(hvxQueue(c, kHvxSWKQ)) > 0) hvxScheduleConnection(c, kHvxWorkSend, 0);
    // Delayed acknowledgement.
    if ((c->ulFlags & kHvxFlagAckOwed) && p.ackDueMs <= now && s >= kHvxStateEstablished && s < kHvxStateDying) {
      hvxScheduleConnection(c, kHvxWorkSend, 0);
    }
    // A gap still open when the bitmap's hold ended is asked for again: the
    // resend it asked for may have been lost too, and a peer whose window is
    // full sends nothing new that would bring the bitmap out. (Also a gap
    // no bitmap named yet, its frames having come in unbroken batches.)
    if (s == kHvxStateEstablished && (!p.selackInhibited || p.selackInhibitUntilMs <= now) &&
        !selackNothingMissing(c, p)) {
      setFlags(c, kHvxFlagSelackWanted);
      hvxScheduleConnection(c, kHvxWorkSend, 0);
    }
    // Heartbeat: due 100 ms before a full period of send silence.
    if (s == kHvxStateEstablished && c->ulHeartBeatTime) {
      const uint32_t period = c->ulHeartBeatTime;
      const uint32_t now32 = static_cast<uint32_t>(now);
      const uint32_t sinceTx = now32 - c->ulLastPacketTimeStampTx;
      if (sinceTx + 100 >= period && now >= p.heartbeatNotBeforeMs) {
        const uint64_t limit = static_cast<uint64_t>(period) * std::max<uint32_t>(c->usHeartBeatMultiple, 2);
        const uint32_t sinceRx = now32 - c->ulLastPacketTimeStampRx;
        const uint32_t sinceRt = now32 - c->ulLastRtqorRecv;
        // A real-time frame keeps the peer reachable as well as a reliable one.
        const uint32_t silence = c->ulLastRtqorRecv ? std::min(sinceRx, sinceRt) : sinceRx;
        uint32_t set = kHvxFlagHeartbeatDue | kHvxFlagAckOwed;
        const bool unreachable = lockedFlags(c) & kHvxFlagUnreachable;
        if (static_cast<uint64_t>(silence) + 100 >= limit - period || unreachable) set |= kHvxFlagAnswerAtOnce;
        setFlags(c, set);
        hvxScheduleConnection(c, kHvxWorkSend, 0);

        p.heartbeatNotBeforeMs = now + 1;
        if (period >= 600001 && (c->usOptions & 0x20)) {
          p.keepAliveDueMs = now + 10000;
          p.keepAliveFlags = c->ulFlags;
        }
      }
    }
    // A whole P x M without a frame from the peer: it is unreachable.
    if (s == kHvxStateEstablished && c->ulHeartBeatTime && !(lockedFlags(c) & kHvxFlagUnreachable)) {
      const uint32_t now32 = static_cast<uint32_t>(now);
      const uint64_t limit =
          static_cast<uint64_t>(c->ulHeartBeatTime) * std::max<uint32_t>(c->usHeartBeatMultiple, 2);
      const uint32_t sinceRx = now32 - c->ulLastPacketTimeStampRx;
      const uint32_t silence = c->ulLastRtqorRecv ? std::min(sinceRx, now32 - c->ulLastRtqorRecv) : sinceRx;
      if (silence >= limit) {
        hvxSetUnreachable(c, "Heartbeat timeout");
        hvxRequestRouteCalculation(c, kHvxRouteForce | kHvxRouteOnlyUnreachable);
      }
    }
    // Link selection's periodic decision: route re-check, gateway search, failover.
    if (s >= kHvxStateSyncSent && s <= kHvxStateEstablished && c->pLinkSelection && now >= p.linkSelectionDueMs) {
      const uint32_t wait = hvxAlsEvaluate(c->pLinkSelection, c->ulLastPacketTimeStampRx, c, "Heartbeat");
      p.linkSelectionDueMs = now + std::min<uint32_t>(wait ? wait : 1000, 1000);
    }
    if (p.keepAliveDueMs && p.keepAliveDueMs <= now) {
      p.keepAliveDueMs = 0;
      ++p.keepAlivesFired;
      setFlags(c, p.keepAliveFlags | 0x18010);
      hvxScheduleConnection(c, kHvxWorkSend, 0);
    }
    // Incomplete session: the session layer never took the connection.
    if (p.incompleteDueMs && p.incompleteDueMs <= now) {
      p.incompleteDueMs = 0;
      if (c->pBindingContext == nullptr && (s == kHvxStateIdle || s == kHvxStateSyncReceived || s == 16 || s == 32)) {
        if (s != kHvxStateEstablished) {
          rtLockAcquire(&c->sConnectionLock);
          c->ulFlags2 |= kHvxFlag2IncompleteEnded;
          rtLockRelease(&c->sConnectionLock);
        }
        // Ended from its current state, so that a peer that knows it is told.
        rtLockAcquire(&c->sConnectionLock);
        c->ulTerminateReason = 113;
        c->nTerminateStatus = kStatusHvxConnectionEnding;
        rtLockRelease(&c->sConnectionLock);
        hvxScheduleConnection(c, kHvxWorkEnd, 0);
      }
    }
    // Idle window: once the connection carried two windows of data, link
    // selection's failover attempts start again from 0; until then it looks
    // again every 60 s.
    if (p.idleWindowDueMs && p.idleWindowDueMs <= now) {
      if (c->sHvxMib.ulOutDataFrames >= 2 * c->ulWindowSizeTx) {
        p.idleWindowDueMs = 0;
        if (c->pLinkSelection) hvxAlsResetFailoverCount(c->pLinkSelection);
      } else {
        p.idleWindowDueMs = now + kHvxIdleWindowMs;
      }
    }
    // The bounded close wait.
    if (p.mortisSent && !p.postMortemSent && p.closeDeadlineMs <= now) {
      HVX_TRACE(kFramePathUnit);
      finishClose(c);
    }
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
  g.handles.swap(live);
}

namespace {

uint32_t tickFired(void*, void*, uint64_t) {
  if (!hvxEngineStarted()) return 0;
  hvxQueueTick();
  return kHvxTickMs;
}

}  // namespace

void hvxFramePathsStart() {
  {
    std::lock_guard<std::mutex> g(g_receivedMu);
    if (!g_receivedReady && pktQueueInit(&g_received, 4096, fourCc('Q', 'R', 'F', 'Q')) == kStatusSuccess) {
      g_receivedReady = true;
    }
  }
  hvxSetDatagramSink(datagramBufferArrived);
  hvxRegisterSystemEvents();
  FramePathGlobals& g = paths();
  g.running = true;
  tmrSchedule(&g.tick, tickFired, nullptr, nullptr, kHvxTickMs, kTimerPeriodic);
}

void hvxFramePathsStop() {
  FramePathGlobals& g = paths();
  tmrCancel(&g.tick, tickFired, nullptr);
  tmrCancel(&g.selackHoldEnd, selackHoldEnded, nullptr);
  hvxUnregisterSystemEvents();
  g.running = false;
  hvxSetDatagramSink(nullptr);
  std::lock_guard<std::mutex> lock(g_receivedMu);
  if (g_receivedReady) {
    pktQueueFlush(&g_received);
    pktQueueDeinit(&g_received);
    g_receivedReady = false;
  }
  for (auto& [handle, st] : g.states) {
    for (auto& [seq, f] : st.outOfOrder) heapFree(f);
  }
  g.states.clear();
  g.handles.clear();
}

void hvxTrackConnection(uint32_t handle) { paths().handles.push_back(handle); }

// --- open ---------------------------------------------------------------------------------------

Status hvxOpenConnection(RequestBlock* request) {
  HvxOpenParameters p;
  std::memcpy(&p, request->data, sizeof p);
  SilSockAddress server = p.serverAddress;
  SilSockAddress source{};
  bool haveSource = false;
  const bool override = (p.flags & 0xC) && silFamily(p.overrideServerAddress) != 0;
  if (override) {
    server = p.overrideServerAddress;
    if (silFamily(p.overrideSourceAddress) != 0) {
      source = p.overrideSourceAddress;
      haveSource = true;
    }
  }
  Status check = hvxCheckAddress(&server);
  bool known = check == kStatusSuccess;
  if (check == kStatusHvxPortNotSet && silIsIpFamily(silFamily(server)) && server.m_address.ipv4.port == 0) {
    krv::evt::report(EV_HVX_ZERO_PORT_SPECIFIED, kEvtLevelDebug, uint32_t{kDefaultServerPort});
    server.m_address.ipv4.port = htons(kDefaultServerPort);
    known = true;
  } else if (check == kStatusHvxIdentityNotSet) {
    known = false;
  } else if (check != kStatusSuccess) {
    request->status = check;
    return check;
  }
  HvxConnection* c = nullptr;
  Status s = hvxCreateConnection(reinterpret_cast<void*>(static_cast<uintptr_t>(p.context)), &c);
  if (s != kStatusSuccess) {
    HVX_TRACE(kFramePathUnit);
    request->status = s;
    return s;
  }
  c->ulCreateParam1 = p.ulCreateParam1;
  c->ulCreateParam2 = p.ulCreateParam2;
  if (p.ulCreateParam2 == 0) hvxGlobalStatistics() = HvxMib{};
  ++c->sHvxMib.ulCreateConnections;
  c->ulActivityTimeStamp = static_cast<uint32_t>(nowMs());
  c->ulConfigureFlags = 0x3;
  if (!c->RetransmitTimeout) {
    const uint32_t initial = hvxDefaults().RetransmitTimeInitial ? hvxDefaults().RetransmitTimeInitial : 4000;
    // The round trip starts from the initial setting until the first sample.
    if (c->MaxRetransmitTimeout) {
      hvxSetRoundTrip(c, initial);
    } else {
      c->RetransmitTimeout = initial;
    }
  }
  c->sPeerAddress = server;
  if (!haveSource && known) haveSource = routeSource(server, &source);
  if (haveSource) {
    source.m_address.ipv4.port = hvxLocalBindPort();
    c->sSourceAddress = source;
    if (HvxSocketManager* sockets = hvxSockets()) {
      sockets->requestBind(&c->sSourceAddress, kHvxSocketOpOpen);
      sockets->performPendingSocketOps();
    }
  }
  // The MTU from the setting and the source's family; the Sync tells the peer.
  hvxRecomputeMtu(c);
  c->usCurrentLocalMTU = c->usCurrentMTU;
  if (override) c->ulFlags2 |= 0x100;
  std::memcpy(c->sPoolPID, p.poolIdentity, sizeof c->sPoolPID);
  // Link selection learns the server this connection starts with: a reopen
  // towards a failover target (the override) keeps counting its attempts.
  if (known && c->pLinkSelection) {
    hvxAlsSetBaseAddress(c->pLinkSelection, &c->sPeerAddress, override ? kAlsReasonFailover : kAlsReasonConnect);
    if (override) c->pLinkSelection->failoverAttempts = p.linkSelectionValue;
  }
  c->ulConfigureFlags |= kHvxConfigureSendPending;
  setFlags(c, kHvxFlagRedirectPending);
  if (known) {
    c->ulConfigureFlags &= ~0x1u;
    // The connection's own settings; compression waits for the peer's.
    if (failed(hvxFetchConnectionSettings(c))) HVX_TRACE(kFramePathUnit);
    c->ulCompressionEnabled = 0;
    c->ulNewCompressionSettings = 0;
    c->usOptions = static_cast<uint16_t>((c->usOptions & 0xF46) | 0x1);
  }
  if (p.flags & 0x1) {
    c->usOptions &= ~0x400;
    c->ulFlags2 |= 0x2002;
  }
  // Control records for the peer: the device information, then the client version.
  const uint8_t* records[2] = {p.deviceInformation, p.clientVersion};
  const uint16_t types[2] = {0x8002, 0x8001};
  for (int i = 0; i < 2; ++i) {
    if (!records[i]) continue;
    uint16_t length = 0;
    std::memcpy(&length, records[i], 2);
    if (failed(hvxQueueControlRecord(c, types[i], records[i] + 2, length))) {
      hvxReleaseConnectionRecord(c, true);
      request->status = kStatusHvxNoMemory;
      return kStatusHvxNoMemory;
    }
    if (types[i] == 0x8001) setFlags(c, kHvxFlagClientVersionQueued);
  }
  hvxTrackConnection(c->ulNCSourceAddress);
  if (!zeroIdentity(p.identity)) {
    std::memcpy(c->sPermanentIdentifier, p.identity, kHvxIdentityLength);
    c->ulConfigureFlags &= ~kHvxConfigureAwaitingIdentity;
  } else {
    c->ulConfigureFlags &= ~kHvxConfigureAwaitingIdentity;
    hvxGetLocalIdentity(c, 0);
  }
  const uint32_t handle = c->ulNCSourceAddress;
  std::memcpy(request->data + offsetof(HvxOpenParameters, handle), &handle, sizeof handle);
  hvxScheduleConnection(c, kHvxWorkSend, 0);
  request->status = 0;
  pktComplete(request, kStatusSuccess);
  return kStatusSuccess;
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
      pktComplete(&block->head, kStatusHvxQueueFull);
      continue;
    }
    ++c->sHvxMib.ulInDelivers;
    ++hvxGlobalStatistics().ulInDelivers;
  }
  pathState(c).xoffSent = false;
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

Status hvxSendBindingMessageInternal(uint32_t handle, uint32_t bindingId, uint8_t* message, uint32_t length) {
  if (!message || length == 0 || length > 32768) return kStatusHvxBadRequest;
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) return kStatusHvxBadRequest;
  Status result = kStatusHvxBadRequest;
  if (state(c) < kHvxStateDying && bindingId != 0 && bindingId == c->hSecurityContext) {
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

uint32_t hvxKeepAlivesFired(uint32_t handle) {
  auto& g = paths();
  const auto it = g.states.find(handle);
  return it == g.states.end() ? 0 : it->second.keepAlivesFired;
}

uint32_t hvxGetConnectionStatus(uint32_t handle) {
  HvxConnection* c = hvxLookupConnection(handle, kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) return 12;
  uint32_t result;
  const uint16_t s = state(c);
  // Any thread asks: the flag words as the engine thread leaves them under the lock.
  rtLockAcquire(&c->sConnectionLock);
  const uint32_t configure = c->ulConfigureFlags;
  const uint32_t flags = c->ulFlags;
  const uint32_t flags2 = c->ulFlags2;
  rtLockRelease(&c->sConnectionLock);
  if (configure & kHvxConfigureAwaitingIdentity) {
    result = 1;
  } else if (flags & 0x80000) {
    result = (configure & 0x1) ? 1 : 15;
  } else if (s < kHvxStateEstablished || (flags & kHvxFlagUnreachable)) {
    result = 1;
  } else if (flags & kHvxFlagRpcAllowed) {
    result = 0;
  } else {
    result = ((flags & 0x200000) || (flags2 & 0x100000)) ? 13 : 20;
  }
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
