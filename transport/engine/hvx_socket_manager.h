// The tunnel engine's UDP sockets: one per local address that some
// connection uses as its source, shared by every connection with that
// source. Other threads only mark what a socket should become (requestBind,
// requestClose, setSocketError), which wakes the engine thread; it carries
// the operations out (performPendingSocketOps), opening each socket bound to its address
// and the engine's local port, kept out of the tunnel, and reopening it
// after errors or when the system gave it a port below MinLocalPort.
//
// Lock order: the manager's lock before a socket's lock. Sockets handed out
// carry a reference of their own (release with SILSock::release).
// HvxSocketAddressMap maps the bound address of every open socket to its id.
// Owned by the tunnel engine.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace SILSock {
class CProvider;
class CSocket;
class CDatagramSocket;
class CSGBuffer;
}  // namespace SILSock

namespace krv::hvx {

constexpr uint32_t kHvxSocketClosed = 0;
constexpr uint32_t kHvxSocketOpen = 1;
constexpr uint32_t kHvxSocketError = 2;

constexpr uint32_t kHvxSocketOpNone = 0;
constexpr uint32_t kHvxSocketOpOpen = 1;
constexpr uint32_t kHvxSocketOpReopen = 2;
constexpr uint32_t kHvxSocketOpClose = 0;  // as an argument of setPendingOp

constexpr uint32_t kHvxSocketMinimumErrorAgeMs = 2000;
constexpr uint32_t kHvxSocketReceiveBuffer = 2097152;

struct HvxSocket {
  RtLock lock;
  uint32_t state;
  uint32_t pending;
  uint64_t id;
  Status status;
  SilSockAddress boundAddress;
  SilSockAddress requestedAddress;
  SILSock::CSocket* socket;
  uint64_t openTimeNs;
  uint8_t dontFragment, dontFragmentSet, trafficClass, trafficClassSet;
  HvxSocket* next;
};

// Where received datagrams go: the socket id, the sender and the socket
// layer's buffer itself (lent for the call, `length` bytes, 1..65535), so the
// receive path copies the bytes once, straight into the engine's frame. Set by
// the receive path; without one datagrams are counted and dropped.
using HvxDatagramSink = void (*)(uint64_t socketId, const SilSockAddress* source, SILSock::CSGBuffer* datagram,
                                 uint32_t length);
void hvxSetDatagramSink(HvxDatagramSink sink);
uint64_t hvxDatagramsDropped();
// Every datagram the engine's sockets delivered so far, the dropped ones
// too; one handed to the sink counts once the sink returned. A test that
// sent n datagrams to the engine waits for n more here before it reads
// hvxQuiet.
uint64_t hvxDatagramsArrived();

class HvxSocketManager {
 public:
  // `wake` (any thread, no lock of the manager held) is called whenever an
  // operation is marked, so that the thread that carries the operations out
  // runs them.
  explicit HvxSocketManager(void (*wake)() = nullptr);
  ~HvxSocketManager();
  HvxSocketManager(const HvxSocketManager&) = delete;
  HvxSocketManager& operator=(const HvxSocketManager&) = delete;

  // 2 pending, 0 nothing to do, 0x80000006 invalid address, 0x80000001 no memory.
  Status requestBind(const SilSockAddress* address, uint32_t operation);
  Status requestClose(const SilSockAddress* address, uint32_t minimumAgeMs);
  Status setSocketError(uint64_t id, Status status, uint32_t minimumAgeMs);
  void destroyAllSockets();
  void reopenAllSockets();
  void performPendingSocketOps();

