#include "core/platform_core.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "core/heap.h"

// --- lock word ---------------------------------------------------------------
// A three-state futex lock (0 free, 1 held, 2 held with waiters) over C++20
// atomic wait/notify. Acquire/release ordering keeps it visible to TSan.

void palLockInit(RtLock* lock) { lock->word.store(0, std::memory_order_relaxed); }

void palLockAcquire(RtLock* lock) {
  uint32_t expected = 0;
  if (lock->word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    return;
  }
  if (expected != 2) expected = lock->word.exchange(2, std::memory_order_acquire);
  while (expected != 0) {
    lock->word.wait(2, std::memory_order_relaxed);
    expected = lock->word.exchange(2, std::memory_order_acquire);
  }
}

void palLockRelease(RtLock* lock) {
  if (lock->word.exchange(0, std::memory_order_release) == 2) lock->word.notify_one();
}

Status rtLockInit(RtLock* lock) {
  palLockInit(lock);
  return kStatusSuccess;
}
Status rtLockAcquire(RtLock* lock) {
  palLockAcquire(lock);
  return kStatusSuccess;
}
Status rtLockRelease(RtLock* lock) {
  palLockRelease(lock);
  return kStatusSuccess;
}

// --- lock object -------------------------------------------------------------

void LockObject::destroy() { valid_ = false; }
void LockObject::lock() {
  if (valid_) palLockAcquire(&word_);
}
void LockObject::unlock() {
  if (valid_) palLockRelease(&word_);
}

bool LockObject::init(LockObject* object, int mode) {
  if (!object) return false;
  object->valid_ = false;
  palLockInit(&object->word_);
  if (mode != 1) return false;
  object->valid_ = true;
  return true;
}

// --- intrusive list ----------------------------------------------------------
namespace PAL {

void DListEntry::unlink(DListEntry* entry) {
  if (entry->next && entry->prev) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
  }
}

void DListEntry::unlinkAndClear(DListEntry* entry) {
  unlink(entry);
  entry->next = entry->prev = nullptr;
}

void DList::insertHead(DList* list, DListEntry* entry) {
  entry->next = list->next;
  entry->prev = list;
  list->next->prev = entry;
  list->next = entry;
}

void DList::insertTail(DList* list, DListEntry* entry) {
  entry->prev = list->prev;
  entry->next = list;
  list->prev->next = entry;
  list->prev = entry;
}

DListEntry* DList::first(DList* list) { return list->empty() ? nullptr : list->next; }

DListEntry* DList::removeHead(DList* list) {
  DListEntry* e = list->next;
  if (e == list) return list;
  DListEntry::unlink(e);
  return e;
}

DListEntry* DList::removeTail(DList* list) {
  DListEntry* e = list->prev;
  if (e == list) return list;
  DListEntry::unlink(e);
  return e;
}

void DList::appendList(DList* list, DList* other) {
  if (other->empty()) return;
  DListEntry* firstOther = other->next;
  DListEntry* lastOther = other->prev;
  firstOther->prev = list->prev;
  list->prev->next = firstOther;
  lastOther->next = list;
  list->prev = lastOther;
  other->init();
}

void DList::forEach(DList* list, const std::function<bool(DListEntry*)>& visitor) {
  if (!visitor) throw std::bad_function_call();
  for (DListEntry* e = list->next; e != list;) {
    DListEntry* following = e->next;
    if (!visitor(e)) break;
    e = following;
  }
}

}  // namespace PAL

// --- events ------------------------------------------------------------------
namespace {

Status initCondMonotonic(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return kStatusNoMemory;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc == 0 ? kStatusSuccess : kStatusNoMemory;
}

Status eventInit(RtEvent* event, uint32_t tag) {
  if (!event) return kStatusInvalidArg;
  event->tag = tag;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    event->tag = 0;
    return kStatusNoMemory;
  }
  event->signalled = 0;
  if (failed(initCondMonotonic(&event->cond))) {
    pthread_mutex_destroy(&event->mutex);
    event->tag = 0;
    return kStatusNoMemory;
  }
  return kStatusSuccess;
}

