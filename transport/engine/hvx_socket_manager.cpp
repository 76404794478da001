#include "transport/engine/hvx_socket_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_settings.h"
#include "net/routes/adapter_table.h"
#include "core/clock.h"
#include "core/heap.h"
#include "base/ip/sockaddr.h"
#include "sil/sock/bound_interface.h"
#include "sil/sock/socket.h"

namespace krv::hvx {

namespace {

const char* socketStateName(uint32_t s) { return s == kHvxSocketOpen ? "Open" : s == kHvxSocketError ? "Error" : "Closed"; }
const char* managerStateName(uint32_t s) { return s == 1 ? "Pending" : "Idle"; }

std::atomic<uint32_t> g_socketIds{0};
std::atomic<HvxDatagramSink> g_sink{nullptr};
std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_arrived{0};  // datagrams the sockets delivered, dropped ones too

uint64_t nextSocketId() {
  for (;;) {
    const uint32_t v = g_socketIds.fetch_add(1) + 1;
    if (v != 0) return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));  // sign-extended
  }
}

uint64_t nowNs() { return processClock().monotonicNs(); }

// What protection works with (hvxSocketProtectionAttach).
struct ProtectionAttachment {
  std::mutex mu;
  HvxSocketManager* sockets = nullptr;
  SILSock::CProvider* provider = nullptr;  // a reference of its own
};

ProtectionAttachment& protection() {
  static ProtectionAttachment* attachment = new ProtectionAttachment;  // never destroyed: any thread may protect
  return *attachment;
}

bool hasSpecificOpenSocket(HvxSocketManager& sockets) {
  SilSockAddress unused{};
  return sockets.findSpecificBoundAddress(kSilFamilyIpv4, &unused);
}

// The first socket with an address of its own opened: registrations that
// could not be protected before (nothing lent an interface) are applied
// again, as a network change does. Only for the attached manager; called
// with no lock held.
void reapplyProtections(HvxSocketManager* opened) {
  SILSock::CProvider* provider = nullptr;
  {
    ProtectionAttachment& p = protection();
    std::lock_guard<std::mutex> g(p.mu);
    if (p.sockets != opened || !p.provider || SILSock::addRef(p.provider) != kStatusSuccess) return;
    provider = p.provider;
  }
  SILSock::NetworkChangedEntry entry = nullptr;
  uint32_t returned = 0;
  if (SILSock::providerIoctl(provider, SILSock::kProviderIoctlNetworkChangeEntry, nullptr, 0, &entry, sizeof entry,
                             &returned) == kStatusSuccess &&
      entry) {
    entry(provider);
  }
  SILSock::release(provider);
}

void setSocketState(HvxSocket* s, uint32_t state) {
  krv::evt::report(EV_HVX_SOCKET_MANAGER_SOCKET_STATE, s->state == state ? kEvtLevelTrace : kEvtLevelDebug, s->id,
                   socketStateName(s->state), socketStateName(state));
  s->state = state;
}

uint32_t ageMsLocked(const HvxSocket* s) {
  if (s->state != kHvxSocketOpen) return 0;
  const uint64_t ms = (nowNs() - s->openTimeNs) / 1000000u;
  return static_cast<uint32_t>(std::max<uint64_t>(ms, 1));
}

bool specificAddress(const SilSockAddress& a) {
  const uint16_t family = silFamily(a);
  if (family == kSilFamilyIpv4) return a.m_address.ipv4.addr != 0;
  if (family != kSilFamilyIpv6) return false;
  static const uint8_t zero[16] = {};
  return std::memcmp(a.m_address.ipv6.addr, zero, 16) != 0 || a.m_address.ipv6.scope_id != 0;
}

bool unspecifiedAddress(const SilSockAddress& a) {
  const uint16_t family = silFamily(a);
  if (family == kSilFamilyIpv4) return a.m_address.ipv4.addr == 0;
  static const uint8_t zero[16] = {};
  return family == kSilFamilyIpv6 && std::memcmp(a.m_address.ipv6.addr, zero, 16) == 0 && a.m_address.ipv6.scope_id == 0;
}

