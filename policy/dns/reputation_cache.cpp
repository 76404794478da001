#include "policy/dns/reputation_cache.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "net/packet/dns_parser.h"
#include "policy/dns/dns_events.h"
#include "policy/store/policy_store.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/time_functions.h"
#include "services/session/session_services.h"
#include "base/tlv/tlv_fields.h"

namespace krv::policy {

namespace reputation_tables {

thread_local uint32_t t_reputationLocksHeld = 0;

constexpr uint32_t kReputationPruneBlockSize = 208;
constexpr uint32_t kReputationRefreshBlockSize = 200;
constexpr int kReputationInsertAttempts = 3;
constexpr uint32_t kReputationNameSize = 256;

uint64_t repNowMs() { return rtMonotonicMs(); }

// A held query: its block (the parsed view, then the bytes), the type of its
// first question and its two endpoints.
struct RepHeld {
  PacketInfo* packet;
  uint16_t qtype;
  uint8_t endpoints[40];  // family, ports and addresses of source and destination
};

struct RepEntry {
  char* name = nullptr;  // utility-heap copy; the key points to it
  std::mutex lock;
  uint64_t created = 0;
  uint64_t lastUsed = 0;
  uint64_t expiry = 0;
  uint64_t pendingDeadline = 0;
  uint64_t ttlExpiry = 0;
  uint8_t pending = 0;
  ReputationRecord record{};
  std::vector<RepHeld> held;
};

class RepEntryLock {
 public:
  explicit RepEntryLock(RepEntry& e) : e_(e) {
    e_.lock.lock();
    ++t_reputationLocksHeld;
  }
  ~RepEntryLock() {
    --t_reputationLocksHeld;
    e_.lock.unlock();
  }
  RepEntryLock(const RepEntryLock&) = delete;
  RepEntryLock& operator=(const RepEntryLock&) = delete;

 private:
  RepEntry& e_;
};

struct RepTraits {
  static uint32_t hash(const char* const& k) { return k && k[0] ? vpn::proxy::fnv1a32(k, std::strlen(k)) : 0; }
  static int compare(const char* const& a, const char* const& b) {
    const int c = std::strcmp(a, b);
    return (c > 0) - (c < 0);
  }
  static bool equal(const char* const& a, const char* const& b) { return std::strcmp(a, b) == 0; }
  static void onRemove(const char* const&, RepEntry*& value) {
    for (RepHeld& h : value->held) heapFree(h.packet);
    heapFree(value->name);
    heapDelete(value);
    value = nullptr;
  }
};

using RepTable = vpn::proxy::HashTable<const char*, RepEntry*, 512, RepTraits>;

std::atomic<ReputationCache*> g_reputationCache{nullptr};

struct RepPruneWork {
  uint64_t postedAt;
  uint32_t pass;
};

RequestBlock* repBlock(uint32_t size, PktCompletionRoutine routine, const void* payload, uint32_t payloadSize) {
  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), size, 0));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, size);
  block->requestCode = kRpcRequestCallRoutine;
  block->data = reinterpret_cast<uint8_t*>(block) + sizeof(RequestBlock);
  block->length = payloadSize;
  std::memcpy(block->data, payload, payloadSize);
  block->completion = routine;
  block->completionContext = block;
  return block;
}

// The entry event (30104 or 30103) with a record's values.
template <class E>
void repReport(const E& event, uint32_t level, const char* name, const ReputationRecord& r) {
  std::array<uint32_t, 10> categories{}, groups{};
  for (int i = 0; i < 10; ++i) {
    categories[i] = r.categories[i];
    groups[i] = r.categoryGroups[i];
  }
  krv::evt::report(event, level, name, uint32_t{r.risk}, uint32_t{r.furtherValue}, categories, groups);
}