Status destroyResult(int rc) {
  if (rc == EINVAL) return kStatusInvalidArg;
  if (rc == EBUSY) return kStatusBusy;
  return kStatusSuccess;
}

// Waits on `cond` until `ready()` holds. Returns kStatusTimeout when the
// deadline passes first, kStatusFail on a platform failure. Called with the
// mutex held.
template <typename Ready>
Status waitWithDeadline(pthread_mutex_t* mutex, pthread_cond_t* cond, const uint64_t* timeoutMs,
                        Ready ready) {
  if (ready()) return kStatusSuccess;
  timespec deadline{};
  if (timeoutMs && failed(rtDeadlineFromTimeout(&deadline, *timeoutMs))) return kStatusFail;
  while (!ready()) {
    const int rc = timeoutMs ? pthread_cond_timedwait(cond, mutex, &deadline)
                             : pthread_cond_wait(cond, mutex);
    if (rc == ETIMEDOUT) return ready() ? kStatusSuccess : kStatusTimeout;
    if (rc != 0) return kStatusFail;
  }
  return kStatusSuccess;
}

}  // namespace

Status rtDeadlineFromTimeout(timespec* deadline, uint64_t milliseconds) {
  if (clock_gettime(CLOCK_MONOTONIC, deadline) != 0) return kStatusFail;
  // Cap far-away deadlines so the seconds field cannot overflow.
  const uint64_t capped = milliseconds > (1ull << 50) ? (1ull << 50) : milliseconds;
  deadline->tv_sec += static_cast<time_t>(capped / 1000);
  deadline->tv_nsec += static_cast<long>((capped % 1000) * 1000000);
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return kStatusSuccess;
}

Status rtManualEventInit(RtEvent* event) { return eventInit(event, kTagManualEvent); }
Status rtAutoEventInit(RtEvent* event) { return eventInit(event, kTagAutoEvent); }

Status rtEventDestroy(RtEvent* event) {
  if (!event) return kStatusInvalidArg;
  const Status c = destroyResult(pthread_cond_destroy(&event->cond));
  const Status m = destroyResult(pthread_mutex_destroy(&event->mutex));
  event->tag = 0;
  return failed(m) ? m : c;
}

Status rtManualEventSet(RtEvent* event) {
  if (!event) return kStatusInvalidArg;
  if (pthread_mutex_lock(&event->mutex) != 0) return kStatusFail;
  event->signalled = 1;
  const int rc = pthread_cond_broadcast(&event->cond);
  pthread_mutex_unlock(&event->mutex);
  return rc == 0 ? kStatusSuccess : kStatusFail;
}

Status rtManualEventReset(RtEvent* event) {
  if (!event) return kStatusInvalidArg;
  if (pthread_mutex_lock(&event->mutex) != 0) return kStatusFail;
  event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
  return kStatusSuccess;
}

Status rtManualEventWait(RtEvent* event, const uint64_t* timeoutMs) {
  if (!event) return kStatusInvalidArg;
  if (pthread_mutex_lock(&event->mutex) != 0) return kStatusFail;
  const Status s = waitWithDeadline(&event->mutex, &event->cond, timeoutMs,
                                    [&] { return event->signalled != 0; });
  pthread_mutex_unlock(&event->mutex);
  return s;
}

Status rtAutoEventSignal(RtEvent* event) {
  if (!event) return kStatusInvalidArg;
  if (pthread_mutex_lock(&event->mutex) != 0) return kStatusFail;
  event->signalled = 1;
  const int rc = pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->mutex);
  return rc == 0 ? kStatusSuccess : kStatusFail;
}

Status rtAutoEventWait(RtEvent* event, const uint64_t* timeoutMs) {
  if (!event) return kStatusInvalidArg;
  if (pthread_mutex_lock(&event->mutex) != 0) return kStatusFail;
  const Status s = waitWithDeadline(&event->mutex, &event->cond, timeoutMs,
                                    [&] { return event->signalled != 0; });
  if (s == kStatusSuccess) event->signalled = 0;
  pthread_mutex_unlock(&event->mutex);
  return s;
}

