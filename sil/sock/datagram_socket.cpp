// The datagram socket's object: creation, references, operations in
// progress, close, addresses and the statistics dump.
#include "sil/sock/datagram_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/heap.h"
#include "base/ip/sockaddr.h"

namespace SILSock {

namespace {

constexpr uint64_t kLargestCount = UINT64_MAX;
// A socket address in the system form fits 28 bytes.
static_assert(sizeof(sockaddr_in6) == 28);

uint32_t readinessThunk(uint32_t descriptor, void* context, uint32_t bits) {
  return static_cast<CUnixDatagramSocket*>(context)->onSocketEvents(static_cast<int32_t>(descriptor), bits);
}

}  // namespace

// --- construction and creation ------------------------------------------------------------

CUnixDatagramSocket::CUnixDatagramSocket(int32_t family) : family_(family) { initOptionState(); }

Status CUnixDatagramSocket::initialize(CUnixProvider* provider, int32_t protocol, uint64_t userContext,
                                       uintptr_t creationArgument) {
  userContext_ = userContext;
  Status s = kStatusSuccess;
  if (!provider) {
    s = kStatusSilInvalidArg;
  } else if (failed(s = provider->addRef())) {
    // no provider reference to undo
  } else {
    provider_ = provider;
  }
  if (succeeded(s)) s = createCloseEvent(&closeEvent_);
  if (succeeded(s)) s = createSyncCompletionContext(provider_, &internalContext_);
  if (succeeded(s)) s = prepareReleaseTask(this, &releaseTask_);
  if (succeeded(s) && !LockObject::init(&lock_, 1)) s = kStatusSilUnusable;
  int32_t descriptor = -1;
  if (succeeded(s)) s = createDescriptor(protocol, creationArgument, &descriptor);
  if (succeeded(s)) {
    writable_ = true;
    descriptor_.store(descriptor);
    ReadyManagerRef manager = provider_->getReadyManager();
    if (!manager) {
      s = kStatusSilUnusable;
    } else {
      s = silReadyManagerRegister(manager.get(), &handle_, descriptor, &readinessThunk, getMonitorEvents(), this);
      if (succeeded(s)) managerPublication_ = manager.publication();
    }
    if (failed(s)) {
      ::close(descriptor);
      descriptor_.store(-1);
      writable_ = false;
    }
  }
  if (failed(s)) {
    undoCreation();
    refs_ -= 1;
    return s;
  }
  provider_->addSocket(this, &providerLink_);
  return kStatusSuccess;
}

Status CUnixDatagramSocket::createDescriptor(int32_t protocol, uintptr_t creationArgument, int32_t* out) {
  int systemProtocol = 0;
  switch (protocol) {
    case 0:
    case kProtocolUdp:
      systemProtocol = IPPROTO_UDP;
      break;
    case kProtocolIcmp:
      systemProtocol = IPPROTO_ICMP;
      break;
    case kProtocolIcmpv6:
      systemProtocol = IPPROTO_ICMPV6;
      break;
    default:
      return kStatusSilProtocolNotSupported;
  }
  int domain = 0;
  if (family_ == kSilFamilyIpv4) {
    domain = AF_INET;
  } else if (family_ == kSilFamilyIpv6) {
    domain = AF_INET6;
  } else {
    return kStatusSilInvalidArg;
  }
  const int descriptor = ::socket(domain, socketType() | SOCK_CLOEXEC, systemProtocol);
  if (descriptor < 0) return silSockErrnoToResult(errno);
  Status s = provider_->notifySocketCreated(descriptor, creationArgument);
  if (succeeded(s)) s = prepareDescriptor(descriptor);
  if (failed(s)) {
    ::close(descriptor);
    return s;
  }
  *out = descriptor;
  return kStatusSuccess;
}

Status CUnixDatagramSocket::prepareDescriptor(int32_t descriptor) {
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) flags = 0;
  if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) return silSockErrnoToResult(errno);
  readOptionDefaults(descriptor);
  return kStatusSuccess;
}

