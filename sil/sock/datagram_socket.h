// The asynchronous datagram socket of the socket layer, over one
// non-blocking datagram descriptor.
//
// CUnixDatagramSocket implements CDatagramSocket: bind, connect, sends to an
// address or to the connected peer, a receive callback handed every arriving
// datagram, socket options, close with completion and per-socket statistics.
// It is never made by itself: the provider's datagram factory makes one of
// the platform classes (platform_datagram_sockets.h: UDP, ICMPv4, ICMPv6),
// which override the descriptor-level hooks at the end of the class.
//
// Threads. Callers issue operations on any thread. The ready-socket
// manager's thread ("rdy socket mgr") reports readiness; every receive and
// receive callback runs there, and so do the sends that had to wait for the
// descriptor to become writable. A send on a writable socket goes out on the
// caller's thread. One lock per socket guards its fields; it is never held
// across a system call, a callback, a completion or a call into the provider
// or the manager.
//
// References. A new socket holds two: the creator's and its own open
// reference. A registered receive callback holds one, the provider's
// protection registration one, every queued send one. When only such
// internal references are left, they are given up one after the other, so
// a socket that all its holders released is destroyed; one that was never
// closed is closed synchronously by its destructor, which waits for the
// manager thread: close a socket before releasing it, and never drop the
// last reference of an open socket on the manager thread.
//
// Close. close() makes the socket refuse new operations (kStatusSilCancelled)
// and fails the queued sends with it; when no operation is in progress any
// more, the socket leaves the protection registry and the manager, whose
// last call closes the descriptor. A close with a completion context
// completes it once the descriptor is closed and every reference is gone; a
// synchronous close returns once the descriptor is closed and only the
// caller's reference is left. Without a manager (the layer was stopped) the
// descriptor is closed at once; no close and no queued send stays
// uncompleted.
//
// Per-datagram options (time-to-live or hop limit, don't-fragment, type of
// service or traffic class, multicast hops) are kept by the socket, captured
// by each send when it is queued and applied to the descriptor right before
// its datagram leaves, only when they differ from what it already has.
//
// Files: datagram_socket.cpp (object, references, close, addresses),
// datagram_options.cpp (options and protection), datagram_send_receive.cpp
// (send queue, receive callback, readiness and receive path). Owned by the
// socket interface layer; used by the tunnel protocol, the session core,
// the local proxy and the ICMP echo sessions.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/platform_core.h"
#include "sil/sock/completion_context_impl.h"
#include "sil/sock/provider_impl.h"
#include "sil/sock/ready_socket_manager.h"
#include "sil/sock/sg_buffer_impl.h"
#include "sil/sock/sock_stats.h"
#include "sil/sock/socket.h"

namespace SILSock {

class CUnixDatagramSocket;

// --- per-datagram options -------------------------------------------------------------------

// One option of a family's table of per-datagram options, in system terms.
struct DatagramOptionEntry {
  int32_t level;
  int32_t option;
};

// The socket's state of one table entry: pending (applied with every send),
// the latest value, and the value the descriptor has.
struct DatagramOptionRecord {
  uint8_t pending = 0;
  uint32_t value = 0;
  uint32_t applied = 0;
};

constexpr uint32_t kDatagramOptionCount = 4;

// An option value captured by a send when it was queued.
struct CapturedDatagramOption {
  const DatagramOptionEntry* entry = nullptr;
  DatagramOptionRecord* record = nullptr;
  uint32_t value = 0;
};

// --- send operation records ---------------------------------------------------------------------

// A send to the connected peer, queued until its datagram has left. Holds a
// reference on its socket; the buffer is the caller's, kept alive by it
// until the completion.
class CUnixSendDatagramContext : public COpContext {
 public:
  CUnixSendDatagramContext(CUnixDatagramSocket* socket, CUnixSGBuffer* buffer, CCompletionContext* completion);

  // Adds the destination to the message header (nothing here).
  virtual void setDestination(msghdr* message);
  // Counts the finished send in the socket's and the provider's counters.
  virtual void countCompletion(CUnixProvider* provider, CUnixDatagramSocket* socket, bool failedSend,
                               uint64_t bytes);

