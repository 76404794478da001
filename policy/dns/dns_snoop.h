// The DNS snooping cache: which host names resolved to which addresses, so
// that host-name rules, host-name logging and reputation apply to flows that
// only carry addresses.
//
// Three bucketed tables: host names (512 buckets), address records (1024;
// each address with a ring of up to 32 names, its connector group, its
// passthrough flag and the process that received it) and the latest answer
// per answering endpoint (32). Names are shared, reference-counted entries
// that leave their table with their last holder. It learns from the DNS
// answers delivered to the device (clamp, parse and record paths) and from
// the DNS proxy's own answers (begin, add, end). Limits: 4096 names and 4096
// address records; at 3277 a prune is posted to "rpc" at most every 15 s.
//
// Times are monotonic milliseconds. Every table operation takes one bucket
// lock; no lock is held while events are written or other caches are asked.
// DnsSnoopCache is one object behind an accessor with start/stop.
#pragma once

#include <cstdint>
#include <memory>

#include "services/policy/policy_services.h"

namespace krv::policy {

constexpr uint32_t kDnsSnoopMaxEntries = 4096;
constexpr uint32_t kDnsSnoopPruneThreshold = 3277;
constexpr uint64_t kDnsSnoopRecordLifeMs = 300000;
constexpr uint64_t kDnsSnoopPruneIntervalMs = 15000;
constexpr uint32_t kDnsSnoopTtlCap = 270;
constexpr uint32_t kDnsSnoopNamesPerAddress = 32;
constexpr uint64_t kDnsSnoopAnswerLifeMs = 1000;

struct ReputationMatch;

// A copy of an address record, for tests and dumps.
struct DnsAddressRecordView {
  bool found = false;
  SilAddress address{};
  uint16_t connectorGroupIndex = 0;
  uint8_t passthrough = 0;
  uint32_t nameCount = 0;
  uint32_t currentSlot = 0;
  uint8_t overflowReported = 0;
  uint64_t owner = 0;
  uint64_t expiry = 0;
};

class DnsSnoopCache {
 public:
  static bool start();
  static void stop();
  static DnsSnoopCache* instance();

  void clampTtl(const PacketInfo& packet);
  void parseResponse(const PacketInfo& packet);
  Status recordQuery(const PacketInfo& packet);
  void begin(DnsSnoopContext* context, const char* name, uint16_t transactionId, uint16_t connectorGroupIndex,
             uint8_t passthrough);
  void addAddress(DnsSnoopContext* context, uint32_t ttl, const SilAddress* keyAddress,
                  const SilAddress* reportedAddress);
  void end(DnsSnoopContext* context);
  void lookupAddress(DnsSnoopResult* out, const SilSockAddress* address);
  Status getName(const SilSockAddress* address, char* buffer, uint32_t size);
  Status matchReputation(const SilSockAddress* address, ReputationMatch* match);
  Status setAddressOwner(const SilAddress* address, uint64_t pid);
  uint64_t getAddressOwner(const SilSockAddress* address);
  Status getQueryName(const SilSockAddress* endpoint, char* buffer, uint32_t size, uint8_t* truncated);
  void forgetQuery(const SilSockAddress* endpoint);
  void purge();
  // The prune posted with its time (runs on "rpc").
  void prune(uint64_t postedAt);

  uint32_t nameCount() const;
  uint32_t addressCount() const;
  uint32_t answerCount() const;
  // The record of an address key (normalised as the lookups do), unchanged.
  DnsAddressRecordView recordOf(const SilSockAddress& address);

  // A referenced name entry (found or created, within the limits), or null
  // with the status; and the release of such a reference (the last holder
  // besides the table takes the name out of it).
  void* findOrCreateName(const char* name, Status* status);
  void releaseName(void* entry);

  ~DnsSnoopCache();
  struct Tables;
  Tables* tables() { return tables_.get(); }

 private:
  DnsSnoopCache();
  void pruneCheck();
  std::unique_ptr<Tables> tables_;
};

// The DNS caches' locks the calling thread holds (for lock-rule checks).
uint32_t dnsCacheLocksHeld();

// Offers each name of the address to the reputation match (the verdict
// engine's entry point): 0, or 0x80000009 for an unknown address.
Status dnsSnoopMatchReputation(const SilSockAddress* address, ReputationMatch* match);

Status dnsSnoopPruneWork(void* context, Status status);

}  // namespace krv::policy
