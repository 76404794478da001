#include "sil/sock/completion_context_impl.h"

#include <new>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/heap.h"
#include "sil/sock/provider_impl.h"

namespace SILSock {

// --- factory --------------------------------------------------------------------------------

CUnixCompletionContextFactory::CUnixCompletionContextFactory(CUnixProvider* provider) {
  if (!provider || failed(provider->addRef())) return;
  provider_ = provider;
  provider_->onFactoryCreated();
  valid_ = true;
}

CUnixCompletionContextFactory::~CUnixCompletionContextFactory() {
  if (!valid_) return;
  valid_ = false;
  provider_->onFactoryDestroyed();
  provider_->release();
}

Status CUnixCompletionContextFactory::addRef() {
  if (!valid_) return kStatusSilUnusable;
  const uint64_t old = refs_.fetch_add(1);
  if (old == 0) return kStatusSilUnusable;
  if (old + 1 >= 0x7FFFFFFFFFFFFFFFull) {
    refs_.fetch_sub(1);
    return kStatusSilUnusable;
  }
  return kStatusSuccess;
}

void CUnixCompletionContextFactory::release() {
  if (!valid_) {
    refs_.store(0);
    delete this;
    return;
  }
  if (refs_.fetch_sub(1) == 1) delete this;
}

CCompletionContext* CUnixCompletionContextFactory::createCallbackContext(CompletionCallback callback,
                                                                         void* userContext) {
  if (!valid_ || !callback) return nullptr;
  auto* context = new (std::nothrow) CUnixCallbackCompletionContext(provider_, callback, userContext);
  if (context && !context->isUsable()) {
    delete context;
    context = nullptr;
  }
  if (!context) addCounters(provider_, &ProviderStats::numCallbackCompletionContextsFailedCreation, 1);
  return context;
}

CCompletionContext* CUnixCompletionContextFactory::createEventContext() {
  if (!valid_) return nullptr;
  auto* context = new (std::nothrow) CUnixEventCompletionContext(provider_);
  if (context && !context->isUsable()) {
    delete context;
    context = nullptr;
  }
  if (!context) addCounters(provider_, &ProviderStats::numEventCompletionContextsFailedCreation, 1);
  return context;
}

// --- contexts ----------------------------------------------------------------------------------

bool CUnixCompletionContext::ownedBy(CProvider* provider) const {
  return provider_ != nullptr && static_cast<CProvider*>(provider_) == provider;
}

void CUnixCompletionContext::attach(CUnixProvider* provider) {
  if (provider && succeeded(provider->addRef())) provider_ = provider;
}

void CUnixCompletionContext::detach(CCompletionContext* self) {
  if (!provider_) return;
  CUnixProvider* provider = provider_;
  provider_ = nullptr;
  provider->onCompletionContextDestroyed(self);
  provider->release();
}

CUnixCallbackCompletionContext::CUnixCallbackCompletionContext(CUnixProvider* provider, CompletionCallback callback,
                                                               void* userContext)
    : callback_(callback), userContext_(userContext) {
  attach(provider);
  if (provider_) provider_->onCompletionContextCreated(this);
}

CUnixCallbackCompletionContext::~CUnixCallbackCompletionContext() { detach(this); }

Status CUnixCallbackCompletionContext::getStatus(Status* out) {
  if (!out) return kStatusSilInvalidArg;
  *out = 0;
  if (!provider_) return kStatusSilUnusable;
  *out = status_;
  return kStatusSuccess;
}

Status CUnixCallbackCompletionContext::getBytes(uint64_t* out) {
  if (!out) return kStatusSilInvalidArg;
  *out = 0;
  if (!provider_) return kStatusSilUnusable;
  *out = bytes_;
  return kStatusSuccess;
}

Status CUnixCallbackCompletionContext::reset() {
  if (!provider_) return kStatusSilUnusable;
  status_ = kStatusSuccess;
  bytes_ = 0;
  return kStatusSuccess;
}

Status CUnixCallbackCompletionContext::complete(Status status, uint64_t bytes) {
  if (!provider_) return kStatusSilUnusable;
  status_ = status;
  bytes_ = bytes;
  callback_(this, userContext_);
  return kStatusSuccess;
}

Status CUnixCallbackCompletionContext::validate() { return provider_ ? kStatusSuccess : kStatusSilUnusable; }

Status CUnixCallbackCompletionContext::setCallback(CompletionCallback callback, void* userContext) {
  if (!provider_) return kStatusSilUnusable;
  if (!callback) return kStatusSilInvalidArg;
  callback_ = callback;
  userContext_ = userContext;
  status_ = kStatusSuccess;
  bytes_ = 0;
  return kStatusSuccess;
}

void ClockEvent::set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  signal_.notify_all();
}

void ClockEvent::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

Status ClockEvent::wait(const uint64_t* timeoutMs) {
  krv::Clock& clock = krv::processClock();
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t deadline = UINT64_MAX;
  if (timeoutMs) {
    const uint64_t now = clock.monotonicNs();
    const uint64_t limit = (UINT64_MAX - now) / 1000000u;
    deadline = now + (*timeoutMs > limit ? UINT64_MAX - now : *timeoutMs * 1000000u);
  }
  while (!set_) {
    if (deadline != UINT64_MAX && clock.monotonicNs() >= deadline) return kStatusSilTimeout;
    clock.waitUntil(lock, signal_, deadline);
  }
  return kStatusSuccess;
}

