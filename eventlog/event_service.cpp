#include "eventlog/event_service.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/clock.h"
#include "core/heap.h"
#include "core/time_functions.h"
#include "eventlog/event_call.h"
#include "eventlog/event_config.h"
#include "eventlog/event_record.h"
#include "eventlog/event_ring.h"
#include "eventlog/eventlog_events.h"

namespace {

constexpr char kLogPrefix[] = "evt";
constexpr uint32_t kInUse = 1;
constexpr uint32_t kLostRecordLength = 52;

// A flag that one thread waits for through the process clock.
class ClockEvent {
 public:
  void set() {
    std::lock_guard<std::mutex> g(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // True when set before the deadline (the flag is consumed); UINT64_MAX waits without one.
  bool wait(uint64_t timeoutMs) {
    krv::Clock& clock = krv::processClock();
    const uint64_t deadline = timeoutMs == UINT64_MAX ? UINT64_MAX : clock.monotonicNs() + timeoutMs * 1000000u;
    std::unique_lock<std::mutex> lock(mu_);
    while (!set_ && (deadline == UINT64_MAX || clock.monotonicNs() < deadline)) clock.waitUntil(lock, cv_, deadline);
    const bool was = set_;
    set_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The two wake slots of the logging thread: 0 records wait (or stop), 1 work was queued.
class WakeSlots {
 public:
  void reset() {
    std::lock_guard<std::mutex> g(mu_);
    records_ = work_ = false;
  }
  void wake(int slot) {
    std::lock_guard<std::mutex> g(mu_);
    (slot == 0 ? records_ : work_) = true;
    cv_.notify_all();
  }
  // Waits for a slot or the timeout; true when the ring should be drained.
  bool wait(uint64_t timeoutMs) {
    krv::Clock& clock = krv::processClock();
    const uint64_t deadline = clock.monotonicNs() + timeoutMs * 1000000u;
    std::unique_lock<std::mutex> lock(mu_);
    while (!records_ && !work_ && clock.monotonicNs() < deadline) clock.waitUntil(lock, cv_, deadline);
    const bool drain = records_ || !work_;  // slot 0, or the wait timed out
    records_ = work_ = false;
    return drain;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool records_ = false;
  bool work_ = false;
};

struct ConfigBlock {
  uint32_t inUse;
  EventLogConfig config;
};

class CaptureSnapshotLogWork;

// --- service state -----------------------------------------------------------
// Under evtLogLock(): the ring, the lost counts and the lost-records record.
EventRing* g_ring = nullptr;
uint32_t g_ringSize = 0;
uint32_t g_lost = 0;
uint32_t g_totalLost = 0;
alignas(8) uint8_t g_lostRecord[kLostRecordLength];

ConfigBlock* g_configBlock = nullptr;
uint8_t* g_drainBuffer = nullptr;  // logging thread only
WakeSlots g_wake;  // static: a reporter may still wake it while the log stops
RtLock g_workLock;
PAL::DList g_work;                           // under g_workLock
CaptureSnapshotLogWork* g_pendingSnapshot = nullptr;  // under g_workLock
std::atomic<PalThread*> g_thread{nullptr};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_running{false};
EventLogStore* g_store = nullptr;  // logging thread only

// A snapshot taken directly while the service is stopped.
RtLock g_directLock;
std::string* g_directSnapshotDir = nullptr;  // under g_directLock

struct StartContext {
  const char* directory;
  PAL::Event started;
  uint8_t result;
};

class ServiceConsumer final : public EventRecordConsumer {
 public:
  void commit(void* record) override { evtCommitRecord(record); }
  void limitsChanged() override { evtResizeLog(nullptr, nullptr); }
};
ServiceConsumer g_serviceConsumer;

bool onLoggingThread() {
  PalThread* t = g_thread.load();
  return t && pthread_equal(pthread_self(), t->handle);
}

void buildLostRecord() {
  std::memset(g_lostRecord, 0, sizeof g_lostRecord);
  alignas(8) uint8_t buf[kLostRecordLength + 4] = {};
  EventRecordWriter w(buf, sizeof buf);
  w.putU32(kEvtArgUnsigned, 0);
  w.finish(kEvtCategoryEventLog, krv::evt::kRecordsLost.id, kEvtLevelInfo);
  std::memcpy(g_lostRecord, buf, kLostRecordLength);
  std::memset(g_lostRecord + offsetof(EventRecordHeader, processId), 0, 4);  // identifiers 0
}

void queueWork(LogWork* work, int slot) {
  {
    RtLockGuard guard(g_workLock);
    PAL::DList::insertTail(&g_work, &work->link);
  }
  g_wake.wake(slot);
}

void runWork(EventLogStore* store) {
  for (;;) {
    PAL::DListEntry* e;
    {
      RtLockGuard guard(g_workLock);
      e = PAL::DList::removeHead(&g_work);
    }
    if (e == &g_work) return;  // empty
    LogWork* work = containerOf<LogWork, &LogWork::link>(e);
    work->run(store);
    delete work;
  }
}

void drainRing(EventLogStore* store) {
  {
    RtLockGuard guard(*evtLogLock());
    if (!g_ring || evtRingUsedBytes(g_ring) == 0) return;
    if (!g_drainBuffer) {
      g_drainBuffer = static_cast<uint8_t*>(heapAlloc(utilityHeap(), g_ringSize, 0));
      if (!g_drainBuffer) return;  // the next drain tries again
    }
    // The header and the used bytes at their offsets: all the reader needs.
    auto* copy = reinterpret_cast<EventRing*>(g_drainBuffer);
    std::memcpy(copy, g_ring, sizeof(EventRing));
    const uint32_t r = g_ring->readOffset, w = g_ring->writeOffset;
    if (w >= r) {
      std::memcpy(copy->data() + r, g_ring->data() + r, w - r);
    } else {
      std::memcpy(copy->data() + r, g_ring->data() + r, g_ring->capacity - r);
      std::memcpy(copy->data(), g_ring->data(), w);
    }
    evtRingInit(g_ring, g_ringSize, 0);
  }
  auto* copy = reinterpret_cast<EventRing*>(g_drainBuffer);
  alignas(8) uint8_t record[kEvtRecordBufferSize] = {};
  KRReportEventMac* catalogue = KRReportEventMac::instance();
  const bool echo = catalogue->isAvailable() && catalogue->echo();
  while (evtRingRead(copy, record, sizeof record) == kEvtRingOk) {
    evtStoreAppend(store, record, evtLoad32(record));
    if (echo) catalogue->echoRecord(record);
  }
  // Out of the stream's buffer too: a reader of the open file sees every
  // drained record, not only those up to the buffer's last full block.
  evtStoreFlush(store);
}

uint32_t loggingThreadMain(PalThread* thread) {
  auto* start = static_cast<StartContext*>(thread->argument);
  start->result = 0;
  EventLogStore* store = nullptr;
  bool haveConfig;
  {
    RtLockGuard guard(*evtLogLock());
    haveConfig = g_configBlock != nullptr;
  }
  if (haveConfig) {
    uint32_t count = 0, size = 0;
    evtGetLogLimits(&count, &size);
    store = evtStoreOpen(start->directory, kLogPrefix, count, size, evtReplayRecordFile, nullptr);
  }
  if (!store) {
    palEventSet(&start->started);
    return 0;
  }
  g_store = store;
  start->result = 1;
  palEventSet(&start->started);  // `start` belongs to the starter from here on
  while (!g_stop.load()) {
    if (g_wake.wait(evtLogTimeouts().drainIntervalMs)) drainRing(store);
    runWork(store);
  }
  drainRing(store);
  runWork(store);
  g_store = nullptr;
  evtStoreClose(store);
  return 0;
}

// --- work items -------------------------------------------------------------------
class FlushEventLogWork final : public LogWork {
 public:
  explicit FlushEventLogWork(ClockEvent* done) : done_(done) {}
  void run(EventLogStore* store) override {
    // The item may run in the same round as earlier work, after the round's
    // drain: drain again, so that every record committed before the request
    // reaches the file.
    if (store) drainRing(store);
    evtStoreFlush(store);
    done_->set();
  }

 private:
  ClockEvent* done_;
};

class ResizeLogWork final : public LogWork {
 public:
  ResizeLogWork(EvtDoneCallback callback, void* context, uint32_t count, uint32_t size)
      : callback_(callback), context_(context), count_(count), size_(size) {}
  void run(EventLogStore* store) override {
    evtStoreResize(store, count_, size_);
    if (callback_) callback_(context_);
  }

 private:
  EvtDoneCallback callback_;
  void* context_;
  uint32_t count_, size_;
};

class PurgeLogWork final : public LogWork {
 public:
  PurgeLogWork(EvtDoneCallback callback, void* context) : callback_(callback), context_(context) {}
  void run(EventLogStore* store) override {
    evtStorePurge(store);
    if (callback_) callback_(context_);
  }

 private:
  EvtDoneCallback callback_;
  void* context_;
};

class GetTotalSizeLogWork final : public LogWork {
 public:
  GetTotalSizeLogWork(EvtSizeCallback callback, void* context) : callback_(callback), context_(context) {}
  void run(EventLogStore* store) override { callback_(evtStoreTotalSize(store), context_); }

 private:
  EvtSizeCallback callback_;
  void* context_;
};

class CaptureSnapshotLogWork final : public LogWork {
 public:
  CaptureSnapshotLogWork(EvtSnapshotCallback callback, void* context) : callback_(callback), context_(context) {}
  void release() { released_.set(); }
  void run(EventLogStore* store) override {
    drainRing(store);
    const char** paths = nullptr;
    uint32_t count = 0;
    const bool held = evtStoreSnapshot(store, &paths, &count) == 0;
    callback_(held ? kStatusSuccess : kStatusFail, held ? paths : nullptr, count, context_);
    evtFreePathArray(paths);
    const uint64_t limit = evtLogTimeouts().snapshotHoldLimitMs;
    bool expired = false;
    if (held && !released_.wait(limit)) {
      RtLockGuard guard(g_workLock);
      if (g_pendingSnapshot == this) {  // not released meanwhile
        g_pendingSnapshot = nullptr;
        expired = true;
      }
    }
    {
      RtLockGuard guard(g_workLock);
      if (g_pendingSnapshot == this) g_pendingSnapshot = nullptr;  // a refused snapshot is over
    }
    if (held) evtStoreReleaseSnapshot(store);
    if (expired) krv::evt::report(krv::evt::kSnapshotExpired, kEvtLevelWarning, static_cast<uint32_t>(limit));
  }

 private:
  EvtSnapshotCallback callback_;
  void* context_;
  ClockEvent released_;
};

void undoStart() {
  {
    RtLockGuard guard(*evtLogLock());
    evtDetachLocked();
    heapFree(g_ring);
    heapFree(g_configBlock);
    g_ring = nullptr;
    g_configBlock = nullptr;
    g_lost = 0;
  }
}

}  // namespace

EventLogTimeouts& evtLogTimeouts() {
  static EventLogTimeouts timeouts;
  return timeouts;
}

Status evtStartWithTextSink(const char* directory, bool debugEnabled, EvtTextSink sink, void* sinkContext) {
  evtSetTextSink(sink, sinkContext);
  return evtStart(directory, debugEnabled);
}

Status evtStart(const char* directory, bool debugEnabled) {
  if (!directory) return kStatusInvalidArg;
  if (g_running.load() || g_thread.load()) return kStatusAlreadyExists;
  EventLogConfig config;
  if (failed(evtLoadCategorySettings(&config))) return kStatusInvalidArg;
  auto* block = static_cast<ConfigBlock*>(heapAlloc(utilityHeap(), sizeof(ConfigBlock), 0));
  auto* ring = block ? static_cast<EventRing*>(heapAlloc(utilityHeap(), config.ringSize, 0)) : nullptr;
  if (!ring) {
    heapFree(block);
    return kStatusNoMemory;
  }
  block->inUse = kInUse;
  block->config = config;
  evtRingInit(ring, config.ringSize, 0);
  {
    RtLockGuard guard(*evtLogLock());
    if (!evtAttachLocked(&block->config, &g_serviceConsumer)) {  // a test capture is installed
      heapFree(ring);
      heapFree(block);
      return kStatusAlreadyExists;
    }
    g_configBlock = block;
    g_ring = ring;
    g_ringSize = config.ringSize;
    g_lost = 0;
    buildLostRecord();
  }
  g_wake.reset();
  evtSetLevelMask(kEvtLevelDebug, debugEnabled);  // not running yet: no resize is queued

  StartContext start{directory, {}, 0};
  palEventInit(&start.started, kPalEventManual);
  g_stop = false;
  PalThread* thread = nullptr;
  const Status created = palThreadCreate(&thread, loggingThreadMain, &start, "logging");
  if (failed(created)) {
    palEventDestroy(&start.started);
    undoStart();
    return created;
  }
  g_thread = thread;
  palEventWait(&start.started, nullptr);
  palEventDestroy(&start.started);
  if (start.result != 1) {
    g_stop = true;
    g_wake.wake(0);
    palThreadJoin(thread);
    palThreadClose(thread);
    g_thread = nullptr;
    undoStart();
    return kStatusFail;
  }
  krv::evt::report(krv::evt::kLogStarted, kEvtLevelInfo, "Event Logging");
  g_running = true;
  return kStatusSuccess;
}

void evtStop() {
  PalThread* thread = g_thread.load();
  if (!thread) return;
  evtReleaseSnapshot();
  g_running = false;
  g_stop = true;
  g_wake.wake(0);
  palThreadJoin(thread);
  g_thread = nullptr;
  palThreadClose(thread);
  runWork(nullptr);  // nothing is queued after the thread's last round; a late item finds no store
  KRReportEventMac::destroyInstance();
  heapFree(g_drainBuffer);
  g_drainBuffer = nullptr;
  undoStart();
}

bool evtIsRunning() { return g_running.load(); }

Status evtCommitRecord(void* record) {
  uint64_t now = 0;
  getSystemTimeFileTime(&now);
  std::memcpy(static_cast<uint8_t*>(record) + offsetof(EventRecordHeader, time), &now, sizeof now);
  const uint32_t length = evtLoad32(record);
  bool wake = false;
  {
    RtLockGuard guard(*evtLogLock());
    if (!g_ring) return kStatusFail;
    if (g_lost > 0) {
      std::memcpy(g_lostRecord + offsetof(EventRecordHeader, time), &now, sizeof now);
      evtStore32(g_lostRecord + 40, g_lost);
      if (evtRingFreeBytes(g_ring) >= uint64_t{length} + kLostRecordLength &&
          evtRingWrite(g_ring, g_lostRecord) == kEvtRingOk) {
        g_lost = 0;
      }
    }
    if (g_lost > 0 || evtRingWrite(g_ring, record) != kEvtRingOk) {
      ++g_lost;
      ++g_totalLost;
    }
    const uint32_t limit = g_ring->limit;
    const uint32_t divisor = limit < 49152 ? 2 : limit / 16384;
    wake = evtRingNeedsDrain(g_ring, divisor);
  }
  if (wake) g_wake.wake(0);
  return kStatusSuccess;
}

void evtFlush() {
  if (!g_running.load()) return;
  if (onLoggingThread()) {
    evtStoreFlush(g_store);
    return;
  }
  ClockEvent done;
  queueWork(new FlushEventLogWork(&done), 0);
  done.wait(UINT64_MAX);
}

Status evtResizeLog(EvtDoneCallback callback, void* context) {
  if (!g_running.load()) return kStatusFail;
  uint32_t count = 0, size = 0;
  evtGetLogLimits(&count, &size);
  queueWork(new ResizeLogWork(callback, context, count, size), 1);
  return kStatusPending;
}

Status evtCaptureSnapshot(const char* directory, EvtSnapshotCallback callback, void* context) {
  if (!callback) return kStatusFail;
  if (g_running.load()) {
    auto* work = new (std::nothrow) CaptureSnapshotLogWork(callback, context);
    bool queued = false;
    if (work) {
      RtLockGuard guard(g_workLock);
      if (!g_pendingSnapshot) {
        g_pendingSnapshot = work;
        PAL::DList::insertTail(&g_work, &work->link);
        queued = true;
      }
    }
    if (queued) {
      g_wake.wake(1);
      return kStatusPending;
    }
    delete work;
    callback(kStatusFail, nullptr, 0, context);
    return kStatusSuccess;
  }
  // Stopped: a snapshot of the directory itself, at most one at a time. No
  // lock is held while the callback runs (it may release the snapshot).
  bool busy = !directory;
  if (!busy) {
    RtLockGuard guard(g_directLock);
    busy = g_directSnapshotDir != nullptr;
    if (!busy) {
      g_directSnapshotDir = new (std::nothrow) std::string(directory);
      busy = g_directSnapshotDir == nullptr;
    }
  }
  if (busy) {
    callback(kStatusFail, nullptr, 0, context);
    return kStatusSuccess;
  }
  const std::string dir(directory);
  uint32_t fileCount = 0, fileSize = 0;
  evtLogLimitsForMask(0xFFFFFFFFu, &fileCount, &fileSize);  // 150 files of 1 MiB
  evtRecoverDirectory(dir.c_str(), kLogPrefix, fileCount, fileSize, evtReplayRecordFile, nullptr);
  const char** paths = nullptr;
  uint32_t count = 0;
  if (evtSnapshotDirectory(dir.c_str(), kLogPrefix, &paths, &count) != 0) {
    {
      RtLockGuard guard(g_directLock);
      delete g_directSnapshotDir;
      g_directSnapshotDir = nullptr;
    }
    callback(kStatusFail, nullptr, 0, context);
    return kStatusSuccess;
  }
  callback(kStatusSuccess, paths, count, context);
  evtFreePathArray(paths);
  return kStatusSuccess;
}

void evtReleaseSnapshot() {
  {
    RtLockGuard guard(g_workLock);
    if (g_pendingSnapshot) {
      g_pendingSnapshot->release();
      g_pendingSnapshot = nullptr;
      return;
    }
  }
  std::string* dir;
  {
    RtLockGuard guard(g_directLock);
    dir = g_directSnapshotDir;
    g_directSnapshotDir = nullptr;
  }
  if (dir) evtReleaseDirectorySnapshot(dir->c_str(), kLogPrefix);
  delete dir;
}

Status evtPurgeLogs(const char* directory, EvtDoneCallback callback, void* context) {
  if (g_running.load()) {
    queueWork(new PurgeLogWork(callback, context), 1);
    return kStatusPending;
  }
  if (!directory || !evtPurgeDirectory(directory, kLogPrefix)) return kStatusFail;
  if (callback) callback(context);
  return kStatusSuccess;
}

Status evtGetTotalSize(const char* directory, EvtSizeCallback callback, void* context) {
  if (!callback) return kStatusInvalidArg;
  if (g_running.load()) {
    queueWork(new GetTotalSizeLogWork(callback, context), 1);
    return kStatusPending;
  }
  callback(directory ? evtDirectorySize(directory, kLogPrefix) : 0, context);
  return kStatusSuccess;
}

namespace {

// Reads exactly n bytes (a read interrupted by a signal is repeated).
bool readExactly(int fd, uint8_t* out, uint32_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<uint32_t>(got);
  }
  return true;
}

}  // namespace

void evtReplayRecordFile(EventLogStore* store, int fileDescriptor, uint32_t fileSize, void* /*context*/) {
  auto* record = static_cast<uint8_t*>(heapAlloc(utilityHeap(), kEvtRecordBufferSize, 0));
  if (!record) return;
  uint32_t remaining = fileSize;
  while (remaining >= kEvtRecordHeaderSize) {
    if (!readExactly(fileDescriptor, record, kEvtRecordHeaderSize)) break;
    const uint32_t length = evtLoad32(record);
    if (length < kEvtRecordOverhead || length > remaining || length > kEvtRecordMaxLength) break;
    if (!readExactly(fileDescriptor, record + kEvtRecordHeaderSize, length - kEvtRecordHeaderSize)) break;
    if (!evtValidateRecord(record, length)) break;  // damaged: the records before it are kept
    remaining -= length;
    if (!evtStoreAppend(store, record, length)) break;
  }
  heapFree(record);
}
