#include "session/device_identifier/device_identifier_unit.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <vector>

#include "crypto/legacy_digest.h"
#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_messages.h"
#include "session/connect/session_connect.h"
#include "session/disconnect_reasons.h"
#include "session/device_identifier/device_identifier_events.h"
#include "session/server/server_address.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/timer.h"
#include "eventlog/event_record.h"
#include "services/hvx/hvx_services.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "config/config_store.h"
#include "config/settings_encryption.h"

namespace {

namespace ev = krv::pidev;
using krv::ConfigScope;

constexpr uint32_t kNotifyStatusChange = 4;
constexpr char kPidValueName[] = "PID";
constexpr uint16_t kPidMsgRequest = 1;
constexpr uint16_t kPidMsgOffer = 2;
constexpr uint16_t kPidMsgDeny = 3;
constexpr uint16_t kPidMsgAccept = 4;
constexpr uint32_t kPidHandlerCount = 6;

constexpr char kVirtualDisk1[] = "VMware Virtual IDE Hard Drive           0000000100000000000000000001";
constexpr char kVirtualDisk2[] = "Virtual HD                              1.1.0                       ";
static_assert(sizeof kVirtualDisk1 - 1 == 68 && sizeof kVirtualDisk2 - 1 == 68);

struct PidWaiter {
  PidWaiter* next = nullptr;
  PidCallback callback = nullptr;
  void* context = nullptr;
  uint8_t* out = nullptr;
};

struct PidUnitState {
  ClientDevice* device = nullptr;
  std::atomic<uint32_t> state{kPidStateWaitingForRequest};
  TimerHandle closeTimer = 0;
  uint8_t value[kPidValueLength] = {};
  std::mutex lock;
  PidWaiter* waiters = nullptr;
  uint8_t identifier[kPidIdentifierMax] = {};
  uint64_t identifierLength = 0;
  std::atomic<uint32_t> identifierSet{0};
  PidHooks hooks;
  RpcMessageHandlerEntry table[kPidHandlerCount];
};

PidUnitState& pid() {
  static PidUnitState s;
  return s;
}

void setState(uint32_t state) {
  pid().state.store(state);
  clientNotify(kNotifyStatusChange, 0, nullptr);
}

uint32_t deviceInformation(uint8_t* buffer, uint32_t size) {
  return pid().hooks.deviceInformation ? pid().hooks.deviceInformation(buffer, size) : 0;
}

// "PID" as stored: present only with exactly 32 bytes and the key it was
// written under.
bool pidReadStoredValue(uint8_t buffer[kPidValueLength]) {
  uint8_t read[kPidValueLength + 16];
  uint32_t size = sizeof read;
  if (failed(krv::configGetEncryptedBinary(read, &size, kPidValueName, nullptr, ConfigScope::Global,
                                           krv::kProtectSetting)) ||
      size != kPidValueLength)
    return false;
  if (krv::configVerifyEncryptionKey() == kStatusCheckFailed) {
    krv::evt::report(ev::EV_ZAN_PIDGEN_CRYPTO_REGEN, kEvtLevelInfo);
    krv::configDeleteValue(kPidValueName, nullptr, ConfigScope::Global);
    return false;
  }
  std::memcpy(buffer, read, kPidValueLength);
  return true;
}

void pidCompleteWaiters(Status status, uint32_t value) {
  PidUnitState& u = pid();
  setState(failed(status) ? kPidStateDead : kPidStateValid);
  PidWaiter* list;
  {
    std::lock_guard<std::mutex> g(u.lock);
    list = u.waiters;
    u.waiters = nullptr;
  }
  while (list) {
    PidWaiter* w = list;
    list = w->next;
    if (w->out) std::memcpy(w->out, u.value, kPidValueLength);
    if (w->callback) w->callback(w->context, status, value);
    heapFree(w);
  }
}

uint32_t closeTimerFired(void*, void*, uint64_t);

void pidTimeoutOnEngine(uint64_t, uint64_t, uint32_t) { pidTimeout(); }

uint32_t closeTimerFired(void*, void*, uint64_t) {
  rpcPostCall(pidTimeoutOnEngine, 0, 0, 0);
  return 0;
}

void cancelCloseTimer() {
  tmrCancel(&pid().closeTimer, closeTimerFired, &pid());
  pid().closeTimer = 0;
}

Status pidStartExchange() {
  PidUnitState& u = pid();
  if (deviceInformation(nullptr, 0) == 0) {
    setState(kPidStateWaitingForDevcaps);
    return kStatusPending;
  }
  if (!u.device) return kStatusFail;
  const Status s = sessionConnect(u.device, 0, 0xFFFFFFFF);
  if (failed(s)) {
    pidClose(kPidReasonResources);
    krv::evt::report(ev::EV_ZAN_PIDGEN_RESOURCES, kEvtLevelError, kPidReasonResources);
    return kStatusFail;
  }
  if (u.device->connectionHandle == 0 && !u.device->connecting) {
    // No open was made (the client is stopping, or the session is latched
    // off): no exchange runs, so the waiters fail now with the session's
    // reason. Left queued, they would keep every later request from
    // starting an exchange, and the connections waiting for the identifier
    // would never send.
    const uint32_t reason = u.device->disconnectReason != 0 ? u.device->disconnectReason : kPidReasonOpenFailed;
    krv::evt::report(ev::EV_ZAN_PIDGEN_FAILURE, kEvtLevelInfo, reason, u.state.load());
    pidClose(reason);
    return kStatusFail;
  }
  return kStatusPending;
}

// Builds message 1 or 4 with the device information in place; false when
// it cannot be allocated or sent.
bool sendExchangeMessage(uint16_t type) {
  PidUnitState& u = pid();
  const uint32_t l = deviceInformation(nullptr, 0);
  const uint32_t size = type == kPidMsgRequest ? l + 64 : l + 52;
  uint8_t* p = nullptr;
  RequestBlock* request =
      rpcAllocMessage(u.device, &p, size, 0, 0, type, 0, type == kPidMsgRequest ? 0 : 1, 1);
  if (!request) return false;
  std::memset(p, 0, size);
  uint8_t* at = p;
  if (type == kPidMsgRequest) {
    const uint32_t one = 1;
    std::memcpy(at, &one, 4);
    at += 4;
  }
  std::memcpy(at, u.value, kPidValueLength);
  at += kPidValueLength;
  std::memcpy(at, &l, 4);
  at += 4;
  if (l) deviceInformation(at, l);
  if (rpcSendMessage(request, 0) != 0) {
    pktFreeChain(request);
    return false;
  }
  return true;
}

void storeIdentifierStep(const uint8_t* bytes, uint64_t length) {
  PidUnitState& u = pid();
  if (bytes && length) {
    u.identifierLength = std::min<uint64_t>(length, kPidIdentifierMax);
    std::memcpy(u.identifier, bytes, u.identifierLength);
  } else {
    u.identifierLength = 0;
  }
  bool waiting;
  {
    std::lock_guard<std::mutex> g(u.lock);
    u.identifierSet.store(1);
    waiting = u.waiters != nullptr;
  }
  if (u.identifierLength == 0) krv::evt::report(ev::EV_ZAN_PIDGEN_NO_DEVICE_ID, kEvtLevelDebug);
  if (!waiting) return;
  if (pidReadStoredValue(u.value)) {
    pidCompleteWaiters(kStatusSuccess, 1);
  } else {
    pidStartExchange();
  }
}

struct IdentifierWork {
  const uint8_t* bytes;
  uint64_t length;
  std::promise<void> done;
};

void identifierOnEngine(uint64_t work, uint64_t, uint32_t) {
  auto* w = reinterpret_cast<IdentifierWork*>(static_cast<uintptr_t>(work));
  storeIdentifierStep(w->bytes, w->length);
  w->done.set_value();
}

template <Status (*Handler)(const uint8_t*, uint32_t)>
Status wirePayload(ClientDevice*, RpcHandlerContext* context) {
  if (!context || context->length < kRpcHeaderSize) return kStatusFail;
  return Handler(context->message + kRpcHeaderSize, context->length - kRpcHeaderSize);
}

Status denyHandler(ClientDevice*, RpcHandlerContext*) { return pidHandleDeny(); }

}  // namespace

