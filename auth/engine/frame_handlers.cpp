#include "auth/engine/frame_handlers.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/frame_records.h"
#include "auth/engine/binding_connection.h"
#include "security/session/encrypt_session.h"
#include "security/session/rt_record_protection.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/worker_pools.h"
#include "services/hvx/hvx_services.h"

namespace {

constexpr uint32_t kFrameSignatureCheckOrigin = 185;
// A GCM session's nonce carries a 32-bit counter: 2^32 records is the most
// one key may protect before a nonce would repeat.
constexpr uint64_t kFrameSessionRecordLimit = 0xFFFFFFFFull;
// Origin of the failure that ends a binding whose send key is used up.
constexpr uint32_t kFrameKeyUsedUpOrigin = 1501;
// Origin of the failure of a binding whose message could not be protected.
constexpr uint32_t kFrameMessageUnprotectedOrigin = 1502;
constexpr uint32_t kFrameSignatureReason = 45;

bool frameKeysInForce(uint32_t keyExchangeKind) { return keyExchangeKind == 4 || keyExchangeKind == 2; }

// A check that did not pass (or could not start): the binding's machine
// hears ERROR {0x80070005, 45, flag 1, origin 185}.
void framePostSignatureFailure(uint32_t bindingId) {
  const AuthStatusRecord record{static_cast<uint32_t>(kStatusAuthSignatureFailed), kFrameSignatureReason, 0, 0, 1,
                                kFrameSignatureCheckOrigin, 0xFFFFFFFFu};
  authQueuePostEvent(static_cast<uint32_t>(AuthEventCode::ERROR), bindingId, &record);
}

// Once per connection, a session or protection at its key-use limit.
void frameWarnKeyUse(c_SecHvxConnectionClnt* c, bool limitReached) {
  if (!limitReached || c->keyUseWarned.exchange(true)) return;
  krv::evt::report(krv::auth::EV_SSI_KEY_USE_LIMIT, kEvtLevelWarning, c->bindingId);
}

void frameTraceTx(c_SecHvxConnectionClnt* c, const AuthTxFrameDescriptor* f) {
  krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_TX, kEvtLevelDebug, f->messageLength + f->signatureLength,
                   f->signatureFlag, f->signatureLength, c->tunnelHandle, f->sequence, c->bindingId);
}