// Takes apart what the creation made, in reverse order.
void CUnixDatagramSocket::undoCreation() {
  if (lock_.valid()) lock_.destroy();
  if (releaseTask_) {
    heapFree(releaseTask_);
    releaseTask_ = nullptr;
  }
  if (internalContext_) {
    SILSock::release(internalContext_);
    internalContext_ = nullptr;
  }
  if (closeEvent_) {
    destroyCloseEvent(closeEvent_);
    closeEvent_ = nullptr;
  }
  if (provider_) {
    provider_->release();
    provider_ = nullptr;
  }
}

CUnixDatagramSocket::~CUnixDatagramSocket() {
  if (!provider_) return;  // the creation failed and undid itself
  lock_.lock();
  const bool neverClosed = closeContext_ == nullptr;
  if (neverClosed) {
    closeContext_ = internalContext_;
    removalStarted_ = true;
  }
  lock_.unlock();
  if (neverClosed) {
    // No reference is left, so no queued send, callback or protection
    // registration either: only the descriptor remains.
    startRemoval(false);
    rtAutoEventWait(closeEvent_, nullptr);
  }
  provider_->removeSocket(&providerLink_);
  lock_.destroy();
  heapFree(releaseTask_);
  SILSock::release(internalContext_);
  destroyCloseEvent(closeEvent_);
  provider_->release();
  writable_ = false;
}

// --- references -----------------------------------------------------------------------------------

Status CUnixDatagramSocket::addRef() {
  lock_.lock();
  const bool full = refs_ == kLargestCount;
  if (!full) ++refs_;
  lock_.unlock();
  return full ? kStatusSilUnusable : kStatusSuccess;
}

// Called under the lock once the count has changed: when only internal
// references are left, decides which to give up next.
void CUnixDatagramSocket::applyReferenceRule(bool* removeProtection, bool* releaseAgain) {
  if (callback_ && callbacksInProgress_ == 0) {
    if (refs_ == 3 && protected_) {
      callback_ = nullptr;
      protected_ = false;
      *removeProtection = true;
      *releaseAgain = true;
    } else if (refs_ == 2) {
      callback_ = nullptr;
      *releaseAgain = true;
    }
  } else if (!callback_ && !closeContext_) {
    if (refs_ == 2 && protected_) {
      protected_ = false;
      *removeProtection = true;
    } else if (refs_ == 1) {
      *releaseAgain = true;  // the open reference
    }
  }
}

void CUnixDatagramSocket::release() {
  bool removeProtection = false;
  bool releaseAgain = false;
  CCompletionContext* closeToComplete = nullptr;
  lock_.lock();
  if (refs_ == 0) {
    lock_.unlock();
    return;
  }
  --refs_;
  applyReferenceRule(&removeProtection, &releaseAgain);
  if (closeContext_ && !closeCompleted_ && refs_ == (closeContext_ == internalContext_ ? 1u : 0u)) {
    closeCompleted_ = true;
    closeToComplete = closeContext_;
  }
  const bool destroy = refs_ == 0;
  lock_.unlock();
  if (closeToComplete) {
    count(&DatagramSocketStats::numCloseSocketOpsCompleted, 1);
    // A synchronous closer may return and drop its reference as soon as
    // this completes: nothing of the socket is touched afterwards unless
    // this release destroys it.
    closeToComplete->complete(kStatusSuccess, 0);
  }
  if (removeProtection) provider_->removeProtectionRegistration(this);
  if (releaseAgain) release();
  if (destroy) delete this;
}

bool CUnixDatagramSocket::belongsToProvider(CProvider* provider) {
  return provider_ != nullptr && static_cast<CProvider*>(provider_) == provider;
}

uint64_t CUnixDatagramSocket::getContext() {
  lock_.lock();
  const uint64_t value = userContext_;
  lock_.unlock();
  return value;
}

Status CUnixDatagramSocket::setContext(uint64_t value) {
  lock_.lock();
  userContext_ = value;
  lock_.unlock();
  return kStatusSuccess;
}

// --- statistics ------------------------------------------------------------------------------------