  PAL::DListEntry link;
  CUnixSGBuffer* buffer;
  CCompletionContext* completion;
  CapturedDatagramOption captured[kDatagramOptionCount];
  uint8_t capturedCount = 0;
  // Ancillary data the datagram leaves with (system control messages, such
  // as a segment size that has the system cut the buffer into datagrams).
  static constexpr uint32_t kControlMax = 64;
  alignas(8) uint8_t control[kControlMax];
  uint32_t controlLength = 0;
};

// A send to an address.
class CUnixSendToContext final : public CUnixSendDatagramContext {
 public:
  CUnixSendToContext(CUnixDatagramSocket* socket, CUnixSGBuffer* buffer, CCompletionContext* completion,
                     const SilSockAddress& destination);

  void setDestination(msghdr* message) override;
  void countCompletion(CUnixProvider* provider, CUnixDatagramSocket* socket, bool failedSend,
                       uint64_t bytes) override;

 private:
  sockaddr_in6 destination_{};  // a sockaddr_in or sockaddr_in6
  socklen_t destinationLength_ = 0;
};

// --- the socket --------------------------------------------------------------------------------------

class CUnixDatagramSocket : public CDatagramSocket {
 public:
  // Interest of the socket's manager registration: readable, and writable
  // while a send waits for room.
  static constexpr uint32_t kMonitorEvents = kReadyReadable | kReadyWritable | kReadyWritableOnDemand;
  // How many messages a receive pass prepares.
  static constexpr uint32_t kReceiveMessages = 16;
  // The room for control data a receive pass offers each message: a joined
  // run's datagram size, or an ICMP socket's packet information and receive
  // time.
  static constexpr uint32_t kReceiveControlBytes = 128;

  // Creation, run once by the provider's datagram factory after
  // construction: takes the provider, makes the completion resources and the
  // descriptor, registers it with the ready-socket manager and lists the
  // socket with the provider. On failure everything made is undone and one
  // reference is dropped (the factory drops the other, destroying the
  // object).
  Status initialize(CUnixProvider* provider, int32_t protocol, uint64_t userContext, uintptr_t creationArgument);

  // CSocket
  Status addRef() override;
  void release() override;
  bool belongsToProvider(CProvider* provider) override;
  Status close(CCompletionContext* context) override;
  Status getSockOpt(int32_t level, int32_t option, void* value, uint32_t length, uint32_t* returnedLength,
                    CCompletionContext* context) override;
  Status setSockOpt(int32_t level, int32_t option, const void* value, uint32_t length,
                    CCompletionContext* context) override;
  Status socketIoctl(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength,
                     uint32_t* returnedLength, CCompletionContext* context) override;
  uint64_t getContext() override;
  Status setContext(uint64_t value) override;
  // CBindingSocket
  Status bind(const SilSockAddress* address, CCompletionContext* context) override;
  Status getLocalAddress(void* buffer, uint32_t length, CCompletionContext* context) override;
  // CDatagramSocket
  Status connect(const SilSockAddress* address, void* reserved, CCompletionContext* context) override;
  Status getRemoteAddress(void* buffer, uint32_t length, CCompletionContext* context) override;
  Status sendTo(CSGBuffer* buffer, void* reserved, const SilSockAddress* address, uint32_t controlLength,
                const void* control, CCompletionContext* context) override;
  Status send(CSGBuffer* buffer, void* reserved, CCompletionContext* context) override;
  Status registerEventCallbacks(DatagramReceiveCallback callback) override;
  Status deregisterEventCallback(uint32_t events, CCompletionContext* context) override;
  void dumpStats(LineSink sink, void* sinkContext) override;

  // Statistics lock (the socket lock) and the counter block.
  DatagramSocketStats* lockStats();
  void unlockStats();
  ProviderSocketLink* getProviderLink() { return &providerLink_; }

  // The protection step of the provider's registration: runs the function
  // with the descriptor while an operation keeps it open.
  // kStatusInvalidArg for a null function, the operation's failure
  // (kStatusSilCancelled once closing).
  Status protectDescriptor(ProtectFunction function);

  // --- descriptor-level hooks (overridden by the platform classes) ---

