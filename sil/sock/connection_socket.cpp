// The stream socket as an object: construction, references, close and the
// descriptor's departure from the ready-socket manager, options, addresses,
// event-callback registration, statistics and the readiness entry. The
// operations that move the connection and its data are in
// connection_socket_io.cpp.
#include "sil/sock/connection_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/heap.h"
#include "sil/sock/bound_interface.h"
#include "sil/sock/completion_context_impl.h"

namespace SILSock {

struct CUnixConnectionSocket::Deregistration {
  CCompletionContext* context = nullptr;
  uint32_t outstanding = 0;  // kinds whose running call must return first
};

struct CUnixConnectionSocket::ReleaseActions {
  uint32_t callbackReferences = 0;
  bool unprotect = false;
  bool selfClose = false;
  CCompletionContext* closeContext = nullptr;  // to complete now
  bool destroy = false;
};

namespace {

constexpr uint32_t kStreamInterest = kReadyReadable | kReadyWritable | kReadyReset;
constexpr uint64_t kMaxReferences = UINT64_MAX - 1;

// The socket's options: what each (level, option) pair is and needs.
enum class OptionKind { kUnknown, kDebugLogger, kProtect, kReceiveChunk, kNoDelay, kKernelInt, kBoundInterface };

struct OptionRow {
  OptionKind kind = OptionKind::kUnknown;
  uint32_t size = 0;
  int level = 0;   // the system's level and option for kernel options
  int option = 0;
};

OptionRow lookupOption(int32_t level, int32_t option) {
  if (level == kLevelSocket && option == kOptionDebugLogger) return {OptionKind::kDebugLogger, 16};
  if (level == kLevelSocket && option == SILSOCK_SO_PROTECT_FROM_VPN) return {OptionKind::kProtect, 1};
  if (level == kLevelTcp && option == 3) return {OptionKind::kReceiveChunk, 4};
  if (level == kLevelTcp && option == 1) return {OptionKind::kNoDelay, 1, IPPROTO_TCP, TCP_NODELAY};
  if (level == kLevelTcp && option == 2) return {OptionKind::kKernelInt, 4, IPPROTO_TCP, TCP_MAXSEG};
  if (level == kLevelSocket && option == 7) return {OptionKind::kKernelInt, 4, SOL_SOCKET, SO_SNDBUF};
  if (level == kLevelSocket && option == 8) return {OptionKind::kKernelInt, 4, SOL_SOCKET, SO_RCVBUF};
  if ((level == kLevelIpv4 || level == kLevelIpv6) && option == kOptionBoundInterface) {
    return {OptionKind::kBoundInterface, 4, SOL_SOCKET, SO_BINDTOIFINDEX};
  }
  return {};
}

}  // namespace

// --- gates ---------------------------------------------------------------------------------------

Status connectionSocketGate(ConnectionGate gate, uint32_t state) {
  constexpr Status N = kStatusSilNotConnected;
  constexpr Status R = kStatusSilConnectionReset;
  constexpr Status C = kStatusSilCancelled;
  // Columns: states 0-3, 4-5, 6, 7-8, 9, 10, 11, 12, 13, 14, 15, 16, 17.
  static constexpr Status kTable[5][13] = {
      {N, N, 0, N, R, N, C, R, C, R, C, R, C},  // send queue, graceful disconnect
      {N, 0, 0, 0, R, 0, C, R, C, R, C, R, C},  // abortive disconnect
      {N, N, 0, 0, R, 0, C, R, C, R, C, R, C},  // receive queue
      {0, 0, 0, 0, R, 0, C, R, C, R, C, C, C},  // send execution
      {0, 0, 0, 0, 0, 0, C, R, C, R, C, C, C},  // receive execution
  };
  if (state >= kConnStateCount) return C;
  const uint32_t column = state <= 3 ? 0 : state <= 5 ? 1 : state == 6 ? 2 : state <= 8 ? 3 : state - 5;
  return kTable[static_cast<uint32_t>(gate)][column];
}

CUnixGracefulDisconnectContext::~CUnixGracefulDisconnectContext() { heapDelete(record); }

// --- construction ------------------------------------------------------------------------------------

CSocket* CUnixProvider::createConnectionSocket(Status* status, CUnixProvider* provider, int32_t family,
                                               int32_t protocol, uint64_t userContext, uintptr_t creationArgument) {
  return CUnixConnectionSocket::create(status, provider, family, protocol, userContext, creationArgument);
}

CUnixConnectionSocket* CUnixConnectionSocket::create(Status* status, CUnixProvider* provider, int32_t family,
                                                     int32_t protocol, uint64_t userContext,
                                                     uintptr_t creationArgument) {
  auto* socket = new (std::nothrow) CUnixConnectionSocket(provider, family, protocol, userContext, creationArgument);
  if (!socket) {
    *status = kStatusSilUnusable;
    return nullptr;
  }
  if (failed(socket->constructionStatus_)) {
    *status = socket->constructionStatus_;
    socket->release();
    return nullptr;
  }
  *status = kStatusSuccess;
  return socket;
}

CUnixConnectionSocket::CUnixConnectionSocket(CUnixProvider* provider, int32_t family, int32_t protocol,
                                             uint64_t userContext, uintptr_t creationArgument)
    : family_(static_cast<uint16_t>(family)), userContext_(userContext) {
  Status s = kStatusSilInvalidArg;
  if (provider) {
    s = provider->addRef();
    if (succeeded(s)) provider_ = provider;
  }
  if (provider_) {
    s = createCloseEvent(&closeEvent_);
    if (succeeded(s)) s = createSyncCompletionContext(provider_, &internalContext_);
  }
  LockObject::init(&lock_, 1);
  if (succeeded(s)) s = prepareReleaseTask(this, &closeTask_);
  if (succeeded(s)) s = createBSDSocket(protocol, creationArgument);
  if (succeeded(s)) {
    provider_->addSocket(this, &link_);
    constructionStatus_ = kStatusSuccess;
    return;
  }
  constructionStatus_ = s;
  lock_.destroy();
  heapFree(closeTask_);
  closeTask_ = nullptr;
  delete internalContext_;
  internalContext_ = nullptr;
  destroyCloseEvent(closeEvent_);
  closeEvent_ = nullptr;
  if (provider_) provider_->release();
  provider_ = nullptr;
  refs_.store(1);  // the creator's: its release deletes the object
}

Status CUnixConnectionSocket::createBSDSocket(int32_t protocol, uintptr_t creationArgument) {
  if (protocol != 0 || (family_ != kSilFamilyIpv4 && family_ != kSilFamilyIpv6)) return kStatusSilInvalidArg;
  // Non-blocking from the start; writes carry MSG_NOSIGNAL, so no SIGPIPE.
  const int fd =
      ::socket(family_ == kSilFamilyIpv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return silSockErrnoToResult(errno);
  Status s = provider_->notifySocketCreated(fd, creationArgument);
  if (succeeded(s)) {
    ReadyManagerRef manager = provider_->getReadyManager();
    if (!manager) {
      s = kStatusSilUnusable;
    } else {
      lock_.lock();
      fd_ = fd;
      registeredPublication_ = manager.publication();
      lock_.unlock();
      MonitorEntry* entry = nullptr;
      s = silReadyManagerRegister(manager.get(), &entry, fd, &readinessCallback, kStreamInterest, this);
      lock_.lock();
      if (succeeded(s)) {
        entry_ = entry;
        if (state_ < kConnCreated) state_ = kConnCreated;
      } else {
        fd_ = -1;
        registeredPublication_ = 0;
      }
      lock_.unlock();
      if (succeeded(s)) return kStatusSuccess;
    }
  }
  const int r = ::close(fd);
  trace().call("createBSDSocket", "close", fd, r, errno);
  return s;
}

CUnixConnectionSocket::~CUnixConnectionSocket() {
  if (failed(constructionStatus_)) return;
  lock_.lock();
  const bool closed = state_ == kConnClosed;
  lock_.unlock();
  if (!closed) closeForDestruction();
  heapFree(closeTask_);
  delete internalContext_;
  destroyCloseEvent(closeEvent_);
  heapFree(receiveBlock_.data);
  heapFree(spareBlock_.data);
  logger_.reset();
  provider_->removeSocket(&link_);
  lock_.destroy();
  provider_->release();  // last: a provider shutdown waits for it
}

// A socket destroyed before it was closed: close it now and wait.
void CUnixConnectionSocket::closeForDestruction() {
  lock_.lock();
  if (!closeContext_) closeContext_ = internalContext_;
  closeSynchronous_ = 1;
  bool leaveNow = false;
  bool doneNow = false;
  if (state_ == kConnDescriptorClosed || state_ == kConnAbortedDescriptorClosed) {
    if (pendingReferences_ == 0) {
      state_ = kConnClosed;
      doneNow = true;
    }
  } else if (state_ != kConnLeavingAfterClose && state_ != kConnLeavingAfterAbort) {
    state_ = state_ == kConnAbortRequested ? kConnLeavingAfterAbort : kConnLeavingAfterClose;
    leaveNow = true;
  }
  lock_.unlock();
  if (leaveNow) leaveManager();
  if (doneNow) completeClose();
  rtAutoEventWait(closeEvent_, nullptr);
}

// --- references ----------------------------------------------------------------------------------------

Status CUnixConnectionSocket::addRef() {
  if (failed(constructionStatus_)) return constructionStatus_;
  uint64_t old = refs_.load();
  do {
    if (old == 0 || old >= kMaxReferences) return kStatusSilUnusable;
  } while (!refs_.compare_exchange_weak(old, old + 1));
  return kStatusSuccess;
}

void CUnixConnectionSocket::release() {
  if (failed(constructionStatus_)) {
    if (refs_.fetch_sub(1) == 1) delete this;
    return;
  }
  lock_.lock();
  const uint64_t remaining = refs_.fetch_sub(1) - 1;
  const ReleaseActions actions = releaseCheckLocked(remaining);
  lock_.unlock();
  runReleaseActions(actions);
}

// What the remaining references allow. A socket whose only holders are its
// own event callbacks, its protection registration and itself lets them go;
// one that only holds itself and was never closed closes itself (its close
// task then drops that last reference). The close context of a finished
// close is completed once the closer's reference (synchronous close) or
// every reference (asynchronous close) is gone.
CUnixConnectionSocket::ReleaseActions CUnixConnectionSocket::releaseCheckLocked(uint64_t count) {
  ReleaseActions a;
  if (!receiveCallbackRunning_ && !disconnectCallbackRunning_) {
    const uint32_t callbacks = (receiveCallback_ ? 1u : 0u) + (disconnectCallback_ ? 1u : 0u);
    const uint32_t protection = protected_ ? 1u : 0u;
    if (callbacks > 0) {
      if (count == callbacks + protection + 1) {
        receiveCallback_ = nullptr;
        receiveCallbackPaused_ = 0;
        disconnectCallback_ = nullptr;
        protected_ = 0;
        a.callbackReferences = callbacks;
        a.unprotect = protection != 0;
      }
    } else if (!closeContext_) {
      if (protection && count == 2) {
        protected_ = 0;
        a.unprotect = true;
      } else if (!protection && count == 1) {
        a.selfClose = true;
      }
    }
  }
  if (state_ == kConnClosed && closeContext_ && !closeCompletionDelivered_ &&
      count == (closeSynchronous_ ? 1u : 0u)) {
    closeCompletionDelivered_ = 1;
    a.closeContext = closeContext_;
  }
  a.destroy = count == 0;
  return a;
}

void CUnixConnectionSocket::runReleaseActions(const ReleaseActions& a) {
  if (a.unprotect) provider_->removeProtectionRegistration(this);  // drops the registration's reference
  for (uint32_t i = 0; i < a.callbackReferences; ++i) release();
  if (a.selfClose) beginClose(internalContext_, false);
  if (a.closeContext) {
    // A close the socket started itself was never counted as started.
    if (a.closeContext != internalContext_ || closeSynchronous_) {
      count(&ConnectionSocketStats::numCloseSocketOpsCompleted, 1);
    }
    a.closeContext->complete(kStatusSuccess, 0);
  }
  if (a.destroy) delete this;
}

void CUnixConnectionSocket::releaseCheck() {
  lock_.lock();
  const ReleaseActions actions = releaseCheckLocked(refs_.load());
  lock_.unlock();
  runReleaseActions(actions);
}

// --- close -------------------------------------------------------------------------------------------------

Status CUnixConnectionSocket::close(CCompletionContext* context) {
  countProviderStarted(&ConnectionSocketStats::numCloseSocketOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numCloseSocketOpsStarted);
  if (context && !context->belongsToProvider(provider_)) {
    return finishNow(&ConnectionSocketStats::numCloseSocketOpsCompleted,
                     &ConnectionSocketStats::numCloseSocketOpsFailed, context, kStatusSilInvalidArg);
  }
  const bool synchronous = context == nullptr;
  const Status s = beginClose(synchronous ? internalContext_ : context, synchronous);
  if (s != kStatusSilPending) {
    return finishNow(&ConnectionSocketStats::numCloseSocketOpsCompleted,
                     &ConnectionSocketStats::numCloseSocketOpsFailed, context, s);
  }
  if (!synchronous) return kStatusSilPending;
  rtAutoEventWait(closeEvent_, nullptr);
  CCompletionContext* internal = internalContext_;
  release();  // the closer's reference; the last but one completes the close
  static_cast<CEventCompletionContext*>(internal)->wait(nullptr);
  Status result = kStatusSuccess;
  internal->getStatus(&result);
  return result;
}

Status CUnixConnectionSocket::beginClose(CCompletionContext* context, bool synchronous) {
  lock_.lock();
  if (closeContext_) {
    lock_.unlock();
    return kStatusSilAlreadyRegistered;
  }
  closeContext_ = context;
  closeSynchronous_ = synchronous ? 1 : 0;
  if (!abortiveDisconnect_ && state_ != kConnAbortedDescriptorClosed) state_ = kConnCloseRequested;
  bool leaveNow = false;
  bool doneNow = false;
  if ((state_ == kConnCloseRequested || state_ == kConnAbortRequested) && activeOperations_ == 0) {
    state_ += 2;
    leaveNow = true;
  }
  if ((state_ == kConnDescriptorClosed || state_ == kConnAbortedDescriptorClosed) && pendingReferences_ == 0) {
    state_ = kConnClosed;
    doneNow = true;
  }
  lock_.unlock();
  if (leaveNow) leaveManager();
  if (doneNow) completeClose();
  return kStatusSilPending;
}

// Fails everything still queued, undoes the protection and hands the
// descriptor back to the manager, which calls readyForReleaseCallback on
// its thread. Without the manager that registered it (the layer stopped),
// the descriptor is closed here.
void CUnixConnectionSocket::leaveManager() {
  failEverything(kStatusSilCancelled);
  undoProtection();
  ReadyManagerRef manager = provider_->getReadyManager();
  lock_.lock();
  MonitorEntry* entry = entry_;
  entry_ = nullptr;
  const bool sameManager = manager && manager.publication() == registeredPublication_;
  lock_.unlock();
  if (entry && sameManager &&
      silReadyManagerUnregister(manager.get(), entry, &unregisterRequest_) == kStatusSilPending) {
    return;
  }
  readyForReleaseCallback();
}

void CUnixConnectionSocket::readyForReleaseCallback() {
  lock_.lock();
  readable_ = 0;
  writable_ = 0;
  const int fd = fd_;
  fd_ = -1;
  lock_.unlock();
  if (fd >= 0) {
    const int r = ::close(fd);
    trace().call("readyForReleaseCallback", "close", fd, r, errno);
  }
  lock_.lock();
  CUnixAbortiveDisconnectContext* abortive = nullptr;
  bool done = false;
  if (state_ == kConnLeavingAfterAbort) {
    state_ = kConnAbortedDescriptorClosed;
    abortive = abortiveDisconnect_;
    abortiveDisconnect_ = nullptr;
  } else {
    state_ = kConnDescriptorClosed;
    if (pendingReferences_ == 0) {
      state_ = kConnClosed;
      done = true;
    }
  }
  lock_.unlock();
  if (abortive) finishAbortiveDisconnect(abortive);
  if (done) completeClose();
}

// The close has reached its final state. Nothing touches the socket after
// the hand-off: a synchronous closer wakes up, or the close task drops the
// socket's own reference on the task offload (here when it cannot).
void CUnixConnectionSocket::completeClose() {
  lock_.lock();
  const bool synchronous = closeSynchronous_ != 0;
  lock_.unlock();
  if (synchronous) {
    rtAutoEventSignal(closeEvent_);
    return;
  }
  CTaskOffload* offload = getTaskOffload();
  if (offload && closeTask_ && succeeded(offload->runTask(closeTask_))) return;
  release();
}

void CUnixConnectionSocket::undoProtection() {
  lock_.lock();
  const bool wasProtected = protected_ != 0;
  protected_ = 0;
  lock_.unlock();
  if (wasProtected) provider_->removeProtectionRegistration(this);
}

// --- enter and leave -----------------------------------------------------------------------------------

Status CUnixConnectionSocket::enterLocked() {
  if (state_ >= kConnCloseRequested) return kStatusSilCancelled;
  if (pendingReferences_ >= kMaxReferences) return kStatusSilUnusable;
  ++pendingReferences_;
  ++activeOperations_;
  return kStatusSuccess;
}

Status CUnixConnectionSocket::enter(int* fd) {
  lock_.lock();
  const Status s = enterLocked();
  *fd = fd_;
  lock_.unlock();
  return s;
}

bool CUnixConnectionSocket::dropActiveLocked() {
  --activeOperations_;
  if (activeOperations_ == 0 && (state_ == kConnCloseRequested || state_ == kConnAbortRequested)) {
    state_ += 2;
    return true;
  }
  return false;
}

void CUnixConnectionSocket::leave(bool active) {
  lock_.lock();
  const bool leaveNow = active && dropActiveLocked();
  --pendingReferences_;
  bool done = false;
  if (pendingReferences_ == 0 &&
      (state_ == kConnDescriptorClosed || (state_ == kConnAbortedDescriptorClosed && closeContext_))) {
    state_ = kConnClosed;
    done = true;
  }
  lock_.unlock();
  if (leaveNow) leaveManager();
  if (done) completeClose();
}

Status CUnixConnectionSocket::prepareArmLocked(uint32_t mask, ReadyRequest** record) {
  *record = nullptr;
  const Status s = enterLocked();
  if (failed(s)) return s;
  *record = heapNew<ReadyRequest>(fastHeap(), 0);
  if (!*record) {
    --pendingReferences_;
    --activeOperations_;
    return kStatusSilUnusable;
  }
  if (mask & kReadyReadable) readArmed_ = 1;
  if (mask & kReadyWritable) writeArmed_ = 1;
  return kStatusSuccess;
}

// Asks the manager to report the direction again: the kernel will not, its
// readiness having been reported already.
void CUnixConnectionSocket::postArm(ReadyRequest* record, uint32_t mask) {
  ReadyManagerRef manager = provider_->getReadyManager();
  lock_.lock();
  MonitorEntry* entry = entry_;
  const bool sameManager = manager && manager.publication() == registeredPublication_;
  lock_.unlock();
  if (entry && sameManager &&
      silReadyManagerArm(manager.get(), entry, mask, &armDone, this, record) == kStatusSilPending) {
    return;
  }
  heapDelete(record);
  lock_.lock();
  if (mask & kReadyReadable) readArmed_ = 0;
  if (mask & kReadyWritable) writeArmed_ = 0;
  lock_.unlock();
  leave(true);
}

void CUnixConnectionSocket::armDone(ReadyRequest* request, void* context) {
  heapDelete(request);
  static_cast<CUnixConnectionSocket*>(context)->leave(true);
}

Status CUnixConnectionSocket::protectDescriptor(ProtectFunction function) {
  if (!function) return kStatusInvalidArg;
  int fd = -1;
  Status s = enter(&fd);
  if (failed(s)) return s;
  s = function(fd);
  leave(true);
  return s;
}

uint32_t CUnixConnectionSocket::currentState() {
  lock_.lock();
  const uint32_t s = state_;
  lock_.unlock();
  return s;
}

// --- counting ------------------------------------------------------------------------------------------

void CUnixConnectionSocket::countProviderStarted(Counter ConnectionSocketStats::*started) {
  if (provider_) addCounters(provider_, started, 1);
}

void CUnixConnectionSocket::countSocketStarted(Counter ConnectionSocketStats::*started) {
  (stats_.*started).fetch_add(1, std::memory_order_relaxed);
}

void CUnixConnectionSocket::countEnd(Counter ConnectionSocketStats::*completed,
                                     Counter ConnectionSocketStats::*failedCounter, Status result) {
  count(completed, 1, failedCounter, failed(result) ? 1 : 0);
}

Status CUnixConnectionSocket::finishNow(Counter ConnectionSocketStats::*completed,
                                        Counter ConnectionSocketStats::*failedCounter, CCompletionContext* context,
                                        Status result, uint64_t bytes) {
  countEnd(completed, failedCounter, result);
  if (context) context->complete(result, bytes);
  return result;
}

SyscallTrace CUnixConnectionSocket::trace() {
  if (!hasLogger_.load(std::memory_order_acquire)) return SyscallTrace();
  lock_.lock();
  DebugLoggerRef logger = logger_;
  lock_.unlock();
  return SyscallTrace(std::move(logger));
}

ConnectionSocketStats* CUnixConnectionSocket::lockStats() {
  lock_.lock();
  return &stats_;
}

void CUnixConnectionSocket::unlockStats() { lock_.unlock(); }

void CUnixConnectionSocket::dumpStats(LineSink sink, void* sinkContext) {
  if (!sink) return;
  lock_.lock();
  const SilSockAddress local = localAddress_;
  const SilSockAddress remote = remoteAddress_;
  lock_.unlock();
  silSockDumpAddressPair(sink, sinkContext, &local, &remote);
  silSockDumpCounters(sink, sinkContext, "connectionSocketStats->", stats_);
}

// --- small operations ------------------------------------------------------------------------------------

bool CUnixConnectionSocket::belongsToProvider(CProvider* provider) {
  return provider_ != nullptr && static_cast<CProvider*>(provider_) == provider;
}

uint64_t CUnixConnectionSocket::getContext() {
  if (failed(constructionStatus_)) return 0;
  lock_.lock();
  const uint64_t v = userContext_;
  lock_.unlock();
  return v;
}

Status CUnixConnectionSocket::setContext(uint64_t value) {
  if (failed(constructionStatus_)) return kStatusSilUnusable;
  lock_.lock();
  userContext_ = value;
  lock_.unlock();
  return kStatusSuccess;
}

Status CUnixConnectionSocket::socketIoctl(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*,
                                          CCompletionContext* context) {
  countProviderStarted(&ConnectionSocketStats::numSocketIoctlOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numSocketIoctlOpsStarted);
  return finishNow(&ConnectionSocketStats::numSocketIoctlOpsCompleted,
                   &ConnectionSocketStats::numSocketIoctlOpsFailed, context, kStatusSilNotSupported);
}

Status CUnixConnectionSocket::bind(const SilSockAddress* address, CCompletionContext* context) {
  countProviderStarted(&ConnectionSocketStats::numBindOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numBindOpsStarted);
  auto done = [&](Status r) {
    return finishNow(&ConnectionSocketStats::numBindOpsCompleted, &ConnectionSocketStats::numBindOpsFailed, context,
                     r);
  };
  if (!address) return done(kStatusSilInvalidArg);
  if (silFamily(*address) != family_) return done(kStatusSilBadAddress);
  const SilBsdSockaddr bsd = silNetToBsdSockaddr(*address);
  int fd = -1;
  Status s = enter(&fd);
  if (failed(s)) return done(s);
  const int r = ::bind(fd, &bsd.sa, bsd.length);
  const int error = errno;
  trace().addressCall("bind", "bind", fd, address, r, error);
  if (r == 0) {
    lock_.lock();
    localAddress_ = *address;
    if (state_ == kConnCreated) state_ = kConnBound;
    lock_.unlock();
  }
  leave(true);
  return done(r == 0 ? kStatusSuccess : silSockErrnoToResult(error));
}

Status CUnixConnectionSocket::getLocalAddress(void* buffer, uint32_t length, CCompletionContext* context) {
  return readAddress(false, buffer, length, context);
}

Status CUnixConnectionSocket::getRemoteAddress(void* buffer, uint32_t length, CCompletionContext* context) {
  return readAddress(true, buffer, length, context);
}

// getsockname or getpeername, in the caller's address form; a buffer too
// small still learns the size it needs through the context.
Status CUnixConnectionSocket::readAddress(bool peer, void* buffer, uint32_t length, CCompletionContext* context) {
  using Stats = ConnectionSocketStats;
  const char* method = peer ? "getRemoteAddress" : "getLocalAddress";
  const char* call = peer ? "getpeername" : "getsockname";
  countProviderStarted(peer ? &Stats::numGetRemoteAddressOpsStarted : &Stats::numGetLocalAddressOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(peer ? &Stats::numGetRemoteAddressOpsStarted : &Stats::numGetLocalAddressOpsStarted);
  uint32_t needed = 0;
  auto done = [&](Status r) {
    return finishNow(peer ? &Stats::numGetRemoteAddressOpsCompleted : &Stats::numGetLocalAddressOpsCompleted,
                     peer ? &Stats::numGetRemoteAddressOpsFailed : &Stats::numGetLocalAddressOpsFailed, context, r,
                     needed);
  };
  if (buffer && length) std::memset(buffer, 0, length);
  if (!buffer && length) return done(kStatusSilInvalidArg);
  int fd = -1;
  Status s = enter(&fd);
  if (failed(s)) return done(s);
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  const int r = peer ? ::getpeername(fd, raw, &addressLength) : ::getsockname(fd, raw, &addressLength);
  const int error = errno;
  leave(true);
  if (r != 0) {
    trace().addressCall(method, call, fd, nullptr, r, error);
    return done(silSockErrnoToResult(error));
  }
  if (trace().on()) {
    SilSockAddress traced{};
    sockAddressFromSockaddr(&traced, raw, addressLength);
    trace().addressCall(method, call, fd, &traced, r, 0);
  }
  const tagSIL_NETADDRESS_GENERIC net = silNetFromBsdSockaddr(raw, addressLength);
  return done(silSockResultFromRuntime(silNetToSockAddress(&net, buffer, length, &needed)));
}

// --- options -------------------------------------------------------------------------------------------------

Status CUnixConnectionSocket::getSockOpt(int32_t level, int32_t option, void* value, uint32_t length,
                                         uint32_t* returnedLength, CCompletionContext* context) {
  countProviderStarted(&ConnectionSocketStats::numGetSockOptOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numGetSockOptOpsStarted);
  uint32_t used = 0;
  auto done = [&](Status r) {
    if (returnedLength) *returnedLength = used;
    return finishNow(&ConnectionSocketStats::numGetSockOptOpsCompleted,
                     &ConnectionSocketStats::numGetSockOptOpsFailed, context, r, used);
  };
  if (value && length) std::memset(value, 0, length);
  if (!value && length) return done(kStatusSilInvalidArg);
  const OptionRow row = lookupOption(level, option);
  if (row.kind == OptionKind::kUnknown || row.kind == OptionKind::kDebugLogger ||
      row.kind == OptionKind::kBoundInterface) {
    return done(kStatusSilInvalidArg);
  }
  if (length < row.size) {
    used = row.size;
    return done(kStatusSilBufferTooSmall);
  }
  if (row.kind == OptionKind::kProtect) {
    lock_.lock();
    *static_cast<uint8_t*>(value) = protected_;
    lock_.unlock();
    used = 1;
    return done(kStatusSuccess);
  }
  if (row.kind == OptionKind::kReceiveChunk) {
    lock_.lock();
    const uint32_t chunk = receiveChunkSize_;
    lock_.unlock();
    std::memcpy(value, &chunk, sizeof chunk);
    used = sizeof chunk;
    return done(kStatusSuccess);
  }
  int fd = -1;
  Status s = enter(&fd);
  if (failed(s)) return done(s);
  int v = 0;
  socklen_t vLength = sizeof v;
  const int r = ::getsockopt(fd, row.level, row.option, &v, &vLength);
  const int error = errno;
  trace().intOption("getSockOpt", false, fd, row.level, row.option, v, r, error);
  leave(true);
  if (r != 0) return done(silSockErrnoToResult(error));
  if (row.kind == OptionKind::kNoDelay) {
    *static_cast<uint8_t*>(value) = v ? 1 : 0;
    used = 1;
  } else {
    std::memcpy(value, &v, sizeof v);
    used = sizeof v;
  }
  return done(kStatusSuccess);
}

Status CUnixConnectionSocket::setSockOpt(int32_t level, int32_t option, const void* value, uint32_t length,
                                         CCompletionContext* context) {
  countProviderStarted(&ConnectionSocketStats::numSetSockOptOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numSetSockOptOpsStarted);
  uint32_t used = 0;
  auto done = [&](Status r) {
    return finishNow(&ConnectionSocketStats::numSetSockOptOpsCompleted,
                     &ConnectionSocketStats::numSetSockOptOpsFailed, context, r, used);
  };
  if (!value && length) return done(kStatusSilInvalidArg);
  const OptionRow row = lookupOption(level, option);
  if (row.kind == OptionKind::kUnknown) return done(kStatusSilInvalidArg);
  if (length < row.size) {
    used = row.size;
    return done(kStatusSilMessageTooLong);
  }
  switch (row.kind) {
    case OptionKind::kDebugLogger: {
      const auto* logger = static_cast<const DebugLoggerRef*>(value);
      if (!logger->get()) return done(kStatusSilInvalidArg);
      lock_.lock();
      logger_ = *logger;
      lock_.unlock();
      hasLogger_.store(true, std::memory_order_release);
      used = 8;
      return done(kStatusSuccess);
    }
    case OptionKind::kProtect: {
      if (*static_cast<const uint8_t*>(value) == 0) return done(kStatusSilInvalidArg);
      used = 1;
      lock_.lock();
      if (protectInProgress_) {
        lock_.unlock();
        return done(kStatusSilAlreadyRegistered);
      }
      if (protected_) {
        lock_.unlock();
        return done(kStatusSuccess);
      }
      protectInProgress_ = 1;
      lock_.unlock();
      const bool registered = succeeded(provider_->addProtectionRegistration(this));
      lock_.lock();
      protectInProgress_ = 0;
      // A socket that left the manager meanwhile has undone its protection
      // already: this registration goes at once.
      const bool late = registered && state_ >= kConnLeavingAfterClose;
      protected_ = registered && !late ? 1 : 0;
      lock_.unlock();
      if (late) provider_->removeProtectionRegistration(this);
      return done(kStatusSuccess);  // whether or not the protection took
    }
    case OptionKind::kReceiveChunk: {
      uint32_t chunk = 0;
      std::memcpy(&chunk, value, sizeof chunk);
      if (chunk == 0) return done(kStatusSilInvalidArg);
      lock_.lock();
      receiveChunkSize_ = chunk;
      lock_.unlock();
      used = sizeof chunk;
      return done(kStatusSuccess);
    }
    default:
      break;
  }
  int v = 0;
  if (row.kind == OptionKind::kNoDelay) {
    v = *static_cast<const uint8_t*>(value) ? 1 : 0;
  } else {
    std::memcpy(&v, value, sizeof v);
  }
  int fd = -1;
  Status s = enter(&fd);
  if (failed(s)) return done(s);
  if (row.kind == OptionKind::kBoundInterface) {
    s = silSockBindToInterface(fd, static_cast<uint32_t>(v));
    trace().intOption("setSockOpt", true, fd, row.level, row.option, v, succeeded(s) ? 0 : -1, errno);
  } else {
    const int r = ::setsockopt(fd, row.level, row.option, &v, sizeof v);
    const int error = errno;
    trace().intOption("setSockOpt", true, fd, row.level, row.option, v, r, error);
    s = r == 0 ? kStatusSuccess : silSockErrnoToResult(error);
  }
  leave(true);
  used = row.size;
  return done(s);
}

// --- event callbacks -----------------------------------------------------------------------------------

Status CUnixConnectionSocket::registerEventCallbacks(ConnectionReceiveCallback receive,
                                                     DisconnectCallback disconnect, void* reserved) {
  countProviderStarted(&ConnectionSocketStats::numRegisterEventCallbacksOpsStarted);
  if (failed(constructionStatus_)) return kStatusSilUnusable;
  countSocketStarted(&ConnectionSocketStats::numRegisterEventCallbacksOpsStarted);
  auto done = [&](Status r) {
    return finishNow(&ConnectionSocketStats::numRegisterEventCallbacksOpsCompleted,
                     &ConnectionSocketStats::numRegisterEventCallbacksOpsFailed, nullptr, r);
  };
  if ((!receive && !disconnect) || reserved) return done(kStatusSilInvalidArg);
  uint32_t taken = 0;
  const uint32_t wanted = (receive ? 1u : 0u) + (disconnect ? 1u : 0u);
  while (taken < wanted && succeeded(addRef())) ++taken;
  auto undo = [&](Status r) {
    for (uint32_t i = 0; i < taken; ++i) release();
    return done(r);
  };
  if (taken < wanted) return undo(kStatusSilUnusable);

  ReadyRequest* record = nullptr;
  int32_t held = -1;
  lock_.lock();
  Status s = kStatusSuccess;
  if ((receive && (receiveCallback_ || receiveDeregistration_)) ||
      (disconnect && (disconnectCallback_ || disconnectDeregistration_))) {
    s = kStatusSilAlreadyRegistered;
  } else if (closeContext_) {
    s = kStatusSilCancelled;
  } else if (readable_ && !readArmed_ && failed(prepareArmLocked(kReadyReadable, &record))) {
    s = kStatusSilUnusable;
  }
  if (succeeded(s)) {
    if (receive) {
      receiveCallback_ = receive;
      receiveCallbackPaused_ = 0;
    }
    if (disconnect) {
      disconnectCallback_ = disconnect;
      held = heldDisconnectEvent_;
      heldDisconnectEvent_ = -1;
    }
  }
  lock_.unlock();
  if (failed(s)) return undo(s);
  if (record) postArm(record, kReadyReadable);
  if (held >= 0) deliverDisconnectEvent(static_cast<uint32_t>(held));
  return done(kStatusSuccess);
}

Status CUnixConnectionSocket::deregisterEventCallback(uint32_t events, CCompletionContext* context) {
  if (!context && succeeded(constructionStatus_)) {
    return runSynchronously([&](CCompletionContext* c) { return deregisterEventCallback(events, c); });
  }
  countProviderStarted(&ConnectionSocketStats::numDeregisterEventCallbackOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numDeregisterEventCallbackOpsStarted);
  auto done = [&](Status r) {
    return finishNow(&ConnectionSocketStats::numDeregisterEventCallbackOpsCompleted,
                     &ConnectionSocketStats::numDeregisterEventCallbackOpsFailed, context, r);
  };
  if (events == 0 || (events & ~(kEventReceive | kEventDisconnect)) != 0) return done(kStatusSilInvalidArg);
  if (!context->belongsToProvider(provider_)) return done(kStatusSilInvalidArg);
  auto* deregistration = new (std::nothrow) Deregistration{context, 0};
  if (!deregistration) return done(kStatusSilUnusable);
  const bool wantReceive = (events & kEventReceive) != 0;
  const bool wantDisconnect = (events & kEventDisconnect) != 0;
  const pthread_t self = pthread_self();
  uint32_t releaseNow = 0;
  lock_.lock();
  Status s = kStatusSuccess;
  if ((wantReceive && receiveDeregistration_) || (wantDisconnect && disconnectDeregistration_)) {
    s = kStatusSilAlreadyRegistered;
  } else if (closeContext_) {
    s = kStatusSilCancelled;
  } else {
    // A callback running on another thread is dropped when its call
    // returns; one deregistering itself from inside its call is dropped at
    // once, its reference when the call returns.
    if (wantReceive && receiveCallback_) {
      if (receiveCallbackRunning_ && !pthread_equal(receiveCallbackThread_, self)) {
        receiveDeregistration_ = deregistration;
        ++deregistration->outstanding;
        ++pendingReferences_;
      } else {
        receiveCallback_ = nullptr;
        receiveCallbackPaused_ = 0;
        if (receiveCallbackRunning_) {
          ++refsAfterCall_;
        } else {
          ++releaseNow;
        }
      }
    }
    if (wantDisconnect && disconnectCallback_) {
      if (disconnectCallbackRunning_ && !pthread_equal(disconnectCallbackThread_, self)) {
        disconnectDeregistration_ = deregistration;
        ++deregistration->outstanding;
        ++pendingReferences_;
      } else {
        disconnectCallback_ = nullptr;
        if (disconnectCallbackRunning_) {
          ++refsAfterCall_;
        } else {
          ++releaseNow;
        }
      }
    }
  }
  const bool waits = succeeded(s) && deregistration->outstanding > 0;
  lock_.unlock();
  if (!waits) delete deregistration;
  if (failed(s)) return done(s);
  for (uint32_t i = 0; i < releaseNow; ++i) release();
  if (waits) return kStatusSilPending;
  return done(kStatusSuccess);
}

// A callback call has returned: drops what waited for it and looks at the
// references again.
void CUnixConnectionSocket::finishCallbackCall(bool receiveKind) {
  lock_.lock();
  Deregistration* deregistration = nullptr;
  uint32_t references = 0;
  if (receiveKind) {
    receiveCallbackRunning_ = 0;
    deregistration = receiveDeregistration_;
    receiveDeregistration_ = nullptr;
    if (deregistration) {
      receiveCallback_ = nullptr;
      receiveCallbackPaused_ = 0;
      ++references;
    }
  } else {
    disconnectCallbackRunning_ = 0;
    deregistration = disconnectDeregistration_;
    disconnectDeregistration_ = nullptr;
    if (deregistration) {
      disconnectCallback_ = nullptr;
      ++references;
    }
  }
  if (!receiveCallbackRunning_ && !disconnectCallbackRunning_) {
    references += refsAfterCall_;
    refsAfterCall_ = 0;
  }
  bool completeNow = false;
  if (deregistration) completeNow = --deregistration->outstanding == 0;
  const ReleaseActions actions = releaseCheckLocked(refs_.load());
  lock_.unlock();
  runReleaseActions(actions);
  for (uint32_t i = 0; i < references; ++i) release();
  if (deregistration) {
    if (completeNow) {
      countEnd(&ConnectionSocketStats::numDeregisterEventCallbackOpsCompleted,
               &ConnectionSocketStats::numDeregisterEventCallbackOpsFailed, kStatusSuccess);
      deregistration->context->complete(kStatusSuccess, 0);
      delete deregistration;
    }
    leave(false);  // the deregistration's pending reference; may finish a close
  }
}

// --- readiness -------------------------------------------------------------------------------------------

uint32_t CUnixConnectionSocket::readinessCallback(uint32_t, void* context, uint32_t bits) {
  return static_cast<CUnixConnectionSocket*>(context)->onReadiness(bits);
}

// On the manager thread. The socket stays alive throughout: its close only
// finishes after the manager's release report, which comes on this thread.
uint32_t CUnixConnectionSocket::onReadiness(uint32_t bits) {
  if (bits & kReadyReleased) {
    readyForReleaseCallback();
    return 0;
  }
  // The manager took the socket error off the descriptor (reading it clears
  // it), so a later call would no longer see a reset: remember it here.
  const int error = readySocketError(bits);
  if (error != 0) {
    lock_.lock();
    pendingSocketError_ = error;
    if (error == ECONNRESET || error == ETIMEDOUT) resetSeen_ = 1;
    lock_.unlock();
  }
  uint32_t more = 0;
  if (bits & kReadyWritable) more |= onWritable();
  if (bits & kReadyReadable) {
    lock_.lock();
    readable_ = 1;
    const bool receiving = state_ >= kConnConnected && state_ <= kConnFinished;
    if (receiving) readArmed_ = 1;
    lock_.unlock();
    if (receiving) more |= runReceiveEngine();
  }
  if (bits & kReadyReset) onResetReport();
  return more;
}

uint32_t CUnixConnectionSocket::onWritable() {
  lock_.lock();
  switch (state_) {
    case kConnConstructing:
      state_ = kConnCreated;
      writable_ = 1;
      break;
    case kConnConnecting:
      lock_.unlock();
      completePendingConnectOperation();
      return 0;
    case kConnConnected:
    case kConnDisconnectWaitingForSends:
      writable_ = 1;
      writeArmed_ = 1;
      lock_.unlock();
      return runSendLoop();
    case kConnSendSideShut:
      writable_ = 1;
      lock_.unlock();
      judgeGracefulDisconnect();
      return 0;
    default:
      writable_ = 1;
      break;
  }
  lock_.unlock();
  return 0;
}

}  // namespace SILSock
