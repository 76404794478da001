#include "transport/engine/hvx_echo.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_socket_manager.h"
#include "transport/engine/hvx_tester_events.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_builder.h"
#include "transport/frame/hvx_frame_validate.h"
#include "transport/frame/hvx_identity.h"
#include "core/clock.h"
#include "core/heap.h"
#include "sil/sock/socket.h"

namespace krv::hvx {

namespace hvx_echo_detail {

constexpr uint32_t kDefaultEchoWaitMs = 1000;
constexpr uint32_t kFastRetryWaitMs = 300;
constexpr uint32_t kRetryAfterMs = 1000;
constexpr uint32_t kMaxPadding = 65535 - kHvxEchoHeaderLength;

HvxEchoSender g_sender = nullptr;
uint32_t g_nextIdentifier = 1;  // under the echo lock

bool emptyAddress(const SilSockAddress& a) { return silFamily(a) == kSilFamilyNone; }

// Sources an echo may not leave from: loopback, link-local, the local
// multicast block and IPv6 multicast narrower than site scope.
bool usableSource(const SilSockAddress& a) {
  if (silFamily(a) == kSilFamilyIpv4) {
    const uint8_t* b = a.m_address.ipv4.addr_b;
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;
    return true;
  }
  if (silFamily(a) == kSilFamilyIpv6) {
    const uint8_t* b = a.m_address.ipv6.addr;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoopback, 16) == 0) return false;
    if (b[0] == 0xFF && (b[1] & 0x0F) < 5) return false;  // ff02::/16 and other narrow multicast
    return true;
  }
  return false;
}

uint32_t randomCollisionWait() {
  static std::minstd_rand generator(static_cast<uint32_t>(processClock().monotonicNs()));
  const uint32_t v = static_cast<uint32_t>(generator() % 2000u);
  return v == 0 ? 1 : v;
}

// Finds the request with this identifier on QREQ (echo lock held).
HvxPingRequest* findLocked(uint32_t identifier) {
  PacketQueue* q = hvxEchoQueue();
  for (PktLinks* l = q->head.next; l && l != &q->head; l = l->next) {
    auto* r = reinterpret_cast<HvxPingRequest*>(l);
    if (r->identifier == identifier) return r;
  }
  return nullptr;
}

uint32_t echoTimerFired(void* context, void*, uint64_t) {
  const auto identifier = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  auto* block = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + 8, 0));
  if (!block) return 0;
  std::memset(block, 0, sizeof(RequestBlock) + 8);
  block->requestCode = kHvxWorkEchoExpired;
  block->data = reinterpret_cast<uint8_t*>(block + 1);
  block->length = 8;
  std::memcpy(block->data, &identifier, sizeof identifier);
  if (pktQueueInsertTail(hvxWorkQueue(), block) < 0) {
    heapFree(block);
    return 0;
  }
  hvxKick(hvxWorkQueue());
  return 0;
}

void armTimer(HvxPingRequest* r, uint32_t waitMs) {
  r->intervalMs = waitMs;
  tmrSchedule(&r->timer, echoTimerFired, reinterpret_cast<void*>(static_cast<uintptr_t>(r->identifier)), nullptr,
              waitMs, kTimerReschedule);
}

// Ends a request that is off QREQ (or never reached it).
void finish(HvxPingRequest* r, Status status, bool cancelTimer) {
  if (cancelTimer && r->timer) {
    tmrCancel(&r->timer, echoTimerFired, reinterpret_cast<void*>(static_cast<uintptr_t>(r->identifier)));
  }
  if (r->statusOut) *r->statusOut = status;
  if (r->completion) r->completion(r->firstArgument, r->context, status);
  heapFree(r);
}

// A flush of QREQ at engine stop, or of the work queue at its end, completes
// the blocks through this.
Status flushedRequest(void* context, Status status) {
  auto* r = static_cast<HvxPingRequest*>(context);
  finish(r, status, true);
  return kStatusSuccess;
}

// The engine's own identifier, or the connection's when there is one.
void senderIdentity(uint32_t handle, uint8_t* identity, uint32_t* destinationId) {
  std::memset(identity, 0, kHvxIdentityLength);
  *destinationId = 0;
  if (handle) {
    if (HvxConnection* c = hvxLookupConnection(handle, kHvxLookupHeapRef)) {
      std::memcpy(identity, c->sPermanentIdentifier, kHvxIdentityLength);
      *destinationId = c->ulNCDestinationAddress;
      hvxReleaseConnection(c, kHvxReleaseHeapRef);
      if (identity[0]) return;
    }
  }
  if (hvxEngineIdentityKnown()) hvxEngineIdentity(identity);
}

