#include "sil/sock/provider_impl.h"

#include <cstring>

#include "sil/sock/completion_context_impl.h"
#include "sil/sock/sg_buffer_impl.h"
#include "sil/sock/sil_sock_events.h"

namespace SILSock {

namespace {

// Only the owner's reference and the two internal ones.
constexpr uint32_t kOwnerAndInternalRefs = 3;
constexpr uint64_t kSynchronousShutdownWaitMs = 2000;

SOCKET_PROTECTION_REGISTRATION* registrationOf(PAL::DListEntry* link) {
  return containerOf<SOCKET_PROTECTION_REGISTRATION, &SOCKET_PROTECTION_REGISTRATION::link>(link);
}

SOCKET_PROTECTION_REGISTRATION* findIn(PAL::DList* list, CSocket* socket) {
  for (PAL::DListEntry* e = list->next; e != list; e = e->next) {
    SOCKET_PROTECTION_REGISTRATION* r = registrationOf(e);
    if (r->matches(socket)) return r;
  }
  return nullptr;
}

inline void bump(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// --- construction ---------------------------------------------------------------------------

CUnixProvider::CUnixProvider() {
  if (!LockObject::init(&lock_, 1)) {
    constructing_.store(false);
    return;
  }
  factory_ = new (std::nothrow) CUnixCompletionContextFactory(this);
  const bool factoryValid = factory_ && factory_->isValid();
  if (factoryValid) {
    internalContext_ = factory_->createEventContext();
    if (internalContext_) {
      providerListAdd(&listLink_, this);
      running_.store(true);
    }
  }
  if (!running_.load() && factory_) {
    factory_->release();
    factory_ = nullptr;
  }
  if (!factoryValid) bump(stats_.numCompletionContextFactoriesFailedCreation);
  constructing_.store(false);
}

Status CUnixProvider::create(CUnixProvider** out) {
  if (!out) return kStatusSilInvalidArg;
  *out = nullptr;
  auto* provider = new (std::nothrow) CUnixProvider();
  if (!provider) return kStatusSilUnusable;
  if (!provider->running_.load()) {
    provider->release();
    return kStatusSilUnusable;
  }
  *out = provider;
  return kStatusSuccess;
}

CUnixProvider::~CUnixProvider() {
  if (running_.load()) {
    providerListRemove(&listLink_);
    running_.store(false);
  }
  lock_.destroy();
}

// --- references -------------------------------------------------------------------------------

Status CUnixProvider::addRef() {
  if (!running_.load() && !constructing_.load()) return kStatusSilUnusable;
  const uint32_t old = refs_.fetch_add(1);
  if (old == 0 || old >= 0x7FFFFFFFu) {
    refs_.fetch_sub(1);
    return kStatusSilUnusable;
  }
  return kStatusSuccess;
}

void CUnixProvider::release() {
  if (!running_.load()) {
    if (refs_.fetch_sub(1) == 1) delete this;
    return;
  }
  // The decrement and the decision it leads to are made under the lock, so
  // a release that completes the shutdown and the last release, which tears
  // the provider down, see each other.
  lock_.lock();
  const uint32_t old = refs_.fetch_sub(1);
  if (old == 1) {
    lock_.unlock();
    delete this;
    return;
  }
  if (old == kOwnerAndInternalRefs) {
    const bool defer = completingShutdown_;
    if (defer) teardownDeferred_ = true;
    lock_.unlock();
    if (!defer) teardown();
    return;
  }
  CCompletionContext* context = nullptr;
  if (shutdownContext_ && !shutdownCompleted_ && old == shutdownTrigger()) {
    shutdownCompleted_ = true;
    completingShutdown_ = true;
    context = shutdownContext_;
    bump(stats_.numShutdownOpsCompleted);
  }
  lock_.unlock();
  if (!context) return;
  // The teardown of a concurrent last release waits for this completion.
  context->complete(kStatusSuccess, 0);
  lock_.lock();
  completingShutdown_ = false;
  const bool deferred = teardownDeferred_;
  teardownDeferred_ = false;
  lock_.unlock();
  if (deferred) teardown();
}

// Only the internal references are left: the internal event context goes
// (dropping its reference), then the factory (whose destruction drops the
// last one and deletes the provider).
void CUnixProvider::teardown() {
  CCompletionContext* context = internalContext_;
  CUnixCompletionContextFactory* factory = factory_;
  internalContext_ = nullptr;
  factory_ = nullptr;
  delete context;
  if (factory) factory->release();
}

// --- shutdown -----------------------------------------------------------------------------------

// The count before the release that completes a pending shutdown: the
// owner's and the internal references, the releasing holder's, and the
// caller's shutdown context's own reference on the provider, which is not a
// holder the shutdown waits for. Called with the lock held.
uint32_t CUnixProvider::shutdownTrigger() const {
  return kOwnerAndInternalRefs + 1 + (shutdownContext_ && shutdownContext_ != internalContext_ ? 1 : 0);
}

void CUnixProvider::finishShutdownCount(Status result) {
  if (failed(result)) {
    addCounters(this, &ProviderStats::numShutdownOpsCompleted, 1, &ProviderStats::numShutdownOpsFailed, 1);
  } else {
    addCounters(this, &ProviderStats::numShutdownOpsCompleted, 1);
  }
}

Status CUnixProvider::shutdown(CCompletionContext* context) {
  if (!running_.load()) {
    if (context) context->complete(kStatusSuccess, 0);
    return kStatusSuccess;
  }
  addCounters(this, &ProviderStats::numShutdownOpsStarted, 1);
  lock_.lock();
  Status result = kStatusSuccess;
  CCompletionContext* toComplete = context;
  if (shutdownContext_) {
    result = kStatusSilShuttingDown;
  } else if (context) {
    if (!context->belongsToProvider(this)) {
      result = kStatusSilInvalidArg;
    } else {
      shutdownContext_ = context;
      if (!shutdownCompleted_ && refs_.load() == shutdownTrigger() - 1) {
        shutdownCompleted_ = true;
      } else {
        lock_.unlock();
        return kStatusSilPending;
      }
    }
  } else {
    shutdownContext_ = internalContext_;
    toComplete = internalContext_;
    if (!shutdownCompleted_ && refs_.load() == kOwnerAndInternalRefs) {
      shutdownCompleted_ = true;
    } else {
      CCompletionContext* internal = internalContext_;
      lock_.unlock();
      // Waits for the release that completes the shutdown; gives up after
      // 2000 ms and says so, while the provider completes it later.
      const uint64_t limit = kSynchronousShutdownWaitMs;
      if (static_cast<CEventCompletionContext*>(internal)->wait(&limit) == kStatusSilTimeout) {
        krv::evt::report(EV_ZAN_SIL_SHUTDOWN_TIMEOUT, kEvtLevelWarning, static_cast<uint32_t>(limit),
                         refs_.load());
        return kStatusSilTimeout;
      }
      return kStatusSuccess;
    }
  }
  lock_.unlock();
  finishShutdownCount(result);
  if (toComplete) toComplete->complete(result, 0);
  if (!context && result == kStatusSuccess) {
    static_cast<CEventCompletionContext*>(toComplete)->wait(nullptr);  // completed just now
  }
  return result;
}

Status CUnixProvider::isShutDown(uint8_t* out) {
  if (!out) return kStatusSilInvalidArg;
  *out = 0;
  if (!running_.load()) return kStatusSilUnusable;
  lock_.lock();
  *out = shutdownContext_ ? 1 : 0;
  lock_.unlock();
  return kStatusSuccess;
}

// --- making things --------------------------------------------------------------------------------

Status CUnixProvider::getCompletionContextFactory(CCompletionContextFactory** out) {
  if (!running_.load()) {
    if (out) *out = nullptr;
    return kStatusSilUnusable;
  }
  Status s = kStatusSilInvalidArg;
  if (out) {
    *out = nullptr;
    s = factory_ ? factory_->addRef() : kStatusSilUnusable;
    if (succeeded(s)) *out = factory_;
  }
  if (failed(s)) addCounters(this, &ProviderStats::numCompletionContextFactoriesFailedCreation, 1);
  return s;
}

Status CUnixProvider::socket(int32_t family, int32_t type, int32_t protocol, uint64_t callerContext, CSocket** out,
                             uintptr_t creationArgument) {
  if (!running_.load()) {
    if (out) *out = nullptr;
    return kStatusSilUnusable;
  }
  Status s = kStatusSilInvalidArg;
  if (out) {
    *out = nullptr;
    lock_.lock();
    const bool shuttingDown = shutdownContext_ != nullptr;
    lock_.unlock();
    if (shuttingDown) {
      s = kStatusSilShuttingDown;
    } else if (type == kSocketTypeRaw) {
      return kStatusSilNotSupported;
    } else if (type == kSocketTypeStream || type == kSocketTypeDatagram) {
      CSocket* made = type == kSocketTypeStream
                          ? createConnectionSocket(&s, this, family, protocol, callerContext, creationArgument)
                          : createDatagramSocket(&s, this, family, protocol, callerContext, creationArgument);
      if (made) {
        *out = made;
        return kStatusSuccess;
      }
      if (succeeded(s)) s = kStatusSilFailure;
    }
  }
  if (type == kSocketTypeStream) {
    addCounters(this, &ProviderStats::numConnectionSocketsFailedCreation, 1);
  } else if (type == kSocketTypeDatagram) {
    addCounters(this, &ProviderStats::numDatagramSocketsFailedCreation, 1);
  }
  return s;
}

Status CUnixProvider::createSGBuffer(void* base, uint64_t length, CSGBuffer** out) {
  if (!running_.load()) {
    if (out) *out = nullptr;
    return kStatusSilUnusable;
  }
  const Status s = CUnixSGBuffer::create(this, base, length, out);
  if (failed(s)) addCounters(this, &ProviderStats::numSGBuffersFailedCreation, 1);
  return s;
}

// --- ioctl --------------------------------------------------------------------------------------------

Status CUnixProvider::ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                            uint32_t outputLength, uint32_t* returnedLength) {
  uint32_t returned = 0;
  if (output && outputLength) std::memset(output, 0, outputLength);
  if (returnedLength) *returnedLength = 0;
  if (!running_.load()) return kStatusSilUnusable;
  if ((inputLength != 0 && !input) || (!output && outputLength != 0)) {
    addCounters(this, &ProviderStats::numIoctlOpsCompleted, 1, &ProviderStats::numIoctlOpsFailed, 1);
    return kStatusSilInvalidArg;
  }
  addCounters(this, &ProviderStats::numIoctlOpsStarted, 1);
  Status result = kStatusSuccess;
  lock_.lock();
  const bool shuttingDown = shutdownContext_ != nullptr;
  lock_.unlock();
  if (shuttingDown) {
    result = kStatusSilShuttingDown;
  } else if (code == kProviderIoctlNetworkChangeEntry) {
    if (outputLength >= sizeof(NetworkChangedEntry)) {
      lock_.lock();
      const bool installed = protectFunction_ != nullptr;
      lock_.unlock();
      if (!installed) {
        result = kStatusSilNotStarted;
      } else {
        const NetworkChangedEntry entry = &CUnixProvider::networkChangedEntry;
        std::memcpy(output, &entry, sizeof entry);
        returned = sizeof entry;
      }
    } else {
      returned = sizeof(NetworkChangedEntry);
      result = kStatusSilBufferTooSmall;
    }
  } else if (code == kProviderIoctlSetProtectFunction || code == kProviderIoctlSetSocketCreatedHook) {
    if (inputLength < sizeof(void*)) {
      result = kStatusSilInvalidArg;
    } else {
      const bool protect = code == kProviderIoctlSetProtectFunction;
      lock_.lock();
      if (protect ? protectFunction_ != nullptr : socketCreatedHook_ != nullptr) {
        result = kStatusSilAlreadyInstalled;
      } else if (protect) {
        std::memcpy(&protectFunction_, input, sizeof protectFunction_);
      } else {
        std::memcpy(&socketCreatedHook_, input, sizeof socketCreatedHook_);
      }
      lock_.unlock();
      if (protect && result == kStatusSuccess) onNetworkChanged();
    }
  } else if (code == kProviderIoctlProtectDescriptor) {
    // A descriptor of another layer kept out of the tunnel the same way.
    int32_t descriptor = -1;
    lock_.lock();
    const ProtectFunction function = protectFunction_;
    lock_.unlock();
    if (inputLength < sizeof descriptor) {
      result = kStatusSilInvalidArg;
    } else if (!function) {
      result = kStatusSilNotStarted;
    } else {
      std::memcpy(&descriptor, input, sizeof descriptor);
      result = function(descriptor);
    }
  } else {
    result = kStatusSilNotSupported;
  }
  if (returnedLength) *returnedLength = returned;
  if (failed(result)) {
    addCounters(this, &ProviderStats::numIoctlOpsCompleted, 1, &ProviderStats::numIoctlOpsFailed, 1);
  } else {
    addCounters(this, &ProviderStats::numIoctlOpsCompleted, 1);
  }
  return result;
}

// --- statistics --------------------------------------------------------------------------------------

ProviderStats* CUnixProvider::lockStats() {
  lock_.lock();
  return &stats_;
}

void CUnixProvider::unlockStats() { lock_.unlock(); }

void CUnixProvider::dumpStats(LineSink sink, void* sinkContext) {
  if (!sink) return;
  silSockDumpCounters(sink, sinkContext, stats_);
  lock_.lock();
  uint32_t index = 0;
  for (PAL::DListEntry* e = datagramSockets_.next; e != &datagramSockets_; e = e->next) {
    silSockPrintf(sink, sinkContext, "\r\nDatagram Socket #%u\r\n", index++);
    auto* link = containerOf<ProviderSocketLink, &ProviderSocketLink::entry>(e);
    static_cast<CDatagramSocket*>(link->socket)->dumpStats(sink, sinkContext);
  }
  index = 0;
  for (PAL::DListEntry* e = connectionSockets_.next; e != &connectionSockets_; e = e->next) {
    silSockPrintf(sink, sinkContext, "\r\nConnection Socket #%u\r\n", index++);
    auto* link = containerOf<ProviderSocketLink, &ProviderSocketLink::entry>(e);
    static_cast<CConnectionSocket*>(link->socket)->dumpStats(sink, sinkContext);
  }
  lock_.unlock();
}

void CUnixProvider::onFactoryCreated() { addCounters(this, &ProviderStats::numCompletionContextFactoriesCreated, 1); }

void CUnixProvider::onFactoryDestroyed() {
  addCounters(this, &ProviderStats::numCompletionContextFactoriesDestroyed, 1);
}

void CUnixProvider::onCompletionContextCreated(CCompletionContext* context) {
  if (context->isEventContext()) {
    addCounters(this, &ProviderStats::numEventCompletionContextsCreated, 1);
  } else if (context->isCallbackContext()) {
    addCounters(this, &ProviderStats::numCallbackCompletionContextsCreated, 1);
  } else {
    addCounters(this, &ProviderStats::numCompletionContextsCreated, 1);
  }
}

void CUnixProvider::onCompletionContextDestroyed(CCompletionContext* context) {
  if (context->isEventContext()) {
    addCounters(this, &ProviderStats::numEventCompletionContextsDestroyed, 1);
  } else if (context->isCallbackContext()) {
    addCounters(this, &ProviderStats::numCallbackCompletionContextsDestroyed, 1);
  } else {
    addCounters(this, &ProviderStats::numCompletionContextsDestroyed, 1);
  }
}

void CUnixProvider::onSGBufferCreated() { addCounters(this, &ProviderStats::numSGBuffersCreated, 1); }

void CUnixProvider::onSGBufferDestroyed() { addCounters(this, &ProviderStats::numSGBuffersDestroyed, 1); }

// --- socket lists --------------------------------------------------------------------------------------

void CUnixProvider::addSocket(CSocket* socket, ProviderSocketLink* link) {
  if (!socket || !link) return;
  const uint32_t kind = socket->isDatagramSocket() ? 1 : socket->isConnectionSocket() ? 2 : 0;
  if (kind == 0) return;
  lock_.lock();
  link->socket = socket;
  link->kind = kind;
  PAL::DList::insertTail(kind == 1 ? &datagramSockets_ : &connectionSockets_, &link->entry);
  bump(kind == 1 ? stats_.numDatagramSocketsCreated : stats_.numConnectionSocketsCreated);
  lock_.unlock();
}

void CUnixProvider::removeSocket(ProviderSocketLink* link) {
  if (!link) return;
  lock_.lock();
  if (link->kind != 0) {
    PAL::DListEntry::unlinkAndClear(&link->entry);
    bump(link->kind == 1 ? stats_.numDatagramSocketsDestroyed : stats_.numConnectionSocketsDestroyed);
    link->kind = 0;
  }
  lock_.unlock();
}

// --- protection ----------------------------------------------------------------------------------------

void CUnixProvider::insertRegistration(SOCKET_PROTECTION_REGISTRATION* registration) {
  lock_.lock();
  PAL::DList::insertHead(&registrations_, &registration->link);
  if (protectFunction_) applyProtection(registration);
  lock_.unlock();
}

void CUnixProvider::applyProtection(SOCKET_PROTECTION_REGISTRATION* registration) {
  registration->beingApplied = 1;
  for (;;) {
    const ProtectFunction function = protectFunction_;
    lock_.unlock();
    if (function) {
      const Status s = registration->apply(function);
      if (failed(s)) krv::evt::report(EV_ZAN_SIL_PROTECT_FAIL, kEvtLevelWarning, s);
    }
    lock_.lock();
    if (registration->link.next == nullptr) {
      // Removed meanwhile: the removal left the deletion to us.
      registration->beingApplied = 0;
      lock_.unlock();
      delete registration;
      lock_.lock();
      return;
    }
    if (!registration->rerunRequested) break;
    registration->rerunRequested = 0;
  }
  registration->beingApplied = 0;
}

Status CUnixProvider::removeProtectionRegistration(CSocket* socket) {
  lock_.lock();
  SOCKET_PROTECTION_REGISTRATION* registration = findIn(&pendingRegistrations_, socket);
  if (!registration) registration = findIn(&registrations_, socket);
  if (!registration) {
    lock_.unlock();
    return kStatusSilFailure;
  }
  PAL::DListEntry::unlinkAndClear(&registration->link);
  const bool deleteNow = !registration->beingApplied;
  lock_.unlock();
  if (deleteNow) delete registration;  // drops its socket reference
  return kStatusSuccess;
}

void CUnixProvider::onNetworkChanged() {
  lock_.lock();
  for (PAL::DListEntry* e = registrations_.next; e != &registrations_;) {
    PAL::DListEntry* next = e->next;
    SOCKET_PROTECTION_REGISTRATION* r = registrationOf(e);
    if (r->beingApplied) {
      r->rerunRequested = 1;
    } else {
      PAL::DListEntry::unlink(e);
      PAL::DList::insertHead(&pendingRegistrations_, e);
    }
    e = next;
  }
  while (!pendingRegistrations_.empty()) {
    PAL::DListEntry* e = PAL::DList::removeHead(&pendingRegistrations_);
    PAL::DList::insertHead(&registrations_, e);
    applyProtection(registrationOf(e));
  }
  lock_.unlock();
}

void CUnixProvider::networkChangedEntry(CProvider* provider) {
  if (provider) static_cast<CUnixProvider*>(provider)->onNetworkChanged();
}

// --- descriptors ----------------------------------------------------------------------------------------

Status CUnixProvider::notifySocketCreated(int32_t descriptor, uintptr_t creationArgument) {
  lock_.lock();
  const SocketCreatedHook hook = socketCreatedHook_;
  lock_.unlock();
  return hook ? hook(descriptor, creationArgument) : kStatusSuccess;
}

ReadyManagerRef CUnixProvider::getReadyManager() {
  if (!running_.load()) return ReadyManagerRef();
  return acquireReadyManager();
}

}  // namespace SILSock
