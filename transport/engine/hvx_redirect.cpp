#include "transport/engine/hvx_redirect.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "transport/engine/hvx_compression.h"
#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_link_selection.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_peer_events.h"
#include "transport/engine/hvx_peer_state.h"
#include "transport/engine/hvx_server_list.h"
#include "transport/engine/hvx_settings.h"
#include "base/packet/byte_reads.h"
#include "core/heap.h"
#include "services/auth/auth_services.h"
#include "config/config_store.h"

using krv::packetbytes::loadBe16;

namespace krv::hvx {

namespace hvx_redirect_detail {

constexpr const char* kRedirectUnit = "transport/frame/hvxredirect";
std::atomic<uint32_t> g_acceptedLocally{0};

void endMalformed(HvxConnection* c) { hvxEndConnection(c, kStatusHvxBadRequest, 2, kHvxWorkLocalFailure); }

HvxAddressList* newAddressList(const std::vector<SilSockAddress>& entries) {
  auto* list = static_cast<HvxAddressList*>(
      heapAlloc(utilityHeap(), sizeof(HvxAddressList) + entries.size() * sizeof(SilSockAddress), 0));
  if (!list) return nullptr;
  list->count = static_cast<uint32_t>(entries.size());
  if (!entries.empty()) std::memcpy(list->entries, entries.data(), entries.size() * sizeof(SilSockAddress));
  return list;
}

}  // namespace hvx_redirect_detail

namespace rd = hvx_redirect_detail;

Status hvxDecodeRedirect(const uint8_t* message, uint32_t length, HvxRedirectMessage* out) {
  *out = HvxRedirectMessage{};
  if (!message || length < kHvxRedirectHeaderLength) return kStatusHvxBadRequest;
  const uint32_t count = message[3];
  // No count beyond what the bytes could hold.
  if (count > (length - kHvxRedirectHeaderLength) / kHvxRedirectMinimumEntry) return kStatusHvxBadRequest;
  std::memcpy(out->poolPid, message + 4, 32);
  std::memcpy(out->targetPid, message + 36, 32);
  // The pool identity becomes part of a key path: only a safe one is taken.
  if (out->poolPid[0] && !hvxPoolPidUsable(out->poolPid)) return kStatusHvxBadRequest;
  out->addresses.reserve(count);
  uint32_t at = kHvxRedirectHeaderLength;
  for (uint32_t i = 0; i < count; ++i) {
    if (length - at < 4) return kStatusHvxBadRequest;
    const uint32_t entryLength = loadBe16(message + at);
    const uint16_t family = loadBe16(message + at + 2);
    if (entryLength > length - at) return kStatusHvxBadRequest;
    SilSockAddress a{};
    if (family == kSilFamilyIpv4) {
      if (entryLength < 10) return kStatusHvxBadRequest;
      a.m_address.ipv4.addr_family = kSilFamilyIpv4;
      std::memcpy(&a.m_address.ipv4.addr, message + at + 4, 4);
      std::memcpy(&a.m_address.ipv4.port, message + at + 8, 2);
    } else if (family == kSilFamilyIpv6) {
      if (entryLength < 22) return kStatusHvxBadRequest;
      a.m_address.ipv6.addr_family = kSilFamilyIpv6;
      std::memcpy(a.m_address.ipv6.addr, message + at + 4, 16);
      std::memcpy(&a.m_address.ipv6.port, message + at + 20, 2);
    } else {
      return kStatusHvxBadRequest;
    }
    out->addresses.push_back(a);
    at += entryLength;
  }
  return kStatusSuccess;
}

HvxPoolAnswer hvxDecodePoolAnswer(const uint8_t* value, uint32_t length) {
  HvxPoolAnswer a;
  if (!value || length == 0) return a;
  if (value[0] == 1) {
    a.kind = HvxPoolAnswer::kMember;
  } else if (value[0] == 0) {
    a.kind = HvxPoolAnswer::kNoPool;
    if (length >= 36 && length >= 3 && (value[2] & 1)) {
      uint8_t pid[32];
      std::memcpy(pid, value + 4, 32);
      if (hvxPoolPidUsable(pid)) {
        std::memcpy(a.poolPid, pid, 32);
        a.kind = HvxPoolAnswer::kPool;
      }
    }
  }
  return a;
}

bool hvxDecodePopAddress(const uint8_t* value, uint32_t length, SilSockAddress* out) {
  if (!value || length < sizeof(SilSockAddress)) return false;
  std::memcpy(out, value, sizeof *out);
  return silIsIpFamily(silFamily(*out));
}

std::vector<HvxRedirectCheckEntry> hvxWalkRedirectCheckReply(const uint8_t* reply, uint32_t length,
                                                              bool* complete) {
  std::vector<HvxRedirectCheckEntry> out;
  if (complete) *complete = false;
  if (!reply || length < 8) return out;
  uint32_t total = 0, count = 0;
  std::memcpy(&total, reply, 4);
  std::memcpy(&count, reply + 4, 4);
  const uint32_t limit = std::min(total, length);
  uint32_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (limit < at || limit - at < 12) return out;
    HvxRedirectCheckEntry e{};
    std::memcpy(&e.identifier, reply + at, 4);
    std::memcpy(&e.status, reply + at + 4, 4);
    std::memcpy(&e.valueLength, reply + at + 8, 4);
    if (e.valueLength > limit - at - 12) return out;  // runs past the list
    out.push_back(e);
    at += 12 + e.valueLength;
  }
  if (complete) *complete = true;
  return out;
}