// Builds the Echo frame of type 80 or 81 and sends it through `socket`.
Status sendEchoFrame(SILSock::CSocket* socket, uint8_t type, uint32_t sequence, uint32_t second,
                     const uint32_t* timeWords, uint32_t destinationId, const uint8_t* identity,
                     const uint8_t* padding, uint32_t paddingLength, const SilSockAddress& to) {
  HvxEchoFrame e{};
  e.header = {0, type, 0, sequence, second, destinationId, kHvxFlagClient, 0};
  e.headerLength = kHvxEchoHeaderLength;
  if (timeWords) {
    e.timeWords[0] = timeWords[0];
    e.timeWords[1] = timeWords[1];
  } else {
    const uint64_t now = static_cast<uint64_t>(processClock().wallNs() / 100);
    e.timeWords[0] = static_cast<uint32_t>(now);
    e.timeWords[1] = static_cast<uint32_t>(now >> 32);
  }
  std::memcpy(e.identity, identity, kHvxIdentityLength);
  const uint32_t total = kHvxEchoHeaderLength + paddingLength;
  auto* bytes = static_cast<uint8_t*>(heapAlloc(utilityHeap(), total, 0));
  if (!bytes) return kStatusHvxNoMemory;
  std::vector<uint8_t> zeros;
  if (!padding && paddingLength) {
    zeros.assign(paddingLength, 0);
    padding = zeros.data();
  }
  size_t length = 0;
  Status s = hvxEncodeFrame(e, padding, paddingLength, bytes, total, &length);
  if (succeeded(s)) s = hvxSealFrame(bytes, length, identity);
  if (succeeded(s)) s = hvxSocketSendTo(socket, bytes, static_cast<uint32_t>(length), to);
  heapFree(bytes);
  if (succeeded(s)) {
    ++(type == kHvxFrameEchoRequest ? hvxGlobalStatistics().ulOutEchoRequests
                                    : hvxGlobalStatistics().ulOutEchoResponses);
  }
  return s;
}

Status engineSend(const HvxPingRequest* r, const SilSockAddress* source, const SilSockAddress* destination) {
  HvxSocketManager* sockets = hvxSockets();
  if (!sockets) return kStatusHvxStopping;
  SILSock::CSocket* socket = sockets->findSocketByAddress(source);
  if (!socket) return kStatusHvxNoRoute;
  uint8_t identity[kHvxIdentityLength];
  uint32_t destinationId = 0;
  senderIdentity(r->handle, identity, &destinationId);
  const uint32_t padding = std::min(r->paddingLength, kMaxPadding);
  Status s = sendEchoFrame(socket, kHvxFrameEchoRequest, r->identifier, 0, nullptr, destinationId, identity, nullptr,
                           padding, *destination);
  SILSock::release(socket);
  if (failed(s) && s != kStatusHvxNoMemory && s != kStatusHvxRouteCollision) s = kStatusHvxNoRoute;
  return s;
}

// Chooses the source socket (opening one when needed); writes the source back.
Status chooseSource(HvxPingRequest* r) {
  HvxSocketManager* sockets = hvxSockets();
  if (g_sender) return emptyAddress(r->source) ? kStatusHvxNoRoute : kStatusSuccess;
  if (!sockets) return kStatusHvxNoRoute;
  if (emptyAddress(r->source)) {
    const uint64_t id = sockets->findSocketIdByFamily(silFamily(r->destination));
    if (!id || failed(sockets->getBoundAddressById(id, &r->source))) return kStatusHvxNoRoute;
    return kStatusSuccess;
  }
  if (sockets->findSocketIdByAddress(&r->source)) return kStatusSuccess;
  sockets->requestBind(&r->source, kHvxSocketOpOpen);
  sockets->performPendingSocketOps();
  return sockets->findSocketIdByAddress(&r->source) ? kStatusSuccess : kStatusHvxNoRoute;
}

}  // namespace hvx_echo_detail
using namespace hvx_echo_detail;

HvxPingRequest* hvxNewPingRequest() {
  auto* r = static_cast<HvxPingRequest*>(heapAlloc(utilityHeap(), sizeof(HvxPingRequest), 0));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->head.requestCode = kHvxWorkEcho;
  // Still on the work queue at the engine's end, it completes as cancelled
  // (its owner may hold references for it).
  r->head.completion = flushedRequest;
  r->head.completionContext = r;
  return r;
}

void hvxSetEchoSender(HvxEchoSender sender) { g_sender = sender; }

