// The socket layer's stream (TCP) connection socket.
//
// CUnixConnectionSocket is a reference-counted object over one non-blocking
// TCP descriptor, driven from two sides. Callers start operations (bind,
// connect, send, receive, disconnect, options, close) from any thread; the
// ready-socket manager calls the socket back on its thread when the
// descriptor is readable, writable, reset, or gone from the watch set. An
// operation that cannot finish at once is queued as an operation context and
// finished by a later readiness report; every operation completes its
// completion context exactly once, or runs synchronously on an event context
// when the caller passes none.
//
// The socket's path through its states (ConnectionState): created (2) ->
// bound (3) -> connecting (4, 5) -> connected (6); a graceful disconnect
// waits for the queued sends (7), shuts the send side (8) and ends in 10
// when everything went out, or 9 on a reset; an abortive one goes 12 -> 14
// -> 16; close goes 11 -> 13 -> 15; every path ends in 17. Each operation is
// admitted by a gate table (connectionSocketGate).
//
// Two counts decide teardown: active operations (a close waits for them
// before the descriptor leaves the manager, so no system call runs on a
// closed descriptor) and pending references (the final state waits for
// them, so no record or context outlives its socket). Only the manager's
// thread closes the descriptor, except when no manager is left, when the
// close path closes it itself. One lock per socket guards every field that
// changes; it is never held while a system call, a completion, a callback or
// a provider call runs.
//
// The provider creates it for socket type 2 and lists it. Owned by the socket
// interface layer; the local proxy re-originates TCP flows through it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform_core.h"
#include "base/ip/sockaddr.h"
#include "sil/sock/connection_socket_trace.h"
#include "sil/sock/debug_logger.h"
#include "sil/sock/provider_impl.h"
#include "sil/sock/ready_socket_manager.h"
#include "sil/sock/sg_buffer_impl.h"
#include "sil/sock/sock_stats.h"
#include "sil/sock/socket.h"

namespace SILSock {

struct TaskRecord;
class CUnixConnectionSocket;

// --- states and gates ---------------------------------------------------------------

enum ConnectionState : uint32_t {
  kConnConstructing = 0,
  kConnResetInConstruction = 1,
  kConnCreated = 2,
  kConnBound = 3,
  kConnConnecting = 4,
  kConnCompletingConnect = 5,
  kConnConnected = 6,
  kConnDisconnectWaitingForSends = 7,
  kConnSendSideShut = 8,
  kConnDisconnected = 9,       // peer reset, or a failed shutdown
  kConnFinished = 10,          // connect failed, or the send side shut down completely
  kConnCloseRequested = 11,
  kConnAbortRequested = 12,
  kConnLeavingAfterClose = 13,
  kConnLeavingAfterAbort = 14,
  kConnDescriptorClosed = 15,
  kConnAbortedDescriptorClosed = 16,
  kConnClosed = 17,
};
constexpr uint32_t kConnStateCount = 18;

enum class ConnectionGate : uint32_t {
  kSendQueue,            // send and graceful disconnect
  kAbortiveDisconnect,
  kReceiveQueue,
  kSendExecution,        // the send loop
  kReceiveExecution,     // the receive engine
};

// 0 when the state admits the operation, else the refusal.
Status connectionSocketGate(ConnectionGate gate, uint32_t state);

// --- operation contexts ----------------------------------------------------------------

// A queue link that knows its context.
template <class Owner>
struct OwnedLink : PAL::DListEntry {
  explicit OwnedLink(Owner* o) : owner(o) {}
  Owner* owner;
};

// A queued connect.
class CUnixConnectContext final : public COpContext {
 public:
  CUnixConnectContext(CSocket* socket, CCompletionContext* completion) : COpContext(socket), completion(completion) {}

  SilSockAddress target{};  // as the caller gave it
  SilBsdSockaddr address{};  // as the system takes it
  CCompletionContext* completion;
  uint16_t active = 0;  // counted as an active operation
};

// The pending graceful disconnect. `result` stays kStatusSilPending until
// the disconnect is decided; whoever decides while the launcher is still
// working records it there and the launcher finishes.
class CUnixGracefulDisconnectContext final : public COpContext {
 public:
  CUnixGracefulDisconnectContext(CSocket* socket, CCompletionContext* completion)
      : COpContext(socket), completion(completion) {}
  ~CUnixGracefulDisconnectContext() override;

