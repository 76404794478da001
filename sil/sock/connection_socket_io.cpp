// The stream socket's operations that move the connection and its data:
// connect, graceful and abortive disconnect, send, receive, the delivery of
// received bytes and disconnect events to the event callbacks, and what the
// socket does with a reset report. Queueing runs on the caller's thread
// under the socket lock; the send loop and the receive engine run on the
// ready-socket manager's thread, which serialises them per socket.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/heap.h"
#include "sil/sock/connection_socket.h"
#include "sil/sock/connection_socket_events.h"

namespace SILSock {

// What one read of the receive engine found.
struct CUnixConnectionSocket::ReadOutcome {
  bool keepReading = false;  // more may be waiting
  bool endOfStream = false;
  bool reset = false;
  bool declined = false;  // the receive callback paused
  bool handled = false;   // a request went back to wait for data; nothing more to do
  CUnixReceiveContext* request = nullptr;  // completes after the bookkeeping
  Status requestResult = kStatusSuccess;
};

namespace {

constexpr uint32_t kMaxSendIovecs = 20;
constexpr uint64_t kDiscardChunk = 1024;

enum PeekResult : int { kPeekData, kPeekEndOfStream, kPeekReset, kPeekWouldBlock, kPeekOther };

CUnixSendContext* sendOf(PAL::DListEntry* e) { return static_cast<OwnedLink<CUnixSendContext>*>(e)->owner; }
CUnixReceiveContext* receiveOf(PAL::DListEntry* e) {
  return static_cast<OwnedLink<CUnixReceiveContext>*>(e)->owner;
}

// Puts the items back in front of the list, in their order.
void prependList(PAL::DList* list, PAL::DList* items) {
  while (!items->empty()) PAL::DList::insertHead(list, PAL::DList::removeTail(items));
}

uint64_t remainingSegments(const CUnixSendContext* c) { return c->buffer->segmentCount() - c->segment; }

// The bytes of a send that went out: whole segments plus the current offset.
uint64_t sentBytes(const CUnixSendContext* c) {
  const iovec* segments = c->buffer->segments();
  uint64_t total = 0;
  const uint64_t whole = std::min<uint64_t>(c->segment, c->buffer->segmentCount());
  for (uint64_t i = 0; i <= whole; ++i) {
    const uint64_t add = i < whole ? segments[i].iov_len : c->offset;
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
  }
  return total;
}

uint64_t bufferLength(CUnixSGBuffer* buffer) {
  uint64_t length = 0;
  buffer->getLength(&length);
  return length;
}

bool isResetErrno(int error) { return error == ECONNABORTED || error == ECONNRESET || error == ETIMEDOUT; }

}  // namespace

// --- connect -----------------------------------------------------------------------------------

Status CUnixConnectionSocket::connect(const SilSockAddress* address, void* reserved, CCompletionContext* context) {
  if (!context && succeeded(constructionStatus_)) {
    return runSynchronously([&](CCompletionContext* c) { return connect(address, reserved, c); });
  }
  countProviderStarted(&ConnectionSocketStats::numConnectOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numConnectOpsStarted);
  auto done = [&](Status r) {
    return finishNow(&ConnectionSocketStats::numConnectOpsCompleted, &ConnectionSocketStats::numConnectOpsFailed,
                     context, r);
  };
  if (!address || reserved || !context->belongsToProvider(provider_)) return done(kStatusSilInvalidArg);
  if (silFamily(*address) != family_) return done(kStatusSilWrongFamily);
  auto* op = new (std::nothrow) CUnixConnectContext(this, context);
  if (!op || !op->isValid()) {
    delete op;
    return done(kStatusSilUnusable);
  }
  op->target = *address;
  op->address = silNetToBsdSockaddr(*address);
  lock_.lock();
  Status refusal = kStatusSuccess;
  if (state_ > kConnFinished) {
    refusal = kStatusSilCancelled;
  } else if (state_ == kConnConnecting || state_ == kConnCompletingConnect || pendingConnect_) {
    refusal = kStatusSilConnectInProgress;
  } else if (state_ >= kConnConnected) {
    refusal = kStatusSilAlreadyConnected;
  }
  if (failed(refusal)) {
    lock_.unlock();
    delete op;
    return done(refusal);
  }
  ++pendingReferences_;
  pendingConnect_ = op;
  lock_.unlock();
  launchPendingConnectOperation();
  return kStatusSilPending;
}

// Starts the queued connect. A socket that was not bound explicitly is
// connected as it is (the system binds it).
void CUnixConnectionSocket::launchPendingConnectOperation() {
  lock_.lock();
  if (state_ > kConnBound || !pendingConnect_) {
    lock_.unlock();
    return;
  }
  CUnixConnectContext* op = takePendingConnectLocked(kConnConnecting);
  pendingSocketError_ = 0;
  const int fd = fd_;
  lock_.unlock();
  const int r = ::connect(fd, &op->address.sa, op->address.length);
  const int error = r == 0 ? 0 : errno;
  trace().addressCall("launchPendingConnectOperation", "connect", fd, &op->target, r, error);
  if (r == 0) {
    finishConnect(op, readPeerAddress(fd));
  } else if (error != EAGAIN && error != EINPROGRESS) {
    finishConnect(op, silSockConnectErrnoToResult(error));
  } else if (requeueConnect(op, kConnConnecting)) {
    completePendingConnectOperation();
  }
}

// The queued connect becomes an active operation in the state (lock held).
// Writability seen before says nothing about the connect: it waits for a
// report that comes after.
CUnixConnectContext* CUnixConnectionSocket::takePendingConnectLocked(uint32_t state) {
  CUnixConnectContext* op = pendingConnect_;
  pendingConnect_ = nullptr;
  ++activeOperations_;
  op->active = 1;
  state_ = state;
  writable_ = 0;
  return op;
}

// Puts a connect still in progress back to wait for the next report, unless
// the socket left the state meanwhile (then it finishes). True when a
// writability report came meanwhile: look again.
bool CUnixConnectionSocket::requeueConnect(CUnixConnectContext* op, uint32_t expected) {
  lock_.lock();
  if (state_ != expected) {
    lock_.unlock();
    finishConnect(op, kStatusSilCancelled);
    return false;
  }
  state_ = kConnConnecting;
  dropActiveLocked();
  op->active = 0;
  pendingConnect_ = op;
  const bool reportedMeanwhile = writable_ != 0;
  writable_ = 0;
  lock_.unlock();
  return reportedMeanwhile;
}

// Write readiness while connecting: the connect's outcome is the socket
// error (handed over by the manager, or read here). A report that came
// before the handshake ended (the peer is not known yet) puts the connect
// back to wait for the next one.
void CUnixConnectionSocket::completePendingConnectOperation() {
  for (;;) {
    lock_.lock();
    if (state_ != kConnConnecting || !pendingConnect_) {
      writable_ = 1;
      lock_.unlock();
      return;
    }
    CUnixConnectContext* op = takePendingConnectLocked(kConnCompletingConnect);
    int error = pendingSocketError_;
    pendingSocketError_ = 0;
    const int fd = fd_;
    lock_.unlock();
    if (error == 0) {
      int soError = 0;
      socklen_t length = sizeof soError;
      const int r = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
      error = r == 0 ? soError : errno;
      trace().intOption("completePendingConnectOperation", false, fd, SOL_SOCKET, SO_ERROR, soError, r, errno);
    }
    if (error == EAGAIN || error == EINPROGRESS) {
      finishConnect(op, kStatusSilCancelled);
      return;
    }
    if (error != 0) {
      finishConnect(op, silSockConnectErrnoToResult(error));
      return;
    }
    const Status s = readPeerAddress(fd);
    if (s != kStatusSilNotConnected) {
      finishConnect(op, s);
      return;
    }
    if (!requeueConnect(op, kConnCompletingConnect)) return;
  }
}

// Records the peer of a connect that ended: kStatusSilNotConnected while the
// handshake is still going on.
Status CUnixConnectionSocket::readPeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int r = ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int error = errno;
  if (r != 0) {
    trace().addressCall("getRemoteAddress", "getpeername", fd, nullptr, r, error);
    return silSockErrnoToResult(error);
  }
  SilSockAddress peer{};
  sockAddressFromSockaddr(&peer, reinterpret_cast<const sockaddr*>(&address), length);
  trace().addressCall("getRemoteAddress", "getpeername", fd, &peer, r, 0);
  lock_.lock();
  remoteAddress_ = peer;
  lock_.unlock();
  return kStatusSuccess;
}

