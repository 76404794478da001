// The host-reputation cache: the server's reputation of host names (risk,
// categories, category groups), asked for with message 79 and answered with
// message 80, and the DNS queries held while an answer is awaited.
//
// One bucketed table of 512 buckets keyed by host name, at most 4096 entries
// (the 4097th can still be made). Each entry has its own lock over its
// fields and its held queries (at most 32: a further query drops the oldest,
// so local traffic cannot grow memory while a name is pending). Prunes (every
// 2, 15 or 60 s by fill) and the hourly refresh are posted to "rpc". Times
// are monotonic milliseconds; the settings come from the session core.
//
// Lock rules: a bucket lock and an entry lock are never held together, and
// no lock is held while packets are freed, traced or handed back, events are
// written or messages sent. ReputationCache is one object behind an accessor
// with start/stop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "services/policy/policy_services.h"

struct RequestBlock;

namespace krv::policy {

constexpr uint32_t kReputationMaxEntries = 4096;
constexpr uint32_t kReputationFullMark = 3686;   // 90 %
constexpr uint32_t kReputationBusyMark = 3072;   // 75 %
constexpr uint32_t kReputationHeldLimit = 32;
constexpr uint64_t kReputationRefreshMs = 3'600'000;
constexpr uint64_t kReputationPassMs = 14'400'000;  // 4 hours per prune pass
constexpr uint16_t kRpcMessageReputationAnswer = 80;
constexpr uint16_t kRpcMessageReputationFlush = 83;

// One action's question to the cache (filled by the verdict engine).
struct ReputationMatch {
  const uint32_t* risks = nullptr;
  uint32_t riskCount = 0;
  const uint32_t* categories = nullptr;
  uint32_t categoryCount = 0;
  const uint32_t* categoryGroups = nullptr;
  uint32_t categoryGroupCount = 0;
  uint32_t eventLevel = 0;
  ReputationSnapshot* snapshot = nullptr;
  bool matched = false;
  bool pending = false;
};

// The counters of the cache.
struct ReputationCounters {
  uint32_t hits;
  uint32_t misses;
  uint32_t prunedPending;
  uint32_t secondPasses;
};

class ReputationCache {
 public:
  static bool start();
  static void stop();
  static ReputationCache* instance();

  bool isActive();
  bool blockingActive();
  Status lookup(const char* hostName, ReputationRecord* out, uint32_t eventLevel);
  Status startQuery(const char* hostName, const PacketInfo* packet);
  Status holdQuery(const char* hostName, const PacketInfo& packet);
  // Stores an answer; the released queries are appended to *released (the
  // caller frees each with reputationFreeHeld).
  Status handleAnswer(const uint8_t* payload, uint32_t length, std::vector<PacketInfo*>* released);
  void flush(uint32_t mode);
  void purge();
  void match(ReputationMatch* context, const char* hostName);
  // Posted work (runs on "rpc").
  void prune(uint64_t postedAt, uint32_t pass, RequestBlock* block);
  void refresh(uint64_t postedAt);

  uint32_t count() const;
  ReputationCounters counters() const;
  // The number of queries the name's entry holds; -1 without an entry.
  int heldCount(const char* hostName);
  // The entry's expiry (0: none); false without an entry.
  bool expiryOf(const char* hostName, uint64_t* expiry);

  ~ReputationCache();
  struct Tables;

 private:
  ReputationCache();
  void pruneCheck();
  void refreshCheck();
  void* findOrCreate(const char* hostName, Status* status);
  void hold(void* entry, const PacketInfo& packet);
  std::unique_ptr<Tables> tables_;
};

void reputationMatch(ReputationMatch* context, const char* hostName);
// Stores a message-80 answer (the payload after the RPC header); the queries
// it releases are appended to *released (free each with reputationFreeHeld).
Status reputationHandleAnswer(const uint8_t* payload, uint32_t length, std::vector<PacketInfo*>* released);
void reputationFreeHeld(PacketInfo* packet);

Status reputationPruneWork(void* context, Status status);
Status reputationRefreshWork(void* context, Status status);

}  // namespace krv::policy