Status hvxParseRedirect(HvxConnection* c, const uint8_t* message, uint32_t length) {
  HvxRedirectMessage m;
  Status s = kStatusSuccess;
  try {
    s = hvxDecodeRedirect(message, length, &m);
  } catch (const std::bad_alloc&) {
    hvxEndConnection(c, kStatusHvxNoMemory, 25, 33);
    return kStatusHvxNoMemory;
  }
  if (failed(s)) {
    rd::endMalformed(c);
    return kStatusHvxBadRequest;
  }
  HvxAddressList* list = rd::newAddressList(m.addresses);
  if (!list) {
    hvxEndConnection(c, kStatusHvxNoMemory, 25, 33);
    return kStatusHvxNoMemory;
  }
  rtLockAcquire(&c->sConnectionLock);
  std::memcpy(c->sPoolPID, m.poolPid, 32);
  std::memcpy(c->sRedirectPID, m.targetPid, 32);
  HvxAddressList* old = c->pRedirectAddressList;
  c->pRedirectAddressList = list;
  rtLockRelease(&c->sConnectionLock);
  if (old) heapFree(old);
  return kStatusHvxRedirected;
}

void hvxPerformRedirect(HvxConnection* c) {
  // 1. The old server hears that the connection went elsewhere.
  c->usNCState = kHvxStateRedirecting;
  hvxSendRedirectAbort(c, kStatusHvxRedirected, kHvxReasonRedirected);
  hvxFreeCompression(c, kHvxCompressBoth);
  // 2. Its security context goes.
  c->ulSecurityMessageLength = 0;
  rtLockAcquire(&c->sConnectionLock);
  const uint32_t context = c->hSecurityContext;
  c->hSecurityContext = 0;
  if (context) c->hPreviousSecurityContext = context;
  rtLockRelease(&c->sConnectionLock);
  if (context) {
    authPostSsiRelease(c->ulNCSourceAddress, context, kHvxReasonRedirected, 0);
    ++c->sHvxMib.ulSsiReleases;
  }
  c->ulSecurityFlags = 0;
  c->dpLevel = c->dpClass = 0;
  // 3. Identities.
  std::memcpy(c->sRedirectorPID, c->sPeerPermanentId, 32);
  std::memcpy(c->sPeerPermanentId, c->sRedirectPID, 32);
  c->sRedirectorAddress = c->sPeerAddress;
  // 4. The old address list (or the peer alone).
  rtLockAcquire(&c->sConnectionLock);
  HvxAddressList* oldList = c->pAddressList;
  c->pAddressList = nullptr;
  rtLockRelease(&c->sConnectionLock);
  if (!oldList) oldList = rd::newAddressList({c->sPeerAddress});
  // 5. A fresh record towards the new server.
  hvxResetConnection(c, false);
  c->ulConfigureFlags = 4;
  hvxClearBindingTexts(c);
  c->usNCState = kHvxStateIdle;
  // 6. Link selection learns both servers.
  HvxAls* als = c->pLinkSelection;
  HvxAddressList* newList = c->pRedirectAddressList;
  c->pRedirectAddressList = nullptr;
  if (als && als->ring && oldList && newList) {
    als->ring->redirectInProgress = true;
    char oldPid[32], newPid[32];
    std::memcpy(oldPid, c->sRedirectorPID, 32);
    std::memcpy(newPid, c->sRedirectPID, 32);
    oldPid[31] = newPid[31] = 0;
    hvxAlsSetRedirectServers(als, oldList, oldPid, newList, newPid);
    als->ring->redirectInProgress = false;
  }
  if (oldList) heapFree(oldList);
  // 7. The new list and its first address.
  c->usOptions &= ~0x400;
  rtLockAcquire(&c->sConnectionLock);
  c->ulFlags |= kHvxFlagRedirectPending;
  rtLockRelease(&c->sConnectionLock);
  if (newList) {
    hvxSetAddressList(c, newList->entries, newList->count, false);
    if (newList->count) hvxSetPeerAddress(c, &newList->entries[0]);
    heapFree(newList);
  }
  if (als) {
    hvxAlsSetBaseAddress(als, &c->sPeerAddress, kAlsReasonRedirection);
    hvxAlsRestartTesters(als, "Redirect");
    hvxAlsSelectBestInterface(als, c, 0);
  }
  // 8. Connect again.
  rtLockAcquire(&c->sConnectionLock);
  c->ulWorkMask = kHvxWorkSend;
  c->ulFlags2 = (c->ulFlags2 & ~0x101200u) | 0x1000u;
  c->ulTerminateReason = 0;
  c->nTerminateStatus = 0;
  rtLockRelease(&c->sConnectionLock);
  HVX_TRACE(rd::kRedirectUnit);
  hvxScheduleConnection(c, kHvxWorkSend, 0);
}

