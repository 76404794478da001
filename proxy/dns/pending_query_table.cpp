#include "proxy/dns/pending_query_table.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "net/packet/dns_parser.h"
#include "proxy/dns/dns_proxy_events.h"
#include "core/clock.h"
#include "eventlog/event_record.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "services/session/session_services.h"

namespace vpn::proxy {

struct PendingQueryNode {
  PendingQueryNode* next = this;
  PendingQueryNode* prev = this;
  PendingQueryNode* self = nullptr;  // set once the table owns the node
  std::atomic<int32_t> references{1};
  std::atomic<bool> tableReferenceDropped{false};
  uint32_t bucket = 0;
  uint64_t key = 0;
  std::unique_ptr<PendingDnsQuery> entry;
};

namespace {

uint64_t pendingNowMs() { return krv::processClock().monotonicMs(); }

std::atomic<uint32_t> g_pendingSerial{0};

struct Bucket {
  std::atomic<uint32_t> count{0};
  std::mutex lock;
  PendingQueryNode head;  // list sentinel
};

struct PendingQueryTable {
  PendingQueryTable() : lastPurge(pendingNowMs()) {}
  std::atomic<uint64_t> lastPurge;
  Bucket buckets[kPendingQueryBuckets];
  std::atomic<uint32_t> total{0};
};

// Never destroyed: pending queries may still be released by other threads
// while the process exits.
PendingQueryTable& pendingTable() {
  static PendingQueryTable* table = new PendingQueryTable;
  return *table;
}

// The key's 8 bytes in memory order compared as a big-endian number.
bool keyBefore(uint64_t a, uint64_t b) {
  uint8_t x[8], y[8];
  std::memcpy(x, &a, 8);
  std::memcpy(y, &b, 8);
  return std::memcmp(x, y, 8) < 0;
}

void unlinkNode(Bucket& bucket, PendingQueryNode* node) {
  if (node->next == node) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = node;
  bucket.count.fetch_sub(1);
}

const char* deleteText(Status status) {
  if (status == kStatusTimeout) return "Delete_Expired";
  if (status == kStatusCancelled) return "Delete_Purged";
  return "Delete";
}

void reportPending(const PendingDnsQuery& q, const char* text, uint32_t clients) {
  const uint64_t now = pendingNowMs();
  krv::evt::report(EV_DNSPROXY_PENDING, kEvtLevelDebug, q.serial, text, dnsQueryKeyId(q.key),
                   dnsTypeName(dnsQueryKeyType(q.key)), uint32_t{dnsQueryKeyPort(q.key)}, q.name, clients,
                   now - q.lastSent.load(), now - q.created);
}

void formatGuid(const uint8_t* b, char* out, size_t size) {
  std::snprintf(out, size, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2], b[1],
                b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace

// --- owned packet copies --------------------------------------------------------------

Status OwnedPacketCopy::copyFrom(const PacketInfo& source) {
  valid = false;
  bytes.reset();
  length = 0;
  if ((!source.isIpv4() && !source.isIpv6()) || source.m_pktBuf.data == nullptr) {
    status = kStatusInvalidArg;
    return status;
  }
  const uint32_t total = source.m_network.m_totalSize;
  const uint32_t start = source.m_startOffset + source.m_datalink.m_headerSize;
  bytes.reset(new (std::nothrow) uint8_t[total ? total : 1]);
  if (!bytes) {
    status = kStatusNoMemory;
    return status;
  }
  length = packetBufferCopy(source.m_pktBuf, bytes.get(), total, start);
  if (length != total) {
    status = kStatusCheckFailed;
    return status;
  }
  status = packetParse(packet, PacketBuffer{bytes.get(), 0, length}, kIfTypeIp);
  valid = status == kStatusSuccess;
  return status;
}

// --- pending queries ------------------------------------------------------------------

PendingDnsQuery::PendingDnsQuery(uint64_t key_, const char* name_, const DnsRouteInfo* route_)
    : key(key_), serial(g_pendingSerial.fetch_add(1) + 1), created(pendingNowMs()), lastSent(created) {
  std::snprintf(name, sizeof name, "%s", name_ ? name_ : "");
  if (route_) route = *route_;
  reportPending(*this, "Add", 0);
  if (route_) {
    char first[40], second[40];
    formatGuid(route.first, first, sizeof first);
    formatGuid(route.second, second, sizeof second);
    krv::evt::report(EV_DNSPROXY_ROUTE, kEvtLevelDebug, serial, name, first, second, uint32_t{route.groupIndex});
  }
  if (auto servers = dnsProxyGetServers()) {
    const uint32_t chosen = servers->selectServer();
    serverIndex = chosen == kDnsProxyNoServer ? 0 : chosen;
  }
}

PendingDnsQuery::~PendingDnsQuery() {
  uint32_t remaining = 0;
  {
    std::lock_guard<std::mutex> g(clientsLock_);
    remaining = static_cast<uint32_t>(clients_.size());
    clients_.clear();
    clientCount_.store(0);
  }
  reportPending(*this, deleteText(status.load()), remaining);
}

void PendingDnsQuery::setStatus(Status value) {
  status.store(value);
  if (value != kStatusTimeout) return;
  auto servers = dnsProxyGetServers();
  if (!servers) return;
  std::lock_guard<std::mutex> g(clientsLock_);
  for (const auto& client : clients_) servers->noteFailure(client->sentDestination);
}

Status PendingDnsQuery::addClient(uint32_t generation, uint64_t linkFlag, const SilSockAddress& source,
                                  const SilSockAddress& destination, DnsQueryClient** out) {
  if (clientCount_.load() >= kDnsQueryMaxClients) return kStatusTooLong;
  std::unique_ptr<DnsQueryClient> client(new (std::nothrow) DnsQueryClient);
  if (!client) return kStatusNoMemory;
  client->serial = serial;
  client->dnsId = dnsQueryKeyId(key);
  client->generation = generation;
  client->linkFlag = linkFlag;
  client->querySource = client->sentSource = source;
  client->queryDestination = client->sentDestination = destination;
  client->sourceNotVirtual = vpnIsVirtualAddress(&source) ? 0 : 1;
  auto servers = dnsProxyGetServers();
  client->destinationNotServer = servers && servers->contains(destination) ? 0 : 1;
  std::lock_guard<std::mutex> g(clientsLock_);
  if (clients_.size() >= kDnsQueryMaxClients) return kStatusTooLong;
  *out = client.get();
  clients_.push_back(std::move(client));
  clientCount_.fetch_add(1);
  return kStatusSuccess;
}

bool PendingDnsQuery::withClient(const ClientPredicate& match, const std::function<void(DnsQueryClient&)>& fn) {
  std::lock_guard<std::mutex> g(clientsLock_);
  for (auto& client : clients_) {
    if (match(*client)) {
      fn(*client);
      return true;
    }
  }
  return false;
}

std::unique_ptr<DnsQueryClient> PendingDnsQuery::takeClient(const ClientPredicate& match) {
  std::lock_guard<std::mutex> g(clientsLock_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (match(**it)) {
      std::unique_ptr<DnsQueryClient> taken = std::move(*it);
      clients_.erase(it);
      clientCount_.fetch_sub(1);
      return taken;
    }
  }
  return nullptr;
}

// --- the table ------------------------------------------------------------------------

PendingDnsQuery* pendingQueryEntry(PendingQueryNode* node) { return node ? node->entry.get() : nullptr; }

uint32_t pendingQueryBucketOf(uint64_t key) {
  uint8_t bytes[8];
  std::memcpy(bytes, &key, 8);
  uint32_t h = 0x84222325u;
  for (uint8_t b : bytes) h = (h ^ b) * 0x1B3u;
  return h & (kPendingQueryBuckets - 1);
}

PendingQueryNode* pendingQueryTableFind(uint64_t key) {
  Bucket& bucket = pendingTable().buckets[pendingQueryBucketOf(key)];
  std::lock_guard<std::mutex> g(bucket.lock);
  for (PendingQueryNode* n = bucket.head.next; n != &bucket.head; n = n->next) {
    if (n->key == key) {
      n->references.fetch_add(1);
      return n;
    }
  }
  return nullptr;
}

Status pendingQueryTableAdd(uint64_t key, std::unique_ptr<PendingDnsQuery>& entry, PendingQueryNode** out) {
  PendingQueryTable& table = pendingTable();
  // The place is taken first, so that racing adds never pass the bound.
  if (table.total.fetch_add(1) >= kPendingQueryLimit) {
    table.total.fetch_sub(1);
    return kStatusBusy;
  }
  auto* node = new (std::nothrow) PendingQueryNode;
  if (!node) {
    table.total.fetch_sub(1);
    return kStatusNoMemory;
  }
  node->references.fetch_add(1);
  node->key = key;
  node->bucket = pendingQueryBucketOf(key);
  Bucket& bucket = table.buckets[node->bucket];
  {
    std::lock_guard<std::mutex> g(bucket.lock);
    PendingQueryNode* at = bucket.head.next;
    while (at != &bucket.head && keyBefore(at->key, key)) at = at->next;
    if (at != &bucket.head && at->key == key) {
      table.total.fetch_sub(1);
      delete node;
      return kStatusAlreadyExists;
    }
    node->next = at;
    node->prev = at->prev;
    at->prev->next = node;
    at->prev = node;
    node->self = node;
    node->entry = std::move(entry);
    bucket.count.fetch_add(1);
  }
  *out = node;
  return kStatusSuccess;
}

bool pendingQueryTableRelease(PendingQueryNode* node) {
  if (node == nullptr) return false;
  Bucket& bucket = pendingTable().buckets[node->bucket];
  {
    std::lock_guard<std::mutex> g(bucket.lock);
    if (node->references.fetch_sub(1) >= 2) return false;
    unlinkNode(bucket, node);
  }
  if (node->self == node) pendingTable().total.fetch_sub(1);
  delete node;  // destroys the entry
  return true;
}

void pendingQueryTableRemove(PendingQueryNode* node) {
  if (node && !node->tableReferenceDropped.exchange(true)) pendingQueryTableRelease(node);
}

PendingQueryNode* pendingQueryTableNext(uint32_t bucketIndex, PendingQueryNode* previous) {
  Bucket& bucket = pendingTable().buckets[bucketIndex % kPendingQueryBuckets];
  PendingQueryNode* next = nullptr;
  {
    std::lock_guard<std::mutex> g(bucket.lock);
    PendingQueryNode* at = previous ? previous->next : bucket.head.next;
    if (at != &bucket.head && at != previous) {
      at->references.fetch_add(1);
      next = at;
    }
  }
  if (previous) pendingQueryTableRelease(previous);
  return next;
}

void pendingQueryTableForEach(const std::function<bool(PendingQueryNode*)>& callback) {
  for (uint32_t b = 0; b < kPendingQueryBuckets; ++b) {
    PendingQueryNode* node = pendingQueryTableNext(b, nullptr);
    while (node) {
      if (!callback(node)) {
        pendingQueryTableRelease(node);
        return;
      }
      node = pendingQueryTableNext(b, node);
    }
  }
}

uint32_t pendingQueryTableTotal() { return pendingTable().total.load(); }

void pendingQueryPurgeExpired() {
  PendingQueryTable& table = pendingTable();
  const uint32_t total = table.total.load();
  if (total == 0) return;
  const uint64_t now = pendingNowMs();
  const uint64_t last = table.lastPurge.load();
  const uint64_t elapsed = now >= last ? now - last : UINT64_MAX;
  uint64_t maxAge;
  if (total >= kPendingQueryBusyCount && elapsed > kPendingQueryBusyPurgeIntervalMs) {
    maxAge = kPendingQueryBusyMaxAgeMs;
  } else if (elapsed >= kPendingQueryPurgeIntervalMs) {
    maxAge = kPendingQueryMaxAgeMs;
  } else {
    return;
  }
  table.lastPurge.store(now);
  pendingQueryTableForEach([&](PendingQueryNode* node) {
    PendingDnsQuery* q = node->entry.get();
    const uint64_t sent = q->lastSent.load();
    if (now >= sent && now - sent >= maxAge) {
      if (!node->tableReferenceDropped.load()) q->setStatus(kStatusTimeout);
      pendingQueryTableRemove(node);
    }
    return true;
  });
}

void dnsProxyCancelPending() {
  PendingQueryTable& table = pendingTable();
  pendingQueryTableForEach([](PendingQueryNode* node) {
    if (!node->tableReferenceDropped.load()) node->entry->status.store(kStatusCancelled);
    pendingQueryTableRemove(node);
    return true;
  });
  table.lastPurge.store(0);
}

}  // namespace vpn::proxy