void receiveRoutine(SILSock::CDatagramSocket* socket, int32_t, SILSock::CSGBuffer* datagram, uint32_t flags,
                    const SilSockAddress* source) {
  if (flags & (0x400 | 0x800)) return;
  uint64_t id = socket->getContext();
  uint64_t length = 0;
  if (!datagram || SILSock::sgBufferGetLength(datagram, &length) != kStatusSuccess || length == 0) return;
  if (length > 65535) {
    g_dropped.fetch_add(1);
    g_arrived.fetch_add(1);
    return;
  }
  HvxDatagramSink sink = g_sink.load();
  if (!sink) {
    g_dropped.fetch_add(1);
    g_arrived.fetch_add(1);
    return;
  }
  sink(id, source, datagram, static_cast<uint32_t>(length));
  g_arrived.fetch_add(1);  // after the sink: counted once queued for the engine thread
}

void closeComplete(SILSock::CCompletionContext* context, void*) {
  krv::evt::report(EV_HVX_SOCKET_MANAGER_SOCKET_CLOSE_COMPLETE, kEvtLevelTrace);
  SILSock::release(context);
}

// --- HvxSocketAddressMap -------------------------------------------------------------

struct AddressMapEntry {
  SilSockAddress key;
  uint64_t id;
  uint32_t bucket;
  uint32_t refCount;
};

struct AddressMapBucket {
  std::mutex lock;
  std::vector<AddressMapEntry> entries;  // ascending key order
  std::atomic<uint32_t> count{0};
};

AddressMapBucket g_buckets[32];
std::atomic<uint32_t> g_mapTotal{0};

bool keyLess(const SilSockAddress& a, const SilSockAddress& b) {
  return std::memcmp(a.m_address.raw, b.m_address.raw, sizeof a.m_address.raw) < 0;
}
bool keyEqual(const SilSockAddress& a, const SilSockAddress& b) {
  return std::memcmp(a.m_address.raw, b.m_address.raw, sizeof a.m_address.raw) == 0;
}

}  // namespace

void hvxSetDatagramSink(HvxDatagramSink sink) { g_sink.store(sink); }
uint64_t hvxDatagramsDropped() { return g_dropped.load(); }
uint64_t hvxDatagramsArrived() { return g_arrived.load(); }

uint32_t hvxAddressMapBucket(const SilSockAddress* key) {
  uint32_t h = 0x84222325u;
  for (uint8_t b : key->m_address.raw) {
    h ^= b;
    h *= 0x1B3u;
  }
  return h & 31;
}

Status hvxAddressMapAdd(const SilSockAddress* key, uint64_t id) {
  const uint32_t b = hvxAddressMapBucket(key);
  AddressMapBucket& bucket = g_buckets[b];
  std::lock_guard<std::mutex> g(bucket.lock);
  auto it = std::lower_bound(bucket.entries.begin(), bucket.entries.end(), *key,
                             [](const AddressMapEntry& e, const SilSockAddress& k) { return keyLess(e.key, k); });
  if (it != bucket.entries.end() && keyEqual(it->key, *key)) return kStatusAlreadyExists;
  bucket.entries.insert(it, AddressMapEntry{*key, id, b, 1});
  bucket.count.fetch_add(1);
  g_mapTotal.fetch_add(1);
  return kStatusSuccess;
}

bool hvxAddressMapRemove(const SilSockAddress* key, uint64_t* id) {
  AddressMapBucket& bucket = g_buckets[hvxAddressMapBucket(key)];
  std::lock_guard<std::mutex> g(bucket.lock);
  for (auto it = bucket.entries.begin(); it != bucket.entries.end(); ++it) {
    if (!keyEqual(it->key, *key)) continue;
    if (id) *id = it->id;
    if (--it->refCount == 0) {
      bucket.entries.erase(it);
      bucket.count.fetch_sub(1);
      g_mapTotal.fetch_sub(1);
    }
    return true;
  }
  return false;
}

bool hvxAddressMapContains(const SilSockAddress* key) {
  AddressMapBucket& bucket = g_buckets[hvxAddressMapBucket(key)];
  if (bucket.count.load() == 0) return false;
  std::lock_guard<std::mutex> g(bucket.lock);
  return std::any_of(bucket.entries.begin(), bucket.entries.end(),
                     [&](const AddressMapEntry& e) { return keyEqual(e.key, *key); });
}

uint32_t hvxAddressMapCount() { return g_mapTotal.load(); }

bool hvxSocketAddressMatch(const SilSockAddress& a, const SilSockAddress& b) {
  const uint16_t family = silFamily(a);
  if (family != silFamily(b)) return false;
  if (family == kSilFamilyIpv4) return a.m_address.ipv4.addr == b.m_address.ipv4.addr;
  if (family != kSilFamilyIpv6) return false;
  if (std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) != 0) return false;
  return a.m_address.ipv6.scope_id == 0 || b.m_address.ipv6.scope_id == 0 ||
         a.m_address.ipv6.scope_id == b.m_address.ipv6.scope_id;
}

