#include "policy/dns/dns_snoop.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "policy/dns/dns_events.h"
#include "policy/dns/dns_snoop_tables.h"
#include "policy/dns/reputation_cache.h"
#include "core/packet_queue.h"
#include "core/time_functions.h"
#include "services/session/session_services.h"
#include "util/diag/diag_events.h"
#include "base/text/bounded_string.h"

namespace krv::policy {

namespace {

constexpr uint64_t kDnsPruneStartThresholdMs = 28'800'000;  // 8 hours
constexpr uint64_t kDnsPruneThresholdStepMs = 1'800'000;    // 30 minutes
constexpr uint32_t kDnsPruneBlockSize = 200;
constexpr int kDnsNameInsertAttempts = 3;

std::atomic<DnsSnoopCache*> g_dnsSnoopCache{nullptr};

uint64_t dnsNowMs() { return rtMonotonicMs(); }

char* dnsHeapCopy(const char* text) {
  const size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(heapAlloc(utilityHeap(), n, 0));
  if (p) std::memcpy(p, text, n);
  return p;
}

void dnsRecordUsed(DnsAddressRecord& r, uint64_t now) {
  r.lastUsed = now;
  r.expiry = now + kDnsSnoopRecordLifeMs;
}

bool dnsIsPort53(const SilSockAddress* address) {
  if (address == nullptr) return false;
  const uint16_t family = address->m_address.ipv4.addr_family;
  return (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) && packetRead16(&address->m_address.ipv4.port) == 53;
}

}  // namespace

DnsAddressKey dnsSnoopAddressKey(const void* address) {
  DnsAddressKey key{};
  if (address == nullptr) return key;
  SilAddress a;
  std::memcpy(&a, address, sizeof a);
  const uint16_t family = a.m_address.head.addr_family;
  if (family == kSilFamilyIpv6) {
    key.address.m_address.ipv6.addr_family = family;
    std::memcpy(key.address.m_address.ipv6.addr, a.m_address.ipv6.addr, 16);
    key.address.m_address.ipv6.scope_id = a.m_address.ipv6.scope_id;
  } else if (family == kSilFamilyIpv4) {
    key.address.m_address.ipv4.addr_family = family;
    key.address.m_address.ipv4.addr = a.m_address.ipv4.addr;
  }
  return key;
}

void DnsAddressTraits::onRemove(const DnsAddressKey&, DnsAddressRecord& record) {
  for (DnsNameRef*& n : record.names) {
    if (n) cache->releaseName(n);
    n = nullptr;
  }
}

void DnsAnswerTraits::onRemove(const DnsAnswerKey&, DnsAnswerEntry& entry) {
  if (entry.name) cache->releaseName(entry.name);
  entry.name = nullptr;
}

// --- lifecycle -----------------------------------------------------------------------

DnsSnoopCache::DnsSnoopCache() : tables_(std::make_unique<Tables>(this)) { tables_->lastPrune = dnsNowMs(); }

DnsSnoopCache::~DnsSnoopCache() {
  tables_->answers.clear();
  tables_->addresses.clear();
  tables_->names.clear();
}

bool DnsSnoopCache::start() {
  if (g_dnsSnoopCache.load() != nullptr) return true;
  auto* cache = new (std::nothrow) DnsSnoopCache();
  if (cache == nullptr) return false;
  DnsSnoopCache* expected = nullptr;
  if (!g_dnsSnoopCache.compare_exchange_strong(expected, cache)) delete cache;
  return true;
}

void DnsSnoopCache::stop() { delete g_dnsSnoopCache.exchange(nullptr); }

DnsSnoopCache* DnsSnoopCache::instance() { return g_dnsSnoopCache.load(std::memory_order_acquire); }

uint32_t DnsSnoopCache::nameCount() const { return tables_->names.count(); }
uint32_t DnsSnoopCache::addressCount() const { return tables_->addresses.count(); }
uint32_t DnsSnoopCache::answerCount() const { return tables_->answers.count(); }

// --- names ----------------------------------------------------------------------------------

void DnsSnoopCache::releaseName(void* entry) {
  auto* e = static_cast<DnsNameRef*>(entry);
  if (e == nullptr) return;
  // The last holder besides the table takes the name out of it. The check
  // and a holder's own release happen together under the bucket lock: two
  // holders releasing at once could otherwise each see the other still
  // holding the name, and it would stay in the table with no holder.
  bool released = false;
  tables_->names.removeIf(e->key, [e, &released](DnsNameRef& x) {
    if (&x != e) return false;
    const uint32_t refs = x.refs.load();
    if (refs == 2) return true;
    if (refs > 2) {
      x.refs.fetch_sub(1);  // another holder remains: ours goes here
      released = true;
    }
    return false;
  });
  if (!released) tables_->names.releaseEntry(e);
}

void* DnsSnoopCache::findOrCreateName(const char* name, Status* status) {
  const uint32_t addresses = tables_->addresses.count(), names = tables_->names.count();
  if (addresses > kDnsSnoopMaxEntries || names >= kDnsSnoopMaxEntries + 1) {
    krv::evt::report(EV_QZ_CLIENT_DNCACHE_NAME_ERROR, kEvtLevelWarning, name, addresses, names);
    *status = kStatusNoMemory;
    return nullptr;
  }
  const uint64_t now = dnsNowMs();
  for (int attempt = 0; attempt < kDnsNameInsertAttempts; ++attempt) {
    if (DnsNameRef* e = tables_->names.find(name)) {
      e->value->lastSeen.store(now);
      *status = kStatusSuccess;
      return e;
    }
    auto* made = heapNew<DnsNameEntry>(utilityHeap(), 0);
    char* copy = made ? dnsHeapCopy(name) : nullptr;
    if (copy == nullptr) {
      if (made) heapDelete(made);
      *status = kStatusNoMemory;
      return nullptr;
    }
    made->name = copy;
    made->created = now;
    made->lastSeen.store(now);
    DnsNameRef* held = nullptr;
    const Status s = tables_->names.insert(copy, made, &held);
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

// --- contexts -----------------------------------------------------------------------------------

void DnsSnoopCache::pruneCheck() {
  if (tables_->pruneBusy.exchange(1) != 0) return;
  const uint64_t now = dnsNowMs();
  const uint32_t addresses = tables_->addresses.count(), names = tables_->names.count();
  if ((addresses > kDnsSnoopPruneThreshold - 1 || names >= kDnsSnoopPruneThreshold) &&
      now - tables_->lastPrune >= kDnsSnoopPruneIntervalMs) {
    krv::evt::report(EV_QZ_CLIENT_DNCACHE_PRUNE_START, kEvtLevelDebug, names, addresses);
    auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), kDnsPruneBlockSize, 0));
    if (block != nullptr) {
      std::memset(block, 0, kDnsPruneBlockSize);
      block->requestCode = kRpcRequestCallRoutine;
      block->data = reinterpret_cast<uint8_t*>(block) + sizeof(RequestBlock);
      block->length = sizeof now;
      std::memcpy(block->data, &now, sizeof now);
      block->completion = dnsSnoopPruneWork;
      block->completionContext = block;
      if (succeeded(rpcQueueRequest(block, 0))) {
        tables_->lastPrune = now;
      } else {
        pktFreeChain(block);
      }
    }
  }
  tables_->pruneBusy.store(0);
}