DatagramSocketStats* CUnixDatagramSocket::lockStats() {
  lock_.lock();
  return &stats_;
}

void CUnixDatagramSocket::unlockStats() { lock_.unlock(); }

void CUnixDatagramSocket::countResult(Counter DatagramSocketStats::*completed,
                                      Counter DatagramSocketStats::*failedCounter, Status status) {
  count(completed, 1, failedCounter, failed(status) ? 1 : 0);
}

void CUnixDatagramSocket::dumpStats(LineSink sink, void* sinkContext) {
  if (!sink) return;
  lock_.lock();
  const SilSockAddress local = localAddress_;
  const SilSockAddress remote = remoteAddress_;
  lock_.unlock();
  silSockDumpAddressPair(sink, sinkContext, &local, &remote);
  silSockDumpCounters(sink, sinkContext, "datagramSocketStats->", stats_);
}

// --- operations in progress ---------------------------------------------------------------------------

Status CUnixDatagramSocket::beginOperation() {
  return beginOperation([] { return kStatusSuccess; });
}

bool CUnixDatagramSocket::endOperationLocked(bool* removeProtection) {
  if (operations_ > 0) --operations_;
  if (operations_ != 0 || !closeContext_ || removalStarted_) return false;
  removalStarted_ = true;
  *removeProtection = protected_;
  protected_ = false;
  return true;
}

void CUnixDatagramSocket::endOperation() {
  bool removeProtection = false;
  lock_.lock();
  const bool remove = endOperationLocked(&removeProtection);
  lock_.unlock();
  if (remove) startRemoval(removeProtection);
}

void CUnixDatagramSocket::startRemoval(bool removeProtection) {
  if (removeProtection) provider_->removeProtectionRegistration(this);
  ReadyManagerRef manager = provider_->getReadyManager();
  lock_.lock();
  MonitorEntry* handle = handle_;
  handle_ = nullptr;
  const bool registered = handle && manager && manager.publication() == managerPublication_;
  lock_.unlock();
  if (registered) {
    // The manager answers with a last readiness call (released), which
    // finishes the close on its thread.
    silReadyManagerUnregister(manager.get(), handle, &unregisterRequest_);
    return;
  }
  // No manager any more (the layer was stopped, taking the registration
  // with it): nothing else will close the descriptor.
  manager = ReadyManagerRef();
  finishClose();
}

void CUnixDatagramSocket::finishClose() {
  lock_.lock();
  writable_ = false;
  const int32_t descriptor = descriptor_.exchange(-1);
  const bool synchronous = closeContext_ == internalContext_;
  RtAutoEvent* closeEvent = closeEvent_;
  lock_.unlock();
  if (descriptor >= 0) ::close(descriptor);
  if (synchronous) {
    rtAutoEventSignal(closeEvent);  // the closer may destroy the socket from here on
    return;
  }
  // The open reference goes on a worker, not on the thread that closed.
  CTaskOffload* offload = getTaskOffload();
  if (!offload || failed(offload->runTask(releaseTask_))) release();
}

// --- close -----------------------------------------------------------------------------------------------

void CUnixDatagramSocket::flushOnManagerThread(ReadyRequest* request, void* context) {
  heapFree(request);
  auto* self = static_cast<CUnixDatagramSocket*>(context);
  self->failQueuedSends();
  self->endOperation();
}

