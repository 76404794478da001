// Completion contexts, their factory and the task offload of the socket
// layer.
//
// A provider's factory makes callback contexts (the owner's function runs on
// each completion, on the thread that finishes the operation) and event
// contexts (a manual-reset event that a thread waits on; this is how the
// layer's synchronous calls run their asynchronous forms). Both belong to
// their provider and hold a reference on it; the provider counts their
// creation and destruction. Event-context waits with a time limit run on the
// process clock, so tests can move time instead of sleeping.
//
// The task offload moves the final release of a closed socket off the
// thread that finished the close: to the TOSS general pool while TOSS runs,
// else to a thread of its own. One offload is installed process-wide
// (registerTaskOffload); the engine installs CTOSSTaskOffload through a
// static CTaskOffloadRegistrar. Owned by the socket interface layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/noncopyable.h"
#include "core/platform_core.h"
#include "core/worker_pools.h"
#include "sil/sock/socket.h"

namespace SILSock {

class CUnixProvider;

// --- factory --------------------------------------------------------------------------------

class CUnixCompletionContextFactory final : public CCompletionContextFactory {
 public:
  // Takes a reference on the provider; without it the factory stays unusable.
  explicit CUnixCompletionContextFactory(CUnixProvider* provider);

  Status addRef() override;
  void release() override;
  CCompletionContext* createCallbackContext(CompletionCallback callback, void* userContext) override;
  CCompletionContext* createEventContext() override;

  bool isValid() const { return valid_; }

 private:
  ~CUnixCompletionContextFactory() override;

  CUnixProvider* provider_ = nullptr;
  bool valid_ = false;
  std::atomic<uint64_t> refs_{1};
};

// --- contexts ----------------------------------------------------------------------------------

// The shared part of both context kinds: the provider they belong to.
class CUnixCompletionContext {
 public:
  bool ownedBy(CProvider* provider) const;
  bool usable() const { return provider_ != nullptr; }

 protected:
  // Takes a reference on the provider (none when refused: unusable).
  void attach(CUnixProvider* provider);
  // Tells the provider and drops the reference.
  void detach(CCompletionContext* self);

  CUnixProvider* provider_ = nullptr;
  Status status_ = kStatusSuccess;
  uint64_t bytes_ = 0;
};

class CUnixCallbackCompletionContext final : public CCallbackCompletionContext, private CUnixCompletionContext {
 public:
  CUnixCallbackCompletionContext(CUnixProvider* provider, CompletionCallback callback, void* userContext);
  ~CUnixCallbackCompletionContext() override;

  Status getStatus(Status* out) override;
  Status getBytes(uint64_t* out) override;
  Status reset() override;
  Status complete(Status status, uint64_t bytes) override;
  Status validate() override;
  bool belongsToProvider(CProvider* provider) override { return ownedBy(provider); }
  Status setCallback(CompletionCallback callback, void* userContext) override;

  bool isUsable() const { return usable(); }

 private:
  CompletionCallback callback_;
  void* userContext_;
};

// A manual-reset event whose timed waits run on the process clock.
class ClockEvent : public krvco::noncopyable {
 public:
  void set();
  void reset();
  // Null waits without limit; kStatusSilTimeout when the time runs out first.
  Status wait(const uint64_t* timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool set_ = false;
};

class CUnixEventCompletionContext final : public CEventCompletionContext, private CUnixCompletionContext {
 public:
  explicit CUnixEventCompletionContext(CUnixProvider* provider);
  ~CUnixEventCompletionContext() override;

  Status getStatus(Status* out) override;
  Status getBytes(uint64_t* out) override;
  Status reset() override;
  Status complete(Status status, uint64_t bytes) override;
  Status validate() override;
  bool belongsToProvider(CProvider* provider) override { return ownedBy(provider); }
  Status wait(const uint64_t* timeoutMs) override;

  bool isUsable() const { return usable(); }

 private:
  ClockEvent event_;
};

// --- task offload ----------------------------------------------------------------------------------

using TaskFunction = void (*)(void* argument);

// What the user of the offload allocates (getTaskSize bytes, utility heap).
struct TaskRecord {
  TossItem item;
  TaskFunction function;
  void* argument;
};
static_assert(sizeof(TaskRecord) == 56);

class CTaskOffload : public krvco::noncopyable {
 public:
  virtual ~CTaskOffload() = default;
  virtual uint32_t getTaskSize() = 0;
  // kStatusSilInvalidArg for a null function (the record is left as it was).
  virtual Status prepareTask(TaskRecord* record, TaskFunction function, void* argument) = 0;
  // kStatusSilInvalidArg for null; kStatusSilFailure when the work could not
  // be handed off (the record is then unused).
  virtual Status runTask(TaskRecord* record) = 0;
};

class CTOSSTaskOffload : public CTaskOffload {
 public:
  uint32_t getTaskSize() override { return sizeof(TaskRecord); }
  Status prepareTask(TaskRecord* record, TaskFunction function, void* argument) override;
  Status runTask(TaskRecord* record) override;
};

// Installs itself as the process-wide offload for its lifetime.
template <class Offload>
class CTaskOffloadRegistrar final : public Offload {
 public:
  CTaskOffloadRegistrar() { registered_ = succeeded(registerTaskOffload(this)); }
  ~CTaskOffloadRegistrar() override {
    if (registered_) registerTaskOffload(nullptr);
  }

 private:
  bool registered_ = false;
};

// The installed offload, or null.
CTaskOffload* getTaskOffload();

// --- per-socket completion resources ------------------------------------------------------------

// What every socket makes at construction, so that its close needs nothing
// that can fail later.
//
// The close event: an auto-reset event in a block of its own (utility heap);
// a failing event gives its runtime status as a layer result.
Status createCloseEvent(RtAutoEvent** out);
void destroyCloseEvent(RtAutoEvent* event);
// The synchronous completion context: an event context of the provider's
// factory. The factory call's failure is returned as it is; no context gives
// kStatusSilUnusable.
Status createSyncCompletionContext(CProvider* provider, CCompletionContext** out);
// The release task: a record of the installed offload (utility heap),
// prepared to release the socket once. kStatusSilUnusable without an
// offload, without memory or when the preparation fails. Freed with heapFree.
Status prepareReleaseTask(CSocket* socket, TaskRecord** out);

}  // namespace SILSock