void DnsSnoopCache::begin(DnsSnoopContext* context, const char* name, uint16_t transactionId,
                          uint16_t connectorGroupIndex, uint8_t passthrough) {
  if (context == nullptr) return;
  std::memset(context, 0, sizeof *context);
  palStrCopy(context->name, sizeof context->name, name ? name : "");
  context->transactionId = transactionId;
  context->connectorGroupIndex = connectorGroupIndex;
  context->passthrough = passthrough;
  pruneCheck();
  Status status = kStatusSuccess;
  context->nameEntry = findOrCreateName(context->name, &status);
}

void DnsSnoopCache::end(DnsSnoopContext* context) {
  if (context == nullptr || context->nameEntry == nullptr) return;
  releaseName(context->nameEntry);
  context->nameEntry = nullptr;
}

void DnsSnoopCache::addAddress(DnsSnoopContext* context, uint32_t, const SilAddress* keyAddress,
                               const SilAddress* reportedAddress) {
  if (context == nullptr || context->nameEntry == nullptr || keyAddress == nullptr) return;
  const SilAddress reported = reportedAddress ? *reportedAddress : *keyAddress;
  krv::evt::report(EV_POLICY_ADD_DNS_RESPONSE, kEvtLevelDebug, context->transactionId, context->name, *keyAddress,
                   reported, context->connectorGroupIndex, uint32_t{context->passthrough});
  auto* name = static_cast<DnsNameRef*>(context->nameEntry);
  DnsAddressKey key;
  std::memcpy(&key.address, keyAddress, sizeof key.address);
  for (;;) {
    const uint64_t now = dnsNowMs();
    bool merged = false;
    DnsNameRef* released = nullptr;
    bool overflowNow = false;
    std::vector<std::string> overflowNames;
    const uint32_t bucket = tables_->addresses.bucketOf(key);
    tables_->addresses.findInBucket(bucket, [&](auto& e) {
      if (!DnsAddressTraits::equal(e.key, key) || !e.inTable.load()) return false;
      DnsAddressRecord& r = e.value;
      r.address = reported;
      r.connectorGroupIndex = context->connectorGroupIndex;
      r.passthrough = context->passthrough;
      dnsRecordUsed(r, now);
      r.owner = kUnknownProcessId;
      merged = true;
      for (uint32_t i = 0; i < kDnsSnoopNamesPerAddress; ++i) {
        if (r.names[i] && std::strcmp(r.names[i]->key, name->key) == 0) {
          r.currentSlot = i;
          return true;
        }
      }
      released = r.names[r.nextSlot];
      name->refs.fetch_add(1);
      r.names[r.nextSlot] = name;
      r.currentSlot = r.nextSlot;
      if (r.nameCount < kDnsSnoopNamesPerAddress) {
        ++r.nameCount;
      } else if (!r.overflowReported) {
        r.overflowReported = 1;
        overflowNow = true;
        try {
          for (DnsNameRef* n : r.names) {
            if (n) overflowNames.emplace_back(n->key);
          }
        } catch (const std::bad_alloc&) {
        }
      }
      r.nextSlot = (r.nextSlot + 1) % kDnsSnoopNamesPerAddress;
      return true;
    });
    if (merged) {
      if (released) releaseName(released);
      if (overflowNow) {
        krv::evt::report(EV_QZ_CLIENT_DNCACHE_NAME_OVERFLOW, kEvtLevelInfo, kDnsSnoopNamesPerAddress);
        for (const std::string& n : overflowNames) krv::evt::reportIn(172, krv::diag::kDebugText, kEvtLevelDebug, n);
      }
      return;
    }
    DnsAddressRecord record;
    record.address = reported;
    record.connectorGroupIndex = context->connectorGroupIndex;
    record.passthrough = context->passthrough;
    record.created = now;
    dnsRecordUsed(record, now);
    record.nameCount = 1;
    record.nextSlot = 1;
    record.currentSlot = 0;
    record.names[0] = name;
    record.owner = kUnknownProcessId;
    name->refs.fetch_add(1);
    const Status s = tables_->addresses.insert(key, record);
    if (s == kStatusSuccess) return;
    releaseName(name);  // the reference the record would have held
    if (s != kStatusAlreadyExists) return;
  }
}