// --- event lists -------------------------------------------------------------
namespace {

void slotConsume(RtEventList* list, uint32_t i) {
  list->slots[i].signalled = 0;
  PAL::DListEntry::unlinkAndClear(&list->slots[i].link);
}

uint32_t slotIndex(RtEventList* list, PAL::DListEntry* e) {
  const auto* slot = containerOf<RtEventListSlot, &RtEventListSlot::link>(e);
  return static_cast<uint32_t>(slot - list->slots);
}

// Runs the wait of an event list: tests `ready` first without counting the
// caller as a waiter, otherwise counts it for the time of the wait.
template <typename Ready>
Status listWait(RtEventList* list, const uint64_t* timeoutMs, Ready ready) {
  if (ready()) return kStatusSuccess;
  list->waiters++;
  const Status s = waitWithDeadline(&list->mutex, &list->cond, timeoutMs, ready);
  list->waiters--;
  return s;
}

}  // namespace

RtEventList* rtEventListCreate(uint32_t n) {
  if (n == 0) return nullptr;
  const uint64_t size = offsetof(RtEventList, slots) + uint64_t{n} * sizeof(RtEventListSlot);
  void* block = heapAlloc(utilityHeap(), size, 0);
  if (!block) return nullptr;
  auto* list = static_cast<RtEventList*>(block);
  list->tag = kTagEventList;
  if (pthread_mutex_init(&list->mutex, nullptr) != 0) {
    heapFree(block);
    return nullptr;
  }
  if (failed(initCondMonotonic(&list->cond))) {
    pthread_mutex_destroy(&list->mutex);
    heapFree(block);
    return nullptr;
  }
  list->waiters = 0;
  list->count = n;
  new (&list->signalledList) PAL::DList();
  for (uint32_t i = 0; i < n; ++i) {
    list->slots[i].signalled = 0;
    list->slots[i].link.next = list->slots[i].link.prev = nullptr;
  }
  return list;
}

Status rtEventListDestroy(RtEventList* list) {
  if (!list) return kStatusInvalidArg;
  const Status c = destroyResult(pthread_cond_destroy(&list->cond));
  const Status m = destroyResult(pthread_mutex_destroy(&list->mutex));
  list->tag = 0;
  heapFree(list);
  return failed(m) ? m : c;
}

Status rtEventListSet(RtEventList* list, uint32_t i) {
  if (!list || i >= list->count) return kStatusInvalidArg;
  if (pthread_mutex_lock(&list->mutex) != 0) return kStatusFail;
  Status s = kStatusSuccess;
  if (!list->slots[i].signalled) {
    list->slots[i].signalled = 1;
    PAL::DList::insertTail(&list->signalledList, &list->slots[i].link);
    const int rc = list->waiters > 1 ? pthread_cond_broadcast(&list->cond)
                                     : pthread_cond_signal(&list->cond);
    if (rc != 0) {
      slotConsume(list, i);
      s = kStatusFail;
    }
  }
  pthread_mutex_unlock(&list->mutex);
  return s;
}

Status rtEventListReset(RtEventList* list, uint32_t i) {
  if (!list || i >= list->count) return kStatusInvalidArg;
  if (pthread_mutex_lock(&list->mutex) != 0) return kStatusFail;
  if (list->slots[i].signalled) slotConsume(list, i);
  pthread_mutex_unlock(&list->mutex);
  return kStatusSuccess;
}

Status rtEventListWait(RtEventList* list, uint32_t i, const uint64_t* timeoutMs) {
  if (!list || i >= list->count) return kStatusInvalidArg;
  if (pthread_mutex_lock(&list->mutex) != 0) return kStatusFail;
  const Status s = listWait(list, timeoutMs, [&] { return list->slots[i].signalled != 0; });
  if (s == kStatusSuccess) slotConsume(list, i);
  pthread_mutex_unlock(&list->mutex);
  return s;
}

