#include "transport/engine/hvx_query.h"

#include <cstring>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_snapshot.h"
#include "core/heap.h"
#include "core/platform_core.h"
#include "core/tick_count.h"

namespace krv::hvx {

namespace {

// --- ping history ---------------------------------------------------------------------

struct PingHistory {
  RtLock lock{};
  HvxPingRecord ring[kHvxPingHistoryEntries]{};
  uint32_t writeIndex = 0;
};

PingHistory& pings() {
  static PingHistory h;
  return h;
}

// --- address-pair table -----------------------------------------------------------------

struct HvxAddressPair {
  HvxAddressPair* next;
  HvxAddressPair* prev;
  SilSockAddress local;
  SilSockAddress remote;
  HvxPairSend sends;  // sentinel of the circular list of sends, newest first
  uint8_t active;
};

struct PairTable {
  RtLock lock{};
  HvxAddressPair head{};  // sentinel, most recently used first
  bool ready = false;
};

PairTable& pairs() {
  static PairTable t;
  if (!t.ready) {
    t.head.next = t.head.prev = &t.head;
    t.ready = true;
  }
  return t;
}

bool sameAddress(const SilSockAddress& a, const SilSockAddress& b, bool ports) {
  const uint16_t family = silFamily(a);
  if (family != silFamily(b)) return false;
  if (ports && a.m_address.ipv4.port != b.m_address.ipv4.port) return false;
  if (family == kSilFamilyIpv4) return a.m_address.ipv4.addr == b.m_address.ipv4.addr;
  return std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0 &&
         (a.m_address.ipv6.scope_id == 0 || b.m_address.ipv6.scope_id == 0 ||
          a.m_address.ipv6.scope_id == b.m_address.ipv6.scope_id);
}

void unlinkSend(HvxPairSend* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = node;
  node->pair = nullptr;
}

void unlinkPair(HvxAddressPair* p) {
  p->prev->next = p->next;
  p->next->prev = p->prev;
}

void linkPairAtHead(PairTable& t, HvxAddressPair* p) {
  p->next = t.head.next;
  p->prev = &t.head;
  t.head.next->prev = p;
  t.head.next = p;
}

bool hasSends(const HvxAddressPair* p) { return p->sends.next != &p->sends; }

// Frees or detaches every entry; `keepBusy` keeps entries with sends (inactive).
void sweep(bool keepBusy) {
  PairTable& t = pairs();
  RtLockGuard g(t.lock);
  for (HvxAddressPair* p = t.head.next; p != &t.head;) {
    HvxAddressPair* next = p->next;
    if (keepBusy && hasSends(p)) {
      p->active = 0;
    } else {
      while (hasSends(p)) unlinkSend(p->sends.next);
      unlinkPair(p);
      heapFree(p);
    }
    p = next;
  }
}

}  // namespace

void hvxPingHistoryAdd(uint32_t status, uint32_t startMs, const SilSockAddress* source,
                       const SilSockAddress* destination, uint32_t roundTripMs) {
  PingHistory& h = pings();
  RtLockGuard g(h.lock);
  HvxPingRecord& r = h.ring[h.writeIndex];
  r.status = status;
  r.startMs = startMs;
  r.roundTripMs = roundTripMs;
  if (source) r.source = *source;
  if (destination) r.destination = *destination;
  h.writeIndex = (h.writeIndex + 1) % kHvxPingHistoryEntries;
}

Status hvxPingHistoryCopy(void* output, uint32_t capacity, uint32_t* outputLength) {
  if (outputLength) *outputLength = kHvxPingHistorySize;
  if (!output || capacity < kHvxPingHistorySize) return kStatusMoreData;
  PingHistory& h = pings();
  const uint32_t now = getTickCountMs();
  auto* out = static_cast<uint8_t*>(output);
  RtLockGuard g(h.lock);
  uint32_t index = h.writeIndex;
  for (uint32_t i = 0; i < kHvxPingHistoryEntries; ++i) {
    index = index == 0 ? kHvxPingHistoryEntries - 1 : index - 1;
    HvxPingRecord r = h.ring[index];
    r.ageMs = now - r.startMs;
    std::memcpy(out + i * sizeof r, &r, sizeof r);
  }
  return kStatusSuccess;
}

void hvxPingHistoryClear() {
  PingHistory& h = pings();
  RtLockGuard g(h.lock);
  std::memset(h.ring, 0, sizeof h.ring);
  h.writeIndex = 0;
}

Status hvxPairRegister(HvxPairSend* node, const SilSockAddress* local, const SilSockAddress* remote) {
  if (!node || !local || !remote) return kStatusInvalidArg;
  const uint16_t family = silFamily(*local);
  if (family != silFamily(*remote) || !silIsIpFamily(family)) return kStatusInvalidArg;
  PairTable& t = pairs();
  RtLockGuard g(t.lock);
  node->next = node->prev = node;
  node->pair = nullptr;
  node->registeredMs = getTickCountMs();
  HvxAddressPair* entry = nullptr;
  for (HvxAddressPair* p = t.head.next; p != &t.head; p = p->next) {
    if (sameAddress(p->local, *local, true) && sameAddress(p->remote, *remote, true)) {
      entry = p;
      break;
    }
  }
  if (!entry || !entry->active) {
    bool conflict = false;
    for (HvxAddressPair* p = t.head.next; p != &t.head; p = p->next) {
      if (!sameAddress(p->local, *local, false) || sameAddress(p->remote, *remote, false)) continue;
      for (HvxPairSend* s = p->sends.next; s != &p->sends;) {
        HvxPairSend* next = s->next;
        if (node->registeredMs - s->registeredMs < kHvxPairConflictMs) {
          conflict = true;
          break;
        }
        unlinkSend(s);
        s = next;
      }
      if (!hasSends(p)) p->active = 0;
    }
    if (conflict) return kStatusHvxLocalAddressBusy;
    if (!entry) {
      entry = static_cast<HvxAddressPair*>(heapAlloc(utilityHeap(), sizeof(HvxAddressPair), 0));
      if (!entry) return kStatusNoMemory;
      entry->local = *local;
      entry->remote = *remote;
      entry->sends.next = entry->sends.prev = &entry->sends;
      linkPairAtHead(t, entry);
    }
  }
  node->next = entry->sends.next;
  node->prev = &entry->sends;
  entry->sends.next->prev = node;
  entry->sends.next = node;
  node->pair = entry;
  unlinkPair(entry);
  linkPairAtHead(t, entry);
  entry->active = 1;
  return kStatusSuccess;
}

Status hvxPairUnregister(HvxPairSend* node) {
  if (!node) return kStatusInvalidArg;
  PairTable& t = pairs();
  RtLockGuard g(t.lock);
  if (!node->pair || node->next == node) return kStatusInvalidArg;
  unlinkSend(node);
  return kStatusSuccess;
}

Status hvxPairPurge() {
  sweep(true);
  return kStatusSuccess;
}

Status hvxPairClear() {
  sweep(false);
  return kStatusSuccess;
}

uint32_t hvxPairCount() {
  PairTable& t = pairs();
  RtLockGuard g(t.lock);
  uint32_t n = 0;
  for (HvxAddressPair* p = t.head.next; p != &t.head; p = p->next) ++n;
  return n;
}

uint32_t hvxPairActiveCount() {
  PairTable& t = pairs();
  RtLockGuard g(t.lock);
  uint32_t n = 0;
  for (HvxAddressPair* p = t.head.next; p != &t.head; p = p->next) n += p->active;
  return n;
}

// --- query interface ----------------------------------------------------------------------

namespace {

struct QueryCall {
  uint32_t inputLength;
  uint32_t* consumed;
  const void* input;
  uint32_t capacity;
  uint32_t* outputLength;
  uint8_t* output;
};

uint32_t inputHandle(const QueryCall& q) {
  uint32_t h = 0;
  if (q.input && q.inputLength >= 4) std::memcpy(&h, q.input, 4);
  return h;
}

bool shortCall(const QueryCall& q, uint32_t size, bool needsConsumed) {
  return (needsConsumed && !q.consumed) || q.inputLength < 4 || !q.input || q.capacity < size;
}

Status answer(const QueryCall& q, const void* bytes, uint32_t size, bool setConsumed) {
  std::memcpy(q.output, bytes, size);
  *q.outputLength = size;
  if (setConsumed && q.consumed) *q.consumed = 4;
  return kStatusSuccess;
}

Status queryConnection(uint32_t infoClass, const QueryCall& q) {
  const uint32_t sizes[kHvxQueryClassCount] = {0, 0, sizeof(HvxMib), 2, sizeof(HvxConnectionExport),
                                               sizeof(SilSockAddress), 1, 20, 0, 0, 0, 4, 2, 0, 32};
  const bool needsConsumed = infoClass != 12;
  if (shortCall(q, sizes[infoClass], needsConsumed)) return kStatusHvxQueueFull;
  HvxConnection* c = hvxLookupConnection(inputHandle(q), kHvxLookupOutsideRef | kHvxLookupHeapRef);
  if (!c) return infoClass == 11 ? kStatusNotFound : kStatusHvxStopping;
  Status s = kStatusSuccess;
  switch (infoClass) {
    case 2:
      s = answer(q, hvxStatisticsBlock(c), sizeof(HvxMib), true);
      break;
    case 3: {
      const uint16_t state = __atomic_load_n(&c->usNCState, __ATOMIC_ACQUIRE);
      s = answer(q, &state, 2, true);
      break;
    }
    case 4: {
      auto* copy = static_cast<HvxConnectionExport*>(heapAlloc(utilityHeap(), sizeof(HvxConnectionExport), 0));
      if (!copy) {
        s = kStatusHvxNoMemory;
        break;
      }
      hvxFillExport(c, copy);
      s = answer(q, copy, sizeof *copy, true);
      heapFree(copy);
      break;
    }
    case 5:
      s = answer(q, &c->sPeerAddress, sizeof(SilSockAddress), true);
      break;
    case 6: {
      rtLockAcquire(&c->sConnectionLock);
      const uint8_t reachable = (c->ulFlags & kHvxFlagUnreachable) ? 0 : 1;
      rtLockRelease(&c->sConnectionLock);
      s = answer(q, &reachable, 1, true);
      break;
    }
    case 7: {
      const HvxMib* m = hvxStatisticsBlock(c);
      const uint32_t five[5] = {m->ulOutRequests, m->ulRetransmitFramesOut, m->ulInReceives, m->ulRetransmitFramesIn,
                                m->ulDuplicateFramesIn};
      s = answer(q, five, sizeof five, true);
      break;
    }
    case 11: {
      uint32_t size = q.capacity;
      if (hvxBuildSnapshot(c, q.output, &size) == kStatusMoreData) {
        std::memcpy(q.output, &size, 4);
        *q.outputLength = 4;
        s = kStatusBufferTooSmall;
      } else {
        *q.outputLength = size;
      }
      *q.consumed = 4;
      break;
    }
    case 12:
      s = answer(q, &c->usSettingMTU, 2, false);
      break;
    case 14:
      s = answer(q, c->sPoolPID, 32, true);
      break;
    default:
      s = kStatusHvxBadRequest;
      break;
  }
  hvxReleaseConnection(c, kHvxReleaseOutsideRef | kHvxReleaseHeapRef);
  return s;
}

Status queryClass(uint32_t infoClass, const QueryCall& q) {
  switch (infoClass) {
    case 0:
      if (q.capacity < sizeof kHvxProtocolIdentifier) return kStatusHvxQueueFull;
      return answer(q, kHvxProtocolIdentifier, sizeof kHvxProtocolIdentifier, false);
    case 1: {
      if (q.capacity < sizeof(HvxMib)) return kStatusHvxQueueFull;
      HvxMib block;
      std::memcpy(&block, &hvxGlobalStatistics(), sizeof block);
      block.ulHead0 = hvxHandlesInUse();
      std::memset(block.reserved, 0, sizeof block.reserved);
      return answer(q, &block, sizeof block, false);
    }
    case 8: {
      if (q.capacity < 4) return kStatusHvxQueueFull;
      const uint32_t v = __atomic_load_n(&hvxGlobalStatistics().ulRetransmitFramesOut, __ATOMIC_RELAXED);
      return answer(q, &v, 4, false);
    }
    case 9:
    case 10:
      return kStatusHvxBadRequest;
    case 13: {
      const Status s = hvxPingHistoryCopy(q.output, q.capacity, q.outputLength);
      if (s != kStatusSuccess) *q.outputLength = kHvxPingHistorySize;
      return s;
    }
    default:
      return queryConnection(infoClass, q);
  }
}

}  // namespace

Status hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t inputLength, uint32_t* consumedOut,
                           const void* input, uint32_t capacity, uint32_t* outputLength, void* output) {
  if (!statusOut || !outputLength || !output) return kStatusHvxStopping;
  if (consumedOut) *consumedOut = 0;
  *statusOut = 1;
  *outputLength = 0;
  Status s;
  if (!hvxEngineStarted()) {
    s = kStatusHvxStopping;
  } else if (infoClass >= kHvxQueryClassCount) {
    s = kStatusHvxBadRequest;
  } else {
    s = queryClass(infoClass, QueryCall{inputLength, consumedOut, input, capacity, outputLength,
                                        static_cast<uint8_t*>(output)});
  }
  if (s == kStatusHvxQueueFull && infoClass != 13) *outputLength = 0;
  *statusOut = s;
  return s;
}

}  // namespace krv::hvx