Status hvxRedirectCheckReply(HvxConnection* c, Status replyStatus, const uint8_t* reply, uint32_t length) {
  rtLockAcquire(&c->sConnectionLock);
  c->ulFlags &= ~kHvxFlagRedirectPending;
  rtLockRelease(&c->sConnectionLock);
  if (replyStatus == kStatusRedirectRefused) {
    hvxEndConnection(c, kStatusSuccess, kHvxReasonRedirectRefused, kHvxWorkLocalFailure);
    return kStatusRedirectRefused;
  }
  bool complete = false;
  for (const HvxRedirectCheckEntry& e : hvxWalkRedirectCheckReply(reply, length, &complete)) {
    const bool known = e.identifier == 6167 || e.identifier == 6168 || e.identifier == 6173 || e.identifier == 4129;
    if (!known || (e.status != kStatusSuccess && e.status != makeStatus(0x80100006u))) HVX_TRACE(rd::kRedirectUnit);
  }
  if (!complete) HVX_TRACE(rd::kRedirectUnit);
  const uint8_t zero[4] = {};
  if (failed(hvxQueueControlRecord(c, 0x8007, zero, sizeof zero))) {
    hvxEndConnection(c, kStatusHvxNoMemory, 25, kHvxWorkLocalFailure);
    return kStatusHvxNoMemory;
  }
  hvxAcceptLocally(c);
  hvxScheduleConnection(c, kHvxWorkSend, 0);
  return makeStatus(0xFFFFFFFFu);
}

