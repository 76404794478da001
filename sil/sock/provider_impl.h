// The socket provider: maker and owner of everything the socket layer makes,
// and the keeper of the sockets that stay out of the tunnel.
//
// CUnixProvider creates sockets and scatter/gather buffers, hands out its
// completion-context factory, lists its datagram and connection sockets,
// counts every creation and operation (sock_stats.h) and shuts down in
// order. Besides its holders' references it always carries two of its own
// (its factory's and its internal event context's), so a count of 3 means
// that only the owner holds it; a pending shutdown completes when the last
// reference besides those (and besides the shutdown context's own) goes.
//
// Protection from the tunnel: a socket that sets SILSOCK_SO_PROTECT_FROM_VPN
// is registered here (addProtectionRegistration). The tunnel protocol
// installs a protect function once (ioctl 2); it is applied to every
// registration at once and again on each network change (onNetworkChanged),
// always with the provider lock released. A removal while a registration is
// being applied leaves its deletion to the applier; a re-application during
// an apply makes the applier run once more. A failing protect step is
// reported as a warning; callers keep their result.
//
// Owned by the socket interface layer; the default provider is made when the
// layer starts, others with SILSock::createProvider.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "core/platform_core.h"
#include "sil/sock/layer_state.h"
#include "sil/sock/sock_stats.h"
#include "sil/sock/socket.h"

namespace SILSock {

class CUnixCompletionContextFactory;

// A socket's membership in its provider's socket lists; embedded in the socket.
struct ProviderSocketLink {
  PAL::DListEntry entry;
  CSocket* socket = nullptr;
  uint32_t kind = 0;  // 1 datagram, 2 connection, 0 not listed
};

// --- protection registrations ----------------------------------------------------------------

// One socket registered for protection; holds a reference on it. Fields
// other than the socket are guarded by the provider lock.
class SOCKET_PROTECTION_REGISTRATION {
 public:
  virtual ~SOCKET_PROTECTION_REGISTRATION() = default;
  // Runs the socket's protection step with the function.
  virtual Status apply(ProtectFunction function) = 0;
  virtual bool matches(CSocket* socket) const { return socket_ != nullptr && socket_ == socket; }

  bool holdsSocket() const { return socket_ != nullptr; }

  PAL::DListEntry link;  // cleared (null) once removed
  uint8_t rerunRequested = 0;
  uint8_t beingApplied = 0;

 protected:
  CSocket* socket_ = nullptr;
};

// Socket must offer addRef, release and
//   Status protectDescriptor(ProtectFunction)
// which runs the function with its descriptor while the descriptor is
// guaranteed open (kStatusInvalidArg for a null function, kStatusSilCancelled
// for a closing socket).
template <class Socket>
class TYPED_SOCKET_PROTECTION_REGISTRATION final : public SOCKET_PROTECTION_REGISTRATION {
 public:
  explicit TYPED_SOCKET_PROTECTION_REGISTRATION(Socket* socket) {
    if (socket && succeeded(socket->addRef())) {
      socket_ = socket;
      typed_ = socket;
    }
  }
  ~TYPED_SOCKET_PROTECTION_REGISTRATION() override {
    if (typed_) typed_->release();
  }
  Status apply(ProtectFunction function) override { return typed_->protectDescriptor(function); }

 private:
  Socket* typed_ = nullptr;
};

// --- the provider ----------------------------------------------------------------------------------------

class CUnixProvider final : public CProvider {
 public:
  // A running provider with the owner's reference, or kStatusSilUnusable.
  static Status create(CUnixProvider** out);

  // CProvider
  Status addRef() override;
  void release() override;
  Status shutdown(CCompletionContext* context) override;
  Status isShutDown(uint8_t* out) override;
  Status getCompletionContextFactory(CCompletionContextFactory** out) override;
  Status socket(int32_t family, int32_t type, int32_t protocol, uint64_t callerContext, CSocket** out,
                uintptr_t creationArgument) override;
  Status createSGBuffer(void* base, uint64_t length, CSGBuffer** out) override;
  Status ioctl(uint32_t code, const void* input, uint32_t inputLength, void* output, uint32_t outputLength,
               uint32_t* returnedLength) override;
  void dumpStats(LineSink sink, void* sinkContext) override;

