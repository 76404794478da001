// The pending DNS query table: every query the DNS proxy sends on behalf of
// the device is remembered, keyed by {DNS ID, client source port, question
// type}, until its answer was delivered, it expired or the session ended.
//
// A process-wide hash table of 128 buckets, each with its own lock and a
// list ordered by key; nodes are reference counted, so a node found by one
// thread stays valid until that thread releases it even when another
// removes it meanwhile. Each pending query holds its clients (the device-side
// endpoints that asked the same question) in a list under its own lock; a
// client is taken out under that lock, so no client is answered twice. The
// serial, times, send count and status are atomics. Any thread. Owned by the
// DNS proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "net/packet/packet_parser.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace vpn::proxy {

constexpr uint32_t kPendingQueryBuckets = 128;
constexpr uint32_t kPendingQueryLimit = 2048;  // queries pending at once; a further one is answered REFUSED
constexpr uint32_t kDnsQueryMaxClients = 9;
constexpr uint64_t kPendingQueryMaxAgeMs = 6000;
constexpr uint64_t kPendingQueryBusyMaxAgeMs = 3000;
constexpr uint32_t kPendingQueryBusyCount = 97;
constexpr uint64_t kPendingQueryPurgeIntervalMs = 2001;
constexpr uint64_t kPendingQueryBusyPurgeIntervalMs = 1000;

// bits 0-15 DNS ID, 16-31 client port (the reply's destination port), 32-47 question type.
inline uint64_t dnsQueryKey(uint16_t dnsId, uint16_t port, uint16_t type) {
  return uint64_t{dnsId} | (uint64_t{port} << 16) | (uint64_t{type} << 32);
}
inline uint16_t dnsQueryKeyId(uint64_t key) { return static_cast<uint16_t>(key); }
inline uint16_t dnsQueryKeyPort(uint64_t key) { return static_cast<uint16_t>(key >> 16); }
inline uint16_t dnsQueryKeyType(uint64_t key) { return static_cast<uint16_t>(key >> 32); }

// The route of a connector-mode query; all zero otherwise.
struct DnsRouteInfo {
  uint8_t first[16] = {};
  uint8_t second[16] = {};  // the key of the connector-group index
  uint16_t groupIndex = 0;
};

// A parsed private copy of a packet's IP packet.
struct OwnedPacketCopy {
  // Copies an IPv4/IPv6 packet and parses the copy (network layer first).
  Status copyFrom(const PacketInfo& source);
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t length = 0;
  PacketInfo packet;
  Status status = kStatusNotInitialized;
  bool valid = false;
};

struct DnsQueryClient {
  uint32_t serial = 0;
  uint32_t dnsId = 0;
  uint32_t generation = 0;
  uint64_t linkFlag = 0;
  SilSockAddress querySource{};
  SilSockAddress queryDestination{};
  SilSockAddress sentSource{};
  SilSockAddress sentDestination{};
  uint8_t sourceNotVirtual = 0;
  uint8_t destinationNotServer = 0;
  uint8_t ednsRetried = 0;
  OwnedPacketCopy queryCopy;
  std::shared_ptr<OwnedPacketCopy> truncatedReply;
};

class PendingDnsQuery {
 public:
  PendingDnsQuery(uint64_t key, const char* name, const DnsRouteInfo* route);
  ~PendingDnsQuery();
  PendingDnsQuery(const PendingDnsQuery&) = delete;
  PendingDnsQuery& operator=(const PendingDnsQuery&) = delete;

  // Stores the status; 0x80000004 (expired) counts one failure for the
  // server of every client's sent destination.
  void setStatus(Status status);

  using ClientPredicate = std::function<bool(const DnsQueryClient&)>;
  // Appends a client for the query pair: 0x80000013 when 9 are there already.
  Status addClient(uint32_t generation, uint64_t linkFlag, const SilSockAddress& source,
                   const SilSockAddress& destination, DnsQueryClient** client);
  // Runs `fn` under the list's lock on the first client that matches; false
  // when none does. The client stays in the list.
  bool withClient(const ClientPredicate& match, const std::function<void(DnsQueryClient&)>& fn);
  // Takes the first matching client out of the list.
  std::unique_ptr<DnsQueryClient> takeClient(const ClientPredicate& match);
  uint32_t clientCount() const { return clientCount_.load(); }

  const uint64_t key;
  const uint32_t serial;
  const uint64_t created;
  std::atomic<uint64_t> lastSent;
  char name[256];
  std::atomic<Status> status{kStatusSuccess};
  std::atomic<uint32_t> sendCount{0};
  uint32_t serverIndex = 0;
  uint16_t qclass = 1;  // the question's class, which a reply must repeat
  DnsRouteInfo route;

 private:
  std::mutex clientsLock_;
  std::list<std::unique_ptr<DnsQueryClient>> clients_;
  std::atomic<uint32_t> clientCount_{0};
};

struct PendingQueryNode;

// The node's pending query.
PendingDnsQuery* pendingQueryEntry(PendingQueryNode* node);

// The node of the key with one reference taken, or null.
PendingQueryNode* pendingQueryTableFind(uint64_t key);
// 0 with the node holding two references (the table's and the caller's) and
// the entry moved into it; 0x80000003 when the key is present (the entry
// stays with the caller); 0x8000000F when 2,048 queries are pending already;
// 0x80000001 no memory.
Status pendingQueryTableAdd(uint64_t key, std::unique_ptr<PendingDnsQuery>& entry, PendingQueryNode** node);
// Drops one reference; at the last the node leaves the table and its entry is
// destroyed (true).
bool pendingQueryTableRelease(PendingQueryNode* node);
// Drops the table's reference, once however often it is asked.
void pendingQueryTableRemove(PendingQueryNode* node);
// The next node of the bucket after `previous` (null: the first) with a
// reference taken; the previous node's reference is released.
PendingQueryNode* pendingQueryTableNext(uint32_t bucket, PendingQueryNode* previous);
// Visits every node, bucket by bucket; false from the callback stops.
void pendingQueryTableForEach(const std::function<bool(PendingQueryNode*)>& callback);
uint32_t pendingQueryTableTotal();
uint32_t pendingQueryBucketOf(uint64_t key);

// The expiry pass, run at the start of every handled query.
void pendingQueryPurgeExpired();
// Removes every pending query without answering or counting failures.
void dnsProxyCancelPending();

// Holds one node reference for a scope.
class PendingQueryRef {
 public:
  explicit PendingQueryRef(PendingQueryNode* node = nullptr) : node_(node) {}
  ~PendingQueryRef() { reset(); }
  PendingQueryRef(const PendingQueryRef&) = delete;
  PendingQueryRef& operator=(const PendingQueryRef&) = delete;
  void reset(PendingQueryNode* node = nullptr) {
    if (node_) pendingQueryTableRelease(node_);
    node_ = node;
  }
  PendingQueryNode* get() const { return node_; }
  PendingDnsQuery* operator->() const { return pendingQueryEntry(node_); }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  PendingQueryNode* node_;
};

}  // namespace vpn::proxy