void CUnixConnectionSocket::finishConnect(CUnixConnectContext* op, Status result) {
  ReadyRequest* rearm = nullptr;
  lock_.lock();
  if (state_ == kConnConnecting || state_ == kConnCompletingConnect) {
    state_ = succeeded(result) ? kConnConnected : kConnFinished;
    // The report that completed the connect was the socket's writability.
    if (succeeded(result)) writable_ = 1;
    // Bytes a peer that speaks first sent while the connect was still
    // ending (its report came on the manager's thread while the connect
    // was completed on the caller's) were reported then, when nothing could
    // read them, and the kernel reports them no more: ask for the report
    // again, or they wait until the peer sends more, which it may never do
    // once the receive window is full.
    if (succeeded(result) && readable_ && !readArmed_ && failed(prepareArmLocked(kReadyReadable, &rearm))) {
      rearm = nullptr;
    }
  } else if (succeeded(result)) {
    // Reset, disconnected or closed while the connect ended.
    result = state_ == kConnDisconnected ? kStatusSilConnectionReset
                                         : connectionSocketGate(ConnectionGate::kSendQueue, state_);
  }
  lock_.unlock();
  countEnd(&ConnectionSocketStats::numConnectOpsCompleted, &ConnectionSocketStats::numConnectOpsFailed, result);
  op->completion->complete(result, 0);
  if (rearm) postArm(rearm, kReadyReadable);
  leave(op->active != 0);
  delete op;
}

// --- disconnect ----------------------------------------------------------------------------------

Status CUnixConnectionSocket::disconnect(void* reserved, uint32_t kind, CCompletionContext* context) {
  if (!context && succeeded(constructionStatus_)) {
    return runSynchronously([&](CCompletionContext* c) { return disconnect(reserved, kind, c); });
  }
  countProviderStarted(&ConnectionSocketStats::numDisconnectOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numDisconnectOpsStarted);
  if (reserved || kind > kDisconnectAbortive || !context->belongsToProvider(provider_)) {
    return finishNow(&ConnectionSocketStats::numDisconnectOpsCompleted,
                     &ConnectionSocketStats::numDisconnectOpsFailed, context, kStatusSilInvalidArg);
  }
  return kind == kDisconnectGraceful ? disconnectGraceful(context) : disconnectAbortive(context);
}