Status CUnixDatagramSocket::close(CCompletionContext* context) {
  count(&DatagramSocketStats::numCloseSocketOpsStarted, 1);
  lock_.lock();
  if (closeContext_) {
    lock_.unlock();
    count(&DatagramSocketStats::numCloseSocketOpsCompleted, 1);
    if (context) context->complete(kStatusSuccess, 0);
    return kStatusSuccess;
  }
  if (context && !context->belongsToProvider(provider_)) {
    lock_.unlock();
    count(&DatagramSocketStats::numCloseSocketOpsCompleted, 1, &DatagramSocketStats::numCloseSocketOpsFailed, 1);
    context->complete(kStatusSilInvalidArg, 0);
    return kStatusSilInvalidArg;
  }
  closeContext_ = context ? context : internalContext_;
  if (operations_ == 0) {
    removalStarted_ = true;
    const bool removeProtection = protected_;
    protected_ = false;
    lock_.unlock();
    startRemoval(removeProtection);
  } else if (!sendQueue_.empty()) {
    // The queued sends are failed on the manager thread, which also serves
    // writability; the flush holds an operation until it has run.
    ++operations_;
    MonitorEntry* handle = handle_;
    lock_.unlock();
    ReadyManagerRef manager = provider_->getReadyManager();
    void* block = heapAlloc(fastHeap(), sizeof(ReadyRequest), 0);
    ReadyRequest* request = block ? new (block) ReadyRequest() : nullptr;
    const bool posted = request && manager && manager.publication() == managerPublication_ && handle &&
                        silReadyManagerRunOnThread(manager.get(), handle, &flushOnManagerThread, this, request) ==
                            kStatusSilPending;
    if (!posted) {
      // Without a manager thread the queued sends are failed here.
      if (request) heapFree(request);
      manager = ReadyManagerRef();
      failQueuedSends();
      endOperation();
    }
  } else {
    lock_.unlock();  // the last operation to end starts the removal
  }
  if (context) return kStatusSilPending;
  rtAutoEventWait(closeEvent_, nullptr);
  // The open reference: once only the caller's is left, the internal
  // context completes.
  CCompletionContext* internal = internalContext_;
  release();
  Status status = kStatusSuccess;
  CEventCompletionContext* event = asEventContext(internal);
  event->wait(nullptr);
  event->getStatus(&status);
  return status;
}

// --- addresses ----------------------------------------------------------------------------------------

Status CUnixDatagramSocket::bind(const SilSockAddress* address, CCompletionContext* context) {
  count(&DatagramSocketStats::numBindOpsStarted, 1);
  Status s = kStatusSuccess;
  if (!address) {
    s = kStatusSilInvalidArg;
  } else if (silFamily(*address) != family_) {
    s = kStatusSilBadAddress;
  } else if (succeeded(s = beginOperation())) {
    const SilBsdSockaddr system = silNetToBsdSockaddr(*address);
    if (system.length == 0) {
      s = kStatusSilInvalidArg;
    } else if (::bind(descriptor_.load(), &system.sa, system.length) != 0) {
      s = silSockErrnoToResult(errno);
    } else {
      SilSockAddress bound{};
      s = getLocalAddress(&bound, sizeof bound, nullptr);
      if (succeeded(s)) {
        lock_.lock();
        localAddress_ = bound;
        lock_.unlock();
      }
    }
    endOperation();
  }
  countResult(&DatagramSocketStats::numBindOpsCompleted, &DatagramSocketStats::numBindOpsFailed, s);
  if (context) context->complete(s, 0);
  return s;
}

Status CUnixDatagramSocket::addressOperation(bool remote, void* buffer, uint32_t length,
                                             CCompletionContext* context) {
  count(remote ? &DatagramSocketStats::numGetRemoteAddressOpsStarted
               : &DatagramSocketStats::numGetLocalAddressOpsStarted,
        1);
  uint32_t information = 0;
  Status s = kStatusSuccess;
  if (!buffer && length != 0) {
    s = kStatusSilInvalidArg;
  } else {
    if (buffer) std::memset(buffer, 0, length);
    s = beginOperation();
  }
  if (succeeded(s)) {
    sockaddr_in6 system{};
    socklen_t systemLength = sizeof system;
    auto* name = reinterpret_cast<sockaddr*>(&system);
    const int rc = remote ? ::getpeername(descriptor_.load(), name, &systemLength)
                          : ::getsockname(descriptor_.load(), name, &systemLength);
    if (rc != 0) {
      s = silSockErrnoToResult(errno);
    } else {
      const tagSIL_NETADDRESS_GENERIC net = silNetFromBsdSockaddr(name, systemLength);
      s = silSockResultFromRuntime(silNetToSockAddress(&net, buffer, length, &information));
    }
    endOperation();
  }
  if (remote) {
    countResult(&DatagramSocketStats::numGetRemoteAddressOpsCompleted,
                &DatagramSocketStats::numGetRemoteAddressOpsFailed, s);
  } else {
    countResult(&DatagramSocketStats::numGetLocalAddressOpsCompleted,
                &DatagramSocketStats::numGetLocalAddressOpsFailed, s);
  }
  if (context) context->complete(s, information);
  return s;
}