// --- manager ----------------------------------------------------------------------------

HvxSocketManager::HvxSocketManager(void (*wake)()) : wake_(wake) { rtLockInit(&lock_); }

HvxSocketManager::~HvxSocketManager() { destroyAllSockets(); }

HvxSocketManager* hvxSocketManagerCreate(void (*wake)()) { return heapNew<HvxSocketManager>(utilityHeap(), 0, wake); }
void hvxSocketManagerDestroy(HvxSocketManager* manager) { heapDelete(manager); }

void HvxSocketManager::setManagerState(uint32_t state) {
  const uint32_t old = state_.exchange(state);
  krv::evt::report(EV_HVX_SOCKET_MANAGER_STATE, old == state ? kEvtLevelTrace : kEvtLevelDebug,
                   managerStateName(old), managerStateName(state));
}

void HvxSocketManager::dropCacheLocked() {
  if (cachedSocket_) SILSock::release(cachedSocket_);
  cachedSocket_ = nullptr;
  cachedId_ = 0;
  cachedAddress_ = SilSockAddress{};
}

HvxSocket* HvxSocketManager::findLocked(const SilSockAddress* address) {
  for (HvxSocket* s = sockets_; s; s = s->next) {
    if (hvxSocketAddressMatch(s->requestedAddress, *address)) return s;
  }
  return nullptr;
}

HvxSocket* HvxSocketManager::findByIdLocked(uint64_t id) {
  for (HvxSocket* s = sockets_; s; s = s->next) {
    if (s->id == id) return s;
  }
  return nullptr;
}

bool HvxSocketManager::setPendingOp(HvxSocket* s, uint32_t operation, uint32_t minimumAgeMs) {
  RtLockGuard g(s->lock);
  if (operation == kHvxSocketOpOpen) {
    if (s->state != kHvxSocketOpen) {
      s->pending = kHvxSocketOpOpen;
      krv::evt::report(EV_HVX_SOCKET_MANAGER_PENDING_OPEN, kEvtLevelDebug, s->id);
    }
  } else if (operation == kHvxSocketOpReopen) {
    if (!(s->state == kHvxSocketOpen && ageMsLocked(s) < minimumAgeMs)) {
      s->pending = kHvxSocketOpOpen;
      krv::evt::report(EV_HVX_SOCKET_MANAGER_PENDING_OPEN, kEvtLevelDebug, s->id);
    }
  } else {
    if (!(s->state == kHvxSocketClosed || (s->state == kHvxSocketOpen && ageMsLocked(s) < minimumAgeMs))) {
      s->pending = 3;  // close
      krv::evt::report(EV_HVX_SOCKET_MANAGER_PENDING_CLOSE, kEvtLevelDebug, s->id);
    }
  }
  return s->pending != kHvxSocketOpNone;
}

// A marked operation wakes the thread that carries it out (outside the
// manager's locks): without a wake-up it would wait for whatever work comes
// next, and a connection's sends would find no socket until then.
Status HvxSocketManager::wakeFor(Status marked) {
  if (marked == kStatusPending && wake_) wake_();
  return marked;
}

Status HvxSocketManager::requestBind(const SilSockAddress* address, uint32_t operation) {
  return wakeFor(markBind(address, operation));
}

Status HvxSocketManager::requestClose(const SilSockAddress* address, uint32_t minimumAgeMs) {
  return wakeFor(markClose(address, minimumAgeMs));
}

Status HvxSocketManager::setSocketError(uint64_t id, Status status, uint32_t minimumAgeMs) {
  return wakeFor(markError(id, status, minimumAgeMs));
}

Status HvxSocketManager::markBind(const SilSockAddress* address, uint32_t operation) {
  if (!address || !specificAddress(*address)) {
    if (address) krv::evt::report(EV_HVX_SOCKET_MANAGER_REQUEST_BIND, kEvtLevelDebug, *address, "invalid address");
    return kStatusInvalidArg;
  }
  SilSockAddress requested = *address;
  requested.m_address.ipv4.port = hvxLocalBindPort();
  krv::evt::report(EV_HVX_SOCKET_MANAGER_REQUEST_BIND, kEvtLevelDebug, requested, "bind");
  RtLockGuard g(lock_);
  HvxSocket* s = findLocked(&requested);
  if (!s) {
    s = heapNew<HvxSocket>(utilityHeap(), 0);
    if (!s) return kStatusNoMemory;
    rtLockInit(&s->lock);
    s->id = nextSocketId();
    s->state = kHvxSocketClosed;
    s->pending = kHvxSocketOpOpen;
    s->status = kStatusInvalidState;
    s->boundAddress = requested;
    s->requestedAddress = requested;
    s->next = sockets_;
    sockets_ = s;
  }
  dropCacheLocked();
  if (setPendingOp(s, operation, 0)) {
    setManagerState(1);
    return kStatusPending;
  }
  return kStatusSuccess;
}

