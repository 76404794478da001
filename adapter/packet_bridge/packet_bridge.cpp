#include "adapter/packet_bridge/packet_bridge.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/packet/packet_parser.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/engine_bridge/engine_bridge.h"
#include "adapter/packet_bridge/flow_sync.h"
#include "adapter/packet_bridge/local_packet_processing.h"
#include "session/rpc/rpc_engine_thread.h"
#include "services/session/session_services.h"
#include "proxy/flow/ip_fragment_table.h"
#include "core/orchestrator.h"
#include "core/instrument_registry.h"
#include "core/worker_pools.h"

// One request: a packet read from the tunnel interface (its bytes follow the
// head in the same allocation) or a start or stop of processing.
struct QzPacketBridge::Request {
  uint32_t code;
  uint32_t length;
  uint64_t parameter;  // the application identifier, or the stop's new flags
  uint8_t* buffer;
  Completion completion;
  void* context;
  Request* next;
};

namespace {

constexpr uint32_t kBudgetMs = 25;
constexpr uint32_t kWakeRun = 16;

uint32_t workTypeOf(uint32_t code) { return code < QzPacketBridge::Invalid ? code : QzPacketBridge::Invalid; }

QzPacketBridge::Request* newRequest(uint32_t code, const uint8_t* data, uint32_t length, uint64_t parameter,
                                    QzPacketBridge::Completion completion, void* context) {
  auto* r = static_cast<QzPacketBridge::Request*>(std::malloc(sizeof(QzPacketBridge::Request) + length));
  if (!r) return nullptr;
  r->code = code;
  r->length = length;
  r->parameter = parameter;
  r->buffer = length ? reinterpret_cast<uint8_t*>(r + 1) : nullptr;
  if (length) std::memcpy(r->buffer, data, length);
  r->completion = completion;
  r->context = context;
  r->next = nullptr;
  return r;
}

void completeRequest(QzPacketBridge::Request* r, Status status) {
  if (r->completion) r->completion(r->context, status);
  std::free(r);
}

// The packet is admitted whatever the backlog: it does not parse, or it is TCP.
bool alwaysAdmitted(const uint8_t* data, uint32_t length) {
  PacketInfo info;
  const Status s = packetParse(info, PacketBuffer{const_cast<uint8_t*>(data), 0, length}, kIfTypeIp);
  return failed(s) || info.m_transport.m_protocol == 6;
}

uint64_t nowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A stop's waiter.
struct StopWaiter {
  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;
  Status status = kStatusSuccess;
  static void complete(void* context, Status status) {
    auto* w = static_cast<StopWaiter*>(context);
    std::lock_guard<std::mutex> g(w->mutex);
    w->status = status;
    w->completed = true;
    w->done.notify_all();
  }
};

}  // namespace

QzPacketBridge::QzPacketBridge(PacketBridgeHost& host) : host_(host) {}

QzPacketBridge::~QzPacketBridge() {
  (void)shutdown();
  (void)cleanup();
}

int64_t QzPacketBridge::componentState() {
  std::lock_guard<std::mutex> g(queueLock_);
  return state_;
}

Status QzPacketBridge::configure() {
  std::lock_guard<std::mutex> g(queueLock_);
  if (state_ != kNotConfigured) return kStatusInvalidState;
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return kStatusFail;
  const int flags = fcntl(pair[1], F_GETFL);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = pair[1];
  if (flags < 0 || fcntl(pair[1], F_SETFL, flags | O_NONBLOCK) != 0 || ep < 0 ||
      epoll_ctl(ep, EPOLL_CTL_ADD, pair[1], &ev) != 0) {
    if (ep >= 0) close(ep);
    close(pair[0]);
    close(pair[1]);
    return kStatusFail;
  }
  wakeWrite_ = pair[0];
  wakeRead_ = pair[1];
  epoll_ = ep;
  wakePending_ = false;
  state_ = kConfigured;
  return kStatusSuccess;
}

Status QzPacketBridge::start() {
  {
    std::lock_guard<std::mutex> g(queueLock_);
    if (state_ != kConfigured) return kStatusInvalidState;
    if (thread_.joinable()) return kStatusInvalidState;
  }
  host_.startFragmentPurge();
  stop_.store(false);
  thread_ = std::thread([this] { threadMain(); });
  std::lock_guard<std::mutex> g(queueLock_);
  state_ = kStarted;
  return kStatusSuccess;
}

Status QzPacketBridge::shutdown() {
  {
    std::lock_guard<std::mutex> g(queueLock_);
    if (state_ != kConfigured && state_ != kStarted) return kStatusSuccess;
    state_ = kShutDown;
  }
  if (thread_.joinable()) {
    stop_.store(true);
    wake();
    thread_.join();
    stop_.store(false);
  }
  host_.stopFragmentPurge();
  drainQueue();
  return kStatusSuccess;
}

