// The application inventory: which applications and processes have sent
// traffic, what was reported about them to each server connection, and the
// answers the policy engine asks about them.
//
// Four bucketed tables: applications (512 buckets, keyed by the upper-cased
// identifier), processes (512, by process id), and the reported applications
// (64) and processes (128) per ClientDevice. An application holds its
// executable images (AppProcessImage plus an id and a process count); a
// process points to its application and image key. The server hears of an
// image once per connection (message 51), of each process once (52), and of
// a process's end (53) when its entry dies.
//
// Process ids are whole 32-bit values. Each process keeps its start time
// from a probe (/proc/<pid>/stat unless a test injects one): a registration
// that meets a process id with another start time, and a sweep on "rpc" at
// most every 60 s, end the old process through the process-end path first.
// Process 2, the pseudo-application of unknown owners, is never swept.
//
// Lock rules: every table operation locks one bucket; each application has
// its own lock over its images; no two inventory locks are held together,
// and none while a message, event, notification or re-evaluation goes out.
// Work for "rpc" is posted as request blocks (code 0x1102) that look the
// inventory up again when they run. AppInventory is one object behind an
// accessor with start/stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "services/policy/policy_services.h"
#include "core/status.h"

namespace krv::policy {

// Start time of a running process (any unit, compared for equality); false
// when the process does not run.
using ProcessStartProbe = std::function<bool(uint64_t pid, uint64_t* startTime)>;

// Snapshot record types and sizes.
constexpr uint32_t kAppSnapshotImageType = 6;
constexpr uint32_t kAppSnapshotImageSize = 2512;
constexpr uint32_t kAppSnapshotProcessType = 5;
constexpr uint32_t kAppSnapshotProcessSize = 28;

// RPC message types.
constexpr uint16_t kRpcMessageAppDefinition = 51;
constexpr uint16_t kRpcMessageProcessStart = 52;
constexpr uint16_t kRpcMessageProcessEnd = 53;

// Re-evaluation mask of applications starting and ending.
constexpr uint32_t kTriggerMaskApplications = 256;

constexpr uint64_t kAppSweepIntervalMs = 60000;

class AppInventory {
 public:
  // A null probe reads /proc/<pid>/stat.
  static bool start(ProcessStartProbe probe = nullptr);
  static void stop();
  static AppInventory* instance();

  bool hasProcess(uint64_t pid);
  Status getProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path, char16_t** version,
                        uint32_t* versionHigh, uint32_t* versionLow);
  Status addProcess(uint64_t pid, const char16_t* identifier, const char16_t* path, const char16_t* name,
                    const char16_t* version, uint32_t versionLow, uint32_t versionHigh, const char16_t* extra);
  void registerPseudoApp();
  Status reportProcess(ClientDevice* device, uint64_t pid, bool asynchronous);
  uint32_t testAndClearNew(uint64_t pid);
  bool isAppRunning(const char16_t* identifier);
  AppProcessImage* copyProcessImage(uint64_t pid);
  void announceAll();
  void forgetDevice(ClientDevice* device);
  void clear();
  int64_t snapshot(uint8_t* buffer, int64_t size);
  // Ends every registered process (not 2) that the probe finds gone or
  // restarted; run on "rpc" by the sweep check.
  void sweep();

  uint32_t processCount() const;
  uint32_t applicationCount() const;
  uint32_t reportedApplicationCount() const;
  uint32_t reportedProcessCount() const;

  ~AppInventory();

  struct Tables;
  struct ProcessEntry;
  Tables* tables() { return tables_.get(); }

 private:
  explicit AppInventory(ProcessStartProbe probe);
  void sweepCheck();
  void processEnded(ProcessEntry* entry);
  Status reportNow(ClientDevice* device, uint64_t pid);
  bool removeProcess(uint64_t pid, uint64_t onlyStartTime, bool matchStartTime);
  std::unique_ptr<Tables> tables_;
  ProcessStartProbe probe_;
};

// The inventory's locks the calling thread holds (for lock-rule checks).
uint32_t appInventoryLocksHeld();

// The inventory's work routines posted to "rpc" (request code 0x1102).
Status appInventoryReportWork(void* context, Status status);
Status appInventoryProcessEndWork(void* context, Status status);
Status appInventoryForgetWork(void* context, Status status);
Status appInventorySweepWork(void* context, Status status);

}  // namespace krv::policy