Status HvxSocketManager::markClose(const SilSockAddress* address, uint32_t minimumAgeMs) {
  if (!address) return kStatusInvalidArg;
  krv::evt::report(EV_HVX_SOCKET_MANAGER_REQUEST_CLOSE, kEvtLevelDebug, *address);
  RtLockGuard g(lock_);
  HvxSocket* s = findLocked(address);
  if (!s) return kStatusNotFound;
  dropCacheLocked();
  if (setPendingOp(s, kHvxSocketOpClose, minimumAgeMs)) {
    setManagerState(1);
    return kStatusPending;
  }
  return kStatusSuccess;
}

Status HvxSocketManager::markError(uint64_t id, Status status, uint32_t minimumAgeMs) {
  minimumAgeMs = std::max(minimumAgeMs, kHvxSocketMinimumErrorAgeMs);
  RtLockGuard g(lock_);
  HvxSocket* s = findByIdLocked(id);
  if (!s) return kStatusNotFound;
  RtLockGuard sg(s->lock);
  if (ageMsLocked(s) <= minimumAgeMs) return kStatusSuccess;
  krv::evt::report(EV_HVX_SOCKET_MANAGER_OPERATION_TRACE, kEvtLevelTrace, "setSocketError");
  dropCacheLocked();
  krv::evt::report(EV_HVX_SOCKET_MANAGER_SOCKET_ERROR, kEvtLevelDebug, s->id, static_cast<uint32_t>(status));
  setSocketState(s, kHvxSocketError);
  s->status = status;
  s->pending = kHvxSocketOpOpen;
  setManagerState(1);
  return kStatusPending;
}

void HvxSocketManager::closeSocket(HvxSocket* s) {
  krv::evt::report(EV_HVX_SOCKET_MANAGER_SOCKET_CLOSE, kEvtLevelTrace, s->id);
  SILSock::CSocket* socket = nullptr;
  {
    RtLockGuard g(s->lock);
    if (s->state == kHvxSocketClosed && !s->socket) return;
    setSocketState(s, kHvxSocketClosed);
    socket = s->socket;
    s->socket = nullptr;
    if (socket) {
      krv::evt::report(EV_HVX_SOCKET_MANAGER_SOCKET_CLOSED, kEvtLevelDebug, s->id, s->boundAddress);
      hvxAddressMapRemove(&s->boundAddress, nullptr);
    }
  }
  if (!socket) return;
  SILSock::CCompletionContextFactory* factory = nullptr;
  SILSock::CCompletionContext* context = nullptr;
  if (SILSock::getDefaultCompletionContextFactory(&factory) == kStatusSuccess) {
    context = SILSock::createCallbackContext(factory, closeComplete, nullptr);
    SILSock::release(factory);
  }
  const Status closed = SILSock::close(socket, context);
  if (context && closed != kStatusSilPending && closed != kStatusSuccess) SILSock::release(context);
  SILSock::release(socket);
}