  // Statistics lock (the provider lock) and its counter block.
  ProviderStats* lockStats();
  void unlockStats();

  // Creation and destruction counts of what the provider made.
  void onFactoryCreated();
  void onFactoryDestroyed();
  void onCompletionContextCreated(CCompletionContext* context);
  void onCompletionContextDestroyed(CCompletionContext* context);
  void onSGBufferCreated();
  void onSGBufferDestroyed();

  // Lists a datagram or connection socket (counting its creation) and
  // drops it again (counting its destruction); other sockets are ignored.
  void addSocket(CSocket* socket, ProviderSocketLink* link);
  void removeSocket(ProviderSocketLink* link);

  // Registers a socket for protection and applies the installed protect
  // function to it at once. kStatusSilInvalidArg for null; kStatusSilUnusable
  // when not running or the socket refuses its reference; else 0 whatever
  // the protect function gave.
  template <class Socket>
  Status addProtectionRegistration(Socket* socket) {
    if (!socket) return kStatusSilInvalidArg;
    if (!running_.load()) return kStatusSilUnusable;
    auto* registration = new (std::nothrow) TYPED_SOCKET_PROTECTION_REGISTRATION<Socket>(socket);
    if (!registration || !registration->holdsSocket()) {
      delete registration;
      return kStatusSilUnusable;
    }
    insertRegistration(registration);
    return kStatusSuccess;
  }
  // 0 when the socket's registration was found and removed,
  // kStatusSilFailure when it had none.
  Status removeProtectionRegistration(CSocket* socket);
  // Applies the protect function to every registration again.
  void onNetworkChanged();
  static void networkChangedEntry(CProvider* provider);

  // Calls the socket-created hook (0 without one).
  Status notifySocketCreated(int32_t descriptor, uintptr_t creationArgument);

  // The process-wide ready-socket manager while the provider runs.
  ReadyManagerRef getReadyManager();

  // The socket kinds' constructors, defined with the socket kinds: a new
  // socket with the creator's reference, or null with *status set.
  static CSocket* createDatagramSocket(Status* status, CUnixProvider* provider, int32_t family, int32_t protocol,
                                       uint64_t userContext, uintptr_t creationArgument);
  static CSocket* createConnectionSocket(Status* status, CUnixProvider* provider, int32_t family, int32_t protocol,
                                         uint64_t userContext, uintptr_t creationArgument);

  bool isRunning() const { return running_.load(); }
  uint32_t referenceCount() const { return refs_.load(); }

 private:
  CUnixProvider();
  ~CUnixProvider() override;

  void insertRegistration(SOCKET_PROTECTION_REGISTRATION* registration);
  // Called and returns with the lock held; releases it around the apply.
  void applyProtection(SOCKET_PROTECTION_REGISTRATION* registration);
  void teardown();
  uint32_t shutdownTrigger() const;
  void finishShutdownCount(Status result);

  std::atomic<bool> constructing_{true};
  std::atomic<bool> running_{false};
  LockObject lock_;
  ProviderListLink listLink_;
  std::atomic<uint32_t> refs_{1};
  CUnixCompletionContextFactory* factory_ = nullptr;
  CCompletionContext* internalContext_ = nullptr;
  CCompletionContext* shutdownContext_ = nullptr;
  bool shutdownCompleted_ = false;
  bool completingShutdown_ = false;  // a release is completing the shutdown context
  bool teardownDeferred_ = false;    // the teardown waits for that completion
  ProtectFunction protectFunction_ = nullptr;
  SocketCreatedHook socketCreatedHook_ = nullptr;
  PAL::DList datagramSockets_;
  PAL::DList connectionSockets_;
  PAL::DList pendingRegistrations_;
  PAL::DList registrations_;
  ProviderStats stats_;
};

}  // namespace SILSock