  CCompletionContext* completion;
  uint8_t active = 0;
  uint8_t shutdownIssued = 0;  // the send side was shut: its end may be judged
  ReadyRequest* record = nullptr;  // owned until handed to the manager
  Status result = kStatusSilPending;
};

class CUnixAbortiveDisconnectContext final : public COpContext {
 public:
  CUnixAbortiveDisconnectContext(CSocket* socket, CCompletionContext* completion)
      : COpContext(socket), completion(completion) {}

  CCompletionContext* completion;
};

class CUnixSendContext final : public COpContext {
 public:
  CUnixSendContext(CSocket* socket, CUnixSGBuffer* buffer, CCompletionContext* completion)
      : COpContext(socket), link(this), buffer(buffer), completion(completion) {}

  OwnedLink<CUnixSendContext> link;
  CUnixSGBuffer* buffer;
  CCompletionContext* completion;
  uint64_t segment = 0;  // the current segment
  uint64_t offset = 0;   // bytes of it already sent
};

class CUnixReceiveContext final : public COpContext {
 public:
  CUnixReceiveContext(CSocket* socket, CUnixSGBuffer* buffer, CCompletionContext* completion, uint64_t* callerBytes)
      : COpContext(socket), link(this), buffer(buffer), completion(completion), callerBytes(callerBytes) {}

  OwnedLink<CUnixReceiveContext> link;
  CUnixSGBuffer* buffer;
  uint64_t bytes = 0;
  CCompletionContext* completion;
  uint64_t* callerBytes;
  uint8_t active = 0;
};

// --- the socket ---------------------------------------------------------------------------

class CUnixConnectionSocket final : public CConnectionSocket {
 public:
  // A socket with the creator's reference, or null with *status set.
  static CUnixConnectionSocket* create(Status* status, CUnixProvider* provider, int32_t family, int32_t protocol,
                                       uint64_t userContext, uintptr_t creationArgument);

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
  // CConnectionSocket
  Status connect(const SilSockAddress* address, void* reserved, CCompletionContext* context) override;
  Status disconnect(void* reserved, uint32_t kind, CCompletionContext* context) override;
  Status send(CSGBuffer* buffer, void* reserved, CCompletionContext* context) override;
  Status receive(CSGBuffer* buffer, void* reserved, CCompletionContext* context, uint64_t* bytes) override;
  Status getRemoteAddress(void* buffer, uint32_t length, CCompletionContext* context) override;
  Status registerEventCallbacks(ConnectionReceiveCallback receive, DisconnectCallback disconnect,
                                void* reserved) override;
  Status deregisterEventCallback(uint32_t events, CCompletionContext* context) override;
  void dumpStats(LineSink sink, void* sinkContext) override;

  // The statistics lock (the socket lock) and the socket's counters.
  ConnectionSocketStats* lockStats();
  void unlockStats();

  // Runs the function with the descriptor while it is sure to stay open
  // (the provider's protection step): kStatusInvalidArg for a null
  // function, kStatusSilCancelled for a closing socket.
  Status protectDescriptor(ProtectFunction function);

  // The readiness callback the socket registers with the manager; called on
  // the manager's thread with the socket as context.
  static uint32_t readinessCallback(uint32_t descriptor, void* context, uint32_t bits);

  Status constructionStatus() const { return constructionStatus_; }
  // The current state (ConnectionState), for diagnostics.
  uint32_t currentState();

 private:
  CUnixConnectionSocket(CUnixProvider* provider, int32_t family, int32_t protocol, uint64_t userContext,
                        uintptr_t creationArgument);
  ~CUnixConnectionSocket() override;

  struct Deregistration;
  struct ReleaseActions;
  struct ReadOutcome;
  struct ReceiveBlock {
    uint8_t* data = nullptr;
    uint64_t capacity = 0;
  };

  // construction
  Status createBSDSocket(int32_t protocol, uintptr_t creationArgument);

