// Portable platform core of the engine: the lock word, manual- and auto-reset
// events, event lists, named threads with a start handshake, the intrusive
// circular list, the debug-output sink, the debug-break report line and the
// translation of wire status codes. Every engine unit builds on these instead
// of calling pthreads directly.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>

#include "core/status.h"

// ---------------------------------------------------------------------------
// Lock word. Unfair, not recursive, never held across a wait.
struct RtLock {
  std::atomic<uint32_t> word{0};  // 0 unlocked, 1 locked, 2 locked with waiters
};
static_assert(sizeof(RtLock) == 4);

void palLockInit(RtLock* lock);
void palLockAcquire(RtLock* lock);
void palLockRelease(RtLock* lock);
Status rtLockInit(RtLock* lock);
Status rtLockAcquire(RtLock* lock);
Status rtLockRelease(RtLock* lock);

// Scoped holder for the lock word.
class RtLockGuard {
 public:
  explicit RtLockGuard(RtLock& lock) : lock_(lock) { palLockAcquire(&lock_); }
  ~RtLockGuard() { palLockRelease(&lock_); }
  RtLockGuard(const RtLockGuard&) = delete;
  RtLockGuard& operator=(const RtLockGuard&) = delete;

 private:
  RtLock& lock_;
};

// ---------------------------------------------------------------------------
// Lock object with virtual lock/unlock, for holders that do not know the kind.
class LockObject {
 public:
  virtual ~LockObject() = default;
  virtual void destroy();
  virtual void lock();
  virtual void unlock();

  // Mode 1 installs the lock operations and clears the word; other modes leave
  // the object unusable and return false. A null object returns false.
  static bool init(LockObject* object, int mode);
  bool valid() const { return valid_; }

 private:
  bool valid_ = false;
  RtLock word_;
};

// ---------------------------------------------------------------------------
// Intrusive circular doubly linked list.
namespace PAL {

struct DListEntry {
  DListEntry* next = nullptr;
  DListEntry* prev = nullptr;

  static void unlink(DListEntry* entry);
  static void unlinkAndClear(DListEntry* entry);
};

struct DList : DListEntry {
  DList() { init(); }
  DList(const DList&) = delete;
  DList& operator=(const DList&) = delete;

  void init() { next = prev = this; }
  bool empty() const { return next == this; }

  static void insertHead(DList* list, DListEntry* entry);
  static void insertTail(DList* list, DListEntry* entry);
  static DListEntry* first(DList* list);
  static DListEntry* removeHead(DList* list);
  static DListEntry* removeTail(DList* list);
  static void appendList(DList* list, DList* other);
  // Calls visitor(entry) from first to last and stops after a false. The next
  // entry is read first, so the visitor may unlink the entry it is given. An
  // empty visitor throws std::bad_function_call.
  static void forEach(DList* list, const std::function<bool(DListEntry*)>& visitor);
};

}  // namespace PAL

// Recovers the owning object from an embedded list entry.
template <typename T, PAL::DListEntry T::*Member>
T* containerOf(PAL::DListEntry* entry) {
  const auto offset = reinterpret_cast<std::size_t>(&(static_cast<T*>(nullptr)->*Member));
  return reinterpret_cast<T*>(reinterpret_cast<char*>(entry) - offset);
}

// ---------------------------------------------------------------------------
// Event objects. The waits take a pointer to a timeout in milliseconds; null
// waits without limit. Deadlines are on CLOCK_MONOTONIC, so stepping the wall
// clock does not move them.
constexpr uint32_t fourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
constexpr uint32_t kTagManualEvent = fourCc('K', 'e', 'v', 't');
constexpr uint32_t kTagAutoEvent = fourCc('e', 'v', 'n', 't');
constexpr uint32_t kTagEventList = fourCc('e', 'l', 's', 't');

struct RtEvent {
  uint32_t tag = 0;
  pthread_mutex_t mutex;
  uint8_t signalled = 0;
  pthread_cond_t cond;
};
using RtManualEvent = RtEvent;
using RtAutoEvent = RtEvent;

Status rtManualEventInit(RtEvent* event);
Status rtAutoEventInit(RtEvent* event);
Status rtEventDestroy(RtEvent* event);
Status rtManualEventSet(RtEvent* event);
Status rtManualEventReset(RtEvent* event);
Status rtManualEventWait(RtEvent* event, const uint64_t* timeoutMs);
Status rtAutoEventSignal(RtEvent* event);
Status rtAutoEventWait(RtEvent* event, const uint64_t* timeoutMs);

