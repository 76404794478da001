// The connector-group index: the server's mapping from connector-group id
// (GUID) to the small 16-bit index that flows, DNS answers and verdicts carry,
// pushed in RPC message 90; and the host-group match of policy images.
//
// The index is a process-wide object behind an accessor with start and stop:
// 128 buckets, each with its own lock and a list of entries in descending
// order of the group id (byte order). Updates and clears run on the engine
// thread "rpc"; lookups come from any thread and lock one bucket at a time,
// so during an update an id is seen with its old or its new index. The
// default (first-hop) group and the all-zero id always have index 0 and are
// never looked up. Entries live in the utility heap. Owned by the policy
// engine; lower layers reach getConnectorGroupIndex through
// services/policy/policy_services.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "services/policy/policy_blob.h"
#include "core/platform_core.h"
#include "core/status.h"
#include "shared/guid.h"

// RPC message 90: an 8-byte header (u16 type, flags, sequence, payload
// length), then a TLV field list whose field 1 holds 18-byte records (u16
// index, 16-byte group id), little-endian.
constexpr uint16_t kRpcMessageConnectorGroupIndex = 90;
constexpr uint32_t kRpcMessageHeaderSize = 8;
constexpr uint16_t kConnectorGroupIndexField = 1;
constexpr uint32_t kConnectorGroupRecordSize = 18;

class ConnectorGroupIndex {
 public:
  static constexpr uint32_t kBuckets = 128;

  ConnectorGroupIndex();
  ~ConnectorGroupIndex();  // frees every entry
  ConnectorGroupIndex(const ConnectorGroupIndex&) = delete;
  ConnectorGroupIndex& operator=(const ConnectorGroupIndex&) = delete;

  // 0 with the index when the id is known (index 0 for the all-zero id and the
  // default group); else index 0 and kStatusNotFound, with a debug event when
  // `log` is set and the session core has started.
  Status lookup(const Guid& id, uint16_t* index, bool log);
  // Replaces the content with the records of a message 90 (header and
  // payload, `length` bytes available). A malformed list, a missing or empty
  // field 1 or one whose length is not a multiple of 18 changes nothing. Then
  // every loaded server policy is reported to diagnostics again. Always 0.
  Status update(const uint8_t* message, uint32_t length);
  // Frees every entry.
  void clear();

  // The bucket of an id (FNV-style hash over its 16 bytes, reduced to 128).
  static uint32_t bucketOf(const Guid& id);
  // Entries held (for tests and diagnostics).
  uint32_t entryCount();

 private:
  struct Entry {
    Entry* next;
    Guid id;
    uint32_t generation;
    uint16_t index;
  };
  struct Bucket {
    RtLock lock;
    Entry* first = nullptr;
  };

  uint32_t nextGeneration();
  static void freeList(Entry* list);

  Bucket buckets_[kBuckets];
  std::atomic<uint32_t> generation_{1};
};

// The started index, or null.
ConnectorGroupIndex* connectorGroupIndex();
// Starts an empty index (false when already started or out of memory) and stops it.
bool connectorGroupIndexStart();
void connectorGroupIndexStop();

// Whether the host group `groupId` (UTF-8, compared exactly) of the image
// contains the address (null: none) or has a name pattern that matches the
// host name (UTF-8; null: none). An address match sets *addressMatched to 1
// (when given). 0 when the image has no such group.
int policyHostGroupMatch(const PolicyBlob* image, std::string_view groupId, const SilSockAddress* address,
                         const char* hostName, uint8_t* addressMatched);