void hvxAcceptLocally(HvxConnection* c) {
  rtLockAcquire(&c->sConnectionLock);
  const bool first = !(c->ulFlags2 & kHvxFlag2RedirectCheckDone);
  c->ulFlags2 |= kHvxFlag2RedirectCheckDone;
  const uint32_t context = c->hSecurityContext;
  rtLockRelease(&c->sConnectionLock);
  if (!first) return;
  rd::g_acceptedLocally.fetch_add(1);
  if (context) authPostNoRedirection(context);
}

uint32_t hvxAcceptedLocallyCount() { return rd::g_acceptedLocally.load(); }

bool hvxReceivePoolAnswer(HvxConnection* c, const uint8_t* value, uint32_t length) {
  rtLockAcquire(&c->sConnectionLock);
  const bool pending = c->ulFlags & kHvxFlagRedirectPending;
  c->ulFlags &= ~kHvxFlagRedirectPending;
  const bool allowed = c->ulFlags2 & kHvxFlag2FromBinding;
  rtLockRelease(&c->sConnectionLock);
  if (!pending) {
    HVX_TRACE(rd::kRedirectUnit);
    return true;
  }
  if (!allowed) {
    hvxAbortConnection(c, kStatusHvxBadRequest, 58);
    return false;
  }
  const HvxPoolAnswer answer = hvxDecodePoolAnswer(value, length);
  if (answer.kind == HvxPoolAnswer::kSkip) {
    HVX_TRACE(rd::kRedirectUnit);
    return true;
  }
  if (answer.kind == HvxPoolAnswer::kMember) {
    rtLockAcquire(&c->sConnectionLock);
    c->sRedirectorAddress = c->sPeerAddress;
    c->ulFlags2 |= kHvxFlag2RedirectReceived;
    rtLockRelease(&c->sConnectionLock);
    // A malformed message has ended the connection already.
    if (hvxParseRedirect(c, value, length) == kStatusHvxRedirected) hvxPerformRedirect(c);
    return false;
  }
  rtLockAcquire(&c->sConnectionLock);
  if (answer.kind == HvxPoolAnswer::kPool) {
    std::memcpy(c->sPoolPID, answer.poolPid, sizeof c->sPoolPID);
    c->sRedirectorAddress = c->sPeerAddress;
    c->ulFlags2 |= kHvxFlag2RedirectReceived;
  } else {
    c->ulFlags2 |= kHvxFlag2NoPool;
  }
  const uint32_t context = c->hSecurityContext;
  rtLockRelease(&c->sConnectionLock);
  if (context) authPostNoRedirection(context);
  return true;
}

void hvxReceivePopAddress(HvxConnection* c, const uint8_t* value, uint32_t length) {
  SilSockAddress pop{};
  if (!hvxDecodePopAddress(value, length, &pop)) {
    HVX_TRACE(rd::kRedirectUnit);
    return;
  }
  rtLockAcquire(&c->sConnectionLock);
  const bool known = c->ulFlags & kHvxFlagPopReceived;
  c->ulFlags |= kHvxFlagPopReceived;
  const SilSockAddress old = c->sPOPAddress;
  c->sPOPAddress = pop;
  rtLockRelease(&c->sConnectionLock);
  if (known) {
    krv::evt::report(EV_HVX_LOCAL_ROAMING_EVENT, kEvtLevelDebug, c->ulNCSourceAddress, &old, &pop);
  } else {
    krv::evt::report(EV_HVX_PEER_POP_UPDATE, kEvtLevelDebug, c->ulNCSourceAddress, &pop);
  }
}

// --- the redirect check -------------------------------------------------------------------------

namespace hvx_redirect_detail {

struct QueryBlock {
  RequestBlock head;
  HvxRedirectCheckQueryData data;
  Status answer;  // the provider's status (the work processor reuses the head's)
};
struct AnswerBlock {
  RequestBlock head;
  HvxRedirectCheckAnswer answer;
};

constexpr uint16_t kOptionRedirectCheck = 0x400;
constexpr uint32_t kReasonNoResources = 138;
const Status kStatusAttributeNotFound = makeStatus(0x80100006u);

}  // namespace hvx_redirect_detail