void hvxProcessEcho(HvxPingRequest* r) {
  if (hvxEngineState() == kHvxEngineStopping || !hvxEngineStarted()) {
    finish(r, kStatusCancelled, false);
    return;
  }
  hvxEchoUsersAdjust(1);
  HvxConnection* c = r->handle ? hvxLookupConnection(r->handle, kHvxLookupHeapRef) : nullptr;
  // The wait, and what the request leaves open.
  uint32_t interval = r->timeoutMs;
  if (interval == 0) interval = c && c->ulEchoExpiryTimeout ? c->ulEchoExpiryTimeout : kDefaultEchoWaitMs;
  if (c) {
    rtLockAcquire(&c->sConnectionLock);
    if (emptyAddress(r->destination)) r->destination = c->sPeerAddress;
    if (emptyAddress(r->source)) r->source = c->sSourceAddress;
    rtLockRelease(&c->sConnectionLock);
  }
  Status status = kStatusSuccess;
  if (!emptyAddress(r->source) && !usableSource(r->source)) status = kStatusHvxNoRoute;
  if (succeeded(status)) status = chooseSource(r);
  if (failed(status)) {
    finish(r, status, false);
  } else {
    // Queue it under its identifier.
    hvxEchoLock();
    if (r->identifier == 0) {
      r->identifier = g_nextIdentifier++;
      if (g_nextIdentifier == 0) g_nextIdentifier = 1;
    }
    r->head.completion = flushedRequest;
    r->head.completionContext = r;
    const Status depth = pktQueueInsertTail(hvxEchoQueue(), &r->head);
    bool queued = depth >= 0;
    Status refusal = depth;
    if (queued && static_cast<uint32_t>(depth) >= kHvxEchoQueueLimit) {
      pktQueueRemove(hvxEchoQueue(), &r->head);
      queued = false;
      refusal = kStatusHvxQueueFull;
    }
    hvxEchoUnlock();
    if (!queued) {
      finish(r, refusal, false);
    } else {
      if ((r->flags & kHvxEchoUseAddressCount) && !(r->flags & kHvxEchoRetriesFromList) && c) {
        rtLockAcquire(&c->sConnectionLock);
        const uint32_t count = c->pAddressList ? c->pAddressList->count : 0;
        rtLockRelease(&c->sConnectionLock);
        if (count) {
          r->retriesLeft = count;
          r->flags |= kHvxEchoRetriesFromList;
        }
      }
      const SilSockAddress source = r->source;
      const SilSockAddress destination = r->destination;
      const uint32_t identifier = r->identifier;
      const Status sent = g_sender ? g_sender(r, &source, &destination) : engineSend(r, &source, &destination);
      hvxEchoLock();
      HvxPingRequest* still = findLocked(identifier);
      hvxEchoUnlock();
      if (still == r) {
        if (sent == kStatusSuccess) {
          if (r->flags & kHvxEchoRetryAfterSend) {
            r->flags = (r->flags & ~(kHvxEchoRetryAfterSend | kHvxEchoRetryNoRoute)) | kHvxEchoFastRetry;
            armTimer(r, kRetryAfterMs);
          } else {
            armTimer(r, (r->flags & kHvxEchoFastRetry) ? kFastRetryWaitMs : interval);
          }
        } else if (sent == kStatusHvxNoRoute && (r->flags & kHvxEchoRetryNoRoute)) {
          r->flags = (r->flags & ~(kHvxEchoRetryAfterSend | kHvxEchoRetryNoRoute)) | kHvxEchoFastRetry;
          armTimer(r, kRetryAfterMs);
        } else if (sent == kStatusHvxRouteCollision && ++r->collisions < kHvxEchoMaxCollisions) {
          const uint32_t wait = randomCollisionWait();
          r->flags |= kHvxEchoCollisionWait;
          krv::evt::report(EV_HVX_PING_ROUTE_COLLISION_WAIT, kEvtLevelDebug, wait);
          armTimer(r, wait);
        } else {
          hvxEchoLock();
          const bool mine = findLocked(identifier) == r && pktQueueRemove(hvxEchoQueue(), &r->head) >= 0;
          hvxEchoUnlock();
          if (mine) finish(r, failed(sent) ? sent : kStatusHvxNoRoute, false);
        }
      }
    }
  }
  if (c) hvxReleaseConnection(c, kHvxReleaseHeapRef);
  hvxEchoUsersAdjust(-1);
}

