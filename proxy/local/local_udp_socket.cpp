// The local UDP socket over the socket layer's datagram socket.
//
// Lifetime: the object holds itself (self_) from open until the socket
// layer reports the final close. socketGuard_ brackets every use of the
// layer's socket: shutdown closes the guard, and its close action (run once
// the last operation being started has left) closes the socket.
//
// The socket layer may complete a send on the caller's thread, inside its
// sendTo. The send lock must not be held across the caller's completion, so
// a completion that arrives while the request is still being made is only
// recorded, and the sending thread runs it after dropping the lock.
#include "proxy/local/local_udp_socket.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "proxy/local/local_socket_layer.h"
#include "proxy/statistics/proxy_statistics.h"
#include "core/shutdown_guard.h"
#include "sil/sock/socket.h"

namespace vpn::proxy::local {

namespace {

using SILSock::CCompletionContext;

ProxyStatistics::LocalSockets* udpFamilySockets(uint16_t family) {
  auto& s = proxyStatistics().localProxy;
  if (family == kSilFamilyIpv4) return &s.s_proxy4.s_udp;
  if (family == kSilFamilyIpv6) return &s.s_proxy6.s_udp;
  return nullptr;
}

// The remembered values start outside the range of the values they
// remember, so the first datagram sets every option.
constexpr uint16_t kNoByteValue = 256;
constexpr int8_t kNoFlagValue = 2;
// The receive buffer asked for each socket (the system may grant less).
constexpr uint32_t kUdpSocketReceiveBuffer = 2u << 20;

class UdpSocketImpl final : public UdpSocket, public std::enable_shared_from_this<UdpSocketImpl> {
 public:
  UdpSocketImpl(const std::shared_ptr<LocalProxy>& proxy, uint16_t family) : proxy_(proxy), family_(family) {}
  ~UdpSocketImpl() override;

  Status construct();

  Status open() override;
  SilSockAddress localAddress() override;
  Status startReceive(ReceiveCallback callback) override;
  void sendTo(const void* data, uint64_t length, uint8_t tos, uint8_t ttl, bool dontFragment,
              const SilSockAddress& destination, TraceCallback trace, SendCompletion completion) override;
  void shutdown(ShutdownCallback callback) override;

 private:
  // One send until the socket layer has completed it.
  struct SendToContext {
    SendCompletion completion;
    SILSock::CSGBuffer* buffer = nullptr;
    // kRequesting while the request is being made; a completion in that
    // time records its result and sets kCompletedEarly.
    std::atomic<int> phase{0};
    Status status = kStatusSuccess;
    uint64_t bytes = 0;
  };
  static constexpr int kRequesting = 0;
  static constexpr int kRequested = 1;
  static constexpr int kCompletedEarly = 2;

  static void onSendComplete(CCompletionContext* context, void* user);
  static void finishSend(SendToContext* send);
  static void onSocketClosed(CCompletionContext* context, void* user);
  static void onDatagram(SILSock::CDatagramSocket* socket, int32_t status, SILSock::CSGBuffer* datagram,
                         uint32_t flags, const SilSockAddress* from);

  // The option steps; the send lock is held.
  Status setOption(int32_t option, uint8_t value);
  void setTos(uint8_t tos, const TraceCallback& trace);
  void setTtl(const SilSockAddress& destination, uint8_t ttl, const TraceCallback& trace);
  void setDontFragment(bool flag, const TraceCallback& trace);
  int32_t level() const { return family_ == kSilFamilyIpv6 ? SILSock::kLevelIpv6 : SILSock::kLevelIpv4; }
  bool isIpv6() const { return family_ == kSilFamilyIpv6; }

  // The guard's close action.
  void closeSocket();