// The first question's type and the two endpoints of a DNS query packet.
bool repQueryFacts(const PacketInfo& packet, uint16_t* qtype, uint8_t endpoints[40]) {
  DnsPacketInfo dns;
  if (packetInfoParseFrom(dns, packet) != kStatusSuccess || dns.m_dnsHeader == nullptr) return false;
  const DnsQuestion q = dnsQuestionAt(dns, 0);
  *qtype = q.status == kStatusSuccess ? q.qtype : 0;
  std::memset(endpoints, 0, 40);
  endpoints[0] = dns.isIpv4() ? 4 : dns.isIpv6() ? 6 : 0;
  if (dns.isIpv4()) {
    std::memcpy(endpoints + 8, dns.m_network.m_ipv4->s_sourceIp, 4);
    std::memcpy(endpoints + 24, dns.m_network.m_ipv4->s_destIp, 4);
  } else if (dns.isIpv6()) {
    std::memcpy(endpoints + 8, dns.m_network.m_ipv6->s_sourceIp, 16);
    std::memcpy(endpoints + 24, dns.m_network.m_ipv6->s_destIp, 16);
  }
  const uint8_t protocol = dns.m_transport.m_protocol;
  if ((protocol == kIpProtoUdp || protocol == kIpProtoTcp) && dns.m_transport.m_udp) {
    std::memcpy(endpoints + 2, &dns.m_transport.m_udp->s_sourcePort, 2);
    std::memcpy(endpoints + 4, &dns.m_transport.m_udp->s_destPort, 2);
  }
  return true;
}

// A copy of the packet's bytes in one block with a parsed view in front.
PacketInfo* repCopyPacket(const PacketInfo& packet) {
  if (packet.m_pktBuf.data == nullptr || packet.m_pktBuf.totalSize <= packet.m_startOffset) return nullptr;
  const uint32_t length = packet.m_pktBuf.totalSize - packet.m_startOffset;
  auto* block = static_cast<uint8_t*>(heapAlloc(utilityHeap(), sizeof(PacketInfo) + length, 0));
  if (block == nullptr) return nullptr;
  uint8_t* bytes = block + sizeof(PacketInfo);
  std::memcpy(bytes, packet.m_pktBuf.data + packet.m_startOffset, length);
  auto* info = new (block) PacketInfo();
  if (packetParse(*info, PacketBuffer{bytes, 0, length}, packet.m_datalink.m_ifType) != kStatusSuccess) {
    heapFree(block);
    return nullptr;
  }
  return info;
}

}  // namespace reputation_tables

using namespace reputation_tables;

uint32_t dnsCacheLocksHeld() { return t_reputationLocksHeld; }

void reputationFreeHeld(PacketInfo* packet) { heapFree(packet); }

struct ReputationCache::Tables {
  RepTable entries;
  std::atomic<uint8_t> active{1};
  std::atomic<uint8_t> pruneBusy{0};
  std::atomic<uint8_t> refreshBusy{0};
  uint64_t lastPrune = 0;    // under pruneBusy
  uint64_t lastRefresh = 0;  // under refreshBusy
  std::atomic<uint32_t> hits{0}, misses{0}, prunedPending{0}, secondPasses{0};
};

// --- lifecycle -------------------------------------------------------------------------

ReputationCache::ReputationCache() : tables_(std::make_unique<Tables>()) {
  tables_->lastPrune = tables_->lastRefresh = repNowMs();
}

ReputationCache::~ReputationCache() { tables_->entries.clear(); }

bool ReputationCache::start() {
  if (g_reputationCache.load() != nullptr) return true;
  auto* cache = new (std::nothrow) ReputationCache();
  if (cache == nullptr) return false;
  ReputationCache* expected = nullptr;
  if (!g_reputationCache.compare_exchange_strong(expected, cache)) delete cache;
  return true;
}

void ReputationCache::stop() { delete g_reputationCache.exchange(nullptr); }

ReputationCache* ReputationCache::instance() { return g_reputationCache.load(std::memory_order_acquire); }

uint32_t ReputationCache::count() const { return tables_->entries.count(); }

ReputationCounters ReputationCache::counters() const {
  return ReputationCounters{tables_->hits.load(), tables_->misses.load(), tables_->prunedPending.load(),
                            tables_->secondPasses.load()};
}