Status CUnixConnectionSocket::disconnectGraceful(CCompletionContext* context) {
  auto done = [&](Status r) {
    return finishNow(&ConnectionSocketStats::numDisconnectOpsCompleted,
                     &ConnectionSocketStats::numDisconnectOpsFailed, context, r);
  };
  auto* op = new (std::nothrow) CUnixGracefulDisconnectContext(this, context);
  if (op) op->record = heapNew<ReadyRequest>(fastHeap(), 0);
  if (!op || !op->isValid() || !op->record) {
    delete op;
    return done(kStatusSilUnusable);
  }
  lock_.lock();
  const Status refusal = connectionSocketGate(ConnectionGate::kSendQueue, state_);
  if (failed(refusal)) {
    lock_.unlock();
    delete op;
    return done(refusal);
  }
  ++pendingReferences_;
  gracefulDisconnect_ = op;
  state_ = kConnDisconnectWaitingForSends;
  const bool launch = queuedSends_ == 0;
  if (launch) state_ = kConnSendSideShut;
  lock_.unlock();
  // Otherwise the last queued send to complete launches it.
  if (launch) launchPendingGracefulDisconnectOperation();
  return kStatusSilPending;
}

namespace {
void freeRecord(ReadyRequest* request, void*) { heapDelete(request); }
}  // namespace

void CUnixConnectionSocket::launchPendingGracefulDisconnectOperation() {
  lock_.lock();
  CUnixGracefulDisconnectContext* op = gracefulDisconnect_;
  if (state_ != kConnSendSideShut || !op || op->active || op->shutdownIssued) {
    lock_.unlock();
    return;
  }
  op->active = 1;
  ++activeOperations_;
  ReadyRequest* record = op->record;
  op->record = nullptr;
  const int fd = fd_;
  lock_.unlock();
  const int r = ::shutdown(fd, SHUT_WR);
  const int error = errno;
  trace().call("launchPendingGracefulDisconnectOperation", "shutdown", fd, r, error);
  Status result = kStatusSilPending;
  if (r != 0) {
    heapDelete(record);
    if (error == ENOTCONN) {
      result = kStatusSilConnectionReset;
    } else if (error != EAGAIN && error != EINPROGRESS) {
      result = silSockErrnoToResult(error);
    }
  } else {
    lock_.lock();
    op->shutdownIssued = 1;
    MonitorEntry* entry = entry_;
    lock_.unlock();
    // The final state is judged on the next write readiness, which the arm
    // brings at once.
    ReadyManagerRef manager = provider_->getReadyManager();
    if (!entry || !manager || manager.publication() != registeredPublication_ ||
        silReadyManagerArm(manager.get(), entry, kReadyWritable, &freeRecord, nullptr, record) != kStatusSilPending) {
      heapDelete(record);
    }
  }
  settleGracefulDisconnect(result, true);
}

// Records the disconnect's outcome. The launcher finishes the disconnect
// when it is decided, or stops counting as active; anyone else finishes it
// only while the launcher is not at work.
void CUnixConnectionSocket::settleGracefulDisconnect(Status result, bool fromLauncher) {
  lock_.lock();
  CUnixGracefulDisconnectContext* op = gracefulDisconnect_;
  if (!op) {
    lock_.unlock();
    return;
  }
  if (op->result == kStatusSilPending) op->result = result;
  bool finish = false;
  bool leaveNow = false;
  if (fromLauncher) {
    if (op->result != kStatusSilPending) {
      finish = true;
    } else {
      op->active = 0;
      leaveNow = dropActiveLocked();
    }
  } else {
    finish = !op->active && op->result != kStatusSilPending;
  }
  if (finish) gracefulDisconnect_ = nullptr;
  lock_.unlock();
  if (leaveNow) leaveManager();
  if (finish) finishGracefulDisconnect(op, fromLauncher);
}

void CUnixConnectionSocket::finishGracefulDisconnect(CUnixGracefulDisconnectContext* op, bool active) {
  lock_.lock();
  if (state_ == kConnSendSideShut) state_ = succeeded(op->result) ? kConnFinished : kConnDisconnected;
  lock_.unlock();
  countEnd(&ConnectionSocketStats::numDisconnectOpsCompleted, &ConnectionSocketStats::numDisconnectOpsFailed,
           op->result);
  op->completion->complete(op->result, 0);
  leave(active);
  delete op;
}

// Write readiness after the send side was shut: done once the peer has
// taken every byte and the end of the stream.
void CUnixConnectionSocket::judgeGracefulDisconnect() {
  lock_.lock();
  const bool judge = gracefulDisconnect_ && gracefulDisconnect_->shutdownIssued;
  const int fd = fd_;
  lock_.unlock();
  if (!judge) return;
  const int finalState = getFinalSendState(fd);
  if (finalState == 1) {
    settleGracefulDisconnect(kStatusSuccess, false);
  } else if (finalState == 2) {
    const SyscallTrace t = trace();
    krv::evt::report(EV_ZAN_SIL_ABORTIVE_DISCONNECT_REASON_TCP_CLOSED, kEvtLevelDebug, t.loggerName());
    settleGracefulDisconnect(kStatusSilConnectionReset, false);
  }
}

// 0 keep waiting, 1 everything was taken by the peer, 2 the connection
// closed with bytes unsent. The TCP state comes from TCP_INFO, the bytes
// not yet acknowledged (the end of the stream included) from SIOCOUTQ.
int CUnixConnectionSocket::getFinalSendState(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  const int r = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
  int unsent = 0;
  const int q = r == 0 ? ::ioctl(fd, SIOCOUTQ, &unsent) : -1;
  trace().connectionInfo("getFinalSendState", fd, r == 0 ? q : r, static_cast<uint64_t>(unsent), errno);
  if (r != 0 || q != 0) return 0;
  if (info.tcpi_state == TCP_CLOSE && unsent != 0) return 2;
  if (unsent == 0) return 1;
  return 0;
}