static Status pidUnitIdentifierDigest(uint8_t* out, uint32_t* length);
static Status pidUnitDeviceInfoChanged();
// clientGetPeerAddresses: the unit's connection first, then the current device's.
static Status pidUnitPeerAddresses(SilSockAddress* server, SilSockAddress* local) {
  return clientGetPeerAddressesOf(clientCurrentDevice(), server, local, pidGetPeerAddresses);
}
static const PidUnitEntryPoints kPidEntryPoints{pidUnitIdentifierDigest, pidUnitDeviceInfoChanged,
                                                pidUnitPeerAddresses};

void setPidHooks(PidHooks hooks) { pid().hooks = std::move(hooks); }

Status pidRegisterHandlers() {
  PidUnitState& u = pid();
  if (!u.device) {
    u.device = heapNew<ClientDevice>(utilityHeap(), 0);
    if (!u.device) return kStatusNoMemory;
    u.device->kind = kClientDeviceKindIdentifier;
    u.device->openCompletion = pidOpenComplete;
  }
  setState(kPidStateWaitingForRequest);
  for (RpcMessageHandlerEntry& e : u.table) e = RpcMessageHandlerEntry{};
  u.table[kPidMsgOffer].handler = wirePayload<pidHandleOffer>;
  u.table[kPidMsgDeny].handler = denyHandler;
  rpcSetHandlerTable(kClientDeviceKindIdentifier, u.table, kPidHandlerCount);
  u.closeTimer = 0;
  setPidUnitEntryPoints(&kPidEntryPoints);
  return kStatusSuccess;
}