Status rtEventListWaitAny(uint32_t count, RtEventList* list, const uint64_t* timeoutMs, uint32_t* index) {
  if (!list || count == 0 || count > list->count) return kStatusInvalidArg;
  if (pthread_mutex_lock(&list->mutex) != 0) return kStatusFail;
  uint32_t found = UINT32_MAX;
  auto ready = [&] {
    for (PAL::DListEntry* e = list->signalledList.next; e != &list->signalledList; e = e->next) {
      const uint32_t idx = slotIndex(list, e);
      if (idx < count) {
        found = idx;
        return true;
      }
    }
    return false;
  };
  const Status s = listWait(list, timeoutMs, ready);
  if (s == kStatusSuccess) {
    slotConsume(list, found);
    if (index) *index = found;
  }
  pthread_mutex_unlock(&list->mutex);
  return s;
}

Status rtEventListWaitAll(uint32_t count, RtEventList* list, const uint64_t* timeoutMs) {
  if (!list || count == 0 || count > list->count) return kStatusInvalidArg;
  if (pthread_mutex_lock(&list->mutex) != 0) return kStatusFail;
  auto ready = [&] {
    if (list->signalledList.empty()) return false;
    for (uint32_t i = 0; i < count; ++i) {
      if (!list->slots[i].signalled) return false;
    }
    return true;
  };
  const Status s = listWait(list, timeoutMs, ready);
  if (s == kStatusSuccess) {
    for (uint32_t i = 0; i < count; ++i) slotConsume(list, i);
  }
  pthread_mutex_unlock(&list->mutex);
  return s;
}

// --- event wrappers ----------------------------------------------------------

Status palEventInit(PAL::Event* event, uint32_t kind) {
  if (!event) return kStatusInvalidArg;
  event->initialised = 0;
  event->kind = kind;
  Status s;
  if (kind == kPalEventAuto) {
    s = rtAutoEventInit(&event->event);
  } else if (kind == kPalEventManual) {
    s = rtManualEventInit(&event->event);
  } else {
    return kStatusInvalidArg;
  }
  if (succeeded(s)) event->initialised = 1;
  return s;
}

Status palEventDestroy(PAL::Event* event) {
  if (!event || !event->initialised) return kStatusSuccess;
  event->initialised = 0;
  return rtEventDestroy(&event->event);
}

Status palEventSet(PAL::Event* event) {
  if (!event || !event->initialised) return kStatusNotInitialized;
  const Status s = event->kind == kPalEventAuto ? rtAutoEventSignal(&event->event)
                                                : rtManualEventSet(&event->event);
  return failed(s) ? s : kStatusSuccess;
}

Status palEventReset(PAL::Event* event) {
  if (!event || !event->initialised) return kStatusNotInitialized;
  const Status s = rtManualEventReset(&event->event);
  return failed(s) ? s : kStatusSuccess;
}

Status palEventWait(PAL::Event* event, const uint64_t* timeoutMs) {
  if (!event || !event->initialised) return kStatusNotInitialized;
  return event->kind == kPalEventAuto ? rtAutoEventWait(&event->event, timeoutMs)
                                      : rtManualEventWait(&event->event, timeoutMs);
}

Status palEventListInit(PAL::EventList* wrapper, uint32_t n) {
  if (!wrapper) return kStatusInvalidArg;
  wrapper->initialised = 0;
  wrapper->count = n;
  wrapper->list = rtEventListCreate(n);
  if (!wrapper->list) return n == 0 ? kStatusInvalidArg : kStatusNoMemory;
  wrapper->initialised = 1;
  return kStatusSuccess;
}

Status palEventListDestroy(PAL::EventList* wrapper) {
  if (!wrapper || !wrapper->initialised) return kStatusNotInitialized;
  wrapper->initialised = 0;
  const Status s = rtEventListDestroy(wrapper->list);
  wrapper->list = nullptr;
  return s;
}

Status palEventListSet(PAL::EventList* wrapper, uint32_t i) {
  if (!wrapper || !wrapper->initialised) return kStatusNotInitialized;
  return rtEventListSet(wrapper->list, i);
}