uint32_t frameChainLength(const RequestBlock* chain) {
  uint64_t total = 0;
  for (const RequestBlock* b = chain; b; b = b->nextSegment) total += b->length;
  return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

// --- work items ----------------------------------------------------------------

void authRxFrameCrypto(void* context) {
  auto* f = static_cast<AuthRxFrameDescriptor*>(context);
  c_SecHvxConnectionClnt* c = f->connection;
  Encrypt_Session* session = f->session;
  RequestBlock* frame = f->frame;
  const uint32_t handle = c->tunnelHandle;
  const uint32_t bindingId = c->bindingId;
  uint32_t length = 0;
  uint8_t* checksum = nullptr;
  uint8_t typeByte = 0;
  Status status = kStatusSuccess;
  if (frame && frame->data && frame->length && frameKeysInForce(f->keyExchangeKind)) {
    if (session) {
      length = session->unprotectFrame(frame, f->sequence, f->associatedData, f->associatedLength, &checksum,
                                       &typeByte);
      if (length == 0) status = kStatusSecBadRecord;
    } else {
      // Keys agreed but no receive session yet: the frame fails and nothing
      // is delivered. Passed on in clear, it would let anyone on the path
      // inject data; completed empty, its bytes would be missing from the
      // stream without a word.
      krv::evt::report(krv::auth::EV_SSI_CRYPTO_NOT_READY, kEvtLevelDebug, bindingId, f->sequence);
      status = kStatusSecUnusable;
    }
  }
  const bool limit = session && session->rekeyNeeded();
  hvxRxFrameComplete(handle, bindingId, frame, length, checksum, typeByte, status);
  if (session) session->release();
  frameWarnKeyUse(c, limit);
}

void authTxFrameCrypto(void* context) {
  auto* f = static_cast<AuthTxFrameDescriptor*>(context);
  c_SecHvxConnectionClnt* c = f->connection;
  Encrypt_Session* session = f->session;
  void* frame = f->frame;
  const uint32_t handle = c->tunnelHandle;
  const uint32_t bindingId = c->bindingId;
  if (f->checksumSource && f->checksumLength && f->checksumDestination)
    *f->checksumDestination = authFrameChecksum(f->checksumSource, f->checksumLength);
  Status status = kStatusSuccess;
  RequestBlock* chain = f->chain;
  if (chain && chain->length) {
    status = kStatusSecUnusable;
    if (session && session->packetCount() >= kFrameSessionRecordLimit) {
      // Never a repeated nonce: the binding fails once and the tunnel
      // reconnects with fresh keys.
      if (!c->keyUsedUp.exchange(true)) {
        const AuthStatusRecord r{static_cast<uint32_t>(kStatusSecUnusable), 15, 0, 0, 0, kFrameKeyUsedUpOrigin,
                                 0xFFFFFFFFu};
        authQueuePostEvent(static_cast<uint32_t>(AuthEventCode::ERROR), bindingId, &r);
      }
    } else if (frameKeysInForce(f->keyExchangeKind) && session) {
      const uint32_t total = frameChainLength(chain);
      if (total >= f->reservedLength &&
          session->protectFrame(chain, total - f->reservedLength, f->sequence, f->associatedData,
                                f->associatedLength, reinterpret_cast<const uint8_t*>(f->checksumDestination),
                                f->typeByte) != 0)
        status = kStatusSuccess;
    }
  }
  const bool limit = session && session->rekeyNeeded();
  hvxTxFrameComplete(handle, bindingId, frame, status);
  if (session) session->release();
  frameWarnKeyUse(c, limit);
}

void authRxRtFrameCrypto(void* context) {
  auto* f = static_cast<AuthRxRtFrameDescriptor*>(context);
  c_SecHvxConnectionClnt* c = f->connection;
  cRtSec* active = f->active;
  cRtSec* pending = f->pending;
  const uint32_t handle = f->tunnelHandle;
  void* frame = f->frame;
  uint8_t* copy = nullptr;
  if (pending && f->totalLength) {
    copy = static_cast<uint8_t*>(heapAlloc(fastHeap(), f->totalLength, kHeapNoZero | kHeapWipeOnFree));
    if (copy) std::memcpy(copy, f->recordBytes, f->totalLength);
  }
  uint32_t tagLength = 0;
  Status status = active->openIncoming(f->recordBytes, f->totalLength, f->headerLength, &tagLength,
                                       f->connectionValue, f->sequence);
  // Without a copy of the record as received the pending keys cannot be
  // tried: the active protection's answer stands.
  if (pending && copy && status == kStatusTagMismatch) {
    std::memcpy(f->recordBytes, copy, f->totalLength);
    status = pending->openIncoming(f->recordBytes, f->totalLength, f->headerLength, &tagLength,
                                   f->connectionValue, f->sequence);
    if (status == kStatusSuccess) c->switchToPending.store(1, std::memory_order_release);
  }
  if (copy) heapFree(copy);
  const bool limit = active->rekeyNeeded() || (pending && pending->rekeyNeeded());
  active->release();
  if (pending) pending->release();
  hvxRxRtFrameComplete(handle, frame, status == kStatusSuccess ? tagLength : 0, status);
  frameWarnKeyUse(c, limit);
}

void authTxRtFrameCrypto(void* context) {
  auto* f = static_cast<AuthTxRtFrameDescriptor*>(context);
  c_SecHvxConnectionClnt* c = f->connection;
  cRtSec* p = f->protection;
  const uint32_t handle = f->tunnelHandle;
  void* frame = f->frame;
  Status status = p->prepareOutgoing(f->frameChain, f->connectionValue, f->sequence);
  if (status == kStatusSuccess) status = p->sealOutgoing(f->frameChain);
  const bool limit = p->rekeyNeeded();
  p->release();
  hvxTxRtFrameComplete(handle, frame, status);
  frameWarnKeyUse(c, limit);
}

}  // namespace

// --- received frames -------------------------------------------------------------

void authRxFrameSubmit(c_SecHvxConnectionClnt* c, AuthRxFrameDescriptor* f) {
  tossInitItem(&f->workItem, authRxFrameCrypto, f, c->workItemId);
  f->connection = c;
  f->keyExchangeKind = c->keyExchangeKind;
  f->session = c->receiveSession;
  if (f->session) f->session->addRef();
  Encrypt_Session* held = f->session;
  RequestBlock* frame = f->frame;
  const Status s = tossPostItem(&f->workItem, kTossPostInline);
  if (s < 0) {
    if (held) held->release();
    hvxRxFrameComplete(c->tunnelHandle, c->bindingId, frame, 0, nullptr, 0, s);
  }
}