Status pidDestroy() {
  PidUnitState& u = pid();
  setPidUnitEntryPoints(nullptr);
  cancelCloseTimer();
  rpcSetHandlerTable(kClientDeviceKindIdentifier, nullptr, 0);
  if (u.device) heapDelete(u.device);
  u.device = nullptr;
  std::memset(u.value, 0, sizeof u.value);
  u.identifierSet.store(0);
  u.identifierLength = 0;
  u.state.store(kPidStateWaitingForRequest);
  return kStatusSuccess;
}

ClientDevice* pidDevice() { return pid().device; }

void pidSetIdentifier(const uint8_t* bytes, uint64_t length) {
  if (rpcIsCurrentThread() || !rpcThreadRegistered()) {
    storeIdentifierStep(bytes, length);
    return;
  }
  auto* work = new IdentifierWork{bytes, length, {}};
  std::future<void> done = work->done.get_future();
  if (rpcPostCall(identifierOnEngine, reinterpret_cast<uintptr_t>(work), 0, 0) != kStatusSuccess) {
    delete work;  // nothing stored: digests keep failing, requests stay pending
    return;
  }
  done.wait();
  delete work;
}

static Status pidUnitIdentifierDigest(uint8_t* out, uint32_t* length) {
  PidUnitState& u = pid();
  if (!length) return kStatusInvalidArg;
  const uint32_t room = *length;
  *length = 0;
  if (u.identifierSet.load(std::memory_order_acquire) == 0) return kStatusFail;
  for (const char* disk : {kVirtualDisk1, kVirtualDisk2}) {
    if (u.identifierLength == 68 && std::memcmp(u.identifier, disk, 68) == 0) return kStatusSuccess;
  }
  if (u.identifierLength == 0 || room < 16 || !out) return kStatusSuccess;
  Md5Context c;
  md5Init(&c);
  md5Update(&c, u.identifier, u.identifierLength);
  md5Final(out, &c);
  *length = 16;
  return kStatusSuccess;
}

Status pidRequest(uint8_t* out, PidCallback callback, void* context) {
  PidUnitState& u = pid();
  void* memory = heapAlloc(fastHeap(), sizeof(PidWaiter), 0);
  if (!memory) return kStatusNoMemory;
  auto* w = new (memory) PidWaiter();
  std::unique_lock<std::mutex> g(u.lock);
  if (u.identifierSet.load() != 0) {
    g.unlock();
    uint8_t stored[kPidValueLength];
    if (pidReadStoredValue(stored)) {
      heapFree(w);
      std::memcpy(u.value, stored, kPidValueLength);
      if (out) std::memcpy(out, stored, kPidValueLength);
      return kStatusSuccess;
    }
    g.lock();
  }
  w->callback = callback;
  w->context = context;
  w->out = out;
  const bool othersQueued = u.waiters != nullptr;
  w->next = u.waiters;
  u.waiters = w;
  const bool identifierSet = u.identifierSet.load() != 0;
  g.unlock();
  if (!identifierSet) return kStatusPending;
  // Earlier requests wait for the exchange they started, while it runs. One
  // whose connection is gone without the unit hearing of it (an open that
  // ended for a stopped session, and the connect after it refused while the
  // client stopped) waits for nothing: this request starts an exchange for
  // all of them.
  const bool exchangeRuns = u.device && (u.device->connecting || u.device->connectionHandle != 0 ||
                                         u.state.load() == kPidStateWaitingForDevcaps);
  if (othersQueued && exchangeRuns) return kStatusPending;
  pidStartExchange();
  return kStatusPending;
}

static Status pidUnitDeviceInfoChanged() {
  if (pid().state.load() == kPidStateWaitingForDevcaps) pidStartExchange();
  return kStatusSuccess;
}

void pidOpenComplete(ClientDevice* device, Status status) {
  rpcFlushPendingMessages(device);
  if (failed(status)) {
    pidClose(kPidReasonOpenFailed);
    krv::evt::report(ev::EV_ZAN_PIDGEN_RESOURCES, kEvtLevelError, kPidReasonOpenFailed);
    return;
  }
  if (sendExchangeMessage(kPidMsgRequest)) {
    setState(kPidStateWaitingForOffer);
    return;
  }
  pidClose(kPidReasonResources);
  krv::evt::report(ev::EV_ZAN_PIDGEN_RESOURCES, kEvtLevelError, kPidReasonResources);
}