// --- reading records ----------------------------------------------------------------------------

namespace {

// Runs f(record) under the bucket lock of the address's record, marking it
// used; false when the address has no record.
template <class F>
bool dnsWithRecord(DnsSnoopCache::Tables& t, const DnsAddressKey& key, bool markUsed, F&& f) {
  bool found = false;
  const uint64_t now = dnsNowMs();
  t.addresses.findInBucket(t.addresses.bucketOf(key), [&](auto& e) {
    if (!DnsAddressTraits::equal(e.key, key) || !e.inTable.load()) return false;
    if (markUsed) dnsRecordUsed(e.value, now);
    f(e.value);
    found = true;
    return true;
  });
  return found;
}

}  // namespace

void DnsSnoopCache::lookupAddress(DnsSnoopResult* out, const SilSockAddress* address) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  const DnsAddressKey key = dnsSnoopAddressKey(address);
  const bool found = dnsWithRecord(*tables_, key, true, [&](DnsAddressRecord& r) {
    if (DnsNameRef* n = r.names[r.currentSlot]) out->name = dnsHeapCopy(n->key);
    std::memcpy(&out->address, &r.address, sizeof r.address);
    out->connectorGroupIndex = r.connectorGroupIndex;
    out->passthrough = r.passthrough;
  });
  if (!found && address) {
    krv::evt::report(EV_QZ_CLIENT_ADDRESS_TO_NAME_ERROR, kEvtLevelTrace, *address, "N/A", addressCount(),
                     nameCount());
  }
}