int authRxFrameCheck(c_SecHvxConnectionClnt* c, AuthRxFrameDescriptor* f, bool released, Status status) {
  if (f->messageLength == 0) {
    authRxFrameSubmit(c, f);
    return 1;
  }
  if (!released && f->signatureLength > 0) {
    c->verifyFrame = f;
    if (c->verifySignature(f->header[1], f) >= 0) return 0;
    // A check that cannot start counts as one that failed, so that the
    // frame and the ones behind it do not wait for an answer that never
    // comes.
    c->verifyFrame = nullptr;
    krv::evt::report(krv::auth::EV_SSI_VERIFY_SIG_ERROR, kEvtLevelDebug, kStatusAuthSignatureFailed, c->bindingId);
    framePostSignatureFailure(c->bindingId);
    authRxFrameSubmit(c, f);
    return 1;
  }
  if (released && status != kStatusSuccess) {
    krv::evt::report(krv::auth::EV_SSI_VERIFY_SIG_ERROR, kEvtLevelDebug, status, c->bindingId);
    framePostSignatureFailure(c->bindingId);
    authRxFrameSubmit(c, f);
    return 1;
  }
  c->deliverMessage(f, released ? 1 : 0);
  c->verifyFrame = nullptr;
  authRxFrameSubmit(c, f);
  return 1;
}

bool authRxSecurityHeaderSplit(const uint8_t* h, uint32_t n, uint32_t* k, const uint8_t** signature,
                               const uint8_t** message, uint32_t* messageLength) {
  if (!h || n < 2 || uint32_t{h[0]} + 6 >= n) return false;
  *k = h[0];
  *signature = *k ? h + 2 : nullptr;
  *message = h + 2 + *k;
  *messageLength = n - *k - 2;
  return true;
}

void authRxFrameHandle(c_SecHvxConnectionClnt* c, AuthRxFrameDescriptor* f) {
  f->connection = c;
  f->signature = nullptr;
  f->signatureLength = 0;
  f->message = nullptr;
  f->messageLength = 0;
  const uint32_t n = f->headerLength;
  if (n != 0) {
    const uint8_t* h = f->header;
    krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_RX, kEvtLevelDebug, n, (h && n >= 2) ? h[1] : 0u,
                     h ? h[0] : 0u, f->tunnelHandle, f->sequence, f->bindingId);
    authRxSecurityHeaderSplit(h, n, &f->signatureLength, &f->signature, &f->message, &f->messageLength);
  }
  if (c->verifyFrame) {
    PAL::DList::insertTail(&c->incomingFrames, &f->queueLink);
    return;
  }
  if (f->messageLength == 0) {
    authRxFrameSubmit(c, f);
  } else {
    authRxFrameCheck(c, f, false, kStatusSuccess);
  }
}

void authRxFrameDrainAfterKeys(c_SecHvxConnectionClnt* c, Status status) {
  for (;;) {
    int went;
    if (AuthRxFrameDescriptor* held = c->verifyFrame) {
      c->verifyFrame = nullptr;
      went = authRxFrameCheck(c, held, true, status);
    } else {
      PAL::DListEntry* e = PAL::DList::removeHead(&c->incomingFrames);
      if (e == &c->incomingFrames) return;
      went = authRxFrameCheck(c, containerOf<AuthRxFrameDescriptor, &AuthRxFrameDescriptor::queueLink>(e), false,
                              kStatusSuccess);
    }
    if (!went) return;
  }
}

void authRxFrameDrain(c_SecHvxConnectionClnt* c, bool goingAway) {
  for (;;) {
    PAL::DListEntry* e = PAL::DList::removeHead(&c->incomingFrames);
    if (e == &c->incomingFrames) return;
    auto* f = containerOf<AuthRxFrameDescriptor, &AuthRxFrameDescriptor::queueLink>(e);
    if (goingAway) {
      c->verifyFrame = nullptr;
      hvxRxFrameComplete(c->tunnelHandle, c->bindingId, f->frame, 0, nullptr, 0, kStatusCancelled);
      continue;
    }
    if (!authRxFrameCheck(c, f, false, kStatusSuccess)) return;
  }
}

// --- outgoing frames -------------------------------------------------------------