Status pidHandleOffer(const uint8_t* payload, uint32_t length) {
  PidUnitState& u = pid();
  if (length < kPidValueLength) {
    // A short offer has no value to accept: nothing is read past it.
    pidClose(kPidReasonResources);
    krv::evt::report(ev::EV_ZAN_PIDGEN_RESOURCES, kEvtLevelError, length);
    return kStatusFail;
  }
  std::memcpy(u.value, payload, kPidValueLength);
  if (!sendExchangeMessage(kPidMsgAccept)) {
    pidClose(kPidReasonResources);
    krv::evt::report(ev::EV_ZAN_PIDGEN_RESOURCES, kEvtLevelError, kPidReasonResources);
    return kStatusFail;
  }
  tmrSchedule(&u.closeTimer, closeTimerFired, &u, nullptr, kPidCloseTimeoutMs, kTimerReschedule);
  setState(kPidStateWaitingForClose);
  return kStatusSuccess;
}

Status pidHandleDeny() {
  pidClose(kPidReasonDenied);
  krv::evt::report(ev::EV_ZAN_PIDGEN_DENY, kEvtLevelError);
  return kStatusSuccess;
}

void pidTimeout() {
  pidClose(kPidReasonTimeout);
  krv::evt::report(ev::EV_ZAN_PIDGEN_TIMEOUT, kEvtLevelError);
}

void pidClose(uint32_t reason) {
  cancelCloseTimer();
  if (pid().device) sessionCloseConnection(pid().device, reason);
  pidCompleteWaiters(kStatusFail, reason);
}

Status pidConnectionEnded(uint32_t reason, bool reopen) {
  PidUnitState& u = pid();
  const uint32_t flags = lookupDisconnectReasonFlags(reason);
  cancelCloseTimer();
  if (u.device) {
    u.device->connectionHandle = 0;
    u.device->connecting = false;
  }
  const uint32_t state = u.state.load();
  if (state == kPidStateWaitingForClose) {
    krv::configSetEncryptedBinary(u.value, kPidValueLength, kPidValueName, nullptr, ConfigScope::Global,
                                  krv::kProtectSetting);
    krv::configVerifyEncryptionKey();
    krv::evt::report(ev::EV_ZAN_PIDGEN_SUCCESS, kEvtLevelInfo);
    if (reason == kPidReasonAcceptedNotStored) {
      pidCompleteWaiters(kStatusFail, reason);
    } else {
      pidCompleteWaiters(kStatusSuccess, 1);
    }
  } else if ((flags & 0x20) || ((flags & 0x2) && reopen)) {
    krv::evt::report(ev::EV_ZAN_PIDGEN_FAILURE, kEvtLevelDebug, reason, state);
    u.state.store(kPidStateDead);
    setState(kPidStateRestarting);
    pidStartExchange();
  } else {
    krv::evt::report(ev::EV_ZAN_PIDGEN_FAILURE, kEvtLevelInfo, reason, state);
    pidCompleteWaiters(kStatusFail, reason);
  }
  return kStatusSuccess;
}

uint32_t pidState() { return pid().state.load(); }

uint32_t pidConnectionState() {
  PidUnitState& u = pid();
  if (!u.device) return 0;
  switch (u.state.load()) {
    case kPidStateWaitingForDevcaps:
      return 17;
    case kPidStateWaitingForClose:
    case kPidStateRestarting:
      return 18;
    case kPidStateWaitingForOffer:
      return u.device->deviceState;  // the unit's network diagnostic
    default:
      return 0;
  }
}

int64_t pidSnapshot(uint8_t* buffer, int64_t room) {
  PidUnitState& u = pid();
  if (u.state.load() == kPidStateValid || !u.device) return 0;
  if (room >= int64_t{sizeof(PidSnapshotRecord)} && buffer) {
    const PidSnapshotRecord r{9, sizeof(PidSnapshotRecord), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(u.device)),
                              u.state.load(), u.device->connectionHandle, u.device->serverAddress};
    std::memcpy(buffer, &r, sizeof r);
  }
  if (u.device->connectionHandle == 0) return 48;
  const int64_t left = room - 56;
  const uint32_t n = hvxGetConnectionStatistics(u.device->connectionHandle, left > 0 && buffer ? buffer + 56 : nullptr,
                                                left > 0 ? static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)) : 0);
  if (n == 0) return 48;
  if (buffer && int64_t{n} <= left) {
    const uint32_t head[2] = {7, n + 8};
    std::memcpy(buffer + 48, head, 8);
  }
  return 48 + int64_t{n} + 8;
}

Status pidGetPeerAddresses(SilSockAddress* server, SilSockAddress* local) {
  PidUnitState& u = pid();
  if (!u.device || u.device->connectionHandle == 0) return kStatusFail;
  return sessionQueryConnectionAddresses(u.device, server, local);
}

void pidValue(uint8_t out[kPidValueLength]) { std::memcpy(out, pid().value, kPidValueLength); }