Status DnsSnoopCache::getName(const SilSockAddress* address, char* buffer, uint32_t size) {
  Status status = kStatusNotFound;
  dnsWithRecord(*tables_, dnsSnoopAddressKey(address), true, [&](DnsAddressRecord& r) {
    DnsNameRef* n = r.names[r.currentSlot];
    const size_t length = n ? std::strlen(n->key) : 0;
    if (n == nullptr) {
      status = kStatusNotFound;
    } else if (buffer == nullptr || length + 1 > size) {
      status = kStatusMoreData;
    } else {
      std::memcpy(buffer, n->key, length + 1);
      status = kStatusSuccess;
    }
  });
  if (failed(status) && address && !dnsIsPort53(address)) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
    krv::evt::report(EV_QZ_CLIENT_ADDRESS_TO_NAME_ERROR, kEvtLevelTrace, *address, text, addressCount(),
                     nameCount());
  }
  return status;
}

Status DnsSnoopCache::matchReputation(const SilSockAddress* address, ReputationMatch* match) {
  // The names are copied under the lock and offered to the reputation cache
  // after it, so that no two cache locks are ever held together.
  char names[kDnsSnoopNamesPerAddress][256];
  uint32_t count = 0;
  const bool found = dnsWithRecord(*tables_, dnsSnoopAddressKey(address), true, [&](DnsAddressRecord& r) {
    for (DnsNameRef* n : r.names) {
      if (n) palStrCopy(names[count++], sizeof names[0], n->key);
    }
  });
  if (!found) return kStatusNotFound;
  for (uint32_t i = 0; i < count && match && !match->matched; ++i) reputationMatch(match, names[i]);
  return kStatusSuccess;
}

Status DnsSnoopCache::setAddressOwner(const SilAddress* address, uint64_t pid) {
  const bool found = dnsWithRecord(*tables_, dnsSnoopAddressKey(address), false,
                                   [&](DnsAddressRecord& r) { r.owner = pid; });
  return found ? kStatusSuccess : kStatusNotFound;
}

uint64_t DnsSnoopCache::getAddressOwner(const SilSockAddress* address) {
  uint64_t owner = kUnknownProcessId;
  dnsWithRecord(*tables_, dnsSnoopAddressKey(address), true, [&](DnsAddressRecord& r) { owner = r.owner; });
  return owner;
}

DnsAddressRecordView DnsSnoopCache::recordOf(const SilSockAddress& address) {
  DnsAddressRecordView view;
  view.found = dnsWithRecord(*tables_, dnsSnoopAddressKey(&address), false, [&](DnsAddressRecord& r) {
    view.address = r.address;
    view.connectorGroupIndex = r.connectorGroupIndex;
    view.passthrough = r.passthrough;
    view.nameCount = r.nameCount;
    view.currentSlot = r.currentSlot;
    view.overflowReported = r.overflowReported;
    view.owner = r.owner;
    view.expiry = r.expiry;
  });
  return view;
}

// --- answer entries ---------------------------------------------------------------------------

namespace {

DnsAnswerKey dnsAnswerKeyOf(const SilSockAddress* endpoint) {
  DnsAnswerKey key{};
  if (endpoint) std::memcpy(&key.endpoint, endpoint, 24);
  return key;
}

}  // namespace