void HvxSocketManager::openSocket(HvxSocket* s) {
  krv::evt::report(EV_HVX_SOCKET_MANAGER_SOCKET_OPEN, kEvtLevelDebug, s->requestedAddress);
  closeSocket(s);
  SilSockAddress requested;
  {
    RtLockGuard g(s->lock);
    s->dontFragmentSet = 0;
    s->trafficClassSet = 0;
    s->status = kStatusHvxSocketOpening;
    requested = s->requestedAddress;
  }
  SILSock::CProvider* provider = nullptr;
  SILSock::CSocket* socket = nullptr;
  const char* step = "getDefaultProvider";
  Status st = SILSock::getDefaultProvider(&provider);
  if (st == kStatusSuccess) {
    step = "socket";
    st = SILSock::socket(provider, silFamily(requested), SILSock::kSocketTypeDatagram, 0, s->id, &socket);
  }
  if (st == kStatusSuccess) {
    step = "setSockOpt(SILSOCK_SO_REUSEADDR)";
    const uint32_t one = 1;
    st = SILSock::setSockOpt(socket, SILSock::kLevelSocket, SILSOCK_SO_REUSEADDR, &one, sizeof one, nullptr);
  }
  if (st == kStatusSuccess) {
    step = "bind";
    st = SILSock::bind(socket, &requested, nullptr);
  }
  if (st == kStatusSuccess) {
    step = "setSockOpt(SILSOCK_SO_PROTECT_FROM_VPN)";
    const uint8_t on = 1;
    st = SILSock::setSockOpt(socket, SILSock::kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &on, sizeof on, nullptr);
  }
  if (st == kStatusSuccess) {
    step = "registerDatagramEventCallbacks";
    st = SILSock::registerDatagramEventCallbacks(socket, receiveRoutine);
  }
  if (provider) SILSock::release(provider);
  if (st != kStatusSuccess) {
    krv::evt::report(EV_HVX_SOCKET_MANAGER_OPEN_FAILURE_TRACE, kEvtLevelDebug, requested, step,
                     static_cast<uint32_t>(st));
    if (socket) {
      SILSock::close(socket, nullptr);
      SILSock::release(socket);
    }
    RtLockGuard g(s->lock);
    setSocketState(s, kHvxSocketError);
    krv::evt::report(EV_HVX_SOCKET_MANAGER_SOCKET_OPEN_FAILED, kEvtLevelError, requested);
    return;
  }
  uint32_t receiveBuffer = 0;
  uint32_t returned = 0;
  SILSock::getSockOpt(socket, SILSock::kLevelSocket, SILSock::kOptionReceiveBuffer, &receiveBuffer,
                      sizeof receiveBuffer, &returned, nullptr);
  receiveBuffer = std::max(receiveBuffer, kHvxSocketReceiveBuffer);
  SILSock::setSockOpt(socket, SILSock::kLevelSocket, SILSock::kOptionReceiveBuffer, &receiveBuffer,
                      sizeof receiveBuffer, nullptr);
  const uint32_t fixedSize = 1500;
  SILSock::setSockOpt(socket, SILSock::kLevelUdp, SILSock::kOptionFixedReceiveSize, &fixedSize, sizeof fixedSize,
                      nullptr);
  SilSockAddress bound = requested;
  if (requested.m_address.ipv4.port == 0 || !silIsIpFamily(silFamily(requested))) {
    SilSockAddress local{};
    if (SILSock::getLocalAddress(socket, &local, sizeof local, nullptr) == kStatusSuccess) bound = local;
  }
  RtLockGuard g(s->lock);
  s->boundAddress = bound;
  s->socket = socket;
  s->status = kStatusSuccess;
  s->openTimeNs = nowNs();
  setSocketState(s, kHvxSocketOpen);
  krv::evt::report(EV_HVX_SOCKET_MANAGER_SOCKET_OPENED, kEvtLevelDebug, s->id, bound);
  hvxAddressMapAdd(&bound, s->id);
}

void HvxSocketManager::performPendingSocketOps() {
  krv::evt::report(EV_HVX_SOCKET_MANAGER_OPERATION_TRACE, kEvtLevelTrace, "performPendingSocketOps");
  setManagerState(0);
  const bool hadOwnSocket = hasSpecificOpenSocket(*this);
  HvxSocket* closing = nullptr;
  {
    RtLockGuard g(lock_);
    dropCacheLocked();
    for (HvxSocket** link = &sockets_; *link;) {
      HvxSocket* s = *link;
      if (s->pending == 3) {
        *link = s->next;
        s->next = closing;
        closing = s;
      } else {
        link = &s->next;
      }
    }
  }
  while (closing) {
    HvxSocket* s = closing;
    closing = s->next;
    closeSocket(s);
    heapDelete(s);
  }
  for (;;) {
    HvxSocket* s = nullptr;
    {
      RtLockGuard g(lock_);
      for (HvxSocket* c = sockets_; c && !s; c = c->next) {
        RtLockGuard sg(c->lock);
        if (c->pending == kHvxSocketOpOpen) {
          c->pending = kHvxSocketOpNone;
          s = c;
        }
      }
    }
    if (!s) break;
    openSocket(s);
    uint32_t attempt = 0;
    for (;;) {
      uint16_t port;
      {
        RtLockGuard sg(s->lock);
        port = ntohs(s->boundAddress.m_address.ipv4.port);
        if (s->state != kHvxSocketOpen) break;
      }
      if (port == 0 || port >= hvxMinLocalPort()) break;
      ++attempt;
      if (attempt > hvxMaxPortOpenRetries()) {
        krv::evt::report(EV_HVX_SOCKET_MANAGER_CLIENT_INITIAL_REOPEN_ERROR, kEvtLevelWarning, uint32_t{port},
                         hvxMinLocalPort(), hvxMaxPortOpenRetries());
        break;
      }
      krv::evt::report(EV_HVX_SOCKET_MANAGER_CLIENT_INITIAL_REOPEN, kEvtLevelDebug, uint32_t{port},
                       hvxMinLocalPort(), attempt);
      setPendingOp(s, kHvxSocketOpReopen, 0);
      {
        RtLockGuard sg(s->lock);
        s->pending = kHvxSocketOpNone;
      }
      openSocket(s);
    }
    RtLockGuard g(lock_);
    RtLockGuard sg(s->lock);
    if (s->state == kHvxSocketError) {
      s->pending = 3;
      state_.store(1);
    }
  }
  if (!hadOwnSocket && hasSpecificOpenSocket(*this)) reapplyProtections(this);
}