  // counters: the socket's own and the provider's aggregate of the same name
  template <class... Pairs>
  void count(Pairs... pairs);
  void countProviderStarted(Counter ConnectionSocketStats::*started);
  void countSocketStarted(Counter ConnectionSocketStats::*started);
  // Completed (and Failed for a negative result) on both blocks.
  void countEnd(Counter ConnectionSocketStats::*completed, Counter ConnectionSocketStats::*failedCounter,
                Status result);
  Status finishNow(Counter ConnectionSocketStats::*completed, Counter ConnectionSocketStats::*failedCounter,
                   CCompletionContext* context, Status result, uint64_t bytes = 0);
  // Runs an asynchronous operation on a fresh event context and waits.
  template <class Operation>
  Status runSynchronously(Operation&& operation);
  SyscallTrace trace();
  Status readAddress(bool peer, void* buffer, uint32_t length, CCompletionContext* context);

  // enter/leave around work on the descriptor (locked variants need the lock)
  Status enterLocked();
  // Enters and reads the descriptor, which stays open until the leave.
  Status enter(int* fd);
  void leave(bool active);
  // Drops one active operation; true when the close may now leave the
  // manager. Lock held.
  bool dropActiveLocked();
  // The read or write arm of a pending consumer: a record, entered (lock held).
  Status prepareArmLocked(uint32_t mask, ReadyRequest** record);
  void postArm(ReadyRequest* record, uint32_t mask);
  static void armDone(ReadyRequest* request, void* context);

  // release and close
  ReleaseActions releaseCheckLocked(uint64_t count);
  void runReleaseActions(const ReleaseActions& actions);
  void releaseCheck();
  Status beginClose(CCompletionContext* context, bool synchronous);
  void leaveManager();
  void readyForReleaseCallback();
  void completeClose();
  void closeForDestruction();
  void undoProtection();
  void judgeGracefulDisconnect();

  // the readiness entry, on the manager thread
  uint32_t onReadiness(uint32_t bits);
  uint32_t onWritable();
  void onResetReport();
  void isConnectionReset(int fd);

  // connect
  void launchPendingConnectOperation();
  void completePendingConnectOperation();
  void finishConnect(CUnixConnectContext* context, Status result);
  CUnixConnectContext* takePendingConnectLocked(uint32_t state);
  bool requeueConnect(CUnixConnectContext* op, uint32_t expected);
  Status readPeerAddress(int fd);

  // disconnect
  Status disconnectGraceful(CCompletionContext* context);
  Status disconnectAbortive(CCompletionContext* context);
  void launchPendingGracefulDisconnectOperation();
  void settleGracefulDisconnect(Status result, bool fromLauncher);
  void finishGracefulDisconnect(CUnixGracefulDisconnectContext* context, bool active);
  int getFinalSendState(int fd);
  void setAbortiveClose(int fd);
  void finishAbortiveDisconnect(CUnixAbortiveDisconnectContext* context);

  // queueing of sends and receives
  CUnixSGBuffer* requestBuffer(CSGBuffer* buffer, void* reserved, CCompletionContext* context);
  Status queueRequest(PAL::DListEntry* link, uint32_t direction);

  // send
  uint32_t runSendLoop();
  Status executeSendRequests(int fd, PAL::DList* batch, PAL::DList* finished);
  void completeSend(CUnixSendContext* context, Status result);

  // receive
  uint32_t runReceiveEngine();
  ReadOutcome executeOneReceiveRequest(int fd, CUnixReceiveContext* request, ReceiveBlockView* block);
  ReadOutcome processOneReceiveCallback(int fd, ReceiveBlockView* block);
  ReadOutcome checkWithoutConsumer(int fd, ReceiveBlockView* block, bool peerGone);
  uint32_t afterRead(const ReadOutcome& outcome, ReceiveBlockView* block);
  void completeReceive(CUnixReceiveContext* context, Status result);
  bool ensureBlock(ReceiveBlockView* block, uint64_t size);
  void stashBlockLocked(ReceiveBlockView* block);
  int isEOF(int fd);
  void discardReceivedData(int fd);
  int64_t getRecvBytesWaiting(int fd);

  // events and failing
  void failEverything(Status code);
  void deliverDisconnectEvent(uint32_t kind);
  void finishCallbackCall(bool receiveKind);