Status CUnixConnectionSocket::disconnectAbortive(CCompletionContext* context) {
  auto* op = new (std::nothrow) CUnixAbortiveDisconnectContext(this, context);
  if (!op || !op->isValid()) {
    delete op;
    return finishNow(&ConnectionSocketStats::numDisconnectOpsCompleted,
                     &ConnectionSocketStats::numDisconnectOpsFailed, context, kStatusSilUnusable);
  }
  lock_.lock();
  const Status refusal = connectionSocketGate(ConnectionGate::kAbortiveDisconnect, state_);
  if (failed(refusal)) {
    lock_.unlock();
    delete op;
    return finishNow(&ConnectionSocketStats::numDisconnectOpsCompleted,
                     &ConnectionSocketStats::numDisconnectOpsFailed, context, refusal);
  }
  ++pendingReferences_;
  abortiveDisconnect_ = op;
  state_ = kConnAbortRequested;
  ++activeOperations_;  // the linger change below uses the descriptor
  const int fd = fd_;
  lock_.unlock();
  setAbortiveClose(fd);
  lock_.lock();
  const bool leaveNow = dropActiveLocked();
  lock_.unlock();
  // Otherwise the last operation to leave takes the socket out of the manager.
  if (leaveNow) leaveManager();
  return kStatusSilPending;
}

void CUnixConnectionSocket::setAbortiveClose(int fd) {
  const ::linger value{1, 0};
  const int r = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
  const int error = errno;
  trace().linger("setAbortiveClose", fd, 1, 0, r, error);
  if (r != 0) krv::evt::report(EV_ZAN_SIL_SOLINGER_FAIL, kEvtLevelDebug, error, fd);
}

void CUnixConnectionSocket::finishAbortiveDisconnect(CUnixAbortiveDisconnectContext* op) {
  countEnd(&ConnectionSocketStats::numDisconnectOpsCompleted, &ConnectionSocketStats::numDisconnectOpsFailed,
           kStatusSuccess);
  op->completion->complete(kStatusSuccess, 0);
  leave(false);
  delete op;
}

// --- reset reports -------------------------------------------------------------------------------

void CUnixConnectionSocket::onResetReport() {
  lock_.lock();
  bool probe = false;
  bool failAll = false;
  auto nobodyReceives = [this] {
    return receiveRequests_.empty() && !(receiveCallback_ && !receiveCallbackPaused_);
  };
  if (state_ >= kConnConnecting && state_ <= kConnDisconnectWaitingForSends) {
    state_ = kConnDisconnected;
    failAll = nobodyReceives();  // otherwise the receive path meets the reset
  } else if (state_ == kConnSendSideShut || state_ == kConnFinished) {
    probe = true;
  }
  const int fd = fd_;
  lock_.unlock();
  if (probe) {
    isConnectionReset(fd);
    lock_.lock();
    if (state_ == kConnSendSideShut || state_ == kConnFinished) {
      state_ = kConnDisconnected;
      failAll = nobodyReceives();
    }
    lock_.unlock();
  }
  if (failAll) {
    failEverything(kStatusSilConnectionReset);
    deliverDisconnectEvent(kDisconnectAbortive);
  }
}

void CUnixConnectionSocket::isConnectionReset(int fd) {
  msghdr message{};
  const ssize_t r = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  const int error = errno;
  trace().vectorIo("isConnectionReset", "sendmsg", fd, 0, 0, MSG_NOSIGNAL, true, r, error);
  if (r < 0 && (error == ECONNRESET || error == ETIMEDOUT)) {
    lock_.lock();
    resetSeen_ = 1;
    lock_.unlock();
  }
}

// --- failing and events ----------------------------------------------------------------------------

// Completes everything that waits with the code: the queued connect,
// receives and sends and the graceful disconnect (one whose launcher is at
// work gets the code as its result and is finished by the launcher).
void CUnixConnectionSocket::failEverything(Status code) {
  PAL::DList receives;
  PAL::DList sends;
  lock_.lock();
  CUnixConnectContext* connectOp = pendingConnect_;
  pendingConnect_ = nullptr;
  stashBlockLocked(&receiveBlock_);
  PAL::DList::appendList(&receives, &receiveRequests_);
  PAL::DList::appendList(&sends, &sendQueue_);
  CUnixGracefulDisconnectContext* graceful = gracefulDisconnect_;
  if (graceful) {
    if (graceful->result == kStatusSilPending) graceful->result = code;
    if (graceful->active) {
      graceful = nullptr;
    } else {
      gracefulDisconnect_ = nullptr;
    }
  }
  lock_.unlock();
  if (connectOp) finishConnect(connectOp, code);
  while (!receives.empty()) completeReceive(receiveOf(PAL::DList::removeHead(&receives)), code);
  while (!sends.empty()) completeSend(sendOf(PAL::DList::removeHead(&sends)), code);
  if (graceful) finishGracefulDisconnect(graceful, false);
}

// At most one disconnect event per socket; without a disconnect callback
// the first one is held until one registers.
void CUnixConnectionSocket::deliverDisconnectEvent(uint32_t kind) {
  lock_.lock();
  if (gracefulEventTaken_ || resetEventTaken_) {
    lock_.unlock();
    return;
  }
  if (!disconnectCallback_) {
    if (heldDisconnectEvent_ < 0) heldDisconnectEvent_ = static_cast<int32_t>(kind);
    lock_.unlock();
    return;
  }
  if (kind == kDisconnectGraceful) {
    gracefulEventTaken_ = 1;
  } else {
    resetEventTaken_ = 1;
  }
  const DisconnectCallback callback = disconnectCallback_;
  disconnectCallbackRunning_ = 1;
  disconnectCallbackThread_ = pthread_self();
  lock_.unlock();
  count(&ConnectionSocketStats::numDisconnectEventCallbacks, 1);
  callback(this, kind);
  finishCallbackCall(false);
}

// --- send ------------------------------------------------------------------------------------------