void HvxSocketManager::destroyAllSockets() {
  krv::evt::report(EV_HVX_SOCKET_MANAGER_OPERATION_TRACE, kEvtLevelTrace, "destroyAllSockets");
  HvxSocket* list;
  {
    RtLockGuard g(lock_);
    dropCacheLocked();
    list = sockets_;
    sockets_ = nullptr;
  }
  while (list) {
    HvxSocket* s = list;
    list = s->next;
    closeSocket(s);
    heapDelete(s);
  }
}

void HvxSocketManager::reopenAllSockets() {
  krv::evt::report(EV_HVX_SOCKET_MANAGER_OPERATION_TRACE, kEvtLevelTrace, "reopenAllSockets");
  {
    RtLockGuard g(lock_);
    dropCacheLocked();
    for (HvxSocket* s = sockets_; s; s = s->next) setPendingOp(s, kHvxSocketOpReopen, 0);
  }
  performPendingSocketOps();
}

SILSock::CSocket* HvxSocketManager::useSocket(HvxSocket* s) {
  RtLockGuard sg(s->lock);
  if (s->state != kHvxSocketOpen || s->pending != kHvxSocketOpNone || !s->socket) return nullptr;
  SILSock::addRef(s->socket);
  return s->socket;
}

SILSock::CSocket* HvxSocketManager::findSocketByAddress(const SilSockAddress* address) {
  if (!address) return nullptr;
  RtLockGuard g(lock_);
  if (cachedSocket_ && hvxSocketAddressMatch(cachedAddress_, *address)) {
    SILSock::addRef(cachedSocket_);
    return cachedSocket_;
  }
  for (HvxSocket* s = sockets_; s; s = s->next) {
    if (!hvxSocketAddressMatch(s->boundAddress, *address)) continue;
    SILSock::CSocket* socket = useSocket(s);
    if (socket) {
      dropCacheLocked();
      SILSock::addRef(socket);
      cachedSocket_ = socket;
      cachedId_ = s->id;
      cachedAddress_ = s->boundAddress;
    }
    return socket;
  }
  return nullptr;
}

uint64_t HvxSocketManager::findSocketIdByAddress(const SilSockAddress* address) {
  SILSock::CSocket* socket = findSocketByAddress(address);
  if (!socket) return 0;
  const uint64_t id = socket->getContext();
  SILSock::release(socket);
  return id;
}

SILSock::CSocket* HvxSocketManager::findSocketById(uint64_t id) {
  RtLockGuard g(lock_);
  HvxSocket* s = findByIdLocked(id);
  return s ? useSocket(s) : nullptr;
}

SILSock::CSocket* HvxSocketManager::findSocketByFamily(uint16_t family) {
  RtLockGuard g(lock_);
  HvxSocket* chosen = nullptr;
  for (HvxSocket* s = sockets_; s; s = s->next) {
    if (silFamily(s->boundAddress) != family) continue;
    if (unspecifiedAddress(s->boundAddress)) {
      chosen = s;
      break;
    }
    if (!chosen) chosen = s;
  }
  return chosen ? useSocket(chosen) : nullptr;
}

uint64_t HvxSocketManager::findSocketIdByFamily(uint16_t family) {
  SILSock::CSocket* socket = findSocketByFamily(family);
  if (!socket) return 0;
  const uint64_t id = socket->getContext();
  SILSock::release(socket);
  return id;
}

Status HvxSocketManager::getBoundAddressOfSocket(SILSock::CSocket* socket, SilSockAddress* out) {
  if (!socket || !out) return kStatusInvalidArg;
  return getBoundAddressById(socket->getContext(), out);
}

