// DNS snooping's records and tables, shared by its table code
// (dns_snoop.cpp) and its packet paths (dns_snoop_packets.cpp). Internal to
// policy/dns.
#pragma once

#include <atomic>
#include <cstring>

#include "policy/dns/dns_snoop.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "core/heap.h"

namespace krv::policy {

struct DnsNameEntry {
  char* name = nullptr;  // utility-heap copy; the key points to it
  uint64_t created = 0;
  std::atomic<uint64_t> lastSeen{0};
};

struct DnsNameTraits {
  static uint32_t hash(const char* const& k) {
    return k && k[0] ? vpn::proxy::fnv1a32(k, std::strlen(k)) : 0;
  }
  static int compare(const char* const& a, const char* const& b) {
    const int c = std::strcmp(a, b);
    return (c > 0) - (c < 0);
  }
  static bool equal(const char* const& a, const char* const& b) { return std::strcmp(a, b) == 0; }
  static void onRemove(const char* const&, DnsNameEntry*& value) {
    heapFree(value->name);
    heapDelete(value);
    value = nullptr;
  }
};

using DnsNameTable = vpn::proxy::HashTable<const char*, DnsNameEntry*, 512, DnsNameTraits>;
using DnsNameRef = DnsNameTable::Entry;

struct DnsAddressKey {
  SilAddress address;
};

struct DnsAddressRecord {
  SilAddress address{};
  uint16_t connectorGroupIndex = 0;
  uint8_t passthrough = 0;
  uint64_t created = 0;
  uint64_t lastUsed = 0;
  uint64_t expiry = 0;
  uint32_t nameCount = 0;
  uint32_t nextSlot = 0;
  uint32_t currentSlot = 0;
  uint8_t overflowReported = 0;
  DnsNameRef* names[kDnsSnoopNamesPerAddress] = {};
  uint64_t owner = 2;
};

struct DnsAnswerKey {
  SilSockAddress endpoint;  // address with the source port, flow_info 0
};

struct DnsAnswerEntry {
  uint64_t received = 0;
  DnsNameRef* name = nullptr;
  uint8_t truncated = 0;
};

template <class Key>
struct DnsKeyTraits {
  static uint32_t hash(const Key& k) { return vpn::proxy::fnv1a32(&k, sizeof k); }
  static int compare(const Key& a, const Key& b) { return vpn::proxy::compareKeyBytes(&a, &b, sizeof a); }
  static bool equal(const Key& a, const Key& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

// Removal of a record or an answer hands its names to the cache, which
// releases them (outside every lock: removal actions run without one).
struct DnsAddressTraits : DnsKeyTraits<DnsAddressKey> {
  DnsSnoopCache* cache = nullptr;
  void onRemove(const DnsAddressKey&, DnsAddressRecord& record);
};

struct DnsAnswerTraits : DnsKeyTraits<DnsAnswerKey> {
  DnsSnoopCache* cache = nullptr;
  void onRemove(const DnsAnswerKey&, DnsAnswerEntry& entry);
};

struct DnsSnoopCache::Tables {
  explicit Tables(DnsSnoopCache* owner) : addresses(DnsAddressTraits{{}, owner}), answers(DnsAnswerTraits{{}, owner}) {}
  DnsNameTable names;
  vpn::proxy::HashTable<DnsAddressKey, DnsAddressRecord, 1024, DnsAddressTraits> addresses;
  vpn::proxy::HashTable<DnsAnswerKey, DnsAnswerEntry, 32, DnsAnswerTraits> answers;
  std::atomic<uint8_t> pruneBusy{0};
  uint64_t lastPrune = 0;  // under pruneBusy
};

// The key of an address as the lookups normalise it: IPv6 keeps its 16
// bytes and scope, IPv4 its 4 bytes; everything else is zero.
DnsAddressKey dnsSnoopAddressKey(const void* address);

// Records the name entry (a reference the caller hands over) as the
// endpoint's latest answer.
void dnsSnoopStoreAnswer(DnsSnoopCache::Tables& t, DnsSnoopCache& cache, const DnsAnswerKey& key, DnsNameRef* name,
                         uint8_t truncated);

}  // namespace krv::policy
