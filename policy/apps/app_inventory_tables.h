// The application inventory's records and tables, shared by its registration
// and query code (app_inventory.cpp) and its reports, process ends and
// snapshot (app_inventory_report.cpp). Internal to policy/apps.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "policy/apps/app_inventory.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "core/heap.h"
#include "core/packet_queue.h"

namespace krv::policy {

// Thread-local count of the inventory's own locks held (application locks).
extern thread_local uint32_t t_appInventoryLocksHeld;

// One executable image of an application.
struct AppTableRecord {
  uint32_t id = 0;
  uint32_t processCount = 0;
  uint64_t created = 0;
  uint64_t updated = 0;
  uint8_t stale = 1;
  AppProcessImage image{};  // key, then the record from its reserved value on
};

// An application: its identifier (twice, as the record keeps it) and images.
struct AppEntry {
  std::u16string identifier;
  std::u16string identifierCopy;
  std::atomic<uint32_t> recordCount{0};
  std::mutex lock;
  std::vector<std::unique_ptr<AppTableRecord>> records;  // insertion order

  // The image with the key, or null; under `lock`.
  AppTableRecord* findLocked(const uint8_t* key) {
    for (auto& r : records) {
      if (std::memcmp(r->image.key, key, 16) == 0) return r.get();
    }
    return nullptr;
  }
};

// Holds an application's lock and counts it for the lock-rule checks.
class AppEntryLock {
 public:
  explicit AppEntryLock(AppEntry& app) : app_(app) {
    app_.lock.lock();
    ++t_appInventoryLocksHeld;
  }
  ~AppEntryLock() {
    --t_appInventoryLocksHeld;
    app_.lock.unlock();
  }
  AppEntryLock(const AppEntryLock&) = delete;
  AppEntryLock& operator=(const AppEntryLock&) = delete;

 private:
  AppEntry& app_;
};

struct AppInventory::ProcessEntry {
  uint64_t pid = 0;
  uint64_t parentPid = 0;
  uint64_t startTime = 0;  // from the probe; 0 when unknown
  std::atomic<uint8_t> registered{0};
  std::atomic<uint8_t> keyValid{0};
  uint8_t imageKey[16] = {};
  uint64_t created = 0;
  std::shared_ptr<AppEntry> application;  // set once the image is resolved
  std::atomic<uint8_t> isNew{1};
};

struct AppIdentityKey {
  uint32_t count;
  char16_t units[256];
};
static_assert(sizeof(AppIdentityKey) == 516);

struct AppReportKey {
  uint64_t device;
  uint32_t zero;
  uint32_t applicationId;
};
static_assert(sizeof(AppReportKey) == 16);

struct ProcessReportKey {
  uint64_t device;
  uint64_t pid;
  uint32_t zero;
  uint32_t applicationId;
};
static_assert(sizeof(ProcessReportKey) == 24);

// Keys compare as big-endian 64-bit words, that is in byte order; the bucket
// is FNV-1a over the key bytes.
template <class Key>
struct AppInventoryKeyTraits {
  static uint32_t hash(const Key& k) { return vpn::proxy::fnv1a32(&k, sizeof k); }
  static int compare(const Key& a, const Key& b) { return vpn::proxy::compareKeyBytes(&a, &b, sizeof a); }
  static bool equal(const Key& a, const Key& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  template <class Value>
  static void onRemove(const Key&, Value&) {}
};

struct AppProcessKeyTraits {
  static uint32_t hash(const uint64_t& pid) { return vpn::proxy::fnv1a32(&pid, sizeof pid); }
  static int compare(const uint64_t& a, const uint64_t& b) { return (a > b) - (a < b); }
  static bool equal(const uint64_t& a, const uint64_t& b) { return a == b; }
  static void onRemove(const uint64_t&, std::shared_ptr<AppInventory::ProcessEntry>&) {}
};

struct AppInventory::Tables {
  vpn::proxy::HashTable<AppIdentityKey, std::shared_ptr<AppEntry>, 512, AppInventoryKeyTraits<AppIdentityKey>> apps;
  vpn::proxy::HashTable<uint64_t, std::shared_ptr<ProcessEntry>, 512, AppProcessKeyTraits> processes;
  vpn::proxy::HashTable<AppReportKey, uint8_t, 64, AppInventoryKeyTraits<AppReportKey>> reportedApps;
  vpn::proxy::HashTable<ProcessReportKey, uint8_t, 128, AppInventoryKeyTraits<ProcessReportKey>> reportedProcesses;
  std::atomic<uint32_t> applicationIds{1};
  std::atomic<bool> stopping{false};
  std::atomic<uint8_t> sweepBusy{0};
  uint64_t lastSweep = 0;  // monotonic ms; under sweepBusy
};

// Request blocks for "rpc": the block, then the payload.
struct AppWorkPayload {
  uint64_t device;
  uint64_t pid;
  uint32_t kind;  // forget: 0 processes, 1 applications
  uint32_t reserved;
};

// Posts a block of `size` bytes from the heap carrying the payload; false
// (block freed) when it cannot be allocated or posted.
bool appInventoryPost(NamedHeap* heap, uint32_t size, PktCompletionRoutine routine, const AppWorkPayload& payload);

// The AppImageKey of an image: MD5 over the UTF-16LE bytes of the path (else
// the identifier), then of the name when it is not empty.
void appImageKey(const char16_t* identifier, const char16_t* path, const char16_t* name, uint8_t key[16]);

size_t appText16Length(const char16_t* text);

// The payload of message 51 for an image.
std::vector<uint8_t> appDefinitionPayload(uint32_t applicationId, const AppProcessImage& image);

}  // namespace krv::policy