void authTxFrameSubmit(c_SecHvxConnectionClnt* c, AuthTxFrameDescriptor* f) {
  tossInitItem(&f->workItem, authTxFrameCrypto, f, c->workItemId);
  f->connection = c;
  f->keyExchangeKind = static_cast<uint8_t>(c->keyExchangeKind);
  f->session = c->sendSession;
  if (f->session) f->session->addRef();
  Encrypt_Session* held = f->session;
  void* frame = f->frame;
  const Status s = tossPostItem(&f->workItem, kTossPostInline);
  if (s < 0) {
    if (held) held->release();
    hvxTxFrameComplete(c->tunnelHandle, c->bindingId, frame, s);
  }
}

int authTxFrameCheck(c_SecHvxConnectionClnt* c, AuthTxFrameDescriptor* f, bool released) {
  if (f->messageLength != 0) {
    if (!released && f->signatureLength > 0 && c->makeSignature(f) >= 0) return 0;
    frameTraceTx(c, f);
  }
  authTxFrameSubmit(c, f);
  return 1;
}

void authTxFrameHandle(c_SecHvxConnectionClnt* c, AuthTxFrameDescriptor* f) {
  uint8_t* const message = f->messageBuffer;
  f->connection = c;
  f->messageId = 0;
  f->signature = nullptr;
  f->signatureLength = 0;
  f->messagePosition = nullptr;
  f->messageLength = 0;
  Status refusal = kStatusSuccess;
  if (message && f->headerArea) {
    uint8_t* h = f->headerArea;
    uint32_t body;
    std::memcpy(&body, message, 4);
    const uint32_t k = message[6];
    f->signatureFlag = message[5];
    h[1] = message[5];
    h[0] = static_cast<uint8_t>(k);
    f->signatureLength = k;
    f->signature = k ? h + 2 : nullptr;
    f->messagePosition = h + 2 + k;
    if (body >= 4) {
      f->messageLength = body;
      std::memcpy(f->messagePosition, message + 8, body);  // head, then the attribute area
      if (message[4] == 1) {
        // Encryption asked for: never in clear, never without a session.
        Encrypt_Session* s = c->sendSession;
        if (!s || s->protectMessage(f->messagePosition + 4, body - 4, f->sequence) == 0) {
          refusal = kStatusSecUnusable;
          std::memset(f->messagePosition, 0, body);  // no clear text left in the tunnel's header area
        }
      }
    } else {
      refusal = kStatusSecUnusable;
    }
  }
  if (refusal != kStatusSuccess) {
    if (message) {
      heapFree(message);
      c->bufferHeld = 0;
    }
    hvxTxFrameComplete(c->tunnelHandle, c->bindingId, f->frame, refusal);
    // The message can never be delivered: the binding fails rather than
    // waiting for its delivery report.
    const AuthStatusRecord r{static_cast<uint32_t>(kStatusSecUnusable), 15, 0, 0, 0, kFrameMessageUnprotectedOrigin,
                             0xFFFFFFFFu};
    authQueuePostEvent(static_cast<uint32_t>(AuthEventCode::ERROR), c->bindingId, &r);
    return;
  }
  if (f->messageLength != 0) {
    f->messageId = c->inFlight.id;
    if (f->messageId == kAuthKeyExchangeMessageId && c->keyMessageFlag == 1) {
      c->setMessageFlag(0);
      c->activateTxSession();
    }
    authTxFrameCheck(c, f, false);
  } else if (f->chain && c->signRequest) {
    PAL::DList::insertTail(&c->outgoingFrames, &f->queueLink);
  } else {
    authTxFrameCheck(c, f, false);
  }
  if (message) {
    heapFree(message);
    c->bufferHeld = 0;
  }
}

void authDrainConnectionRequests(c_SecHvxConnectionClnt* c, Status status, const uint8_t* signature,
                                 uint32_t signatureLength) {
  for (;;) {
    int went;
    if (AuthTxFrameDescriptor* held = c->signRequest) {
      c->signRequest = nullptr;
      if (status == kStatusSuccess && signature && signatureLength == held->signatureLength && held->signature)
        std::memcpy(held->signature, signature, signatureLength);
      went = authTxFrameCheck(c, held, true);
    } else {
      PAL::DListEntry* e = PAL::DList::removeHead(&c->outgoingFrames);
      if (e == &c->outgoingFrames) return;
      went = authTxFrameCheck(c, containerOf<AuthTxFrameDescriptor, &AuthTxFrameDescriptor::queueLink>(e), false);
    }
    if (!went) return;
  }
}