Status DnsSnoopCache::getQueryName(const SilSockAddress* endpoint, char* buffer, uint32_t size, uint8_t* truncated) {
  const DnsAnswerKey key = dnsAnswerKeyOf(endpoint);
  const uint64_t now = dnsNowMs();
  Status status = kStatusNotFound;
  tables_->answers.findInBucket(tables_->answers.bucketOf(key), [&](auto& e) {
    if (!DnsAnswerTraits::equal(e.key, key) || !e.inTable.load()) return false;
    if (e.value.name != nullptr && now - e.value.received <= kDnsSnoopAnswerLifeMs && buffer && size) {
      palStrCopy(buffer, size, e.value.name->key);
      if (truncated) *truncated = e.value.truncated;
      status = kStatusSuccess;
    }
    return true;
  });
  return status;
}

void DnsSnoopCache::forgetQuery(const SilSockAddress* endpoint) { tables_->answers.remove(dnsAnswerKeyOf(endpoint)); }

void dnsSnoopStoreAnswer(DnsSnoopCache::Tables& t, DnsSnoopCache& cache, const DnsAnswerKey& key, DnsNameRef* name,
                         uint8_t truncated) {
  for (;;) {
    const uint64_t now = dnsNowMs();
    DnsNameRef* old = nullptr;
    bool updated = false;
    t.answers.findInBucket(t.answers.bucketOf(key), [&](auto& e) {
      if (!DnsAnswerTraits::equal(e.key, key) || !e.inTable.load()) return false;
      old = e.value.name;
      e.value.name = name;
      e.value.received = now;
      e.value.truncated = truncated;
      updated = true;
      return true;
    });
    if (updated) {
      if (old) cache.releaseName(old);
      return;
    }
    const Status s = t.answers.insert(key, DnsAnswerEntry{now, name, truncated});
    if (s == kStatusSuccess) return;
    if (s != kStatusAlreadyExists) {
      cache.releaseName(name);
      return;
    }
  }
}

// --- purge and prune ------------------------------------------------------------------------------

void DnsSnoopCache::purge() {
  tables_->addresses.forEach([&](auto& e) {
    tables_->addresses.removeEntry(&e);
    return true;
  });
  tables_->answers.forEach([&](auto& e) {
    tables_->answers.removeEntry(&e);
    return true;
  });
}

void DnsSnoopCache::prune(uint64_t postedAt) {
  uint64_t threshold = kDnsPruneStartThresholdMs;
  while (tables_->addresses.count() >= kDnsSnoopPruneThreshold || tables_->names.count() >= kDnsSnoopPruneThreshold) {
    tables_->addresses.forEach([&](auto& e) {
      bool due = false;
      const uint32_t bucket = e.bucket;
      tables_->addresses.findInBucket(bucket, [&](auto& x) {
        if (&x != &e) return false;
        due = x.value.expiry + threshold <= postedAt;
        return true;
      });
      if (due) tables_->addresses.removeEntry(&e);
      return true;
    });
    if (threshold == 0) break;
    threshold = threshold > kDnsPruneThresholdStepMs ? threshold - kDnsPruneThresholdStepMs : 0;
  }
  krv::evt::report(EV_QZ_CLIENT_DNCACHE_PRUNE_COMPLETE, kEvtLevelDebug, nameCount(), addressCount());
}

Status dnsSnoopMatchReputation(const SilSockAddress* address, ReputationMatch* match) {
  DnsSnoopCache* cache = DnsSnoopCache::instance();
  return cache ? cache->matchReputation(address, match) : kStatusNotFound;
}

Status dnsSnoopPruneWork(void* context, Status) {
  auto* block = static_cast<RequestBlock*>(context);
  uint64_t postedAt = 0;
  std::memcpy(&postedAt, block->data, sizeof postedAt);
  if (DnsSnoopCache* cache = DnsSnoopCache::instance()) cache->prune(postedAt);
  pktFreeChain(block);
  return kStatusSuccess;
}

}  // namespace krv::policy