  std::atomic<uint64_t> refs_{2};
  Status constructionStatus_ = kStatusSilFailure;
  LockObject lock_;
  ProviderSocketLink link_;
  uint16_t family_ = 0;
  CUnixProvider* provider_ = nullptr;
  uint64_t registeredPublication_ = 0;  // publication of the manager the entry belongs to
  uint64_t userContext_ = 0;
  uint32_t state_ = kConnConstructing;
  int32_t fd_ = -1;
  MonitorEntry* entry_ = nullptr;
  ReadyRequest unregisterRequest_;
  uint8_t protectInProgress_ = 0;
  uint8_t protected_ = 0;
  CUnixConnectContext* pendingConnect_ = nullptr;
  int pendingSocketError_ = 0;  // handed over by the manager with a report
  uint8_t readable_ = 0;
  uint8_t readArmed_ = 0;
  uint8_t resetSeen_ = 0;
  uint8_t endOfStreamDelivered_ = 0;
  uint32_t receiveChunkSize_ = 65536;
  ReceiveBlock spareBlock_;
  ReceiveBlockView receiveBlock_;
  PAL::DList receiveRequests_;
  ConnectionReceiveCallback receiveCallback_ = nullptr;
  uint8_t receiveCallbackPaused_ = 0;
  uint8_t receiveCallbackRunning_ = 0;
  pthread_t receiveCallbackThread_{};
  Deregistration* receiveDeregistration_ = nullptr;
  uint8_t writable_ = 0;
  uint8_t writeArmed_ = 0;
  PAL::DList sendQueue_;
  uint64_t queuedSends_ = 0;
  CUnixGracefulDisconnectContext* gracefulDisconnect_ = nullptr;
  CUnixAbortiveDisconnectContext* abortiveDisconnect_ = nullptr;
  DisconnectCallback disconnectCallback_ = nullptr;
  uint8_t disconnectCallbackRunning_ = 0;
  pthread_t disconnectCallbackThread_{};
  Deregistration* disconnectDeregistration_ = nullptr;
  uint32_t refsAfterCall_ = 0;  // callback references to drop when the running call returns
  uint8_t gracefulEventTaken_ = 0;
  uint8_t resetEventTaken_ = 0;
  int32_t heldDisconnectEvent_ = -1;
  uint64_t activeOperations_ = 0;
  RtAutoEvent* closeEvent_ = nullptr;
  CCompletionContext* internalContext_ = nullptr;
  TaskRecord* closeTask_ = nullptr;
  uint64_t pendingReferences_ = 0;
  CCompletionContext* closeContext_ = nullptr;
  uint8_t closeSynchronous_ = 0;
  uint8_t closeCompletionDelivered_ = 0;
  ConnectionSocketStats stats_;
  SilSockAddress localAddress_{};
  SilSockAddress remoteAddress_{};
  DebugLoggerRef logger_;
  std::atomic<bool> hasLogger_{false};
};

// --- inline parts ------------------------------------------------------------------------

namespace connection_detail {
inline void addTo(ConnectionSocketStats&) {}
template <class Amount, class... Rest>
void addTo(ConnectionSocketStats& stats, Counter ConnectionSocketStats::*counter, Amount amount, Rest... rest) {
  (stats.*counter).fetch_add(static_cast<uint64_t>(amount), std::memory_order_relaxed);
  addTo(stats, rest...);
}
}  // namespace connection_detail

// The socket's counters are atomic words (a dump reads them unlocked); the
// provider's aggregates go through its statistics lock.
template <class... Pairs>
void CUnixConnectionSocket::count(Pairs... pairs) {
  connection_detail::addTo(stats_, pairs...);
  if (provider_) addCounters(provider_, pairs...);
}

template <class Operation>
Status CUnixConnectionSocket::runSynchronously(Operation&& operation) {
  CCompletionContextFactory* factory = nullptr;
  const Status s = provider_->getCompletionContextFactory(&factory);
  if (failed(s)) return s;
  CCompletionContext* context = factory->createEventContext();
  factory->release();
  if (!context) return kStatusSilUnusable;
  Status result = operation(context);
  if (result == kStatusSilPending) {
    static_cast<CEventCompletionContext*>(context)->wait(nullptr);
    context->getStatus(&result);
  }
  delete context;
  return result;
}

}  // namespace SILSock