Status CUnixConnectionSocket::send(CSGBuffer* buffer, void* reserved, CCompletionContext* context) {
  if (!context && succeeded(constructionStatus_)) {
    return runSynchronously([&](CCompletionContext* c) { return send(buffer, reserved, c); });
  }
  countProviderStarted(&ConnectionSocketStats::numSendOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numSendOpsStarted);
  auto done = [&](Status r) {
    return finishNow(&ConnectionSocketStats::numSendOpsCompleted, &ConnectionSocketStats::numSendOpsFailed, context,
                     r);
  };
  CUnixSGBuffer* segments = requestBuffer(buffer, reserved, context);
  if (!segments) return done(kStatusSilInvalidArg);
  auto* op = new (std::nothrow) CUnixSendContext(this, segments, context);
  if (!op || !op->isValid()) {
    delete op;
    return done(kStatusSilUnusable);
  }
  const Status s = queueRequest(&op->link, kReadyWritable);
  if (failed(s) && s != kStatusSilPending) {
    delete op;
    return done(s);
  }
  return kStatusSilPending;
}

// Only the provider's general buffers carry the segments of a request.
CUnixSGBuffer* CUnixConnectionSocket::requestBuffer(CSGBuffer* buffer, void* reserved, CCompletionContext* context) {
  auto* segments = dynamic_cast<CUnixSGBuffer*>(buffer);
  if (!segments || reserved || !segments->belongsToProvider(provider_) || !context->belongsToProvider(provider_)) {
    return nullptr;
  }
  return segments;
}

// Queues a send (direction writable) or a receive (readable) behind its
// gate. When the manager reported the direction ready before and nobody
// asked for it since, the kernel will not report it again: ask the manager.
Status CUnixConnectionSocket::queueRequest(PAL::DListEntry* link, uint32_t direction) {
  const bool sending = direction == kReadyWritable;
  ReadyRequest* record = nullptr;
  lock_.lock();
  Status refusal = connectionSocketGate(sending ? ConnectionGate::kSendQueue : ConnectionGate::kReceiveQueue, state_);
  const bool ready = sending ? writable_ && !writeArmed_ : readable_ && !readArmed_;
  if (succeeded(refusal) && ready) refusal = prepareArmLocked(direction, &record);
  if (failed(refusal)) {
    lock_.unlock();
    return refusal;
  }
  ++pendingReferences_;
  if (sending) ++queuedSends_;
  PAL::DList::insertTail(sending ? &sendQueue_ : &receiveRequests_, link);
  lock_.unlock();
  if (record) postArm(record, direction);
  return kStatusSilPending;
}

// Write readiness while connected: sends queued requests until the kernel
// would block. Up to 20 segments of several requests go out in one sendmsg;
// a request that did not go out whole returns to the front of the queue.
uint32_t CUnixConnectionSocket::runSendLoop() {
  PAL::DList failures;
  lock_.lock();
  writable_ = 0;
  const Status refusal = connectionSocketGate(ConnectionGate::kSendExecution, state_);
  if (failed(refusal) || sendQueue_.empty()) {
    if (failed(refusal)) {
      PAL::DList::appendList(&failures, &sendQueue_);
    } else {
      writable_ = 1;
    }
    writeArmed_ = 0;
    lock_.unlock();
    while (!failures.empty()) completeSend(sendOf(PAL::DList::removeHead(&failures)), refusal);
    return 0;
  }
  PAL::DList batch;
  uint64_t segments = 0;
  while (!sendQueue_.empty() && segments < kMaxSendIovecs) {
    PAL::DListEntry* e = PAL::DList::removeHead(&sendQueue_);
    PAL::DList::insertTail(&batch, e);
    segments += remainingSegments(sendOf(e));
  }
  ++activeOperations_;
  const int fd = fd_;
  lock_.unlock();

  PAL::DList finished;
  Status result;
  do {
    result = executeSendRequests(fd, &batch, &finished);
  } while (result == kStatusSilInterrupted && !batch.empty());

  lock_.lock();
  prependList(&sendQueue_, &batch);
  bool more = false;
  if (result == kStatusSilPending) {
    writeArmed_ = 0;  // the kernel reports writability again
  } else {
    writable_ = 1;
    more = !sendQueue_.empty() && succeeded(connectionSocketGate(ConnectionGate::kSendExecution, state_));
    if (!more) writeArmed_ = 0;
  }
  const bool leaveNow = dropActiveLocked();
  lock_.unlock();
  if (leaveNow) leaveManager();
  // The last finished request carries the result of the call that finished
  // it; the others went out whole before it.
  while (!finished.empty()) {
    CUnixSendContext* c = sendOf(PAL::DList::removeHead(&finished));
    const bool last = finished.empty();
    completeSend(c, last && result != kStatusSilPending ? result : kStatusSuccess);
  }
  return more ? kReadyWritable : 0;
}