  // Whether a datagram is waiting, and its size (0 for an empty one). With
  // lookAgain, reports a failed read that took a pending socket error, after
  // which the next look may find a datagram.
  bool peekDatagramSize(uint32_t* size, bool* lookAgain = nullptr);
  // The size of the first waiting datagram as the system reports it (0 when
  // it reports none or an empty one), or -1 when it cannot be asked.
  virtual int64_t getNextDatagramSize();
  virtual uint32_t getMonitorEvents() { return kMonitorEvents; }
  // Makes a new descriptor non-blocking and reads the option defaults.
  virtual Status prepareDescriptor(int32_t descriptor);
  // The readiness callback (manager thread): the bits still ready.
  uint32_t onSocketEvents(int32_t descriptor, uint32_t events);
  // System-call style: a byte count, or -1 with errno. A receive hook that
  // took a datagram from the descriptor and dropped it answers EBADMSG, so
  // the receive pass counts the datagram as taken and looks again.
  virtual ssize_t sendMessage(int32_t descriptor, const msghdr* message, int flags);
  virtual ssize_t receiveMessage(int32_t descriptor, msghdr* message, int flags);
  // Receives waiting datagrams into the messages, in order (each length in
  // its msg_len): how many were filled (at least 1), or -1 with errno (EINVAL
  // for no message). This class fills only the first, through
  // receiveMessage; a class may fill several in one call.
  virtual int receiveMessages(int32_t descriptor, mmsghdr* messages, uint32_t count, int flags);
  // The largest datagram the descriptor can deliver, when a receive pass
  // should offer that much room to each message instead of asking the
  // system for the size of the next datagram; 0 to ask. Without a fixed
  // receive size (or when the system joins datagrams) such a pass fills
  // several messages at once, in blocks that the receiving thread keeps and
  // reuses.
  virtual uint32_t largestDatagram() const { return 0; }
  // One receive pass (manager thread): 1 when a datagram was taken from the
  // descriptor (or the manager should look again), else 0.
  uint32_t receiveDatagrams();

  int32_t family() const { return family_; }
  // The descriptor (-1 once closed); for tests and the platform classes.
  int32_t descriptor() const { return descriptor_.load(); }

 protected:
  explicit CUnixDatagramSocket(int32_t family);
  ~CUnixDatagramSocket() override;

  // The system socket type of the class's descriptor.
  virtual int socketType() const { return SOCK_DGRAM; }

 private:
  friend class CUnixSendDatagramContext;
  friend class CUnixSendToContext;

  // Creation and teardown.
  Status createDescriptor(int32_t protocol, uintptr_t creationArgument, int32_t* out);
  void undoCreation();

  // Operations in progress. begin: kStatusSilCancelled when closing,
  // kStatusSilUnusable at the largest count; the step runs under the lock
  // right after the increment and its failure undoes it.
  template <class LockedStep>
  Status beginOperation(LockedStep&& step);
  Status beginOperation();
  void endOperation();
  // Under the lock: lowers the count; true when the removal must start
  // (takes the protected flag into *removeProtection).
  bool endOperationLocked(bool* removeProtection);
  // Leaves the protection registry and the manager; without a manager,
  // closes the descriptor at once.
  void startRemoval(bool removeProtection);
  // The manager's last call: closes the descriptor and lets the close go on.
  void finishClose();
  // Under the lock, after the count changed: the internal-reference rule.
  void applyReferenceRule(bool* removeProtection, bool* releaseAgain);
  // Fails every queued send with kStatusSilCancelled.
  void failQueuedSends();
  static void flushOnManagerThread(ReadyRequest* request, void* context);

  // Counts in the socket's and the provider's counters.
  template <class... Pairs>
  void count(Pairs... pairs);
  void countResult(Counter DatagramSocketStats::*completed, Counter DatagramSocketStats::*failedCounter,
                   Status status);

  // getLocalAddress and getRemoteAddress.
  Status addressOperation(bool remote, void* buffer, uint32_t length, CCompletionContext* context);

  // Options (datagram_options.cpp).
  void initOptionState();
  void readOptionDefaults(int32_t descriptor);
  int32_t optionRecordIndex(int32_t level, int32_t option) const;
  void captureOptions(CUnixSendDatagramContext* send);
  void applyCapturedOptions(CUnixSendDatagramContext* send);
  Status setProtection(const void* value, uint32_t length, uint32_t* resultLength);

