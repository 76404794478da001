#include "policy/store/connector_group_index.h"

#include <cstring>
#include <new>

#include "policy/store/policy_match.h"
#include "policy/store/policy_store.h"
#include "policy/store/policy_store_events.h"
#include "core/heap.h"
#include "services/session/session_services.h"
#include "base/tlv/tlv_fields.h"

namespace {

// 1 when a is larger than b, -1 when smaller (the ids as two big-endian
// 64-bit words, that is byte order).
int connectorGroupCompare(const Guid& a, const Guid& b) { return std::memcmp(a.bytes, b.bytes, sizeof a.bytes); }

struct ConnectorGroupField {
  const uint8_t* value = nullptr;
  uint16_t length = 0;
  bool found = false;
};

uint32_t connectorGroupTakeField(uint16_t, uint16_t length, const uint8_t* value, void* context) {
  auto* field = static_cast<ConnectorGroupField*>(context);
  field->value = value;
  field->length = length;
  field->found = true;
  return 0;  // the first field 1 is the one
}

uint32_t connectorGroupAcceptField(uint16_t, uint16_t, const uint8_t*, void*) { return 1; }

std::atomic<ConnectorGroupIndex*>& connectorGroupIndexInstance() {
  static std::atomic<ConnectorGroupIndex*> instance{nullptr};
  return instance;
}

}  // namespace

ConnectorGroupIndex::ConnectorGroupIndex() {
  for (Bucket& b : buckets_) palLockInit(&b.lock);
}

ConnectorGroupIndex::~ConnectorGroupIndex() { clear(); }

uint32_t ConnectorGroupIndex::bucketOf(const Guid& id) {
  uint64_t h = 37;
  for (uint8_t byte : id.bytes) h = ((h ^ byte) * 0x100000001b3ull) % 256;
  return static_cast<uint32_t>(h % kBuckets);
}

uint32_t ConnectorGroupIndex::nextGeneration() {
  for (;;) {
    const uint32_t g = generation_.fetch_add(1, std::memory_order_relaxed);
    if (g != 0) return g;
  }
}

void ConnectorGroupIndex::freeList(Entry* list) {
  while (list) {
    Entry* next = list->next;
    heapFree(list);
    list = next;
  }
}

Status ConnectorGroupIndex::lookup(const Guid& id, uint16_t* index, bool log) {
  uint16_t found = 0;
  Status status = kStatusSuccess;
  if (!id.isNull() && !(id == kFirstHopConnectorGroupId)) {
    status = kStatusNotFound;
    Bucket& b = buckets_[bucketOf(id)];
    palLockAcquire(&b.lock);
    for (Entry* e = b.first; e; e = e->next) {
      const int order = connectorGroupCompare(e->id, id);
      if (order <= 0) {
        if (order == 0) {
          found = e->index;
          status = kStatusSuccess;
        }
        break;
      }
    }
    palLockRelease(&b.lock);
    if (failed(status) && log && clientIsInitialised()) {
      krv::evt::report(krv::policy::EV_GEN_THREE, kEvtLevelDebug, "getConnectorGroupIndex not found for group",
                       std::span<const uint8_t>(id.bytes, sizeof id.bytes));
    }
  }
  if (index) *index = found;
  return status;
}