// One sendmsg over the batch. Fully sent requests move to `finished`; on a
// failure the first request of the batch moves there. Results: 0 (all
// offered went out), kStatusSilInterrupted (the kernel took less),
// kStatusSilPending (would block) or the failure.
Status CUnixConnectionSocket::executeSendRequests(int fd, PAL::DList* batch, PAL::DList* finished) {
  iovec vectors[kMaxSendIovecs];
  uint32_t count = 0;
  uint64_t offered = 0;
  for (PAL::DListEntry* e = batch->next; e != batch && count < kMaxSendIovecs; e = e->next) {
    const CUnixSendContext* c = sendOf(e);
    const iovec* segments = c->buffer->segments();
    for (uint64_t i = c->segment; i < c->buffer->segmentCount() && count < kMaxSendIovecs; ++i) {
      const uint64_t skip = i == c->segment ? c->offset : 0;
      vectors[count].iov_base = static_cast<uint8_t*>(segments[i].iov_base) + skip;
      vectors[count].iov_len = segments[i].iov_len - skip;
      offered += vectors[count].iov_len;
      ++count;
    }
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  const ssize_t r = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  const int error = errno;
  trace().io("executeSendRequests", "sendmsg", fd, offered, true, r, error);
  if (r < 0) {
    if (error == EAGAIN || error == EWOULDBLOCK) return kStatusSilPending;
    Status s;
    lock_.lock();
    if (error == ECONNRESET) resetSeen_ = 1;
    // The manager may have taken the reset off the descriptor already: the
    // kernel then only says the pipe is broken.
    if (error == EPIPE) {
      s = resetSeen_ ? kStatusSilConnectionReset : kStatusSilNotConnected;
    } else if (error == ETIMEDOUT) {
      s = kStatusSilConnectionReset;
    } else {
      s = silSockErrnoToResult(error);
    }
    lock_.unlock();
    PAL::DList::insertTail(finished, PAL::DList::removeHead(batch));
    return s;
  }
  // Apply the count to the requests in order, over the segments offered.
  uint64_t left = static_cast<uint64_t>(r);
  uint32_t vectorsLeft = count;
  while (!batch->empty() && vectorsLeft > 0) {
    CUnixSendContext* c = sendOf(batch->next);
    const iovec* segments = c->buffer->segments();
    bool partial = false;
    while (c->segment < c->buffer->segmentCount() && vectorsLeft > 0) {
      const uint64_t rest = segments[c->segment].iov_len - c->offset;
      if (left < rest) {
        c->offset += left;
        left = 0;
        partial = true;
        break;
      }
      left -= rest;
      ++c->segment;
      c->offset = 0;
      --vectorsLeft;
    }
    if (partial) return kStatusSilInterrupted;
    if (c->segment < c->buffer->segmentCount()) break;  // the rest was not offered
    PAL::DList::insertTail(finished, PAL::DList::removeHead(batch));
  }
  return kStatusSuccess;
}

void CUnixConnectionSocket::completeSend(CUnixSendContext* op, Status result) {
  const uint64_t bytes = succeeded(result) ? sentBytes(op) : 0;
  count(&ConnectionSocketStats::numSendOpsCompleted, 1, &ConnectionSocketStats::numSendOpsFailed,
        failed(result) ? 1 : 0, &ConnectionSocketStats::numSendBytesTransferred, bytes);
  op->completion->complete(result, bytes);
  lock_.lock();
  --queuedSends_;
  bool launch = false;
  if (queuedSends_ == 0 && state_ == kConnDisconnectWaitingForSends) {
    state_ = kConnSendSideShut;
    launch = true;
  }
  lock_.unlock();
  if (launch) launchPendingGracefulDisconnectOperation();
  leave(false);
  delete op;
}

// --- receive -----------------------------------------------------------------------------------------

Status CUnixConnectionSocket::receive(CSGBuffer* buffer, void* reserved, CCompletionContext* context,
                                      uint64_t* bytes) {
  if (bytes) *bytes = 0;
  if (!context && succeeded(constructionStatus_)) {
    return runSynchronously([&](CCompletionContext* c) { return receive(buffer, reserved, c, bytes); });
  }
  countProviderStarted(&ConnectionSocketStats::numReceiveOpsStarted);
  if (failed(constructionStatus_)) {
    if (context) context->complete(kStatusSilUnusable, 0);
    return kStatusSilUnusable;
  }
  countSocketStarted(&ConnectionSocketStats::numReceiveOpsStarted);
  auto done = [&](Status r) {
    return finishNow(&ConnectionSocketStats::numReceiveOpsCompleted, &ConnectionSocketStats::numReceiveOpsFailed,
                     context, r);
  };
  CUnixSGBuffer* segments = requestBuffer(buffer, reserved, context);
  if (!segments) return done(kStatusSilInvalidArg);
  auto* op = new (std::nothrow) CUnixReceiveContext(this, segments, context, bytes);
  if (!op || !op->isValid()) {
    delete op;
    return done(kStatusSilUnusable);
  }
  const Status s = queueRequest(&op->link, kReadyReadable);
  if (failed(s) && s != kStatusSilPending) {
    delete op;
    return done(s);
  }
  return kStatusSilPending;
}

// Read readiness while connected: serves one consumer, the first queued
// receive request or else the receive callback, and reports whether it wants
// to read again.
uint32_t CUnixConnectionSocket::runReceiveEngine() {
  PAL::DList failures;
  lock_.lock();
  const Status refusal = connectionSocketGate(ConnectionGate::kReceiveExecution, state_);
  if (failed(refusal)) {
    PAL::DList::appendList(&failures, &receiveRequests_);
    readArmed_ = 0;
    lock_.unlock();
    while (!failures.empty()) completeReceive(receiveOf(PAL::DList::removeHead(&failures)), refusal);
    return 0;
  }
  const bool peerGone = state_ == kConnDisconnected;
  ReceiveBlockView block = receiveBlock_;
  receiveBlock_ = ReceiveBlockView();
  CUnixReceiveContext* request = nullptr;
  bool callback = false;
  if (!receiveRequests_.empty()) {
    request = receiveOf(PAL::DList::removeHead(&receiveRequests_));
    ++activeOperations_;
    request->active = 1;
    receiveCallbackPaused_ = 0;
  } else if (receiveCallback_ && !receiveCallbackPaused_) {
    callback = true;
  }
  const int fd = fd_;
  lock_.unlock();
  ReadOutcome outcome;
  if (request) {
    outcome = executeOneReceiveRequest(fd, request, &block);
  } else if (callback) {
    outcome = processOneReceiveCallback(fd, &block);
  } else {
    outcome = checkWithoutConsumer(fd, &block, peerGone);
  }
  if (outcome.handled) return 0;
  return afterRead(outcome, &block);
}

CUnixConnectionSocket::ReadOutcome CUnixConnectionSocket::executeOneReceiveRequest(int fd,
                                                                                   CUnixReceiveContext* request,
                                                                                   ReceiveBlockView* block) {
  ReadOutcome o;
  o.request = request;
  if (block->end > block->begin) {
    // Bytes read for the callback and not taken come first.
    const uint64_t n = std::min<uint64_t>(bufferLength(request->buffer), block->end - block->begin);
    request->buffer->copyIn(block->data + block->begin, n);
    block->begin += static_cast<uint32_t>(n);
    request->bytes = n;
    o.keepReading = true;
    return o;
  }
  msghdr* message = request->buffer->messageHeader();
  const uint64_t total = bufferLength(request->buffer);
  const ssize_t r = ::recvmsg(fd, message, 0);
  const int error = errno;
  trace().vectorIo("executeOneReceiveRequest", "recvmsg", fd, message->msg_iovlen, total, 0, false, r, error);
  if (r < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
    // Nothing to read: the request waits for the next report.
    lock_.lock();
    const Status refusal = connectionSocketGate(ConnectionGate::kReceiveExecution, state_);
    request->active = 0;
    if (succeeded(refusal)) PAL::DList::insertHead(&receiveRequests_, &request->link);
    receiveBlock_ = *block;
    readable_ = 0;
    readArmed_ = 0;
    const bool leaveNow = dropActiveLocked();
    lock_.unlock();
    if (leaveNow) leaveManager();
    if (failed(refusal)) completeReceive(request, refusal);
    o.handled = true;
    return o;
  }
  if (r < 0) {
    o.requestResult = silSockErrnoToResult(error);
    o.reset = o.requestResult == kStatusSilConnectionReset;
    return o;
  }
  if (r > 0) {
    request->bytes = static_cast<uint64_t>(r);
    o.keepReading = true;
    return o;
  }
  if (total == 0) {
    // A zero-length receive is a readiness signal.
    o.keepReading = true;
    return o;
  }
  lock_.lock();
  const bool reset = resetSeen_ != 0;
  lock_.unlock();
  if (reset) {
    o.requestResult = kStatusSilConnectionReset;
    o.reset = true;
  } else {
    o.endOfStream = true;
  }
  return o;
}

CUnixConnectionSocket::ReadOutcome CUnixConnectionSocket::processOneReceiveCallback(int fd,
                                                                                    ReceiveBlockView* block) {
  ReadOutcome o;
  if (block->end <= block->begin) {
    const int64_t waiting = getRecvBytesWaiting(fd);
    if (waiting < 0) {
      o.keepReading = true;
      return o;
    }
    lock_.lock();
    const uint64_t chunk = receiveChunkSize_;
    lock_.unlock();
    const uint64_t n = std::min<uint64_t>(waiting > 0 ? static_cast<uint64_t>(waiting) : 1, chunk);
    if (!ensureBlock(block, n)) return o;  // no memory: try again on the next report
    const ssize_t r = ::read(fd, block->data, n);
    const int error = errno;
    trace().io("processOneReceiveCallback", "read", fd, n, false, r, error);
    if (r > 0) {
      block->begin = 0;
      block->end = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(r), block->capacity));
    } else if (r == 0) {
      lock_.lock();
      const bool reset = resetSeen_ != 0;
      lock_.unlock();
      const int peek = reset ? static_cast<int>(kPeekReset) : isEOF(fd);
      o.endOfStream = peek == kPeekEndOfStream;
      o.reset = peek == kPeekReset;
      o.keepReading = peek == kPeekData || peek == kPeekOther;
      return o;
    } else {
      o.reset = isResetErrno(error);
      return o;
    }
  }
  lock_.lock();
  const ConnectionReceiveCallback callback = receiveCallbackPaused_ ? nullptr : receiveCallback_;
  if (callback) {
    receiveCallbackRunning_ = 1;
    receiveCallbackThread_ = pthread_self();
  }
  lock_.unlock();
  o.keepReading = true;
  if (!callback) return o;  // deregistered meanwhile: the bytes wait
  const uint64_t held = block->end - block->begin;
  count(&ConnectionSocketStats::numReceiveEventCallbacks, 1);
  CUnixSGRecvBuffer view(provider_, block);
  uint64_t consumed = 0;
  const Status r = callback(this, 0, &view, 1, &consumed);
  consumed = std::min(consumed, held);
  count(&ConnectionSocketStats::numReceiveEventCallbackBytes, consumed);
  block->begin += static_cast<uint32_t>(consumed);
  o.declined = r == kStatusSilReceiveDeclined;
  finishCallbackCall(true);
  return o;
}