  SILSock::CSocket* findSocketByAddress(const SilSockAddress* address);
  uint64_t findSocketIdByAddress(const SilSockAddress* address);
  SILSock::CSocket* findSocketById(uint64_t id);
  SILSock::CSocket* findSocketByFamily(uint16_t family);
  uint64_t findSocketIdByFamily(uint16_t family);
  Status getBoundAddressOfSocket(SILSock::CSocket* socket, SilSockAddress* out);
  Status getBoundAddressById(uint64_t id, SilSockAddress* out);
  // The specific address (not a wildcard) an open socket is bound to, one of
  // `family` first: where the tunnel's own traffic leaves. False when none.
  bool findSpecificBoundAddress(uint16_t family, SilSockAddress* out);
  Status getSocketStatus(const SilSockAddress* address);
  uint32_t socketAgeById(uint64_t id);
  void restampSockets(uint64_t id);
  Status setDontFragment(uint64_t id, uint8_t value);
  Status setTrafficClass(uint64_t id, uint8_t value);
  // Raises the socket's receive buffer to at least `bytes` (never lowers
  // it): a connection whose window scaled may have that many frames in
  // flight towards it at once.
  Status raiseReceiveBuffer(uint64_t id, uint32_t bytes);

  bool pending() const { return state_.load() == 1; }
  // For tests: the state of the socket with this address (kHvxSocket*), or -1.
  int32_t socketStateOf(const SilSockAddress* address);
  uint32_t socketCount();

 private:
  Status wakeFor(Status marked);
  Status markBind(const SilSockAddress* address, uint32_t operation);
  Status markClose(const SilSockAddress* address, uint32_t minimumAgeMs);
  Status markError(uint64_t id, Status status, uint32_t minimumAgeMs);
  void setManagerState(uint32_t state);
  void dropCacheLocked();
  HvxSocket* findLocked(const SilSockAddress* address);
  HvxSocket* findByIdLocked(uint64_t id);
  bool setPendingOp(HvxSocket* s, uint32_t operation, uint32_t minimumAgeMs);
  void openSocket(HvxSocket* s);
  void closeSocket(HvxSocket* s);
  SILSock::CSocket* useSocket(HvxSocket* s);

  void (*wake_)() = nullptr;
  std::atomic<uint32_t> state_{0};
  HvxSocket* sockets_ = nullptr;
  RtLock lock_{};
  SilSockAddress cachedAddress_{};
  uint64_t cachedId_ = 0;
  SILSock::CSocket* cachedSocket_ = nullptr;
};

HvxSocketManager* hvxSocketManagerCreate(void (*wake)() = nullptr);
void hvxSocketManagerDestroy(HvxSocketManager* manager);

// The protect function the engine installs on the default provider: binds
// the descriptor to the interface that owns its local address. A descriptor
// not bound to a specific address yet (a stream socket that asks before it
// connects) is bound to the interface the engine's own sockets leave
// through, which needs no local address; it fails only when the engine has
// none open.
Status hvxSocketProtect(int32_t descriptor);
// The same with the socket manager to take the engine's addresses from
// (hvxSocketProtect uses the engine's; null: none).
Status hvxSocketProtectWith(int32_t descriptor, HvxSocketManager* sockets);

// What hvxSocketProtect works with, attached by the engine: the manager whose
// open sockets lend their interface, and the provider whose registrations are
// applied again when the first of those sockets opens (a socket registered
// before the engine had one open could not be protected then). Protection
// runs on any thread, so the pair sits under a lock of its own: the engine
// attaches it before installing the protect function and detaches it (null,
// null) before destroying the manager, and a protection holds the lock only
// while it reads an address, so a protection racing the stop either reads the
// manager whole or finds none. The attachment keeps a reference on the
// provider.
void hvxSocketProtectionAttach(HvxSocketManager* sockets, SILSock::CProvider* provider);

// Address comparison of the manager: families equal; IPv4 address; IPv6
// address with scope ids equal or either 0. Ports never compared.
bool hvxSocketAddressMatch(const SilSockAddress& a, const SilSockAddress& b);

// --- HvxSocketAddressMap ---------------------------------------------------------
// 0, or 0x80000003 when the key is present.
Status hvxAddressMapAdd(const SilSockAddress* key, uint64_t id);
// Whether an entry was found; its id into *id.
bool hvxAddressMapRemove(const SilSockAddress* key, uint64_t* id);
bool hvxAddressMapContains(const SilSockAddress* key);
uint32_t hvxAddressMapCount();
// The bucket of a key: the low 5 bits of the 32-bit FNV-1a hash of its 28 bytes.
uint32_t hvxAddressMapBucket(const SilSockAddress* key);

}  // namespace krv::hvx