Status ConnectorGroupIndex::update(const uint8_t* message, uint32_t length) {
  ConnectorGroupField field;
  if (message && length >= kRpcMessageHeaderSize) {
    uint16_t payloadLength;
    std::memcpy(&payloadLength, message + 6, sizeof payloadLength);
    const uint8_t* payload = message + kRpcMessageHeaderSize;
    if (payloadLength <= length - kRpcMessageHeaderSize &&
        tlvEnumFields(payload, payloadLength, kTlvAnyIdentifier, connectorGroupAcceptField, nullptr) ==
            kStatusSuccess) {
      tlvEnumFields(payload, payloadLength, kConnectorGroupIndexField, connectorGroupTakeField, &field);
    }
  }

  if (field.found && field.length != 0 && field.length % kConnectorGroupRecordSize == 0) {
    const uint32_t generation = nextGeneration();
    for (uint32_t offset = 0; offset < field.length; offset += kConnectorGroupRecordSize) {
      uint16_t index;
      Guid id;
      std::memcpy(&index, field.value + offset, sizeof index);
      std::memcpy(id.bytes, field.value + offset + 2, sizeof id.bytes);
      Bucket& b = buckets_[bucketOf(id)];
      Entry* fresh = static_cast<Entry*>(heapAlloc(utilityHeap(), sizeof(Entry), 0));
      bool stored = false;
      palLockAcquire(&b.lock);
      Entry** link = &b.first;
      while (*link && connectorGroupCompare((*link)->id, id) > 0) link = &(*link)->next;
      if (*link && connectorGroupCompare((*link)->id, id) == 0) {
        (*link)->index = index;
        (*link)->generation = generation;
        stored = true;
      } else if (fresh) {
        fresh->id = id;
        fresh->index = index;
        fresh->generation = generation;
        fresh->next = *link;
        *link = fresh;
        fresh = nullptr;
        stored = true;
      }
      palLockRelease(&b.lock);
      if (fresh) heapFree(fresh);
      if (stored && index != 0) {
        char text[37];
        krv::evt::report(krv::policy::EV_CLIENT_SET_GROUP_MAP_ENTRY, kEvtLevelInfo, index,
                         guidToString(id, text, sizeof text));
      }
    }
    for (Bucket& b : buckets_) {
      Entry* stale = nullptr;
      palLockAcquire(&b.lock);
      for (Entry** link = &b.first; *link;) {
        Entry* e = *link;
        if (e->generation != generation) {
          *link = e->next;
          e->next = stale;
          stale = e;
        } else {
          link = &e->next;
        }
      }
      palLockRelease(&b.lock);
      freeList(stale);
    }
  }

  if (PolicyStore* store = policyStore()) store->reportPushedPolicies();
  return kStatusSuccess;
}

void ConnectorGroupIndex::clear() {
  for (Bucket& b : buckets_) {
    palLockAcquire(&b.lock);
    Entry* list = b.first;
    b.first = nullptr;
    palLockRelease(&b.lock);
    freeList(list);
  }
}

uint32_t ConnectorGroupIndex::entryCount() {
  uint32_t n = 0;
  for (Bucket& b : buckets_) {
    palLockAcquire(&b.lock);
    for (Entry* e = b.first; e; e = e->next) ++n;
    palLockRelease(&b.lock);
  }
  return n;
}

ConnectorGroupIndex* connectorGroupIndex() { return connectorGroupIndexInstance().load(std::memory_order_acquire); }

bool connectorGroupIndexStart() {
  auto* fresh = new (std::nothrow) ConnectorGroupIndex();
  ConnectorGroupIndex* expected = nullptr;
  if (!fresh || !connectorGroupIndexInstance().compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  return true;
}

void connectorGroupIndexStop() { delete connectorGroupIndexInstance().exchange(nullptr); }

int policyHostGroupMatch(const PolicyBlob* image, std::string_view groupId, const SilSockAddress* address,
                         const char* hostName, uint8_t* addressMatched) {
  if (!image) return 0;
  for (const PolicyHostGroup& group : policyArray<PolicyHostGroup>(image, image->hostGroups)) {
    if (policyText8(image, group.id) != groupId) continue;
    if (address) {
      const tagSIL_NETADDRESS_GENERIC net = silNetFromSockAddress(address);
      for (const tagSIL_NETADDRESS_GENERIC& prefix : policyArray<tagSIL_NETADDRESS_GENERIC>(image, group.addresses)) {
        if (silAddressInPrefix(&net, &prefix) == kStatusSuccess) {
          if (addressMatched) *addressMatched = 1;
          return 1;
        }
      }
    }
    if (hostName) {
      for (const BlobRef& name : policyArray<BlobRef>(image, group.names)) {
        if (policyMatchNamePattern(hostName, policyText8(image, name), true)) return 1;
      }
    }
    return 0;
  }
  return 0;
}