Status palEventListReset(PAL::EventList* wrapper, uint32_t i) {
  if (!wrapper || !wrapper->initialised) return kStatusNotInitialized;
  return rtEventListReset(wrapper->list, i);
}

Status palEventListWait(PAL::EventList* wrapper, uint32_t i, const uint64_t* timeoutMs) {
  if (!wrapper || !wrapper->initialised) return kStatusNotInitialized;
  return rtEventListWait(wrapper->list, i, timeoutMs);
}

Status palEventListWaitAny(PAL::EventList* wrapper, uint32_t count, uint32_t mode,
                           const uint64_t* timeoutMs, uint32_t* index) {
  if (!wrapper || !wrapper->initialised) return kStatusNotInitialized;
  if (mode == 0) return rtEventListWaitAny(count, wrapper->list, timeoutMs, index);
  if (mode == 1) return rtEventListWaitAll(count, wrapper->list, timeoutMs);
  return kStatusInvalidArg;
}

// --- threads -----------------------------------------------------------------
namespace {

constexpr uint32_t kThreadRunning = 0x8000000Fu;

void* threadStart(void* arg) {
  auto* t = static_cast<PalThread*>(arg);
  // Linux limits thread names to 15 characters; longer names are cut.
  char name[16] = {};
  if (t->name) std::strncpy(name, t->name, sizeof name - 1);
  pthread_setname_np(pthread_self(), name);
  palEventWait(&t->startEvent, nullptr);
  const uint32_t result = t->entry ? t->entry(t) : static_cast<uint32_t>(kStatusFail);
  if (result != kThreadRunning) {
    palLockAcquire(&t->lock);
    t->exitStatus = result;
    palLockRelease(&t->lock);
  }
  return nullptr;
}

}  // namespace

Status palThreadCreate(PalThread** handle, PalThreadEntry entry, void* argument, const char* name) {
  if (handle) *handle = nullptr;
  if (!handle || !entry) return kStatusInvalidArg;
  auto* t = new (std::nothrow) PalThread{};
  if (!t) return kStatusNoMemory;
  palLockInit(&t->lock);
  t->exitStatus = kThreadRunning;
  t->entry = entry;
  t->argument = argument;
  t->name = name;
  if (failed(palEventInit(&t->startEvent, kPalEventManual))) {
    palEventDestroy(&t->startEvent);
    delete t;
    return kStatusFail;
  }
  const int rc = pthread_create(&t->handle, nullptr, threadStart, t);
  if (rc != 0) {
    palEventDestroy(&t->startEvent);
    delete t;
    switch (rc) {
      case EAGAIN: return kStatusNoMemory;
      case EPERM: return kStatusAccessDenied;
      case EINVAL: return kStatusInvalidArg;
      default: return kStatusFail;
    }
  }
  *handle = t;
  palEventSet(&t->startEvent);
  return kStatusSuccess;
}

void palThreadExit(PalThread* handle, uint32_t result) {
  if (handle && result != kThreadRunning) {
    palLockAcquire(&handle->lock);
    handle->exitStatus = result;
    palLockRelease(&handle->lock);
  }
  pthread_exit(nullptr);
}

Status palThreadJoin(PalThread* handle) {
  if (!handle) return kStatusInvalidArg;
  if (handle->joined) return kStatusSuccess;
  const int rc = pthread_join(handle->handle, nullptr);
  if (rc == 0) {
    handle->joined = true;
    return kStatusSuccess;
  }
  if (rc == ESRCH) return kStatusNotFound;
  return kStatusFail;
}

Status palThreadClose(PalThread* handle) {
  if (!handle) return kStatusInvalidArg;
  palEventDestroy(&handle->startEvent);
  delete handle;
  return kStatusSuccess;
}

Status palThreadGetArgument(PalThread* handle, void** out) {
  if (!out) return kStatusInvalidArg;
  if (!handle) {
    *out = nullptr;
    return kStatusInvalidArg;
  }
  *out = handle->argument;
  return kStatusSuccess;
}

Status palGetCurrentThreadId(PalThread* handle, pthread_t* out) {
  if (!out) return kStatusInvalidArg;
  *out = handle ? handle->handle : pthread_self();
  return kStatusSuccess;
}