  krvco::ShutdownManager socketGuard_;
  std::shared_ptr<LocalProxy> proxy_;
  const uint16_t family_;
  LocalSocketLayer layer_;
  SILSock::CDatagramSocket* socket_ = nullptr;
  std::shared_ptr<UdpSocketImpl> self_;
  ReceiveCallback receiveCallback_;
  std::mutex receiveMutex_;  // installs receiveCallback_
  std::atomic<ShutdownCallback*> pendingShutdown_{nullptr};
  std::atomic<bool> shutdownRequested_{false};
  std::mutex sendMutex_;
  uint16_t lastUnicastTtl_ = kNoByteValue;
  uint16_t lastMulticastTtl_ = kNoByteValue;
  uint16_t lastTos_ = kNoByteValue;
  int8_t lastDontFragment_ = kNoFlagValue;
};

UdpSocketImpl::~UdpSocketImpl() {
  if (auto* counters = udpFamilySockets(family_)) counters->s_destroyed.fetch_add(1);
  delete pendingShutdown_.exchange(nullptr);
}

Status UdpSocketImpl::construct() {
  return layer_.open(
      udpFamilySockets(family_), family_, &UdpSocketImpl::onSocketClosed, this,
      [this](SILSock::CDatagramSocket& socket) {
        const uint8_t on = 1;
        socket.setSockOpt(SILSock::kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &on, 1, nullptr);
        // Room for a burst of replies while the receiving thread is busy
        // elsewhere; the system default holds only a few hundred small
        // datagrams, and the ones behind them would be dropped.
        const uint32_t receiveBuffer = kUdpSocketReceiveBuffer;
        socket.setSockOpt(SILSock::kLevelSocket, SILSock::kOptionReceiveBuffer, &receiveBuffer,
                          sizeof receiveBuffer, nullptr);
        if (!isIpv6()) return kStatusSuccess;
        // IPv6 never fragments on the way; set once, not per datagram.
        const Status s = socket.setSockOpt(SILSock::kLevelIpv6, SILSock::kOptionDontFragment, &on, 1, nullptr);
        return s == kStatusSilNotSupported ? kStatusSuccess : s;
      },
      socketGuard_, [this] { closeSocket(); }, &socket_);
}

Status UdpSocketImpl::open() {
  self_ = shared_from_this();
  return kStatusSuccess;
}

SilSockAddress UdpSocketImpl::localAddress() {
  SilSockAddress out{};
  if (!socketGuard_.acquire()) {
    socketGuard_.release();
    return out;
  }
  SilSockAddress read{};
  const Status s = socket_->getLocalAddress(&read, sizeof read, nullptr);
  socketGuard_.release();
  if (failed(s)) return out;
  if (silFamily(read) == kSilFamilyIpv6) return read;
  if (silFamily(read) == kSilFamilyIpv4) {
    out.m_address.ipv4.addr_family = kSilFamilyIpv4;
    out.m_address.ipv4.port = read.m_address.ipv4.port;
    out.m_address.ipv4.addr = read.m_address.ipv4.addr;
  }
  return out;
}

Status UdpSocketImpl::startReceive(ReceiveCallback callback) {
  if (!callback) return kStatusInvalidArg;
  Status s = kStatusSuccess;
  if (!socketGuard_.acquire()) {
    s = kStatusInvalidState;
  } else {
    std::lock_guard<std::mutex> lock(receiveMutex_);
    if (receiveCallback_) {
      s = kStatusWrongState;
    } else {
      receiveCallback_ = std::move(callback);
      s = socket_->registerEventCallbacks(&UdpSocketImpl::onDatagram);
      if (failed(s)) receiveCallback_ = nullptr;
    }
  }
  socketGuard_.release();
  return s;
}

void UdpSocketImpl::onDatagram(SILSock::CDatagramSocket* socket, int32_t status, SILSock::CSGBuffer* datagram,
                               uint32_t, const SilSockAddress* from) {
  auto* self = reinterpret_cast<UdpSocketImpl*>(static_cast<uintptr_t>(socket->getContext()));
  if (!self) return;
  SilSockAddress sender{};
  if (from && silFamily(*from) == kSilFamilyIpv6) {
    sender = *from;
  } else if (from && silFamily(*from) == kSilFamilyIpv4) {
    sender.m_address.ipv4.addr_family = kSilFamilyIpv4;
    sender.m_address.ipv4.port = from->m_address.ipv4.port;
    sender.m_address.ipv4.addr = from->m_address.ipv4.addr;
  }
  // Installed before the handler was registered and cleared only after
  // the close completed, when no receive runs any more.
  if (self->receiveCallback_) self->receiveCallback_(datagram, status, sender);
}

Status UdpSocketImpl::setOption(int32_t option, uint8_t value) {
  return socket_->setSockOpt(level(), option, &value, 1, nullptr);
}

void UdpSocketImpl::setTos(uint8_t tos, const TraceCallback& trace) {
  if (tos == lastTos_) return;
  lastTos_ = tos;
  const Status s = setOption(SILSock::kOptionTypeOfService, tos);
  trace(s, isIpv6() ? "traffic class" : "TOS", tos);
}

void UdpSocketImpl::setTtl(const SilSockAddress& destination, uint8_t ttl, const TraceCallback& trace) {
  const bool multicast = udpIsMulticastDestination(destination);
  uint16_t& last = multicast ? lastMulticastTtl_ : lastUnicastTtl_;
  if (last == ttl) return;
  last = ttl;
  const Status s = setOption(multicast ? SILSock::kOptionMulticastHops : SILSock::kOptionTimeToLive, ttl);
  const char* name = isIpv6() ? (multicast ? "multicast hops" : "unicast hops")
                              : (multicast ? "multicast TTL" : "unicast TTL");
  trace(s, name, ttl);
}

void UdpSocketImpl::setDontFragment(bool flag, const TraceCallback& trace) {
  const int8_t value = flag ? 1 : 0;
  if (value == lastDontFragment_) return;
  lastDontFragment_ = value;
  const Status s = setOption(SILSock::kOptionDontFragment, static_cast<uint8_t>(value));
  trace(s, "don't fragment bit", static_cast<uint64_t>(value));
}

void UdpSocketImpl::sendTo(const void* data, uint64_t length, uint8_t tos, uint8_t ttl, bool dontFragment,
                           const SilSockAddress& destination, TraceCallback trace, SendCompletion completion) {
  if (!completion) completion = [](Status, uint64_t) {};
  if (!trace) trace = [](Status, const char*, uint64_t) {};
  if (!socketGuard_.acquire()) {
    socketGuard_.release();
    completion(kStatusInvalidState, 0);
    return;
  }
  auto* send = new (std::nothrow) SendToContext;
  if (!send) {
    socketGuard_.release();
    completion(kStatusNoMemory, 0);
    return;
  }
  send->completion = std::move(completion);
  if ((!data && length == 0) ||
      failed(layer_.provider->createSGBuffer(const_cast<void*>(data), length, &send->buffer)) || !send->buffer) {
    socketGuard_.release();
    send->completion(kStatusNoMemory, 0);
    delete send;
    return;
  }
  CCompletionContext* context = layer_.contextFactory->createCallbackContext(&UdpSocketImpl::onSendComplete, send);
  if (!context) {
    SILSock::release(send->buffer);
    socketGuard_.release();
    send->completion(kStatusNoMemory, 0);
    delete send;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    setTos(tos, trace);
    setTtl(destination, ttl, trace);
    if (!isIpv6()) setDontFragment(dontFragment, trace);
    // The context reports every outcome.
    socket_->sendTo(send->buffer, nullptr, &destination, 0, nullptr, context);
  }
  socketGuard_.release();
  int expected = kRequesting;
  if (!send->phase.compare_exchange_strong(expected, kRequested)) finishSend(send);
}

void UdpSocketImpl::onSendComplete(CCompletionContext* context, void* user) {
  auto* send = static_cast<SendToContext*>(user);
  auto& dgram = proxyStatistics().localProxy.s_dgram;
  uint64_t bytes = 0;
  Status status = context->getBytes(&bytes);
  if (succeeded(status)) {
    Status operation = kStatusSuccess;
    const Status read = context->getStatus(&operation);
    if (succeeded(read)) {
      dgram.s_packetsSent.fetch_add(1);
      dgram.s_bytesSent.fetch_add(bytes);
      status = operation;
    } else {
      dgram.s_sendErrors.fetch_add(1);
      status = read;
    }
  }
  SILSock::release(context);
  send->status = status;
  send->bytes = bytes;
  int expected = kRequesting;
  if (send->phase.compare_exchange_strong(expected, kCompletedEarly)) return;  // the sender finishes it
  finishSend(send);
}

void UdpSocketImpl::finishSend(SendToContext* send) {
  send->completion(send->status, send->bytes);
  SILSock::release(send->buffer);
  delete send;
}

void UdpSocketImpl::shutdown(ShutdownCallback callback) {
  // Only the first call shuts down and is called back, also after its
  // callback has been taken out and run.
  if (shutdownRequested_.exchange(true)) return;
  auto* stored = new (std::nothrow) ShutdownCallback(callback ? std::move(callback) : [] {});
  if (!stored) return;
  ShutdownCallback* expected = nullptr;
  if (!pendingShutdown_.compare_exchange_strong(expected, stored)) {
    delete stored;
    return;
  }
  const auto keep = shared_from_this();  // the close may finish inside close()
  socketGuard_.close();
}

void UdpSocketImpl::closeSocket() {
  SILSock::CDatagramSocket* socket = socket_;
  if (!socket) return;
  CCompletionContext* context = layer_.closeContext;
  layer_.closeContext = nullptr;
  socket->close(context);  // onSocketClosed reports the close
  SILSock::release(socket);
}

void UdpSocketImpl::onSocketClosed(CCompletionContext* context, void* user) {
  auto* self = static_cast<UdpSocketImpl*>(user);
  SILSock::release(context);
  const auto keep = std::move(self->self_);
  {
    std::lock_guard<std::mutex> lock(self->receiveMutex_);
    self->receiveCallback_ = nullptr;
  }
  self->socket_ = nullptr;
  if (ShutdownCallback* callback = self->pendingShutdown_.exchange(nullptr)) {
    (*callback)();
    delete callback;
  }
}

}  // namespace

bool udpIsMulticastDestination(const SilSockAddress& destination) {
  if (silFamily(destination) == kSilFamilyIpv4) return (destination.m_address.ipv4.addr_b[0] & 0xF0) == 0xE0;
  if (silFamily(destination) == kSilFamilyIpv6) return destination.m_address.ipv6.addr[0] == 0xFF;
  return false;
}

std::shared_ptr<UdpSocket> UdpSocket::create(Status* status, const std::shared_ptr<LocalProxy>& proxy,
                                             uint16_t family) {
  Status local = kStatusSuccess;
  Status& s = status ? *status : local;
  auto socket = std::make_shared<UdpSocketImpl>(proxy, family);
  s = socket->construct();
  if (succeeded(s)) s = socket->open();
  if (failed(s)) return nullptr;
  return socket;
}

}  // namespace vpn::proxy::local