CUnixConnectionSocket::ReadOutcome CUnixConnectionSocket::checkWithoutConsumer(int fd, ReceiveBlockView* block,
                                                                               bool peerGone) {
  ReadOutcome o;
  if (peerGone && block->data) {
    // Nobody will take what is left of a connection that is gone.
    if (isEOF(fd) != kPeekEndOfStream) discardReceivedData(fd);
    block->begin = block->end = 0;
    o.reset = true;
    return o;
  }
  if (block->end > block->begin) {
    o.keepReading = true;
    return o;
  }
  const int peek = isEOF(fd);
  o.endOfStream = peek == kPeekEndOfStream;
  o.reset = peek == kPeekReset;
  o.keepReading = peek == kPeekData || peek == kPeekOther;
  return o;
}

// The bookkeeping after a read: the end-of-stream event, the block, the
// readiness flags, and the failing of everything on a reset.
uint32_t CUnixConnectionSocket::afterRead(const ReadOutcome& o, ReceiveBlockView* block) {
  PAL::DList failures;
  lock_.lock();
  const Status refusal = connectionSocketGate(ConnectionGate::kReceiveExecution, state_);
  if (failed(refusal)) PAL::DList::appendList(&failures, &receiveRequests_);
  const bool deliverEnd = o.endOfStream && !endOfStreamDelivered_;
  if (deliverEnd) endOfStreamDelivered_ = 1;
  bool failAll = false;
  uint32_t more = 0;
  if (!o.reset) {
    if (o.declined) receiveCallbackPaused_ = 1;
    if (block->end > block->begin) {
      receiveBlock_ = *block;
    } else {
      stashBlockLocked(block);
    }
    // After the end of the stream a later receive still learns of it.
    readable_ = o.keepReading || o.endOfStream ? 1 : 0;
    if (state_ == kConnDisconnected && (endOfStreamDelivered_ || !o.keepReading)) {
      failAll = true;
      readArmed_ = 0;
    } else if (o.keepReading &&
               (!receiveRequests_.empty() || (receiveCallback_ && !receiveCallbackPaused_)) &&
               !disconnectCallbackRunning_) {
      more = kReadyReadable;
    } else {
      readArmed_ = 0;
    }
  } else {
    stashBlockLocked(block);
    if (state_ < kConnCloseRequested) state_ = kConnDisconnected;
    failAll = true;
    readable_ = 0;
    readArmed_ = 0;
  }
  lock_.unlock();
  while (!failures.empty()) completeReceive(receiveOf(PAL::DList::removeHead(&failures)), refusal);
  if (deliverEnd) deliverDisconnectEvent(kDisconnectGraceful);
  if (o.request) completeReceive(o.request, o.requestResult);
  if (failAll) {
    failEverything(kStatusSilConnectionReset);
    deliverDisconnectEvent(kDisconnectAbortive);
  }
  return more;
}