Status HvxSocketManager::getBoundAddressById(uint64_t id, SilSockAddress* out) {
  if (!out) return kStatusInvalidArg;
  RtLockGuard g(lock_);
  HvxSocket* s = findByIdLocked(id);
  if (!s) return kStatusNotFound;
  RtLockGuard sg(s->lock);
  *out = s->boundAddress;
  return kStatusSuccess;
}

Status HvxSocketManager::getSocketStatus(const SilSockAddress* address) {
  if (!address) return kStatusNotFound;
  RtLockGuard g(lock_);
  HvxSocket* s = findLocked(address);
  if (!s) return kStatusNotFound;
  RtLockGuard sg(s->lock);
  return s->status;
}

uint32_t HvxSocketManager::socketAgeById(uint64_t id) {
  RtLockGuard g(lock_);
  HvxSocket* s = findByIdLocked(id);
  if (!s) return 0;
  RtLockGuard sg(s->lock);
  return ageMsLocked(s);
}

void HvxSocketManager::restampSockets(uint64_t id) {
  RtLockGuard g(lock_);
  for (HvxSocket* s = sockets_; s; s = s->next) {
    if (id != 0 && s->id != id) continue;
    RtLockGuard sg(s->lock);
    s->openTimeNs = nowNs();
  }
}


Status HvxSocketManager::raiseReceiveBuffer(uint64_t id, uint32_t bytes) {
  if (id == 0) return kStatusInvalidArg;
  SILSock::CSocket* socket = nullptr;
  {
    RtLockGuard g(lock_);
    HvxSocket* s = findByIdLocked(id);
    if (!s) return kStatusNotFound;
    RtLockGuard sg(s->lock);
    if (!s->socket) return kStatusNotFound;
    socket = s->socket;
    SILSock::addRef(socket);
  }
  uint32_t current = 0;
  uint32_t returned = 0;
  SILSock::getSockOpt(socket, SILSock::kLevelSocket, SILSock::kOptionReceiveBuffer, &current, sizeof current,
                      &returned, nullptr);
  Status st = kStatusSuccess;
  if (current < bytes) {
    st = SILSock::setSockOpt(socket, SILSock::kLevelSocket, SILSock::kOptionReceiveBuffer, &bytes, sizeof bytes,
                             nullptr);
  }
  SILSock::release(socket);
  return st;
}

Status HvxSocketManager::setDontFragment(uint64_t id, uint8_t value) {
  if (id == 0) return kStatusInvalidArg;
  SILSock::CSocket* socket = nullptr;
  uint16_t family = 0;
  {
    RtLockGuard g(lock_);
    HvxSocket* s = findByIdLocked(id);
    if (!s) return kStatusNotFound;
    RtLockGuard sg(s->lock);
    if (s->dontFragmentSet && s->dontFragment == value) return kStatusSuccess;
    if (!s->socket) return kStatusNotFound;
    socket = s->socket;
    SILSock::addRef(socket);
    family = silFamily(s->boundAddress);
    s->dontFragment = value;
    s->dontFragmentSet = 1;
  }
  const uint32_t v = value;
  const Status st = SILSock::setSockOpt(socket, family == kSilFamilyIpv6 ? SILSock::kLevelIpv6 : SILSock::kLevelIpv4,
                                        SILSock::kOptionDontFragment, &v, sizeof v, nullptr);
  SILSock::release(socket);
  return st;
}

Status HvxSocketManager::setTrafficClass(uint64_t id, uint8_t value) {
  if (id == 0) return kStatusInvalidArg;
  SILSock::CSocket* socket = nullptr;
  uint16_t family = 0;
  {
    RtLockGuard g(lock_);
    HvxSocket* s = findByIdLocked(id);
    if (!s) return kStatusNotFound;
    RtLockGuard sg(s->lock);
    if (s->trafficClassSet && s->trafficClass == value) return kStatusSuccess;
    if (!s->socket) return kStatusNotFound;
    socket = s->socket;
    SILSock::addRef(socket);
    family = silFamily(s->boundAddress);
    s->trafficClass = value;
    s->trafficClassSet = 1;
  }
  const Status st = SILSock::setSockOpt(socket, family == kSilFamilyIpv6 ? SILSock::kLevelIpv6 : SILSock::kLevelIpv4,
                                        SILSock::kOptionTypeOfService, &value, sizeof value, nullptr);
  SILSock::release(socket);
  return st;
}