Status palGetCurrentProcessId(uint32_t* out) {
  if (!out) return kStatusInvalidArg;
  *out = static_cast<uint32_t>(getpid());
  return kStatusSuccess;
}

Status palNotSupported(...) { return kStatusNotSupported; }

std::string palCurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// --- debug output ------------------------------------------------------------
namespace {
std::atomic<PalDebugPrintSink> g_debugSink{nullptr};
}

void palSetDebugPrintSink(PalDebugPrintSink sink) { g_debugSink.store(sink, std::memory_order_release); }

void palDebugPrint(const char* format, ...) {
  PalDebugPrintSink sink = g_debugSink.load(std::memory_order_acquire);
  if (!sink || !format) return;
  char buf[2047];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n <= 0 || n > 2047) return;
  sink(buf);
}

std::string palFormatDebugBreak(const char* format, const char* file, const char* function, int line,
                                va_list arguments) {
  const char* base = file ? file : "";
  for (const char* p = base; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  std::string detail;
  if (format) {
    va_list copy;
    va_copy(copy, arguments);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    detail.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(detail.data(), detail.size(), format, arguments);
    detail.resize(static_cast<std::size_t>(n));
  }
  const char* sep = format ? " -- " : "";
  const int n = std::snprintf(nullptr, 0, "DEBUG_BREAK -- %s:%d, %s%s%s\n", base, line,
                              function ? function : "", sep, detail.c_str());
  if (n < 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "DEBUG_BREAK -- %s:%d, %s%s%s\n", base, line,
                function ? function : "", sep, detail.c_str());
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string palFormatDebugBreakf(const char* format, const char* file, const char* function, int line,
                                 ...) {
  va_list ap;
  va_start(ap, line);
  std::string s = palFormatDebugBreak(format, file, function, line, ap);
  va_end(ap);
  return s;
}

bool palIsDebuggerAttached() {
  // The kernel names the tracer in /proc/self/status; 0 means untraced.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    }
  }
  return false;
}

// --- wire status codes -------------------------------------------------------
namespace {

struct WireStatus {
  uint16_t wire;
  uint32_t status;
};

constexpr WireStatus kWireTable[] = {
    {0x0000, 0x00000000}, {0x8001, 0x80000000}, {0x8002, 0x80000001}, {0x8003, 0x8015000D},
    {0x8004, 0x80150008}, {0x8005, 0x8015000B}, {0x8006, 0x80150008}, {0x8008, 0x80000013},
    {0x8009, 0x80000017}, {0x800B, 0x8015001B}, {0x800C, 0x8000000D}, {0x800D, 0x8015000F},
    {0x800E, 0x80150011}, {0x800F, 0x8015001D}, {0x8010, 0x80150022}, {0x8011, 0x8015001E},
    {0x8012, 0x80000004}, {0x8013, 0x80150019}, {0x8014, 0x80010003}, {0x8015, 0x80010004},
    {0x8016, 0x80000008}, {0x8017, 0x80000006}, {0x8018, 0x80150014}, {0x8019, 0x80150015},
    {0x801A, 0x80150017}, {0x801B, 0x80150016}, {0x801C, 0x80000015}, {0x801D, 0x80150022},
    {0x801E, 0xD0000008}, {0x801F, 0x80000002}, {0x8020, 0x80000015}, {0x8021, 0x00000002},
    {0x8030, 0x80000017}, {0x8031, 0x80000010}, {0x8032, 0x80000000}, {0x8040, 0x80000023},
    {0x8050, 0x80000008}, {0x8060, 0x80000018}, {0x8061, 0x8015001B}, {0x8063, 0x80150019},
    {0x8064, 0x8015000A}, {0x8071, 0x80000001}, {0x8072, 0x80000001}, {0x8073, 0x80000001},
};

}  // namespace

Status statusFromWireCode(uint16_t code) {
  for (const auto& e : kWireTable) {
    if (e.wire == code) return makeStatus(e.status);
  }
  // An unknown server error must never read as success.
  return kStatusFail;
}