Status CUnixDatagramSocket::getLocalAddress(void* buffer, uint32_t length, CCompletionContext* context) {
  return addressOperation(false, buffer, length, context);
}

Status CUnixDatagramSocket::getRemoteAddress(void* buffer, uint32_t length, CCompletionContext* context) {
  return addressOperation(true, buffer, length, context);
}

Status CUnixDatagramSocket::connect(const SilSockAddress* address, void* reserved, CCompletionContext* context) {
  count(&DatagramSocketStats::numConnectOpsStarted, 1);
  Status s = kStatusSuccess;
  if (!address || reserved) {
    s = kStatusSilInvalidArg;
  } else if (silFamily(*address) != family_) {
    s = kStatusSilWrongFamily;
  } else if (succeeded(s = beginOperation())) {
    const SilBsdSockaddr system = silNetToBsdSockaddr(*address);
    if (system.length == 0) {
      s = kStatusSilInvalidArg;
    } else if (::connect(descriptor_.load(), &system.sa, system.length) != 0) {
      s = silSockErrnoToResult(errno);
    }
    endOperation();
  }
  countResult(&DatagramSocketStats::numConnectOpsCompleted, &DatagramSocketStats::numConnectOpsFailed, s);
  if (context) context->complete(s, 0);
  return s;
}

Status CUnixDatagramSocket::socketIoctl(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*,
                                        CCompletionContext* context) {
  count(&DatagramSocketStats::numSocketIoctlOpsStarted, 1, &DatagramSocketStats::numSocketIoctlOpsCompleted, 1,
        &DatagramSocketStats::numSocketIoctlOpsFailed, 1);
  if (context) context->complete(kStatusSilNotSupported, 0);
  return kStatusSilNotSupported;
}

// --- send operation records ----------------------------------------------------------------------------

CUnixSendDatagramContext::CUnixSendDatagramContext(CUnixDatagramSocket* socket, CUnixSGBuffer* sendBuffer,
                                                   CCompletionContext* sendCompletion)
    : COpContext(socket), buffer(sendBuffer), completion(sendCompletion) {}

void CUnixSendDatagramContext::setDestination(msghdr*) {}

void CUnixSendDatagramContext::countCompletion(CUnixProvider*, CUnixDatagramSocket* socket, bool failedSend,
                                               uint64_t bytes) {
  socket->count(&DatagramSocketStats::numSendOpsCompleted, 1, &DatagramSocketStats::numSendOpsFailed,
                failedSend ? 1 : 0, &DatagramSocketStats::numSendBytesTransferred, bytes);
}

CUnixSendToContext::CUnixSendToContext(CUnixDatagramSocket* socket, CUnixSGBuffer* sendBuffer,
                                       CCompletionContext* sendCompletion, const SilSockAddress& destination)
    : CUnixSendDatagramContext(socket, sendBuffer, sendCompletion) {
  const SilBsdSockaddr system = silNetToBsdSockaddr(destination);
  std::memcpy(&destination_, &system.in6, sizeof destination_);
  destinationLength_ = system.length;
}

void CUnixSendToContext::setDestination(msghdr* message) {
  message->msg_name = &destination_;
  message->msg_namelen = destinationLength_;
}

void CUnixSendToContext::countCompletion(CUnixProvider*, CUnixDatagramSocket* socket, bool failedSend,
                                         uint64_t bytes) {
  socket->count(&DatagramSocketStats::numSendToOpsCompleted, 1, &DatagramSocketStats::numSendToOpsFailed,
                failedSend ? 1 : 0, &DatagramSocketStats::numSendToBytesTransferred, bytes);
}

// --- the provider's datagram factory lives with the platform classes -------------------------------------

}  // namespace SILSock