void authTxFrameDrain(c_SecHvxConnectionClnt* c, bool goingAway) {
  for (;;) {
    PAL::DListEntry* e = PAL::DList::removeHead(&c->outgoingFrames);
    if (e == &c->outgoingFrames) return;
    auto* f = containerOf<AuthTxFrameDescriptor, &AuthTxFrameDescriptor::queueLink>(e);
    if (!goingAway && f->messageLength != 0) {
      if (f->signatureLength > 0 && c->makeSignature(f) >= 0) return;
      frameTraceTx(c, f);
    }
    authTxFrameSubmit(c, f);
  }
}

// --- real-time frames --------------------------------------------------------------

void authRxRtFrameHandle(c_SecHvxConnectionClnt* c, AuthRxRtFrameDescriptor* f) {
  if (!c->hasActiveRtSec()) {
    hvxRxRtFrameComplete(f->tunnelHandle, f->frame, 0, kStatusSecUnusable);
    return;
  }
  tossInitItem(&f->workItem, authRxRtFrameCrypto, f, c->workItemId);
  f->connection = c;
  if (c->switchToPending.load(std::memory_order_acquire) == 1) {
    tossFlushItemWorker(c->workItemId);
    c->switchToPending.store(0, std::memory_order_relaxed);
    c->promotePendingRtSec();
  }
  f->active = c->referenceActiveRtSec();
  f->pending = c->referencePendingRtSec();
  const uint32_t handle = f->tunnelHandle;
  void* frame = f->frame;
  cRtSec* active = f->active;
  cRtSec* pending = f->pending;
  if (!active) {
    if (pending) pending->release();
    hvxRxRtFrameComplete(handle, frame, 0, kStatusSecUnusable);
    return;
  }
  const Status s = tossPostItem(&f->workItem, kTossPostInline);
  if (s < 0) {
    active->release();
    if (pending) pending->release();
    hvxRxRtFrameComplete(handle, frame, 0, s);
  }
}

void authTxRtFrameHandle(c_SecHvxConnectionClnt* c, AuthTxRtFrameDescriptor* f) {
  cRtSec* p = c->referenceSendRtSec();
  if (!p) {
    hvxTxRtFrameComplete(f->tunnelHandle, f->frame, kStatusAuthNoRtKeys);
    return;
  }
  tossInitItem(&f->workItem, authTxRtFrameCrypto, f, c->workItemId);
  f->connection = c;
  f->protection = p;
  const uint32_t handle = f->tunnelHandle;
  void* frame = f->frame;
  const Status s = tossPostItem(&f->workItem, kTossPostInline);
  if (s < 0) {
    p->release();
    hvxTxRtFrameComplete(handle, frame, s);
  }
}

// --- checksum and sizes --------------------------------------------------------------

uint32_t authFrameChecksum(const RequestBlock* chain, uint32_t n) {
  if (!chain || n == 0) return 0;
  // Adler-32 from 0 (not the usual starting value 1), with ISA-L's vector
  // code: the same sums as zlib's, several times faster on a frame.
  uint32_t adler = 0;
  uint32_t remaining = n;
  for (const RequestBlock* run = chain; run && remaining; run = run->nextFrame) {
    for (const RequestBlock* b = run; b && remaining; b = b->nextSegment) {
      const uint32_t take = std::min(remaining, b->length);
      if (take && b->data) adler = isal_adler32(adler, b->data, take);
      remaining -= take;
    }
  }
  return adler;
}

uint32_t rtSecMaxOverhead(const uint32_t* d) { return (d[2] ? d[2] - 1 : 0) + d[3] + d[4]; }

uint32_t rtSecPaddedOverhead(const uint32_t* d, uint32_t payloadLength) {
  const uint32_t pad = d[2];
  if (pad == 0) return d[3] + d[4];
  const uint32_t padding = (pad - (d[3] + payloadLength) % pad) % pad;
  return d[3] + padding + d[4];
}

uint32_t rtSecPayloadCapacity(const uint32_t* d, uint32_t frameSize) {
  if (frameSize < d[4]) return 0;
  uint32_t s = frameSize - d[4];
  if (d[2]) s -= s % d[2];
  return s > d[3] ? s - d[3] : 0;
}