CUnixEventCompletionContext::CUnixEventCompletionContext(CUnixProvider* provider) {
  attach(provider);
  if (provider_) provider_->onCompletionContextCreated(this);
}

CUnixEventCompletionContext::~CUnixEventCompletionContext() { detach(this); }

Status CUnixEventCompletionContext::getStatus(Status* out) {
  if (!out) return kStatusSilInvalidArg;
  *out = 0;
  if (!provider_) return kStatusSilUnusable;
  *out = status_;
  return kStatusSuccess;
}

Status CUnixEventCompletionContext::getBytes(uint64_t* out) {
  if (!out) return kStatusSilInvalidArg;
  *out = 0;
  if (!provider_) return kStatusSilUnusable;
  *out = bytes_;
  return kStatusSuccess;
}

Status CUnixEventCompletionContext::reset() {
  if (!provider_) return kStatusSilUnusable;
  status_ = kStatusSuccess;
  bytes_ = 0;
  event_.reset();
  return kStatusSuccess;
}

Status CUnixEventCompletionContext::complete(Status status, uint64_t bytes) {
  if (!provider_) return kStatusSilUnusable;
  status_ = status;
  bytes_ = bytes;
  event_.set();
  return kStatusSuccess;
}

Status CUnixEventCompletionContext::validate() { return provider_ ? kStatusSuccess : kStatusSilUnusable; }

Status CUnixEventCompletionContext::wait(const uint64_t* timeoutMs) {
  if (!provider_) return kStatusSilUnusable;
  return event_.wait(timeoutMs);
}

// --- task offload ----------------------------------------------------------------------------------

namespace {

std::atomic<CTaskOffload*> g_offload{nullptr};

void taskTrampoline(void* context) {
  auto* record = static_cast<TaskRecord*>(context);
  record->function(record->argument);
}

}  // namespace

Status CTOSSTaskOffload::prepareTask(TaskRecord* record, TaskFunction function, void* argument) {
  if (!record || !function) return kStatusSilInvalidArg;
  tossInitItem(&record->item, taskTrampoline, record, 0);
  record->function = function;
  record->argument = argument;
  return kStatusSuccess;
}

Status CTOSSTaskOffload::runTask(TaskRecord* record) {
  if (!record) return kStatusSilInvalidArg;
  if (tossIsRunning()) {
    return failed(tossPostItem(&record->item, 0)) ? kStatusSilFailure : kStatusSuccess;
  }
  try {
    TaskFunction function = record->function;
    void* argument = record->argument;
    std::thread([function, argument] { function(argument); }).detach();
  } catch (const std::system_error&) {
    return kStatusSilFailure;
  }
  return kStatusSuccess;
}

Status registerTaskOffload(CTaskOffload* offload) {
  if (offload) {
    CTaskOffload* expected = nullptr;
    return g_offload.compare_exchange_strong(expected, offload) ? kStatusSuccess : kStatusSilAlreadyInstalled;
  }
  return g_offload.exchange(nullptr) ? kStatusSuccess : kStatusSilNotStarted;
}

CTaskOffload* getTaskOffload() { return g_offload.load(); }

// --- per-socket completion resources ------------------------------------------------------------

Status createCloseEvent(RtAutoEvent** out) {
  if (!out) return kStatusSilInvalidArg;
  *out = nullptr;
  auto* event = static_cast<RtAutoEvent*>(heapAlloc(utilityHeap(), sizeof(RtAutoEvent), 0));
  if (!event) return kStatusSilUnusable;
  const Status s = rtAutoEventInit(event);
  if (failed(s)) {
    heapFree(event);
    return silSockResultFromRuntime(s);
  }
  *out = event;
  return kStatusSuccess;
}

void destroyCloseEvent(RtAutoEvent* event) {
  if (!event) return;
  rtEventDestroy(event);
  heapFree(event);
}

Status createSyncCompletionContext(CProvider* provider, CCompletionContext** out) {
  if (!out) return kStatusSilInvalidArg;
  *out = nullptr;
  if (!provider) return kStatusSilInvalidArg;
  CCompletionContextFactory* factory = nullptr;
  const Status s = provider->getCompletionContextFactory(&factory);
  if (failed(s)) return s;
  *out = factory->createEventContext();
  factory->release();
  return *out ? kStatusSuccess : kStatusSilUnusable;
}

namespace {
void releaseTaskCallback(void* socket) { static_cast<CSocket*>(socket)->release(); }
}  // namespace

Status prepareReleaseTask(CSocket* socket, TaskRecord** out) {
  if (!out) return kStatusSilInvalidArg;
  *out = nullptr;
  CTaskOffload* offload = getTaskOffload();
  if (!offload || !socket) return kStatusSilUnusable;
  auto* record = static_cast<TaskRecord*>(heapAlloc(utilityHeap(), offload->getTaskSize(), 0));
  if (!record) return kStatusSilUnusable;
  if (failed(offload->prepareTask(record, &releaseTaskCallback, socket))) {
    heapFree(record);
    return kStatusSilUnusable;
  }
  *out = record;
  return kStatusSuccess;
}

}  // namespace SILSock