// --- activity ----------------------------------------------------------------------------

bool ReputationCache::isActive() {
  if (tables_->active.load() != 1) return false;
  const ReputationSettings s = reputationSettings();
  if (s.collectReputation != 0) return true;
  return !isBypassActive() && (s.blockLevel != 0 || policyReputationInUse());
}

bool ReputationCache::blockingActive() {
  return isActive() && (reputationSettings().blockLevel != 0 || policyReputationInUse());
}

// --- entries -------------------------------------------------------------------------------

void* ReputationCache::findOrCreate(const char* hostName, Status* status) {
  const uint32_t n = tables_->entries.count();
  if (n > kReputationMaxEntries) {
    krv::evt::report(EV_QZ_CLIENT_REPCACHE_NAME_ERROR, kEvtLevelWarning, hostName, n);
    *status = kStatusNoMemory;
    return nullptr;
  }
  const uint64_t lifetimeMs = uint64_t{reputationSettings().lifetimeSeconds} * 1000;
  for (int attempt = 0; attempt < kReputationInsertAttempts; ++attempt) {
    if (auto* e = tables_->entries.find(hostName)) {
      *status = kStatusSuccess;
      return e;
    }
    const uint64_t now = repNowMs();
    RepEntry* made = nullptr;
    try {
      made = heapNew<RepEntry>(utilityHeap(), 0);
    } catch (const std::bad_alloc&) {
      made = nullptr;
    }
    const size_t length = std::strlen(hostName) + 1;
    char* copy = made ? static_cast<char*>(heapAlloc(utilityHeap(), length, 0)) : nullptr;
    if (copy == nullptr) {
      if (made) heapDelete(made);
      *status = kStatusNoMemory;
      return nullptr;
    }
    std::memcpy(copy, hostName, length);
    made->name = copy;
    made->created = made->lastUsed = now;
    made->expiry = lifetimeMs ? now + lifetimeMs : 0;
    RepTable::Entry* held = nullptr;
    const Status s = tables_->entries.insert(copy, made, &held);
    if (s == kStatusSuccess) {
      *status = kStatusSuccess;
      return held;
    }
    heapFree(copy);
    heapDelete(made);
    if (s != kStatusAlreadyExists) {
      *status = s;
      return nullptr;
    }
  }
  *status = kStatusAlreadyExists;
  return nullptr;
}