Status hvxRedirectCheck(HvxConnection* c) {
  const bool wanted = (c->usOptions & rd::kOptionRedirectCheck) && (hvxDefaults().Options & rd::kOptionRedirectCheck);
  if (!wanted) {
    rtLockAcquire(&c->sConnectionLock);
    const bool waited = c->ulFlags & kHvxFlagRedirectPending;
    c->ulFlags &= ~kHvxFlagRedirectPending;
    const uint32_t context = c->hSecurityContext;
    rtLockRelease(&c->sConnectionLock);
    if (waited && context) authPostNoRedirection(context);
    return kStatusSuccess;
  }
  auto* q = static_cast<rd::QueryBlock*>(heapAlloc(fastHeap(), sizeof(rd::QueryBlock), 0));
  if (!q) {
    hvxAbortConnection(c, kStatusHvxNoMemory, rd::kReasonNoResources);
    return kStatusHvxConnectionEnding;
  }
  std::memset(q, 0, sizeof *q);
  q->head.requestCode = kHvxWorkConnectionSettings;
  q->head.data = reinterpret_cast<uint8_t*>(&q->data);
  q->head.length = sizeof q->data;
  q->data.handle = c->ulNCSourceAddress;
  q->data.total = sizeof q->data.slots;
  q->data.count = 4;
  for (uint32_t i = 0; i < 4; ++i) q->data.slots[i].identifier = kHvxRedirectCheckAttributes[i];
  const HvxSettingsProvider& provider = hvxSettingsProvider();
  if (!provider.redirectCheck) {
    heapFree(q);
    return kStatusNotSupported;
  }
  const Status s = provider.redirectCheck(&q->head, hvxRedirectCheckDone, c->pEntityText, c->pEntityText12346,
                                          c->ulSecurityMessageLength, reinterpret_cast<const uint8_t*>(c->sPeerPermanentId));
  if (s != kStatusSuccess) heapFree(&q->head);
  return s;
}

namespace hvx_redirect_detail {
struct CheckRequest {
  RequestBlock head;
  uint32_t handle;
  uint32_t pad[3];
};
}  // namespace hvx_redirect_detail

Status hvxPostRedirectCheck(HvxConnection* c) {
  auto* r = static_cast<rd::CheckRequest*>(heapAlloc(fastHeap(), sizeof(rd::CheckRequest), 0));
  if (!r) return kStatusHvxNoMemory;
  std::memset(r, 0, sizeof *r);
  r->head.requestCode = kHvxWorkConnectionUpdate;
  r->head.data = reinterpret_cast<uint8_t*>(&r->handle);
  r->head.length = sizeof r->handle;
  r->handle = c->ulNCSourceAddress;
  const Status s = hvxQueueRequest(&r->head, hvxWorkQueue(), false);
  if (s < 0) {
    HVX_TRACE(rd::kRedirectUnit);
    heapFree(r);
    return s;
  }
  hvxKick(hvxWorkQueue());
  return kStatusSuccess;
}

void hvxProcessRedirectCheckRequest(RequestBlock* request) {
  uint32_t handle = 0;
  if (request->data && request->length >= sizeof handle) std::memcpy(&handle, request->data, sizeof handle);
  HvxConnection* c = handle ? hvxLookupConnection(handle, kHvxLookupHeapRef) : nullptr;
  if (!c) {
    HVX_TRACE(rd::kRedirectUnit);
    pktComplete(request, kStatusHvxBadRequest);
    return;
  }
  rtLockAcquire(&c->sConnectionLock);
  const bool open = (c->ulFlags & kHvxFlagRedirectPending) && !(c->ulFlags2 & kHvxFlag2RedirectCheckDone);
  rtLockRelease(&c->sConnectionLock);
  // A redirect or an end that came first leaves nothing to check.
  const Status s = open && c->usNCState == kHvxStateEstablished ? hvxRedirectCheck(c) : kStatusSuccess;
  hvxReleaseConnection(c, kHvxReleaseHeapRef);
  pktComplete(request, s);
}

