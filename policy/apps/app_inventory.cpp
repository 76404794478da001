#include "policy/apps/app_inventory.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "crypto/legacy_digest.h"
#include "policy/apps/app_events.h"
#include "policy/apps/app_flows.h"
#include "policy/apps/app_inventory_tables.h"
#include "platform/sysinfo/process_table.h"
#include "core/time_functions.h"
#include "services/diags/diags_notifications.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "base/text/bounded_string.h"
#include "base/text/secure_string.h"

namespace krv::policy {

thread_local uint32_t t_appInventoryLocksHeld = 0;

namespace {

constexpr uint32_t kAppReportBlockSize = 208;
constexpr uint32_t kAppSweepBlockSize = 200;
// How long a registration waits for a reader to let go of a replaced
// process's entry. Readers hold entries only briefly, but a reader can be
// preempted while holding one, so the wait is bounded by time, not by a
// number of tries.
constexpr std::chrono::milliseconds kAppReplaceWait{2000};
constexpr int kAppReplaceSpins = 100;  // yields before the waits sleep

std::atomic<AppInventory*> g_appInventory{nullptr};

// Start time of a process (clock ticks since boot): the pid and it name one
// process even after the pid is reused.
bool appProcStartTime(uint64_t pid, uint64_t* startTime) {
  if (pid > static_cast<uint64_t>(INT32_MAX)) return false;
  const auto started = platform::processStartTime(static_cast<int32_t>(pid));
  if (!started) return false;
  *startTime = *started;
  return true;
}

AppIdentityKey appIdentityKeyOf(const char16_t* identifier) {
  AppIdentityKey key{};
  palWcsCopy(key.units, 256, identifier ? identifier : u"");
  palStrUpperW(key.units);
  key.count = static_cast<uint32_t>(appText16Length(key.units));
  return key;
}

std::string appUtf8(const char16_t* text) {
  try {
    return utf16ToStdString(text, appText16Length(text));
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

char16_t* appHeapText16(uint32_t units) {
  auto* p = static_cast<char16_t*>(heapAlloc(utilityHeap(), static_cast<uint64_t>(units) * sizeof(char16_t), 0));
  if (p) std::memset(p, 0, static_cast<size_t>(units) * sizeof(char16_t));
  return p;
}

void appNotifyImage(uint32_t kind, uint64_t pid, const AppProcessImage& image) {
  diags::Notifications* n = diags::notifications();
  if (n == nullptr) return;
  const std::string identifier = appUtf8(image.identifier), name = appUtf8(image.name), path = appUtf8(image.path),
                    extra = appUtf8(image.extra), version = appUtf8(image.version);
  n->processImage(kind, pid, image.key, identifier.c_str(), name.c_str(), path.c_str(), extra.c_str(),
                  version.c_str());
}

std::string appKeyHex(const uint8_t* key) {
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", key[i]);
  return std::string(text, 32);
}

}  // namespace

size_t appText16Length(const char16_t* text) {
  size_t n = 0;
  if (text) {
    while (text[n]) ++n;
  }
  return n;
}

void appImageKey(const char16_t* identifier, const char16_t* path, const char16_t* name, uint8_t key[16]) {
  Md5Context md5;
  md5Init(&md5);
  const char16_t* first = path && path[0] ? path : (identifier ? identifier : u"");
  const auto addLe = [&](const char16_t* text) {
    for (size_t i = 0, n = appText16Length(text); i < n; ++i) {
      const uint8_t bytes[2] = {static_cast<uint8_t>(text[i]), static_cast<uint8_t>(text[i] >> 8)};
      md5Update(&md5, bytes, 2);
    }
  };
  addLe(first);
  if (name && name[0]) addLe(name);
  md5Final(key, &md5);
}

bool appInventoryPost(NamedHeap* heap, uint32_t size, PktCompletionRoutine routine, const AppWorkPayload& payload) {
  static_assert(sizeof(RequestBlock) + sizeof(AppWorkPayload) <= 200);
  auto* block = static_cast<RequestBlock*>(heapAlloc(heap, size, 0));
  if (block == nullptr) return false;
  std::memset(block, 0, size);
  block->requestCode = kRpcRequestCallRoutine;
  block->data = reinterpret_cast<uint8_t*>(block) + sizeof(RequestBlock);
  block->length = sizeof(AppWorkPayload);
  std::memcpy(block->data, &payload, sizeof payload);
  block->completion = routine;
  block->completionContext = block;
  if (failed(rpcQueueRequest(block, 0))) {
    pktFreeChain(block);
    return false;
  }
  return true;
}

uint32_t appInventoryLocksHeld() { return t_appInventoryLocksHeld; }

// --- lifecycle -------------------------------------------------------------------------

AppInventory::AppInventory(ProcessStartProbe probe)
    : tables_(std::make_unique<Tables>()), probe_(probe ? std::move(probe) : ProcessStartProbe(appProcStartTime)) {
  tables_->lastSweep = rtMonotonicMs();
}

AppInventory::~AppInventory() {
  tables_->stopping = true;
  clear();
  tables_->reportedProcesses.clear();
  tables_->reportedApps.clear();
  tables_->processes.clear();
  tables_->apps.clear();
}

bool AppInventory::start(ProcessStartProbe probe) {
  if (g_appInventory.load() != nullptr) return true;
  auto* inventory = new (std::nothrow) AppInventory(std::move(probe));
  if (inventory == nullptr) return false;
  AppInventory* expected = nullptr;
  if (!g_appInventory.compare_exchange_strong(expected, inventory)) delete inventory;
  return true;
}

void AppInventory::stop() { delete g_appInventory.exchange(nullptr); }

AppInventory* AppInventory::instance() { return g_appInventory.load(std::memory_order_acquire); }

uint32_t AppInventory::processCount() const { return tables_->processes.count(); }
uint32_t AppInventory::applicationCount() const { return tables_->apps.count(); }
uint32_t AppInventory::reportedApplicationCount() const { return tables_->reportedApps.count(); }
uint32_t AppInventory::reportedProcessCount() const { return tables_->reportedProcesses.count(); }

// --- queries ---------------------------------------------------------------------------

bool AppInventory::hasProcess(uint64_t pid) {
  auto* e = tables_->processes.find(pid);
  if (e == nullptr) return false;
  tables_->processes.releaseEntry(e);
  return true;
}

uint32_t AppInventory::testAndClearNew(uint64_t pid) {
  auto* e = tables_->processes.find(pid);
  if (e == nullptr) return 0;
  uint8_t expected = 1;
  const bool was = e->value->isNew.compare_exchange_strong(expected, 0);
  tables_->processes.releaseEntry(e);
  return was ? 1 : 0;
}

bool AppInventory::isAppRunning(const char16_t* identifier) {
  auto* e = tables_->apps.find(appIdentityKeyOf(identifier));
  if (e == nullptr) return false;
  bool running = false;
  {
    AppEntryLock lock(*e->value);
    for (const auto& r : e->value->records) running = running || r->processCount != 0;
  }
  tables_->apps.releaseEntry(e);
  return running;
}

AppProcessImage* AppInventory::copyProcessImage(uint64_t pid) {
  std::shared_ptr<ProcessEntry> process;
  if (auto* e = tables_->processes.find(pid)) {
    process = e->value;
    tables_->processes.releaseEntry(e);
  }
  if (!process) {
    krv::evt::report(EV_APP_INFO_GET_APP_DATA_ERROR, kEvtLevelDebug, pid, kStatusNotFound);
    return nullptr;
  }
  if (!process->keyValid.load(std::memory_order_acquire) || !process->application) return nullptr;
  auto* copy = static_cast<AppProcessImage*>(heapAlloc(utilityHeap(), sizeof(AppProcessImage), 0));
  if (copy == nullptr) return nullptr;
  bool found = false;
  {
    AppEntryLock lock(*process->application);
    if (AppTableRecord* r = process->application->findLocked(process->imageKey)) {
      std::memcpy(copy, &r->image, sizeof *copy);
      found = true;
    }
  }
  if (!found) {
    heapFree(copy);
    return nullptr;
  }
  return copy;
}

Status AppInventory::getProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path,
                                    char16_t** version, uint32_t* versionHigh, uint32_t* versionLow) {
  if (identifier == nullptr || name == nullptr || version == nullptr || path == nullptr) return kStatusInvalidArg;
  if (pid == kUnknownProcessId) {
    const size_t n = appText16Length(kUnknownApplicationIdentifier16) + 1;
    char16_t* texts[4] = {appHeapText16(static_cast<uint32_t>(n)), appHeapText16(static_cast<uint32_t>(n)),
                          appHeapText16(1), appHeapText16(1)};
    if (!texts[0] || !texts[1] || !texts[2] || !texts[3]) {
      for (char16_t* t : texts) heapFree(t);
      return kStatusNoMemory;
    }
    palWcsCopy(texts[0], n, kUnknownApplicationIdentifier16);
    palWcsCopy(texts[1], n, kUnknownApplicationIdentifier16);
    *identifier = texts[0], *name = texts[1], *path = texts[2], *version = texts[3];
    return kStatusSuccess;
  }
  uint32_t sizes[4] = {};
  const uint32_t id32 = static_cast<uint32_t>(pid);
  Status s = appGetProcessInfo(id32, nullptr, &sizes[0], nullptr, &sizes[1], nullptr, &sizes[2], nullptr, &sizes[3],
                               versionHigh, versionLow);
  if (s != kStatusMoreData || sizes[0] == 0) return s;
  char16_t* texts[4] = {};
  for (int i = 0; i < 4; ++i) texts[i] = appHeapText16(sizes[i]);
  if (!texts[0] || !texts[1] || !texts[2] || !texts[3]) {
    for (char16_t* t : texts) heapFree(t);
    return kStatusNoMemory;
  }
  s = appGetProcessInfo(id32, texts[0], &sizes[0], texts[1], &sizes[1], texts[2], &sizes[2], texts[3], &sizes[3],
                        versionHigh, versionLow);
  if (failed(s)) {
    for (char16_t* t : texts) heapFree(t);
    return s;
  }
  *identifier = texts[0], *name = texts[1], *path = texts[2], *version = texts[3];
  return s;
}

// --- registration ------------------------------------------------------------------------

void AppInventory::registerPseudoApp() {
  addProcess(kUnknownProcessId, kUnknownApplicationIdentifier16, nullptr, nullptr, nullptr, 0, 0, nullptr);
}

Status AppInventory::addProcess(uint64_t pid, const char16_t* identifier, const char16_t* path, const char16_t* name,
                                const char16_t* version, uint32_t versionLow, uint32_t versionHigh,
                                const char16_t* extra) {
  sweepCheck();
  uint64_t startTime = 0;
  const bool running = pid != kUnknownProcessId && probe_(pid, &startTime);
  if (!running) startTime = 0;

  // A process id that now belongs to another process: the old one ends first.
  bool replaced = false;
  if (running) {
    uint64_t knownStart = 0;
    if (auto* e = tables_->processes.find(pid)) {
      knownStart = e->value->startTime;
      tables_->processes.releaseEntry(e);
      if (knownStart != 0 && knownStart != startTime) {
        krv::evt::report(EV_APP_INFO_PROCESS_GONE, kEvtLevelDebug, pid, knownStart, "restarted");
        replaced = removeProcess(pid, knownStart, true);
      }
    }
  }

  std::shared_ptr<ProcessEntry> process;
  try {
    process = std::shared_ptr<ProcessEntry>(new ProcessEntry(), [this](ProcessEntry* p) {
      processEnded(p);
      delete p;
    });
  } catch (const std::bad_alloc&) {
    krv::evt::report(EV_APP_INFO_PROCESS_ADD, kEvtLevelTrace, pid, kStatusNoMemory);
    return kStatusNoMemory;
  }
  process->pid = pid;
  process->startTime = startTime;
  process->created = rtRealtimeMs();
  decltype(tables_->processes)::Entry* held = nullptr;
  Status inserted = tables_->processes.insert(pid, process, &held);
  // The old entry of a replaced process stays linked while a reader still
  // holds it (briefly: readers never wait while holding one); only an entry
  // that is still the table's makes the id taken.
  const auto giveUp = std::chrono::steady_clock::now() + kAppReplaceWait;
  for (int attempt = 0; replaced && inserted == kStatusAlreadyExists; ++attempt) {
    const bool taken = tables_->processes.findInBucket(tables_->processes.bucketOf(pid), [&](auto& e) {
      return e.key == pid && e.inTable.load() != 0;
    }) != nullptr;
    if (taken || std::chrono::steady_clock::now() > giveUp) break;
    if (attempt < kAppReplaceSpins) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    inserted = tables_->processes.insert(pid, process, &held);
  }
  krv::evt::report(EV_APP_INFO_PROCESS_ADD, kEvtLevelTrace, pid, inserted);
  if (inserted != kStatusSuccess) return inserted;
  process.reset();  // the table's copy and `held` keep it
  ProcessEntry& entry = *held->value;
  if (entry.registered.exchange(1) != 0) {
    tables_->processes.releaseEntry(held);
    return kStatusSuccess;
  }

  const auto fail = [&](Status status) {
    tables_->processes.removeEntry(held);
    tables_->processes.releaseEntry(held);
    return status;
  };

  uint8_t key[16];
  appImageKey(identifier, path, name, key);

  // The application of the identifier, created when absent.
  if (identifier == nullptr || identifier[0] == 0) return fail(kStatusNoMemory);
  const AppIdentityKey identityKey = appIdentityKeyOf(identifier);
  std::shared_ptr<AppEntry> app;
  if (auto* e = tables_->apps.find(identityKey)) {
    app = e->value;
    tables_->apps.releaseEntry(e);
  } else {
    try {
      auto made = std::make_shared<AppEntry>();
      made->identifier = identifier;
      made->identifierCopy = identifier;
      app = std::move(made);
    } catch (const std::bad_alloc&) {
      return fail(kStatusNoMemory);
    }
    const Status s = tables_->apps.insert(identityKey, app);
    if (s == kStatusAlreadyExists) {
      app.reset();
      if (auto* e = tables_->apps.find(identityKey)) {
        app = e->value;
        tables_->apps.releaseEntry(e);
      }
      if (!app) return fail(kStatusAlreadyExists);
    } else if (s != kStatusSuccess) {
      return fail(s);
    }
  }

  // The image inside the application.
  AppProcessImage image;
  bool firstProcess = false, newImage = false;
  uint32_t imageId = 0;
  {
    std::unique_ptr<AppTableRecord> made;
    try {
      made = std::make_unique<AppTableRecord>();
    } catch (const std::bad_alloc&) {
      return fail(kStatusNoMemory);
    }
    AppEntryLock lock(*app);
    if (AppTableRecord* existing = app->findLocked(key)) {
      firstProcess = existing->processCount++ == 0;
      image = existing->image;
    } else {
      AppTableRecord& r = *made;
      uint32_t id = tables_->applicationIds.fetch_add(1) + 1;
      while (id == 0) id = tables_->applicationIds.fetch_add(1) + 1;
      r.id = imageId = id;
      r.created = rtRealtimeMs();
      r.stale = 1;
      std::memcpy(r.image.key, key, 16);
      r.image.versionLow = versionLow;
      r.image.versionHigh = versionHigh;
      r.image.marker = 0xFFFFFFFFu;
      r.image.kind = 259;
      palWcsCopy(r.image.identifier, 256, identifier);
      palWcsCopy(r.image.name, 256, name ? name : u"");
      palWcsCopy(r.image.path, 384, path ? path : u"");
      palWcsCopy(r.image.version, 64, version ? version : u"");
      palWcsCopy(r.image.extra, 256, extra ? extra : u"");
      r.processCount = 1;
      image = r.image;
      try {
        app->records.push_back(std::move(made));
      } catch (const std::bad_alloc&) {
        return fail(kStatusNoMemory);
      }
      app->recordCount.fetch_add(1);
      firstProcess = newImage = true;
    }
  }
  if (firstProcess) policyScheduleEvaluation(kTriggerMaskApplications, 0);
  if (newImage) {
    krv::evt::report(EV_APP_INFO_APP_IMAGE, kEvtLevelDebug, "Add", imageId, appKeyHex(key), versionHigh >> 16,
                     versionHigh & 0xFFFF, versionLow >> 16, versionLow & 0xFFFF, identifier, path ? path : u"", 0u);
  }

  std::memcpy(entry.imageKey, key, 16);
  entry.application = app;
  entry.keyValid.store(1, std::memory_order_release);
  appNotifyImage(6, pid, image);
  krv::evt::report(EV_APP_INFO_PROCESS_IMAGE_ADD, kEvtLevelDebug, pid, identifier);
  tables_->processes.releaseEntry(held);
  return kStatusSuccess;
}

bool AppInventory::removeProcess(uint64_t pid, uint64_t onlyStartTime, bool matchStartTime) {
  krv::evt::report(EV_APP_INFO_PROCESS_DELETE, kEvtLevelDebug, pid);
  return tables_->processes.removeIf(pid, [&](auto& e) {
    return !matchStartTime || e.value->startTime == onlyStartTime;
  });
}

// --- process end ---------------------------------------------------------------------------

void AppInventory::processEnded(ProcessEntry* entry) {
  if (!entry->application) return;
  if (diags::Notifications* n = diags::notifications()) n->processEnded(entry->pid);
  if (!tables_->stopping.load()) {
    appInventoryPost(fastHeap(), 216, appInventoryProcessEndWork, AppWorkPayload{0, entry->pid, 0, 0});
  }
  bool lastProcess = false;
  if (entry->keyValid.load()) {
    AppEntryLock lock(*entry->application);
    if (AppTableRecord* r = entry->application->findLocked(entry->imageKey)) {
      if (r->processCount > 0 && --r->processCount == 0) {
        r->stale = 1;
        lastProcess = true;
      }
    }
  }
  if (lastProcess && !tables_->stopping.load()) policyScheduleEvaluation(kTriggerMaskApplications, 0);
  entry->application.reset();
}

// --- sweep -------------------------------------------------------------------------------------

void AppInventory::sweepCheck() {
  if (tables_->sweepBusy.exchange(1) != 0) return;
  const uint64_t now = rtMonotonicMs();
  if (now - tables_->lastSweep >= kAppSweepIntervalMs &&
      appInventoryPost(utilityHeap(), kAppSweepBlockSize, appInventorySweepWork, AppWorkPayload{})) {
    tables_->lastSweep = now;
  }
  tables_->sweepBusy.store(0);
}

void AppInventory::sweep() {
  struct Gone {
    uint64_t pid;
    uint64_t startTime;
  };
  std::vector<Gone> gone;
  tables_->processes.forEach([&](auto& e) {
    const ProcessEntry& p = *e.value;
    if (p.pid == kUnknownProcessId) return true;
    uint64_t now = 0;
    const bool running = probe_(p.pid, &now);
    if (!running || (p.startTime != 0 && now != p.startTime)) {
      try {
        gone.push_back(Gone{p.pid, p.startTime});
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    return true;
  });
  for (const Gone& g : gone) {
    krv::evt::report(EV_APP_INFO_PROCESS_GONE, kEvtLevelDebug, g.pid, g.startTime, "gone");
    removeProcess(g.pid, g.startTime, true);
  }
}

Status appInventorySweepWork(void* context, Status) {
  if (AppInventory* inventory = AppInventory::instance()) inventory->sweep();
  pktFreeChain(static_cast<RequestBlock*>(context));
  return kStatusSuccess;
}

}  // namespace krv::policy