  // Sending and receiving (datagram_send_receive.cpp).
  Status submitSend(bool toAddress, CSGBuffer* buffer, void* reserved, const SilSockAddress* address,
                    uint32_t controlLength, const void* control, CCompletionContext* context);
  Status queueAndSend(bool toAddress, CUnixSGBuffer* segments, const SilSockAddress* address,
                      uint32_t controlLength, const void* control, CCompletionContext* context);
  Status failSend(bool toAddress, CCompletionContext* context, Status status);
  Status queueSend(CUnixSendDatagramContext* send);
  CUnixSendDatagramContext* takeNextSend(bool testSending, bool* closingNoted);
  bool requeueAfterWouldBlock(CUnixSendDatagramContext* send, bool* closingNoted);
  void updateWritableWatch();
  Status sendOne(CUnixSendDatagramContext* send, uint64_t* bytes);
  Status sendOrRequeue(CUnixSendDatagramContext* send, uint64_t* bytes, bool* closingNoted);
  void completeSend(CUnixSendDatagramContext* send, Status status, uint64_t bytes);
  void runSendLoop();
  bool executeSendRequests();
  Status deregisterAsync(CCompletionContext* context);
  void completeDeregistration();
  void deliver(CSGBuffer* datagram, const sockaddr* source, socklen_t sourceLength);
  void callbackDone();
  uint32_t throwDatagramAway();
  static uint8_t* takeLargeReceiveBlocks(uint32_t blockSize);
  static void giveBackLargeReceiveBlocks();

  // --- fields ---
  CUnixProvider* provider_ = nullptr;
  uint64_t userContext_ = 0;
  RtAutoEvent* closeEvent_ = nullptr;
  CCompletionContext* internalContext_ = nullptr;
  TaskRecord* releaseTask_ = nullptr;
  const int32_t family_;
  LockObject lock_;
  ProviderSocketLink providerLink_;
  std::atomic<int32_t> descriptor_{-1};
  MonitorEntry* handle_ = nullptr;
  uint64_t managerPublication_ = 0;  // publication of the manager the handle belongs to
  ReadyRequest unregisterRequest_;
  bool writable_ = false;
  bool sending_ = false;
  bool wantWritable_ = false;  // a send waits for room (under lock_)
  std::mutex watchLock_;       // orders the writable watch's system calls
  bool watchingWritable_ = false;  // under watchLock_
  PAL::DList sendQueue_;
  bool protecting_ = false;
  bool protected_ = false;
  uint64_t refs_ = 2;
  uint64_t operations_ = 0;
  uint64_t callbacksInProgress_ = 0;
  CCompletionContext* pendingDeregistration_ = nullptr;
  DatagramReceiveCallback callback_ = nullptr;
  CCompletionContext* closeContext_ = nullptr;
  bool closeCompleted_ = false;
  bool removalStarted_ = false;
  DatagramSocketStats stats_;
  SilSockAddress localAddress_{};
  SilSockAddress remoteAddress_{};  // family 0: a datagram socket never records its peer
  std::atomic<uint32_t> fixedReceiveSize_{0};

 protected:
  // The system may join a run of datagrams into one message (receive
  // offload, set up by prepareDescriptor): every receive pass then offers
  // the large blocks, also with a fixed receive size, and cuts the run up.
  std::atomic<bool> joinedReceive_{false};
  // The system stamps each datagram with its receive time (SO_TIMESTAMPNS,
  // set up by prepareDescriptor): every receive pass then offers control
  // room and hands the time on with the datagram's buffer, on the monotonic
  // clock.
  std::atomic<bool> receiveTimes_{false};

 private:
  // Option state: the family's table and this socket's records.
  const DatagramOptionEntry* optionTable_ = nullptr;
  uint32_t optionCount_ = 0;
  DatagramOptionRecord options_[kDatagramOptionCount];
};

// --- templates of the socket ------------------------------------------------------------------------

template <class... Pairs>
void CUnixDatagramSocket::count(Pairs... pairs) {
  addCounters(this, pairs...);
  if (provider_) addCounters(provider_, pairs...);
}

template <class LockedStep>
Status CUnixDatagramSocket::beginOperation(LockedStep&& step) {
  lock_.lock();
  Status s = kStatusSuccess;
  if (closeContext_) {
    s = kStatusSilCancelled;
  } else if (operations_ == UINT64_MAX) {
    s = kStatusSilUnusable;
  } else {
    ++operations_;
    s = step();
    if (failed(s)) --operations_;
  }
  lock_.unlock();
  return s;
}

}  // namespace SILSock