// Absolute CLOCK_MONOTONIC deadline `milliseconds` from now.
Status rtDeadlineFromTimeout(timespec* deadline, uint64_t milliseconds);

struct RtEventListSlot {
  uint8_t signalled;
  PAL::DListEntry link;
};

struct RtEventList {
  uint32_t tag;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint32_t waiters;
  uint32_t count;
  PAL::DList signalledList;
  RtEventListSlot slots[1];  // `count` slots
};

RtEventList* rtEventListCreate(uint32_t n);
Status rtEventListDestroy(RtEventList* list);
Status rtEventListSet(RtEventList* list, uint32_t i);
Status rtEventListReset(RtEventList* list, uint32_t i);
Status rtEventListWait(RtEventList* list, uint32_t i, const uint64_t* timeoutMs);
Status rtEventListWaitAny(uint32_t count, RtEventList* list, const uint64_t* timeoutMs, uint32_t* index);
Status rtEventListWaitAll(uint32_t count, RtEventList* list, const uint64_t* timeoutMs);

namespace PAL {

// The event that classes embed. kind 1 = auto-reset, 0 = manual-reset.
struct Event {
  uint8_t initialised = 0;
  uint32_t kind = 0;
  RtEvent event;
};

struct EventList {
  uint8_t initialised = 0;
  uint32_t count = 0;
  RtEventList* list = nullptr;
};

}  // namespace PAL

constexpr uint32_t kPalEventManual = 0;
constexpr uint32_t kPalEventAuto = 1;

Status palEventInit(PAL::Event* event, uint32_t kind);
Status palEventDestroy(PAL::Event* event);
Status palEventSet(PAL::Event* event);
Status palEventReset(PAL::Event* event);
Status palEventWait(PAL::Event* event, const uint64_t* timeoutMs);

Status palEventListInit(PAL::EventList* wrapper, uint32_t n);
Status palEventListDestroy(PAL::EventList* wrapper);
Status palEventListSet(PAL::EventList* wrapper, uint32_t i);
Status palEventListReset(PAL::EventList* wrapper, uint32_t i);
Status palEventListWait(PAL::EventList* wrapper, uint32_t i, const uint64_t* timeoutMs);
// mode 0: any (index receives the slot), mode 1: all.
Status palEventListWaitAny(PAL::EventList* wrapper, uint32_t count, uint32_t mode,
                           const uint64_t* timeoutMs, uint32_t* index);

// ---------------------------------------------------------------------------
// Named threads. The entry routine runs only after palThreadCreate has stored
// the handle in the caller's variable.
struct PalThread;
using PalThreadEntry = uint32_t (*)(PalThread* thread);

struct PalThread {
  PalThreadEntry entry;
  void* argument;
  RtLock lock;
  uint32_t exitStatus;
  PAL::Event startEvent;
  pthread_t handle;
  const char* name;
  // Set by the first join: a later join of the same handle returns at once
  // (joining an ended thread's id again is undefined).
  bool joined;
};

Status palThreadCreate(PalThread** handle, PalThreadEntry entry, void* argument, const char* name);
Status palThreadJoin(PalThread* handle);
Status palThreadClose(PalThread* handle);
Status palThreadGetArgument(PalThread* handle, void** out);
Status palGetCurrentThreadId(PalThread* handle, pthread_t* out);
Status palGetCurrentProcessId(uint32_t* out);
// Stores `result` as the exit status (unless it is the running marker) and
// ends the calling thread.
[[noreturn]] void palThreadExit(PalThread* handle, uint32_t result);
Status palNotSupported(...);

// Name of the calling thread ("" when unnamed).
std::string palCurrentThreadName();

// ---------------------------------------------------------------------------
// Debug output and debug-break report.
using PalDebugPrintSink = void (*)(const char* text);
void palSetDebugPrintSink(PalDebugPrintSink sink);
void palDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string palFormatDebugBreak(const char* format, const char* file, const char* function, int line,
                                va_list arguments);
std::string palFormatDebugBreakf(const char* format, const char* file, const char* function, int line,
                                 ...);
bool palIsDebuggerAttached();

// ---------------------------------------------------------------------------
// Wire status codes of RPC messages. An unknown code is a general failure.
Status statusFromWireCode(uint16_t code);