void hvxRedirectCheckDone(RequestBlock* answer) {
  RequestBlock* query = nullptr;
  if (answer && answer->data && answer->length >= kHvxRedirectCheckAnswerMinimum) {
    std::memcpy(&query, answer->data, sizeof query);
  }
  uint32_t handle = 0;
  if (query && query->data && query->length >= 8) std::memcpy(&handle, query->data, 4);
  if (!query || handle == 0) {
    HVX_TRACE(rd::kRedirectUnit);
    if (answer) pktComplete(answer, kStatusSuccess);
    return;
  }
  query->requestCode = kHvxWorkConnectionSettings;
  query->status = answer->status;
  if (query->length == sizeof(HvxRedirectCheckQueryData)) reinterpret_cast<rd::QueryBlock*>(query)->answer = answer->status;
  pktComplete(answer, kStatusSuccess);
  if (pktQueueInsertTail(hvxWorkQueue(), query) < 0 && query->ownerQueue != hvxWorkQueue()) {
    HVX_TRACE(rd::kRedirectUnit);
    heapFree(query);
    return;
  }
  hvxKick(hvxWorkQueue());
}

void hvxProcessRedirectCheckReply(RequestBlock* query) {
  // Only the engine's own queries carry this code and length.
  HvxRedirectCheckQueryData d{};
  Status answer = kStatusFail;
  if (query->data && query->length == sizeof d) {
    std::memcpy(&d, query->data, sizeof d);
    answer = reinterpret_cast<rd::QueryBlock*>(query)->answer;
  }
  if (HvxConnection* c = d.handle ? hvxLookupConnection(d.handle, kHvxLookupHeapRef) : nullptr) {
    if (c->usNCState < kHvxStateTerminated) {
      hvxRedirectCheckReply(c, answer, reinterpret_cast<const uint8_t*>(&d.total),
                            static_cast<uint32_t>(sizeof d - offsetof(HvxRedirectCheckQueryData, total)));
    }
    hvxReleaseConnection(c, kHvxReleaseHeapRef);
  }
  heapFree(query);
}

Status hvxStoreRedirectCheck(RequestBlock* query, void (*done)(RequestBlock* answer), const char16_t*,
                             const char16_t*, uint32_t, const uint8_t*) {
  if (!query || !done || !query->data || query->length < sizeof(HvxRedirectCheckQueryData)) return kStatusInvalidArg;
  auto* a = static_cast<rd::AnswerBlock*>(heapAlloc(utilityHeap(), sizeof(rd::AnswerBlock), 0));
  if (!a) return kStatusNoMemory;
  std::memset(a, 0, sizeof *a);
  auto* d = reinterpret_cast<HvxRedirectCheckQueryData*>(query->data);
  for (HvxRedirectCheckSlot& slot : d->slots) {
    char name[9];
    std::snprintf(name, sizeof name, "%08X", slot.identifier);
    uint8_t value[64];
    uint32_t length = sizeof value;
    const Status s = configGetBinary(value, &length, name, kHvxSettingsStoreKey, ConfigScope::ProfileSettings);
    // The reply carries whether each attribute is set, not its value.
    slot.status = s == kStatusSuccess || s == kStatusMoreData ? kStatusSuccess : rd::kStatusAttributeNotFound;
    slot.valueLength = 0;
  }
  a->answer.query = query;
  a->head.data = reinterpret_cast<uint8_t*>(&a->answer);
  a->head.length = sizeof a->answer;
  a->head.status = kStatusSuccess;
  done(&a->head);
  return kStatusSuccess;
}

}  // namespace krv::hvx