Status QzPacketBridge::cleanup() {
  // A bridge that was never shut down completes its queued requests first.
  (void)shutdown();
  std::lock_guard<std::mutex> g(queueLock_);
  if (state_ != kShutDown) return kStatusSuccess;
  for (int* fd : {&epoll_, &wakeWrite_, &wakeRead_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  state_ = kNotConfigured;
  return kStatusSuccess;
}

void QzPacketBridge::drainQueue() {
  for (;;) {
    Request* r = nullptr;
    {
      std::lock_guard<std::mutex> g(queueLock_);
      r = head_;
      if (!r) return;
      head_ = r->next;
      if (!head_) tail_ = nullptr;
      Stats& s = stats_.byType[workTypeOf(r->code)];
      s.processed += 1;
      s.processedBytes += r->length;
    }
    completeRequest(r, kStatusCancelled);
  }
}

void QzPacketBridge::submit(uint32_t code, const uint8_t* data, uint32_t length, uint64_t parameter,
                            Completion completion, void* context) {
  Request* r = newRequest(code, data, length, parameter, completion, context);
  if (!r) {
    if (completion) completion(context, kStatusNoMemory);
    return;
  }
  const bool exempt = workTypeOf(code) != ReadPacket || alwaysAdmitted(data, length);
  enqueue(&r, &exempt, 1);
}

Status QzPacketBridge::queueReadPackets(const ReadPacketRef* packets, size_t count) {
  // The requests are made and sorted outside the lock, in slices so that a
  // batch of any size needs no allocation of its own.
  constexpr size_t kSlice = 64;
  Request* requests[kSlice];
  bool exempt[kSlice];
  for (size_t done = 0; done < count;) {
    size_t made = 0;
    for (; made < kSlice && done < count; ++done) {
      const ReadPacketRef& p = packets[done];
      Request* r = newRequest(ReadPacket, p.data, p.length, p.appId, nullptr, nullptr);
      if (!r) continue;  // as one packet's request would be: nothing to complete
      requests[made] = r;
      exempt[made] = alwaysAdmitted(p.data, p.length);
      ++made;
    }
    if (made != 0) enqueue(requests, exempt, made);
  }
  return kStatusSuccess;
}

void QzPacketBridge::enqueue(Request* const* requests, const bool* exempt, size_t count) {
  Request* refused = nullptr;  // in queue order
  Request** refusedTail = &refused;
  bool admittedAny = false;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    const bool open = state_ == kConfigured || state_ == kStarted;
    for (size_t i = 0; i < count; ++i) {
      Request* r = requests[i];
      Stats& s = stats_.byType[workTypeOf(r->code)];
      const Stats& reads = stats_.byType[ReadPacket];
      const bool fits =
          exempt[i] || static_cast<uint32_t>(r->length + reads.outstandingBytes()) <= kMaxWaitingBytes;
      if (open && fits) {
        s.queued += 1;
        s.queuedBytes += r->length;
        if (s.outstanding() > s.maxOutstanding) s.maxOutstanding = s.outstanding();
        if (s.outstandingBytes() > s.maxBytesOutstanding) s.maxBytesOutstanding = s.outstandingBytes();
        if (tail_) {
          tail_->next = r;
        } else {
          head_ = r;
        }
        tail_ = r;
        admittedAny = true;
      } else {
        s.discarded += 1;
        r->next = nullptr;
        *refusedTail = r;
        refusedTail = &r->next;
      }
    }
  }
  if (admittedAny) wake();
  while (refused) {
    Request* r = refused;
    refused = r->next;
    completeRequest(r, kStatusCancelled);
  }
}

void QzPacketBridge::wake() {
  {
    std::lock_guard<std::mutex> g(wakeLock_);
    if (wakePending_) return;
    wakePending_ = true;
  }
  const uint8_t byte = 1;
  if (wakeWrite_ < 0 || send(wakeWrite_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
    std::lock_guard<std::mutex> g(wakeLock_);
    wakePending_ = false;
  }
}

void QzPacketBridge::waitForWake() {
  epoll_event ev{};
  int n = -1;
  do {
    n = epoll_wait(epoll_, &ev, 1, -1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return;
  {
    std::lock_guard<std::mutex> g(wakeLock_);
    wakePending_ = false;
  }
  uint8_t byte = 0;
  (void)!recv(wakeRead_, &byte, 1, MSG_DONTWAIT);
}

QzPacketBridge::Request* QzPacketBridge::takeBatch() {
  std::lock_guard<std::mutex> g(queueLock_);
  Request* first = head_;
  Request* last = nullptr;
  uint32_t taken = 0;
  for (Request* r = head_; r != nullptr && taken < kDrainBatch; r = r->next, ++taken) {
    Stats& s = stats_.byType[workTypeOf(r->code)];
    s.processed += 1;
    s.processedBytes += r->length;
    last = r;
  }
  if (last == nullptr) return nullptr;
  head_ = last->next;
  if (!head_) tail_ = nullptr;
  last->next = nullptr;
  return first;
}

void QzPacketBridge::processRequest(Request* r) {
  const uint64_t startTick = nowMs();
  bool processedPacket = false;
  Status status = kStatusSuccess;
  switch (workTypeOf(r->code)) {
    case StartPacketProcessing:
      processingFlags_.store(3);
      stateBits_ = 3;
      break;
    case StopPacketProcessing:
      processingFlags_.store(static_cast<uint32_t>(r->parameter));
      if (!(r->parameter & 1u)) stateBits_ &= static_cast<uint8_t>(~2u);
      break;
    case ReadPacket:
      if ((stateBits_ & 2u) && r->buffer && r->length) {
        host_.processLocalPacket(r->buffer, r->length, &r->parameter, sizeof r->parameter);
        stateBits_ |= 1u;
        processedPacket = true;
      }
      break;
    default:
      status = kStatusInvalidArg;
      break;
  }
  if (startTick != 0 && processedPacket) {
    const uint64_t elapsed = nowMs() - startTick;
    if (elapsed > kBudgetMs) {
      std::fprintf(stderr, "Elapsed time limit of %llu exceeded by \"%s\", elapsedTime %llu\n",
                   static_cast<unsigned long long>(kBudgetMs), "QzPacketBridge::processLocalPacket",
                   static_cast<unsigned long long>(elapsed));
    }
  }
  completeRequest(r, status);
}

void QzPacketBridge::threadMain() {
  pthread_setname_np(pthread_self(), "pktb");
  while (!stop_.load()) {
    waitForWake();
    // Each turn takes what waits (up to kDrainBatch requests) under one
    // lock and runs it in queue order; the provider is asked for more as
    // soon as a read packet has been taken, as it would be one at a time.
    while (!stop_.load()) {
      if (stateBits_ == 3) {
        host_.readPackets();
        stateBits_ &= static_cast<uint8_t>(~1u);
      }
      Request* batch = takeBatch();
      if (!batch) break;
      // The engine's workers that these packets give work (the TCP flows'
      // and RPC TCP's) are woken once per kWakeRun requests, not per packet.
      uint32_t run = 0;
      tossHoldWakeups();
      while (batch) {
        Request* r = batch;
        batch = r->next;
        if (stop_.load()) {
          // Shutting down: what this turn took completes as the queue's
          // rest does (already counted as processed).
          completeRequest(r, kStatusCancelled);
          continue;
        }
        processRequest(r);
        if (stateBits_ == 3) {
          host_.readPackets();
          stateBits_ &= static_cast<uint8_t>(~1u);
        }
        if (++run % kWakeRun == 0 && batch) {
          tossReleaseWakeups();
          tossHoldWakeups();
        }
      }
      tossReleaseWakeups();
    }
  }
}

Status QzPacketBridge::queueReadPacket(const uint8_t* data, uint32_t length, uint32_t appId) {
  submit(ReadPacket, data, length, appId, nullptr, nullptr);
  return kStatusSuccess;
}

Status QzPacketBridge::startProcessing() {
  if (componentState() == kNotConfigured) return kStatusInvalidState;
  submit(StartPacketProcessing, nullptr, 0, 0, nullptr, nullptr);
  return kStatusSuccess;
}

Status QzPacketBridge::stopProcessing(uint32_t flags) {
  if (componentState() == kNotConfigured) return kStatusInvalidState;
  StopWaiter waiter;
  submit(StopPacketProcessing, nullptr, 0, flags, StopWaiter::complete, &waiter);
  std::unique_lock<std::mutex> g(waiter.mutex);
  waiter.done.wait(g, [&] { return waiter.completed; });
  return kStatusSuccess;
}

Status QzPacketBridge::finishProcessing() {
  if ((processingFlags_.load() & 3u) == 0) return kStatusSuccess;
  if (host_.tunnelConnected()) host_.flowSync();
  return stopProcessing(0);
}

QzPacketBridge::StatsTable QzPacketBridge::copyStats() {
  std::lock_guard<std::mutex> g(queueLock_);
  return stats_;
}

// --- the process-wide bridge ----------------------------------------------------------
namespace {

class EnginePacketBridgeHost final : public PacketBridgeHost {
 public:
  void readPackets() override { (void)providerReadPackets(); }
  void processLocalPacket(uint8_t* data, uint32_t length, const uint64_t* appId, uint32_t appIdLength) override {
    processLocalPacketWith(engineLocalPacketSinks(), data, length, appId, appIdLength);
  }
  bool tunnelConnected() override { return VpnExtensionInfo::isConnected(); }
  void flowSync() override { (void)::flowSync(); }
  void startFragmentPurge() override {
    if (auto table = vpn::proxy::ipFragmentTable()) (void)table->start();
  }
  void stopFragmentPurge() override {
    if (auto table = vpn::proxy::ipFragmentTable()) (void)table->stop();
  }
};

Status writePacketEntry(const PacketInfo& packet) { return krv::pktb::packetBridgeWritePacket(packet); }
void setVnicUpEntry(bool up) { packetBridge().setVnicUp(up); }

const PacketBridgeEntryPoints& entryPoints() {
  static const PacketBridgeEntryPoints e{writePacketEntry, setVnicUpEntry};
  return e;
}

}  // namespace

QzPacketBridge& packetBridge() {
  static EnginePacketBridgeHost host;
  static QzPacketBridge bridge(host);
  return bridge;
}

Status packetBridgeConfigure() {
  const Status s = packetBridge().configure();
  if (succeeded(s)) setPacketBridgeEntryPoints(&entryPoints());
  return s;
}
Status packetBridgeStart() { return packetBridge().start(); }
Status packetBridgeQueueReadPacket(const uint8_t* bytes, uint32_t length, uint32_t appTag) {
  QzPacketBridge& bridge = packetBridge();
  if (bridge.componentState() == QzPacketBridge::kNotConfigured) return kStatusNotInitialized;
  return bridge.queueReadPacket(bytes, length, appTag);
}
Status packetBridgeQueueReadPackets(const QzPacketBridge::ReadPacketRef* packets, size_t count) {
  QzPacketBridge& bridge = packetBridge();
  if (bridge.componentState() == QzPacketBridge::kNotConfigured) return kStatusNotInitialized;
  return bridge.queueReadPackets(packets, count);
}
Status packetBridgeShutdown() { return packetBridge().shutdown(); }
Status packetBridgeCleanup() {
  setPacketBridgeEntryPoints(nullptr);
  return packetBridge().cleanup();
}

const orchestra::Instrument& packetBridgeInstrument() {
  static const orchestra::Instrument record = [] {
    orchestra::Instrument r{};
    r.conductorCode = orchestra::kConductorCodeEngine;
    r.code = fourCc('p', 'k', 'b', 'r');
    std::snprintf(r.displayName, sizeof r.displayName, "%s", "Packet Bridge");
    r.requiredCodes[r.requiredCount++] = kInstrumentCodeRpc;
    r.configure.plain = packetBridgeConfigure;
    r.start.plain = packetBridgeStart;
    r.shutdown.plain = packetBridgeShutdown;
    r.cleanup.plain = packetBridgeCleanup;
    return r;
  }();
  return record;
}

void registerPacketBridgeComponent() {
  static orchestra::Instrument record = packetBridgeInstrument();
  static orchestra::Registration node{};
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  orchestra::registerInstrument(&node, orchestra::kConductorCodeEngine, &record);
}

Status packetBridgeStartProcessing() { return packetBridge().startProcessing(); }
Status packetBridgeStopProcessing(uint32_t flags) { return packetBridge().stopProcessing(flags); }
Status packetBridgeStopLocalProcessing() { return packetBridge().stopLocalProcessing(); }
Status packetBridgeFinishProcessing() { return packetBridge().finishProcessing(); }
bool packetBridgeCanWrite() { return packetBridge().canWrite(); }
bool packetBridgeIsVnicUp() { return packetBridge().isVnicUp(); }

QzPacketBridge::StatsTable packetBridgeCopyStats() { return packetBridge().copyStats(); }

bool packetBridgeForEachStats(const QzPacketBridge::StatsTable& records,
                              bool (*callback)(uint32_t type, const QzPacketBridge::Stats& stats, void* context),
                              void* context) {
  bool result = false;
  for (uint32_t type = 0; type < QzPacketBridge::Invalid; ++type) {
    result = callback(type, records.byType[type], context);
    if (!result) break;
  }
  return result;
}

const char* packetBridgeWorkTypeName(uint32_t type) {
  static const char* const names[] = {"SetVnic",    "ReceivePacket",         "WritePacket", "ReadPacket",
                                      "StartPacketProcessing", "StopPacketProcessing", "Invalid"};
  return names[workTypeOf(type)];
}
