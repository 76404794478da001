// The datagram socket's data paths: the send queue and its send loop, the
// receive callback, the readiness callback and the receive path.
//
// Sends are queued in order and sent by one thread at a time: the caller's
// thread when the descriptor is writable, else the manager thread when it
// reports writability, one datagram per report. The manager watches for
// writability only while a send waits for room (a datagram socket is
// nearly always writable, and every datagram that leaves would otherwise
// report it again). Every queued send completes
// through its context, never through the return value. Receives run on the
// manager thread: a class that knows its largest datagram (UDP) takes up to
// 16 per readiness call with one system call, into blocks that thread
// reuses; with a fixed receive size of at most 1500 bytes, into buffers on
// the thread's stack; otherwise one datagram per call, of the size the
// system reports. A socket whose datagrams the system stamps (ICMP) hands
// each one's receive time on with its buffer, taken from the real-time
// clock of the stamp to the monotonic one by the offset between the two
// read together, so the receive callback's own delay never counts.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "core/clock.h"
#include "base/ip/sockaddr.h"
#include "sil/sock/datagram_socket.h"
#include "sil/sock/synchronous_completion.h"

namespace SILSock {

namespace {

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Errors with which a read reports (and clears) a socket error that an ICMP
// message left on the socket; datagrams may still wait behind it.
bool isReportedSocketError(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ETIMEDOUT:
    case EPROTO:
    case ENOPROTOOPT:
    case EACCES:
    case EPERM:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

CUnixSendDatagramContext* datagramSendOf(PAL::DListEntry* link) {
  return containerOf<CUnixSendDatagramContext, &CUnixSendDatagramContext::link>(link);
}

}  // namespace

// --- sending ------------------------------------------------------------------------------------------

Status CUnixDatagramSocket::sendTo(CSGBuffer* buffer, void* reserved, const SilSockAddress* address,
                                   uint32_t controlLength, const void* control, CCompletionContext* context) {
  return submitSend(true, buffer, reserved, address, controlLength, control, context);
}

Status CUnixDatagramSocket::send(CSGBuffer* buffer, void* reserved, CCompletionContext* context) {
  return submitSend(false, buffer, reserved, nullptr, 0, nullptr, context);
}

Status CUnixDatagramSocket::failSend(bool toAddress, CCompletionContext* context, Status status) {
  if (toAddress) {
    count(&DatagramSocketStats::numSendToOpsCompleted, 1, &DatagramSocketStats::numSendToOpsFailed, 1);
  } else {
    count(&DatagramSocketStats::numSendOpsCompleted, 1, &DatagramSocketStats::numSendOpsFailed, 1);
  }
  if (context) context->complete(status, 0);
  return status;
}

Status CUnixDatagramSocket::submitSend(bool toAddress, CSGBuffer* buffer, void* reserved,
                                       const SilSockAddress* address, uint32_t controlLength, const void* control,
                                       CCompletionContext* context) {
  count(toAddress ? &DatagramSocketStats::numSendToOpsStarted : &DatagramSocketStats::numSendOpsStarted, 1);
  // Only the provider's general buffers can be sent: they hold the segments
  // as the system takes them.
  auto* segments = buffer && buffer->belongsToProvider(provider_) ? dynamic_cast<CUnixSGBuffer*>(buffer) : nullptr;
  if (!segments || reserved || (toAddress && !address) || (controlLength && !control) ||
      controlLength > CUnixSendDatagramContext::kControlMax) {
    return failSend(toAddress, context, kStatusSilInvalidArg);
  }
  if (toAddress && silFamily(*address) != family_) return failSend(toAddress, context, kStatusSilWrongFamily);
  if (context) return queueAndSend(toAddress, segments, address, controlLength, control, context);
  // Synchronous: the same submission with an event context, waited for.
  SynchronousCompletion sync(provider_);
  if (failed(sync.status())) return failSend(toAddress, nullptr, sync.status());
  queueAndSend(toAddress, segments, address, controlLength, control, sync.context());
  return sync.wait();
}

Status CUnixDatagramSocket::queueAndSend(bool toAddress, CUnixSGBuffer* segments, const SilSockAddress* address,
                                         uint32_t controlLength, const void* control, CCompletionContext* context) {
  if (!context->belongsToProvider(provider_)) return failSend(toAddress, context, kStatusSilInvalidArg);
  CUnixSendDatagramContext* send =
      toAddress ? new (std::nothrow) CUnixSendToContext(this, segments, context, *address)
                : new (std::nothrow) CUnixSendDatagramContext(this, segments, context);
  if (!send || !send->isValid()) {
    delete send;
    return failSend(toAddress, context, kStatusSilUnusable);
  }
  if (controlLength) std::memcpy(send->control, control, controlLength);
  send->controlLength = controlLength;
  const Status queued = queueSend(send);
  if (queued == kStatusSuccess) {
    runSendLoop();
    return kStatusSilPending;
  }
  if (queued == kStatusSilPending) return kStatusSilPending;
  delete send;
  return failSend(toAddress, context, queued);
}

// Appends the send under the lock, capturing the option values of now:
// 0 when the caller should run the send loop, kStatusSilPending when
// another sender or the manager will send it, else the failure.
Status CUnixDatagramSocket::queueSend(CUnixSendDatagramContext* send) {
  bool writable = false;
  const Status s = beginOperation([&] {
    captureOptions(send);
    PAL::DList::insertTail(&sendQueue_, &send->link);
    writable = writable_;
    return kStatusSuccess;
  });
  if (failed(s)) return s;
  return writable ? kStatusSuccess : kStatusSilPending;
}

// Takes the next queued send, making this thread the sender. Null when
// another thread sends (with testSending), when closing (noted) or when the
// queue is empty (the socket is writable again).
CUnixSendDatagramContext* CUnixDatagramSocket::takeNextSend(bool testSending, bool* closingNoted) {
  CUnixSendDatagramContext* send = nullptr;
  bool unwatch = false;
  lock_.lock();
  if (testSending && sending_) {
    lock_.unlock();
    return nullptr;
  }
  sending_ = true;
  writable_ = false;
  if (closeContext_) {
    *closingNoted = true;
    sending_ = false;
  } else if (sendQueue_.empty()) {
    writable_ = true;
    sending_ = false;
    unwatch = wantWritable_;
    wantWritable_ = false;
  } else {
    send = datagramSendOf(PAL::DList::removeHead(&sendQueue_));
  }
  lock_.unlock();
  if (unwatch) updateWritableWatch();
  return send;
}

// After a send that would block: true when the descriptor became writable
// meanwhile (send the same datagram again); otherwise the datagram goes
// back to the head of the queue and this thread stops sending.
bool CUnixDatagramSocket::requeueAfterWouldBlock(CUnixSendDatagramContext* send, bool* closingNoted) {
  lock_.lock();
  if (!closeContext_ && writable_) {
    writable_ = false;
    lock_.unlock();
    return true;
  }
  if (closeContext_) *closingNoted = true;
  PAL::DList::insertHead(&sendQueue_, &send->link);
  sending_ = false;
  const bool watch = !wantWritable_;
  wantWritable_ = true;
  lock_.unlock();
  if (watch) updateWritableWatch();
  return false;
}

// Brings the manager's writable watch of the descriptor to what the socket
// wants now: on while a send waits for room, off otherwise. The watch lock
// orders the system calls, so the last one made is always the one wanted
// last; the operation keeps the descriptor open and registered meanwhile.
void CUnixDatagramSocket::updateWritableWatch() {
  if (failed(beginOperation())) return;  // closing: the queued sends fail anyway
  watchLock_.lock();
  lock_.lock();
  const bool want = wantWritable_;
  MonitorEntry* handle = handle_;
  lock_.unlock();
  if (want != watchingWritable_ && handle) {
    ReadyManagerRef manager = provider_->getReadyManager();
    if (manager && manager.publication() == managerPublication_ &&
        succeeded(silReadyManagerWatchWritable(manager.get(), descriptor_.load(), handle, want))) {
      watchingWritable_ = want;
    }
  }
  watchLock_.unlock();
  endOperation();
}

Status CUnixDatagramSocket::sendOne(CUnixSendDatagramContext* send, uint64_t* bytes) {
  *bytes = 0;
  const msghdr* segments = send->buffer->messageHeader();
  msghdr message{};
  message.msg_iov = segments->msg_iov;
  message.msg_iovlen = segments->msg_iovlen;
  send->setDestination(&message);
  if (send->controlLength) {
    message.msg_control = send->control;
    message.msg_controllen = send->controlLength;
  }
  applyCapturedOptions(send);
  const ssize_t sent = sendMessage(descriptor_.load(), &message, MSG_NOSIGNAL);
  if (sent >= 0) {
    *bytes = static_cast<uint64_t>(sent);
    return kStatusSuccess;
  }
  const int error = errno;
  if (wouldBlock(error)) return kStatusSilPending;
  if (error == EDESTADDRREQ || error == ENOTCONN) return kStatusSilNotConnected;
  if (error == ENETDOWN) return kStatusSilNetDown;
  return silSockErrnoToResult(error);
}

void CUnixDatagramSocket::completeSend(CUnixSendDatagramContext* send, Status status, uint64_t bytes) {
  send->countCompletion(provider_, this, failed(status), bytes);
  send->completion->complete(status, bytes);
  // The operation ends while the record still holds its socket reference,
  // which may be the last one.
  endOperation();
  delete send;
}

void CUnixDatagramSocket::failQueuedSends() {
  PAL::DList taken;
  lock_.lock();
  PAL::DList::appendList(&taken, &sendQueue_);
  lock_.unlock();
  while (!taken.empty()) completeSend(datagramSendOf(PAL::DList::removeHead(&taken)), kStatusSilCancelled, 0);
}

// Sends the datagram, again while the descriptor became writable meanwhile;
// kStatusSilPending when it would block and went back to the queue.
Status CUnixDatagramSocket::sendOrRequeue(CUnixSendDatagramContext* send, uint64_t* bytes, bool* closingNoted) {
  for (;;) {
    const Status s = sendOne(send, bytes);
    if (s != kStatusSilPending || !requeueAfterWouldBlock(send, closingNoted)) return s;
  }
}

// The send loop of a caller's thread.
void CUnixDatagramSocket::runSendLoop() {
  bool closingNoted = false;
  CUnixSendDatagramContext* send = takeNextSend(true, &closingNoted);
  while (send) {
    uint64_t bytes = 0;
    const Status s = sendOrRequeue(send, &bytes, &closingNoted);
    if (s == kStatusSilPending) break;
    CUnixSendDatagramContext* next = takeNextSend(false, &closingNoted);
    completeSend(send, s, bytes);
    send = next;
  }
  if (closingNoted) failQueuedSends();
}

// On the manager thread when the descriptor became writable: at most one
// datagram; true when more are queued.
bool CUnixDatagramSocket::executeSendRequests() {
  bool closingNoted = false;
  bool more = false;
  CUnixSendDatagramContext* send = takeNextSend(true, &closingNoted);
  uint64_t bytes = 0;
  const Status s = send ? sendOrRequeue(send, &bytes, &closingNoted) : kStatusSilPending;
  if (s != kStatusSilPending) {
    bool unwatch = false;
    lock_.lock();
    writable_ = true;
    sending_ = false;
    if (closeContext_) {
      closingNoted = true;
    } else {
      more = !sendQueue_.empty();
    }
    if (!more) {
      unwatch = wantWritable_;
      wantWritable_ = false;
    }
    lock_.unlock();
    if (unwatch) updateWritableWatch();
    completeSend(send, s, bytes);
  }
  if (closingNoted) failQueuedSends();
  return more;
}

// --- receive callback --------------------------------------------------------------------------------

Status CUnixDatagramSocket::registerEventCallbacks(DatagramReceiveCallback callback) {
  count(&DatagramSocketStats::numRegisterEventCallbacksOpsStarted, 1);
  Status s = callback ? addRef() : kStatusSilInvalidArg;
  if (succeeded(s)) {
    lock_.lock();
    if (pendingDeregistration_ || callback_) {
      s = kStatusSilAlreadyRegistered;
    } else if (closeContext_) {
      s = kStatusSilCancelled;
    } else {
      callback_ = callback;  // keeps the reference just taken
    }
    lock_.unlock();
    if (failed(s)) release();
  }
  countResult(&DatagramSocketStats::numRegisterEventCallbacksOpsCompleted,
              &DatagramSocketStats::numRegisterEventCallbacksOpsFailed, s);
  return s;
}

Status CUnixDatagramSocket::deregisterEventCallback(uint32_t events, CCompletionContext* context) {
  count(&DatagramSocketStats::numDeregisterEventCallbackOpsStarted, 1);
  Status s = kStatusSuccess;
  if (events != kDatagramEventReceive) {
    s = kStatusSilInvalidArg;
  } else if (!context) {
    SynchronousCompletion sync(provider_);
    if (failed(sync.status())) {
      s = sync.status();
    } else {
      deregisterAsync(sync.context());
      return sync.wait();
    }
  } else {
    return deregisterAsync(context);
  }
  countResult(&DatagramSocketStats::numDeregisterEventCallbackOpsCompleted,
              &DatagramSocketStats::numDeregisterEventCallbackOpsFailed, s);
  if (context) context->complete(s, 0);
  return s;
}

// The deregistration with a context (Started already counted).
Status CUnixDatagramSocket::deregisterAsync(CCompletionContext* context) {
  Status s = kStatusSuccess;
  bool stored = false;
  bool completeNow = false;
  if (!context->belongsToProvider(provider_)) {
    s = kStatusSilInvalidArg;
  } else {
    lock_.lock();
    if (pendingDeregistration_) {
      s = kStatusSilAlreadyRegistered;
    } else if (closeContext_) {
      s = kStatusSilCancelled;
    } else if (!callback_) {
      s = kStatusSuccess;
    } else if (operations_ == UINT64_MAX) {
      s = kStatusSilUnusable;
    } else {
      ++operations_;
      pendingDeregistration_ = context;
      stored = true;
      completeNow = callbacksInProgress_ == 0;
    }
    lock_.unlock();
  }
  if (!stored) {
    countResult(&DatagramSocketStats::numDeregisterEventCallbackOpsCompleted,
                &DatagramSocketStats::numDeregisterEventCallbackOpsFailed, s);
    context->complete(s, 0);
    return s;
  }
  if (!completeNow) return kStatusSilPending;  // the last running callback completes it
  completeDeregistration();
  return kStatusSuccess;
}

void CUnixDatagramSocket::completeDeregistration() {
  lock_.lock();
  CCompletionContext* context = pendingDeregistration_;
  DatagramReceiveCallback callback = callback_;
  pendingDeregistration_ = nullptr;
  callback_ = nullptr;
  lock_.unlock();
  if (!context) return;
  count(&DatagramSocketStats::numDeregisterEventCallbackOpsCompleted, 1);
  context->complete(kStatusSuccess, 0);
  endOperation();
  // The callback reference, unless the reference rule gave it up already
  // when it cleared the callback.
  if (callback) release();
}

// --- readiness ---------------------------------------------------------------------------------------

uint32_t CUnixDatagramSocket::onSocketEvents(int32_t, uint32_t events) {
  if (events & kReadyReleased) {
    finishClose();  // the socket may be gone afterwards
    return 0;
  }
  uint32_t stillReady = 0;
  if (events & kReadyWritable) {
    lock_.lock();
    writable_ = true;
    lock_.unlock();
    if (executeSendRequests()) stillReady |= kReadyWritable;
  }
  if (events & kReadyReadable) stillReady |= receiveDatagrams() ? kReadyReadable : 0;
  return stillReady;
}

// --- receiving ---------------------------------------------------------------------------------------

int64_t CUnixDatagramSocket::getNextDatagramSize() { return 0; }

bool CUnixDatagramSocket::peekDatagramSize(uint32_t* size, bool* lookAgain) {
  *size = 0;
  if (lookAgain) *lookAgain = false;
  for (;;) {
    const int64_t next = getNextDatagramSize();
    if (next > 0) {
      *size = static_cast<uint32_t>(next);
      return true;
    }
    if (next < 0) return false;
    uint8_t byte = 0;
    iovec segment{&byte, 1};
    msghdr message{};
    message.msg_iov = &segment;
    message.msg_iovlen = 1;
    const ssize_t peeked = ::recvmsg(descriptor_.load(), &message, MSG_PEEK);
    if (peeked == 0) return true;  // an empty datagram
    if (peeked < 0) {
      if (lookAgain) *lookAgain = isReportedSocketError(errno);
      return false;
    }
  }
}

int CUnixDatagramSocket::receiveMessages(int32_t descriptor, mmsghdr* messages, uint32_t count, int flags) {
  if (!messages || count == 0) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t received = receiveMessage(descriptor, &messages[0].msg_hdr, flags);
  if (received < 0) return -1;
  messages[0].msg_len = static_cast<unsigned int>(received);
  return 1;
}

ssize_t CUnixDatagramSocket::sendMessage(int32_t descriptor, const msghdr* message, int flags) {
  return ::sendmsg(descriptor, message, flags);
}

ssize_t CUnixDatagramSocket::receiveMessage(int32_t descriptor, msghdr* message, int flags) {
  return ::recvmsg(descriptor, message, flags);
}

// Reads one datagram into one byte and drops it: 1 when one was read or the
// failure was anything but would-block.
uint32_t CUnixDatagramSocket::throwDatagramAway() {
  uint8_t byte = 0;
  iovec segment{&byte, 1};
  msghdr message{};
  message.msg_iov = &segment;
  message.msg_iovlen = 1;
  if (::recvmsg(descriptor_.load(), &message, MSG_TRUNC) >= 0) return 1;
  return wouldBlock(errno) ? 0 : 1;
}

// The blocks of a receive pass that offers room for the largest datagram to
// every message: one set per receiving thread, made on its first such pass
// and reused (only the pages that datagrams reach are ever touched). Taken
// for one pass at a time: null while a pass of the thread has them (a
// nested pass asks for sizes instead), or when memory runs out.
namespace {
struct LargeReceiveBlocks {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t blockSize = 0;
  bool taken = false;
};
thread_local LargeReceiveBlocks t_largeReceiveBlocks;
}  // namespace

uint8_t* CUnixDatagramSocket::takeLargeReceiveBlocks(uint32_t blockSize) {
  LargeReceiveBlocks& blocks = t_largeReceiveBlocks;
  if (blocks.taken) return nullptr;
  if (blocks.blockSize < blockSize) {
    blocks.bytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(blockSize) * kReceiveMessages]);
    blocks.blockSize = blocks.bytes ? blockSize : 0;
  }
  blocks.taken = blocks.bytes != nullptr;
  return blocks.bytes.get();
}