int32_t HvxSocketManager::socketStateOf(const SilSockAddress* address) {
  RtLockGuard g(lock_);
  HvxSocket* s = findLocked(address);
  if (!s) return -1;
  RtLockGuard sg(s->lock);
  return static_cast<int32_t>(s->state);
}

uint32_t HvxSocketManager::socketCount() {
  RtLockGuard g(lock_);
  uint32_t n = 0;
  for (HvxSocket* s = sockets_; s; s = s->next) ++n;
  return n;
}

bool HvxSocketManager::findSpecificBoundAddress(uint16_t family, SilSockAddress* out) {
  RtLockGuard g(lock_);
  bool found = false;
  for (HvxSocket* s = sockets_; s; s = s->next) {
    RtLockGuard sg(s->lock);
    if (s->state != kHvxSocketOpen || !silIsIpFamily(silFamily(s->boundAddress)) ||
        unspecifiedAddress(s->boundAddress)) {
      continue;
    }
    if (!found || silFamily(s->boundAddress) == family) {
      *out = s->boundAddress;
      found = true;
      if (silFamily(s->boundAddress) == family) break;
    }
  }
  return found;
}

// --- protection -------------------------------------------------------------------------------

void hvxSocketProtectionAttach(HvxSocketManager* sockets, SILSock::CProvider* provider) {
  if (provider && SILSock::addRef(provider) != kStatusSuccess) provider = nullptr;
  SILSock::CProvider* previous = nullptr;
  {
    ProtectionAttachment& p = protection();
    std::lock_guard<std::mutex> g(p.mu);
    previous = p.provider;
    p.sockets = sockets;
    p.provider = provider;
  }
  if (previous) SILSock::release(previous);
}

namespace {

// The specific address of one of the manager's open sockets (of `family`
// first): the engine's own traffic leaves through its interface.
using OwnAddressLookup = bool (*)(HvxSocketManager* sockets, uint16_t family, SilSockAddress* out);

bool ownAddressOf(HvxSocketManager* sockets, uint16_t family, SilSockAddress* out) {
  return sockets && sockets->findSpecificBoundAddress(family, out);
}

// The same from the attached manager, read under the attachment's lock.
bool attachedOwnAddress(HvxSocketManager*, uint16_t family, SilSockAddress* out) {
  ProtectionAttachment& p = protection();
  std::lock_guard<std::mutex> g(p.mu);
  return p.sockets && p.sockets->findSpecificBoundAddress(family, out);
}

Status protectDescriptor(int32_t descriptor, OwnAddressLookup lookup, HvxSocketManager* sockets) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  SilSockAddress local{};
  const bool named = getsockname(descriptor, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
  if (named) sockAddressFromSockaddr(&local, reinterpret_cast<const sockaddr*>(&storage), length);
  if (!named || !silIsIpFamily(silFamily(local))) {
    if (named) krv::evt::report(EV_HVX_BIND_FAILED_INTERFACE_INDEX, kEvtLevelDebug, local);
    return kStatusFail;
  }
  if (unspecifiedAddress(local)) {
    // No address of its own yet (a socket protected before it binds or
    // connects): the interface binding needs none, so it takes the
    // interface of the engine's own traffic, and its connect or send never
    // routes into the tunnel.
    SilSockAddress own{};
    if (!lookup(sockets, silFamily(local), &own)) {
      krv::evt::report(EV_HVX_BIND_FAILED_INTERFACE_INDEX, kEvtLevelDebug, local);
      return kStatusFail;
    }
    local = own;
  }
  const SilAddress address = silSockAddressWithoutPort(&local);
  uint32_t ifIndex = 0;
  const Status found = adapterTableFindIndexByAddress(&address, &ifIndex);
  if (found != kStatusSuccess) {
    krv::evt::report(EV_HVX_BIND_FAILED_INTERFACE_INDEX, kEvtLevelDebug, local);
    return found;
  }
  if (SILSock::silSockBindToInterface(descriptor, ifIndex) != kStatusSuccess) {
    krv::evt::report(EV_HVX_BIND_FAILED, kEvtLevelDebug, local);
    return kStatusFail;
  }
  return kStatusSuccess;
}

}  // namespace

Status hvxSocketProtect(int32_t descriptor) { return protectDescriptor(descriptor, attachedOwnAddress, nullptr); }

Status hvxSocketProtectWith(int32_t descriptor, HvxSocketManager* sockets) {
  return protectDescriptor(descriptor, ownAddressOf, sockets);
}

}  // namespace krv::hvx