void ReputationCache::hold(void* entry, const PacketInfo& packet) {
  auto* e = static_cast<RepTable::Entry*>(entry);
  krv::evt::report(EV_REPCACHE_PACKET_HELD, kEvtLevelTrace, e->key);
  if (packet.m_datalink.m_ifType == 1) return;
  DnsPacketInfo dns;
  if (packetInfoParseFrom(dns, packet) != kStatusSuccess || dns.m_dnsHeader == nullptr) return;
  const uint8_t firstFlags = reinterpret_cast<const uint8_t*>(&dns.m_dnsHeader->flags)[0];
  if ((firstFlags & 0xF8) != 0 || packetRead16(&dns.m_dnsHeader->qdcount) == 0) return;
  RepHeld copy{};
  if (!repQueryFacts(packet, &copy.qtype, copy.endpoints)) return;
  copy.packet = repCopyPacket(packet);
  if (copy.packet == nullptr) return;
  PacketInfo* dropped = nullptr;
  {
    RepEntryLock lock(*e->value);
    auto& held = e->value->held;
    bool replaced = false;
    for (RepHeld& h : held) {
      if (h.qtype == copy.qtype && std::memcmp(h.endpoints, copy.endpoints, sizeof h.endpoints) == 0) {
        dropped = h.packet;
        h = copy;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      if (held.size() >= kReputationHeldLimit) {
        dropped = held.front().packet;
        held.erase(held.begin());
      }
      try {
        if (held.capacity() == 0) held.reserve(1);
        held.push_back(copy);
      } catch (const std::bad_alloc&) {
        heapFree(copy.packet);
      }
    }
  }
  if (dropped) {
    krv::evt::report(EV_REPCACHE_PACKET_DROPPED, kEvtLevelTrace, e->key);
    heapFree(dropped);
  }
}

Status ReputationCache::startQuery(const char* hostName, const PacketInfo* packet) {
  if (hostName == nullptr) return kStatusInvalidArg;
  pruneCheck();
  Status status = kStatusSuccess;
  auto* e = static_cast<RepTable::Entry*>(findOrCreate(hostName, &status));
  if (e == nullptr) return status;
  if (packet) hold(e, *packet);
  const uint32_t timeout = reputationSettings().requestTimeoutMs;
  {
    RepEntryLock lock(*e->value);
    const uint64_t now = repNowMs();
    e->value->pending = 1;
    e->value->expiry = now + 5ull * timeout;
    e->value->pendingDeadline = now + timeout;
  }
  tables_->entries.releaseEntry(e);
  return kStatusSuccess;
}

Status ReputationCache::holdQuery(const char* hostName, const PacketInfo& packet) {
  if (hostName == nullptr) return kStatusInvalidArg;
  pruneCheck();
  Status status = kStatusSuccess;
  auto* e = static_cast<RepTable::Entry*>(findOrCreate(hostName, &status));
  if (e == nullptr) return status;
  bool pending = false;
  {
    RepEntryLock lock(*e->value);
    pending = e->value->pending != 0;
  }
  if (pending) hold(e, packet);
  tables_->entries.releaseEntry(e);
  return kStatusSuccess;
}

Status ReputationCache::lookup(const char* hostName, ReputationRecord* out, uint32_t eventLevel) {
  if (!isActive() || hostName == nullptr) return kStatusNotFound;
  refreshCheck();
  auto* e = tables_->entries.find(hostName);
  if (e == nullptr) {
    ++tables_->misses;
    return kStatusNotFound;
  }
  Status status = kStatusSuccess;
  ReputationRecord record{};
  const uint64_t lifetimeMs = uint64_t{reputationSettings().lifetimeSeconds} * 1000;
  {
    RepEntryLock lock(*e->value);
    RepEntry& v = *e->value;
    const uint64_t now = repNowMs();
    if (v.pending) {
      status = now > v.pendingDeadline ? kReputationOverdue : kReputationPending;
    } else {
      record = v.record;
      v.lastUsed = now;
      v.expiry = lifetimeMs ? now + lifetimeMs : 0;
    }
  }
  if (status == kStatusSuccess) {
    ++tables_->hits;
    if (out) *out = record;
    if (eventLevel != 0) repReport(EV_QZ_CLIENT_REPCACHE_ENTRY, eventLevel, e->key, record);
  }
  tables_->entries.releaseEntry(e);
  return status;
}

Status ReputationCache::handleAnswer(const uint8_t* payload, uint32_t length, std::vector<PacketInfo*>* released) {
  pruneCheck();
  refreshCheck();
  if (payload == nullptr || length < sizeof(ReputationRecord)) return kStatusInvalidArg;
  ReputationRecord record;
  std::memcpy(&record, payload, sizeof record);
  const uint16_t offset = record.attributeOffset;
  if (offset >= length) return kStatusInvalidArg;
  char name[kReputationNameSize] = {};
  uint64_t nameLength = 0;
  const Status got = tlvGetField(payload + offset, length - offset, 1, name, sizeof name, &nameLength);
  if (got == kStatusMoreData) return kStatusInvalidArg;
  if (failed(got)) return got;
  if (std::memchr(name, 0, nameLength) == nullptr) return kStatusInvalidArg;

  Status status = kStatusSuccess;
  auto* e = static_cast<RepTable::Entry*>(findOrCreate(name, &status));
  if (e == nullptr) return status;
  const uint64_t lifetimeMs = uint64_t{reputationSettings().lifetimeSeconds} * 1000;
  std::vector<RepHeld> held;
  {
    RepEntryLock lock(*e->value);
    RepEntry& v = *e->value;
    const uint64_t now = repNowMs();
    if (record.risk != 0) {
      held.swap(v.held);
      v.record = record;
      v.ttlExpiry = record.ttl ? now + uint64_t{record.ttl} * 1000 : 0;
      v.pending = 0;
      v.lastUsed = now;
      v.expiry = lifetimeMs ? now + lifetimeMs : 0;
    } else {
      v.expiry = now;
    }
  }
  if (record.risk != 0) {
    repReport(EV_QZ_CLIENT_REPCACHE_ADD_NAME, kEvtLevelDebug, name, record);
    for (RepHeld& h : held) {
      bool kept = false;
      if (released) {
        try {
          released->push_back(h.packet);
          kept = true;
        } catch (const std::bad_alloc&) {
        }
      }
      if (!kept) heapFree(h.packet);
    }
  } else {
    krv::evt::report(EV_QZ_RPC_REPUTATION_IGNORE_RESPONSE, kEvtLevelDebug, name);
  }
  tables_->entries.releaseEntry(e);
  return kStatusSuccess;
}

void ReputationCache::flush(uint32_t mode) {
  if (mode == 0) tables_->active.store(0);
  purge();
  if (mode == 1) tables_->active.store(1);
}

void ReputationCache::purge() {
  tables_->entries.forEach([&](auto& e) {
    tables_->entries.removeEntry(&e);
    return true;
  });
}

void ReputationCache::match(ReputationMatch* context, const char* hostName) {
  if (context == nullptr || context->matched) return;
  ReputationRecord r{};
  const Status s = lookup(hostName, &r, 0);
  if (s == kReputationPending || s == kReputationOverdue) {
    context->pending = true;
    return;
  }
  if (s != kStatusSuccess) return;
  const auto holds = [](const uint32_t* list, uint32_t n, uint32_t value) {
    for (uint32_t i = 0; i < n; ++i) {
      if (list[i] == value) return true;
    }
    return false;
  };
  bool matched = context->riskCount != 0 && holds(context->risks, context->riskCount, r.risk);
  for (int i = 0; i < 10 && !matched; ++i) {
    const uint32_t c = r.categories[i], g = r.categoryGroups[i];
    matched = (c != 0 && context->categoryCount != 0 && holds(context->categories, context->categoryCount, c)) ||
              (g != 0 && context->categoryGroupCount != 0 &&
               holds(context->categoryGroups, context->categoryGroupCount, g));
  }
  if (matched) {
    context->matched = true;
    if (context->eventLevel != 0) repReport(EV_QZ_CLIENT_REPCACHE_ENTRY, context->eventLevel, hostName, r);
    reputationCopySnapshot(r, context->snapshot);
  } else if (context->eventLevel != 0) {
    repReport(EV_QZ_CLIENT_REPCACHE_ENTRY, kEvtLevelTrace, hostName, r);
  }
}

int ReputationCache::heldCount(const char* hostName) {
  auto* e = tables_->entries.find(hostName);
  if (e == nullptr) return -1;
  int n = 0;
  {
    RepEntryLock lock(*e->value);
    n = static_cast<int>(e->value->held.size());
  }
  tables_->entries.releaseEntry(e);
  return n;
}

bool ReputationCache::expiryOf(const char* hostName, uint64_t* expiry) {
  auto* e = tables_->entries.find(hostName);
  if (e == nullptr) return false;
  {
    RepEntryLock lock(*e->value);
    *expiry = e->value->expiry;
  }
  tables_->entries.releaseEntry(e);
  return true;
}

// --- prune and refresh ----------------------------------------------------------------------

void ReputationCache::pruneCheck() {
  if (tables_->pruneBusy.exchange(1) != 0) return;
  const uint32_t n = tables_->entries.count();
  const uint64_t interval = n >= kReputationFullMark ? 2000 : n >= kReputationBusyMark ? 15000 : 60000;
  const uint64_t now = repNowMs();
  if (now - tables_->lastPrune >= interval) {
    const RepPruneWork work{now, 0};
    RequestBlock* block = repBlock(kReputationPruneBlockSize, reputationPruneWork, &work, sizeof work);
    if (block != nullptr) {
      if (succeeded(rpcQueueRequest(block, 0))) {
        tables_->lastPrune = now;
      } else {
        pktFreeChain(block);
      }
    }
  }
  tables_->pruneBusy.store(0);
}

void ReputationCache::prune(uint64_t postedAt, uint32_t pass, RequestBlock* block) {
  if (pass == 1) ++tables_->secondPasses;
  const uint64_t shift = kReputationPassMs * (uint64_t{pass} + 1);
  tables_->entries.forEach([&](auto& e) {
    uint64_t expiry = 0;
    bool pending = false;
    {
      RepEntryLock lock(*e.value);
      expiry = e.value->expiry;
      pending = e.value->pending != 0;
    }
    if (tables_->entries.count() >= kReputationFullMark) expiry = expiry > shift ? expiry - shift : postedAt;
    if (expiry != 0 && expiry <= postedAt && tables_->entries.removeEntry(&e) && pending) ++tables_->prunedPending;
    return true;
  });
  if (tables_->entries.count() >= kReputationFullMark) {
    RepPruneWork work{postedAt, pass + 1};
    std::memcpy(block->data, &work, sizeof work);
    if (succeeded(rpcQueueRequest(block, 0))) return;
  }
  pktFreeChain(block);
}

Status reputationPruneWork(void* context, Status) {
  auto* block = static_cast<RequestBlock*>(context);
  RepPruneWork work{};
  std::memcpy(&work, block->data, sizeof work);
  if (ReputationCache* cache = ReputationCache::instance()) {
    cache->prune(work.postedAt, work.pass, block);
  } else {
    pktFreeChain(block);
  }
  return kStatusSuccess;
}

void ReputationCache::refreshCheck() {
  if (tables_->refreshBusy.exchange(1) != 0) return;
  const uint64_t now = repNowMs();
  if (now - tables_->lastRefresh >= kReputationRefreshMs) {
    RequestBlock* block = repBlock(kReputationRefreshBlockSize, reputationRefreshWork, &now, sizeof now);
    if (block != nullptr) {
      if (succeeded(rpcQueueRequest(block, 0))) {
        tables_->lastRefresh = now;
      } else {
        pktFreeChain(block);
      }
    }
  }
  tables_->refreshBusy.store(0);
}

void ReputationCache::refresh(uint64_t postedAt) {
  const uint32_t timeout = reputationSettings().requestTimeoutMs;
  tables_->entries.forEach([&](auto& e) {
    if (!isActive()) return false;
    bool resend = false;
    {
      RepEntryLock lock(*e.value);
      RepEntry& v = *e.value;
      if (v.ttlExpiry != 0 && v.ttlExpiry <= postedAt) {
        if (v.record.attributeOffset == 0) {
          const uint64_t now = repNowMs();
          v.pending = 1;
          v.expiry = now + 5ull * timeout;
          v.pendingDeadline = now + timeout;
        }
        resend = v.name[0] != 0;
      }
    }
    if (resend) rpcSendTextMessage(e.key);
    return true;
  });
}

Status reputationRefreshWork(void* context, Status) {
  auto* block = static_cast<RequestBlock*>(context);
  uint64_t postedAt = 0;
  std::memcpy(&postedAt, block->data, sizeof postedAt);
  if (ReputationCache* cache = ReputationCache::instance()) cache->refresh(postedAt);
  pktFreeChain(block);
  return kStatusSuccess;
}

Status reputationHandleAnswer(const uint8_t* payload, uint32_t length, std::vector<PacketInfo*>* released) {
  ReputationCache* cache = ReputationCache::instance();
  return cache ? cache->handleAnswer(payload, length, released) : kStatusNotInitialized;
}

void reputationMatch(ReputationMatch* context, const char* hostName) {
  if (ReputationCache* cache = ReputationCache::instance()) cache->match(context, hostName);
}

}  // namespace krv::policy