void CUnixDatagramSocket::giveBackLargeReceiveBlocks() { t_largeReceiveBlocks.taken = false; }

namespace {

// The size of the datagrams the system joined into one message, or 0 when
// the message is one datagram.
uint32_t joinedDatagramSize(const msghdr& message) {
  if (message.msg_controllen == 0) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<uint32_t>(size) : 0;
    }
  }
  return 0;
}

// The system's receive time of a message (SCM_TIMESTAMPNS) in real-time
// nanoseconds, or 0 without one.
int64_t systemReceiveTime(const msghdr& message) {
  if (message.msg_controllen == 0) return 0;
  auto* view = const_cast<msghdr*>(&message);
  for (cmsghdr* c = CMSG_FIRSTHDR(view); c; c = CMSG_NXTHDR(view, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      const int64_t ns = int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
      return ns > 0 ? ns : 0;
    }
  }
  return 0;
}

// The real-time clock against the monotonic one, for taking the system's
// receive times to the monotonic scale.
struct ClockOffset {
  int64_t realLessMonotonicNs = 0;
  uint64_t monotonicNowNs = 0;

  // Reads the real-time clock between two monotonic readings, again when a
  // preemption pulled them apart, and keeps the closest pair.
  static ClockOffset now() {
    constexpr uint64_t kCloseEnoughNs = 20'000;
    krv::Clock& clock = krv::systemClock();
    ClockOffset offset;
    uint64_t spread = UINT64_MAX;
    for (int attempt = 0; attempt < 4 && spread > kCloseEnoughNs; ++attempt) {
      const uint64_t before = clock.monotonicNs();
      const int64_t real = clock.wallNs();
      const uint64_t after = clock.monotonicNs();
      if (after - before < spread) {
        spread = after - before;
        offset.realLessMonotonicNs = real - static_cast<int64_t>(before + spread / 2);
        offset.monotonicNowNs = after;
      }
    }
    return offset;
  }