void CUnixConnectionSocket::completeReceive(CUnixReceiveContext* op, Status result) {
  const uint64_t bytes = succeeded(result) ? op->bytes : 0;
  if (succeeded(result) && op->callerBytes) *op->callerBytes = bytes;
  count(&ConnectionSocketStats::numReceiveOpsCompleted, 1, &ConnectionSocketStats::numReceiveOpsFailed,
        failed(result) ? 1 : 0, &ConnectionSocketStats::numReceiveBytesTransferred, bytes);
  op->completion->complete(result, bytes);
  leave(op->active != 0);
  delete op;
}

// Makes the (empty) block hold at least `size` bytes: itself, the spare
// block, or a new block of exactly that size.
bool CUnixConnectionSocket::ensureBlock(ReceiveBlockView* block, uint64_t size) {
  block->begin = block->end = 0;
  if (block->data && block->capacity >= size) return true;
  lock_.lock();
  ReceiveBlock spare = spareBlock_;
  if (spare.data && spare.capacity >= size) spareBlock_ = ReceiveBlock();
  lock_.unlock();
  if (spare.data && spare.capacity >= size) {
    if (block->data) {
      ReceiveBlockView old = *block;
      lock_.lock();
      stashBlockLocked(&old);
      lock_.unlock();
    }
    block->data = spare.data;
    block->capacity = spare.capacity;
    return true;
  }
  heapFree(block->data);
  *block = ReceiveBlockView();
  auto* data = static_cast<uint8_t*>(heapAlloc(fastHeap(), size, kHeapNoZero));
  if (!data) return false;
  block->data = data;
  block->capacity = size;
  return true;
}

// Keeps an emptied block for reuse: the larger of it and the spare stays.
void CUnixConnectionSocket::stashBlockLocked(ReceiveBlockView* block) {
  if (!block->data) return;
  if (!spareBlock_.data || block->capacity > spareBlock_.capacity) {
    heapFree(spareBlock_.data);
    spareBlock_ = ReceiveBlock{block->data, block->capacity};
  } else {
    heapFree(block->data);
  }
  *block = ReceiveBlockView();
}

// Peeks one byte: whether the stream ended, was reset, or holds data.
int CUnixConnectionSocket::isEOF(int fd) {
  uint8_t byte = 0;
  iovec vector{&byte, 1};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  const ssize_t r = ::recvmsg(fd, &message, MSG_PEEK);
  const int error = errno;
  trace().vectorIo("isEOF", "recvmsg", fd, 1, 1, MSG_PEEK, false, r, error);
  if (r > 0) return kPeekData;
  if (r == 0) {
    lock_.lock();
    const bool reset = resetSeen_ != 0;
    lock_.unlock();
    return reset ? kPeekReset : kPeekEndOfStream;
  }
  if (isResetErrno(error) || error == ENOTCONN) return kPeekReset;
  if (error == EAGAIN || error == EWOULDBLOCK) return kPeekWouldBlock;
  return kPeekOther;
}

void CUnixConnectionSocket::discardReceivedData(int fd) {
  uint8_t sink[kDiscardChunk];
  for (;;) {
    const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
    trace().io("discardReceivedData", "recv", fd, sizeof sink, false, r, errno);
    if (r <= 0) return;
  }
}

int64_t CUnixConnectionSocket::getRecvBytesWaiting(int fd) {
  int waiting = 0;
  const int r = ::ioctl(fd, FIONREAD, &waiting);
  const int error = errno;
  trace().bytesWaiting("getRecvBytesWaiting", fd, r, waiting, error);
  return r == 0 ? waiting : -1;
}

}  // namespace SILSock