void hvxCompleteEcho(uint32_t identifier, Status status) {
  hvxEchoLock();
  HvxPingRequest* r = findLocked(identifier);
  if (r) pktQueueRemove(hvxEchoQueue(), &r->head);
  hvxEchoUnlock();
  if (!r) return;
  r->head.completion = nullptr;
  r->head.completionContext = nullptr;
  const bool timedOut = status == kStatusHvxTimedOut;
  HvxConnection* c = r->handle ? hvxLookupConnection(r->handle, kHvxLookupHeapRef) : nullptr;
  bool again = false;
  // A wait the facility chose itself (a route collision, a fast retry) ends
  // in a resend with or without a connection; counted retries need one.
  if (timedOut) {
    if (r->flags & kHvxEchoCollisionWait) {
      krv::evt::report(EV_HVX_PING_ROUTE_COLLISION, kEvtLevelDebug, r->collisions);
      r->flags &= ~(kHvxEchoCollisionWait | 0x8u);
      again = true;
    } else if (r->flags & kHvxEchoFastRetry) {
      r->flags &= ~(kHvxEchoFastRetry | kHvxEchoCollisionWait);
      again = true;
    } else if (c && r->retriesLeft > 0) {
      --r->retriesLeft;
      r->flags &= ~(kHvxEchoFastRetry | kHvxEchoCollisionWait);
      again = true;
    }
  }
  if (c) hvxReleaseConnection(c, kHvxReleaseHeapRef);
  if (again) {
    hvxProcessEcho(r);
    return;
  }
  finish(r, status, !timedOut);
}

void hvxProcessEchoExpiry(RequestBlock* request) {
  uint32_t identifier = 0;
  if (request->data && request->length >= sizeof identifier) std::memcpy(&identifier, request->data, sizeof identifier);
  heapFree(request);
  if (identifier) hvxCompleteEcho(identifier, kStatusHvxTimedOut);
}

void hvxCancelEchoRequests(uint32_t handle) {
  for (;;) {
    hvxEchoLock();
    HvxPingRequest* found = nullptr;
    PacketQueue* q = hvxEchoQueue();
    for (PktLinks* l = q->head.next; l && l != &q->head; l = l->next) {
      auto* r = reinterpret_cast<HvxPingRequest*>(l);
      if (r->handle != handle) continue;
      // A timer that already fired has its expiry on the way: that one ends it.
      if (r->timer && tmrCancelChecked(&r->timer, echoTimerFired,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(r->identifier))) != 0) {
        continue;
      }
      found = r;
      break;
    }
    if (found) pktQueueRemove(q, &found->head);
    hvxEchoUnlock();
    if (!found) return;
    found->head.completion = nullptr;
    finish(found, kStatusHvxTimedOut, false);
  }
}

uint32_t hvxPendingEchoCount() {
  const Status depth = pktQueueDepth(hvxEchoQueue());
  return depth > 0 ? static_cast<uint32_t>(depth) : 0;
}

void hvxReceiveEchoFrame(uint64_t socketId, const SilSockAddress* from, uint8_t* bytes, uint32_t length) {
  HvxReceivedFrame v{};
  if (failed(hvxValidateFrame(bytes, length, nullptr, &v)) || v.verdict != HvxFrameVerdict::kAccept) {
    ++hvxGlobalStatistics().ulInHdrErrors;
    return;
  }
  if (v.header.type == kHvxFrameEchoResponse) {
    ++hvxGlobalStatistics().ulInEchoResponses;
    hvxCompleteEcho(v.header.sequence, kStatusSuccess);
    return;
  }
  ++hvxGlobalStatistics().ulInEchoRequests;
  // A request is answered only for a connection that knows the sender.
  HvxConnection* c = v.header.destinationId ? hvxLookupConnection(v.header.destinationId, kHvxLookupHeapRef) : nullptr;
  if (!c) return;
  HvxEchoFrame e{};
  std::memcpy(&e, bytes, sizeof e);
  const bool known = std::memcmp(c->sPeerPermanentId, e.identity, kHvxIdentityLength) == 0;
  uint8_t identity[kHvxIdentityLength];
  std::memcpy(identity, c->sPermanentIdentifier, sizeof identity);
  const uint32_t peerId = c->ulNCDestinationAddress;
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
  if (!known || !from) return;
  HvxSocketManager* sockets = hvxSockets();
  SILSock::CSocket* socket = sockets ? sockets->findSocketById(socketId) : nullptr;
  if (!socket) return;
  // The time words travel back as they came (word 0 was converted on receipt).
  uint32_t words[2] = {e.timeWords[0], e.timeWords[1]};
  sendEchoFrame(socket, kHvxFrameEchoResponse, v.header.sequence, v.header.acknowledgement, words,
                peerId, identity, bytes + kHvxEchoHeaderLength,
                length - kHvxEchoHeaderLength, *from);
  SILSock::release(socket);
}

}  // namespace krv::hvx