  // A real-time receive time on the monotonic scale; 0 for none, and for
  // one that would lie ahead of now (the real-time clock was set back since).
  uint64_t monotonicOf(int64_t realNs) const {
    if (realNs <= 0) return 0;
    const int64_t monotonic = realNs - realLessMonotonicNs;
    if (monotonic <= 0 || static_cast<uint64_t>(monotonic) > monotonicNowNs) return 0;
    return static_cast<uint64_t>(monotonic);
  }
};

}  // namespace

uint32_t CUnixDatagramSocket::receiveDatagrams() {
  const int32_t descriptor = descriptor_.load();
  const uint32_t fixedSize = fixedReceiveSize_.load();
  const uint32_t largest = fixedSize == 0 || joinedReceive_.load() ? largestDatagram() : 0;
  uint8_t* blocks = largest != 0 ? takeLargeReceiveBlocks(largest) : nullptr;
  struct GiveBack {
    bool taken;
    ~GiveBack() {
      if (taken) giveBackLargeReceiveBlocks();
    }
  } giveBack{blocks != nullptr};
  uint32_t wanted = fixedSize;
  if (wanted == 0 && !blocks) {
    bool lookAgain = false;
    if (!peekDatagramSize(&wanted, &lookAgain)) return lookAgain ? 1 : 0;
    if (wanted == 0) wanted = 1;  // an empty datagram
  }

  CUnixSGRecvDGBufferFixed fixed[kReceiveMessages];
  CUnixSGRecvDGBufferView views[kReceiveMessages];
  CUnixSGRecvDGBuffer* buffers[kReceiveMessages];
  for (uint32_t i = 0; i < kReceiveMessages; ++i) buffers[i] = &fixed[i];
  uint32_t offered = 1;
  CSGBuffer* large = nullptr;
  if (blocks) {
    // Room for any datagram in every message: no size to ask for.
    offered = kReceiveMessages;
    for (uint32_t i = 0; i < kReceiveMessages; ++i) {
      views[i].lend(blocks + static_cast<size_t>(i) * largest, largest);
      buffers[i] = &views[i];
    }
  } else if (fixedSize != 0 && fixedSize <= CUnixSGRecvDGBufferFixed::kCapacity) {
    offered = kReceiveMessages;
  } else if (wanted > CUnixSGRecvDGBufferFixed::kCapacity) {
    if (failed(CUnixSGRecvDGBuffer::create(wanted, &large))) return throwDatagramAway();
    buffers[0] = static_cast<CUnixSGRecvDGBuffer*>(large);
  }

  sockaddr_in6 names[kReceiveMessages];
  iovec segments[kReceiveMessages];
  mmsghdr messages[kReceiveMessages];
  // A message into a large block may hold a run of datagrams the system
  // joined (receive offload); its control data gives their size. A stamped
  // message's control data gives its receive time.
  const bool stamped = receiveTimes_.load();
  alignas(cmsghdr) uint8_t controls[kReceiveMessages][kReceiveControlBytes];
  std::memset(messages, 0, sizeof(mmsghdr) * offered);
  for (uint32_t i = 0; i < offered; ++i) {
    uint64_t capacity = 0;
    segments[i].iov_base = buffers[i]->getBuffer(&capacity);
    segments[i].iov_len = capacity;
    messages[i].msg_hdr.msg_name = &names[i];
    messages[i].msg_hdr.msg_namelen = sizeof names[i];
    messages[i].msg_hdr.msg_iov = &segments[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    if (blocks || stamped) {
      messages[i].msg_hdr.msg_control = controls[i];
      messages[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
  }

  const int filled = receiveMessages(descriptor, messages, offered, 0);
  const ClockOffset clocks = stamped && filled > 0 ? ClockOffset::now() : ClockOffset{};
  uint32_t result = filled > 0 ? 1 : 0;
  // Look again behind a reported error, and behind a datagram taken and
  // dropped: under edge-triggered readiness the ones queued behind it would
  // otherwise wait for the next arrival.
  if (filled < 0 && (isReportedSocketError(errno) || errno == EBADMSG)) result = 1;
  for (int i = 0; i < filled; ++i) {
    if (messages[i].msg_hdr.msg_flags != 0) {
      palDebugPrint("Unexpected message header flags - %x", static_cast<unsigned>(messages[i].msg_hdr.msg_flags));
    }
    const auto* source = static_cast<const sockaddr*>(messages[i].msg_hdr.msg_name);
    const socklen_t sourceLength = messages[i].msg_hdr.msg_namelen;
    const uint64_t received = stamped ? clocks.monotonicOf(systemReceiveTime(messages[i].msg_hdr)) : 0;
    uint32_t joined = blocks ? joinedDatagramSize(messages[i].msg_hdr) : 0;
    if (joined == 0 || joined > messages[i].msg_len) joined = messages[i].msg_len;
    // Each datagram of a joined run on its own, in order, as it was sent;
    // with a fixed receive size each is cut to it, as a receive into a
    // buffer of that size would have cut it.
    const uint32_t cut = blocks && fixedSize != 0 ? fixedSize : UINT32_MAX;
    if (joined == messages[i].msg_len && cut >= joined) {
      buffers[i]->setReceiveTime(received);
      if (succeeded(buffers[i]->setLength(messages[i].msg_len))) deliver(buffers[i], source, sourceLength);
      continue;
    }
    uint8_t* at = static_cast<uint8_t*>(segments[i].iov_base);
    uint32_t offset = 0;
    do {
      const uint32_t n = std::min(joined, messages[i].msg_len - offset);
      CUnixSGRecvDGBufferView piece;
      piece.lend(at + offset, std::min(n, cut));
      piece.setReceiveTime(received);
      if (succeeded(piece.setLength(std::min(n, cut)))) deliver(&piece, source, sourceLength);
      offset += n;
    } while (offset < messages[i].msg_len);
  }
  if (large) SILSock::release(large);
  return result;
}

void CUnixDatagramSocket::deliver(CSGBuffer* datagram, const sockaddr* source, socklen_t sourceLength) {
  lock_.lock();
  // No callback starts once a deregistration was asked for.
  DatagramReceiveCallback callback = pendingDeregistration_ ? nullptr : callback_;
  if (callback && callbacksInProgress_ < UINT64_MAX) {
    ++callbacksInProgress_;
  } else {
    callback = nullptr;
  }
  lock_.unlock();
  if (!callback) return;
  uint64_t length = 0;
  datagram->getLength(&length);
  SilSockAddress from{};
  sockAddressFromSockaddr(&from, source, sourceLength);
  count(&DatagramSocketStats::numReceiveFromEventCallbacks, 1, &DatagramSocketStats::numReceiveFromEventCallbackBytes,
        length);
  callback(this, kStatusSuccess, datagram, 0, &from);
  callbackDone();
}

void CUnixDatagramSocket::callbackDone() {
  bool removeProtection = false;
  bool releaseAgain = false;
  lock_.lock();
  --callbacksInProgress_;
  applyReferenceRule(&removeProtection, &releaseAgain);
  const bool deregister = pendingDeregistration_ && callbacksInProgress_ == 0;
  lock_.unlock();
  if (deregister) completeDeregistration();
  if (removeProtection) provider_->removeProtectionRegistration(this);
  if (releaseAgain) release();
}

}  // namespace SILSock
