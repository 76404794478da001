// The local TCP socket over the socket layer's stream socket.
//
// Lifetime: the object holds itself (self_) from a successful construction
// until the socket layer reports the final close; every pending operation
// context holds a strong reference too. socketGuard_ brackets every use of
// the layer's socket: shutdown closes the guard, and its close action (run
// once the last operation being started has left) closes the socket.
#include "proxy/local/local_tcp_socket.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "proxy/local/local_socket_layer.h"
#include "proxy/statistics/proxy_statistics.h"
#include "core/shutdown_guard.h"
#include "sil/sock/socket.h"

namespace vpn::proxy::local {

namespace {

using SILSock::CCompletionContext;

ProxyStatistics::LocalSockets* familySockets(uint16_t family) {
  auto& s = proxyStatistics().localProxy;
  if (family == kSilFamilyIpv4) return &s.s_proxy4.s_tcp;
  if (family == kSilFamilyIpv6) return &s.s_proxy6.s_tcp;
  return nullptr;
}

// The status an operation context reports: a failing read of it is the status.
Status contextStatus(CCompletionContext* context) {
  Status status = kStatusSuccess;
  const Status read = context->getStatus(&status);
  return failed(read) ? read : status;
}

class TcpSocketImpl final : public TcpSocket, public std::enable_shared_from_this<TcpSocketImpl> {
 public:
  TcpSocketImpl(const std::shared_ptr<LocalProxy>& proxy, uint16_t family) : proxy_(proxy), family_(family) {}
  ~TcpSocketImpl() override;

  Status construct(const SILSock::DebugLoggerRef& logger);

  void connect(const SilSockAddress& destination, ConnectCompletion completion, ReceiveCallback onReceive,
               DisconnectCallback onDisconnect) override;
  void send(const void* data, uint32_t length, SendCompletion completion) override;
  void restartReceiveSignalling(StatusCompletion completion) override;
  void disconnect(uint32_t graceful, StatusCompletion completion) override;
  void shutdown(ShutdownCompletion completion) override;
  SilSockAddress getLocalAddress() override;
  uint32_t getMss() override;
  Status setReceiveMss(uint32_t value) override;

 private:
  // One pending operation: the socket, the caller's completion and the
  // operation's resources, until the socket layer completes it.
  struct ConnectContext {
    std::shared_ptr<TcpSocketImpl> socket;
    ConnectCompletion completion;
  };
  struct SendContext {
    std::shared_ptr<TcpSocketImpl> socket;
    SendCompletion completion;
    SILSock::CSGBuffer* buffer = nullptr;
  };
  struct StatusContext {  // restart of receive signalling, disconnect
    std::shared_ptr<TcpSocketImpl> socket;
    StatusCompletion completion;
    SILSock::CSGBuffer* buffer = nullptr;
  };

  static void connectDone(CCompletionContext* context, void* user);
  static void sendDone(CCompletionContext* context, void* user);
  static void statusDone(CCompletionContext* context, void* user);
  static void closeDone(CCompletionContext* context, void* user);
  static Status receiveHandler(SILSock::CConnectionSocket* socket, int32_t status, SILSock::CSGBuffer* data,
                               uint32_t flags, uint64_t* consumed);
  static void disconnectHandler(SILSock::CConnectionSocket* socket, uint32_t kind);

  // Closes the layer's socket (the guard's close action).
  void closeSocket();

  krvco::ShutdownManager socketGuard_;
  std::shared_ptr<LocalProxy> proxy_;
  const uint16_t family_;
  LocalSocketLayer layer_;
  SILSock::CConnectionSocket* socket_ = nullptr;
  std::shared_ptr<TcpSocketImpl> self_;
  ReceiveCallback onReceive_;
  DisconnectCallback onDisconnect_;
  std::atomic<ShutdownCompletion*> pendingShutdown_{nullptr};
  std::atomic<bool> shutdownRequested_{false};
  std::vector<uint8_t> received_;  // the bytes of one receive signal, in one piece
};

TcpSocketImpl::~TcpSocketImpl() {
  if (auto* counters = familySockets(family_)) counters->s_destroyed.fetch_add(1);
}

Status TcpSocketImpl::construct(const SILSock::DebugLoggerRef& logger) {
  const Status s = layer_.open(
      familySockets(family_), family_, &TcpSocketImpl::closeDone, this,
      [&logger](SILSock::CConnectionSocket& socket) {
        if (logger)
          socket.setSockOpt(SILSock::kLevelSocket, SILSock::kOptionDebugLogger, &logger, sizeof logger, nullptr);
        // Kept out of the tunnel by the layer's protection; whether a protect
        // function is installed yet does not matter to the registration.
        const uint8_t on = 1;
        socket.setSockOpt(SILSock::kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &on, 1, nullptr);
        return socket.setSockOpt(SILSock::kLevelTcp, 1, &on, 1, nullptr);
      },
      socketGuard_, [this] { closeSocket(); }, &socket_);
  if (succeeded(s)) self_ = shared_from_this();  // before any callback can run
  return s;
}

void TcpSocketImpl::connect(const SilSockAddress& destination, ConnectCompletion completion,
                            ReceiveCallback onReceive, DisconnectCallback onDisconnect) {
  if (!completion) completion = [](Status) {};
  if (!socketGuard_.acquire()) {
    socketGuard_.release();
    completion(kStatusInvalidState);
    return;
  }
  onReceive_ = std::move(onReceive);
  onDisconnect_ = std::move(onDisconnect);
  Status s = socket_->registerEventCallbacks(&TcpSocketImpl::receiveHandler, &TcpSocketImpl::disconnectHandler,
                                             nullptr);
  auto* op = succeeded(s) ? new (std::nothrow) ConnectContext{shared_from_this(), completion} : nullptr;
  CCompletionContext* context =
      op ? layer_.contextFactory->createCallbackContext(&TcpSocketImpl::connectDone, op) : nullptr;
  if (succeeded(s) && !context) {
    delete op;
    s = kStatusNoMemory;
  }
  if (failed(s)) {
    socketGuard_.release();
    completion(s);
    return;
  }
  socket_->connect(&destination, nullptr, context);  // the context reports every outcome
  socketGuard_.release();
}

void TcpSocketImpl::connectDone(CCompletionContext* context, void* user) {
  auto* op = static_cast<ConnectContext*>(user);
  Status status = contextStatus(context);
  if (succeeded(status)) status = kStatusSuccess;
  SILSock::release(context);
  op->completion(status);
  delete op;
}

void TcpSocketImpl::send(const void* data, uint32_t length, SendCompletion completion) {
  if (!completion) completion = [](Status, uint32_t) {};
  if (!socketGuard_.acquire()) {
    socketGuard_.release();
    completion(kStatusInvalidState, 0);
    return;
  }
  SILSock::CSGBuffer* buffer = nullptr;
  SendContext* op = nullptr;
  CCompletionContext* context = nullptr;
  if ((data || length == 0) &&
      succeeded(layer_.provider->createSGBuffer(const_cast<void*>(data), length, &buffer))) {
    op = new (std::nothrow) SendContext{shared_from_this(), completion, buffer};
    if (op) context = layer_.contextFactory->createCallbackContext(&TcpSocketImpl::sendDone, op);
  }
  if (!context) {
    delete op;
    if (buffer) SILSock::release(buffer);
    socketGuard_.release();
    completion(kStatusNoMemory, 0);
    return;
  }
  socket_->send(buffer, nullptr, context);
  socketGuard_.release();
}

void TcpSocketImpl::sendDone(CCompletionContext* context, void* user) {
  auto* op = static_cast<SendContext*>(user);
  uint64_t bytes = 0;
  Status status = context->getBytes(&bytes);
  if (succeeded(status)) status = contextStatus(context);
  SILSock::release(context);
  SILSock::release(op->buffer);
  op->completion(status, static_cast<uint32_t>(bytes));
  delete op;
}

void TcpSocketImpl::statusDone(CCompletionContext* context, void* user) {
  auto* op = static_cast<StatusContext*>(user);
  const Status status = contextStatus(context);
  SILSock::release(context);
  if (op->buffer) SILSock::release(op->buffer);
  op->completion(status);
  delete op;
}

void TcpSocketImpl::restartReceiveSignalling(StatusCompletion completion) {
  if (!completion) completion = [](Status) {};
  if (!socketGuard_.acquire()) {
    socketGuard_.release();
    completion(kStatusInvalidState);
    return;
  }
  SILSock::CSGBuffer* buffer = nullptr;
  StatusContext* op = nullptr;
  CCompletionContext* context = nullptr;
  if (succeeded(layer_.provider->createSGBuffer(nullptr, 0, &buffer))) {
    op = new (std::nothrow) StatusContext{shared_from_this(), completion, buffer};
    if (op) context = layer_.contextFactory->createCallbackContext(&TcpSocketImpl::statusDone, op);
  }
  if (!context) {
    delete op;
    if (buffer) SILSock::release(buffer);
    socketGuard_.release();
    completion(kStatusNoMemory);
    return;
  }
  socket_->receive(buffer, nullptr, context, nullptr);
  socketGuard_.release();
}

void TcpSocketImpl::disconnect(uint32_t graceful, StatusCompletion completion) {
  if (!completion) completion = [](Status) {};
  Status s = kStatusCancelled;
  if (socketGuard_.acquire()) {
    auto* op = new (std::nothrow) StatusContext{shared_from_this(), completion, nullptr};
    CCompletionContext* context =
        op ? layer_.contextFactory->createCallbackContext(&TcpSocketImpl::statusDone, op) : nullptr;
    if (context) {
      socket_->disconnect(nullptr, graceful ? SILSock::kDisconnectGraceful : SILSock::kDisconnectAbortive, context);
      socketGuard_.release();
      return;
    }
    delete op;
    s = kStatusNoMemory;
  }
  socketGuard_.release();
  completion(s);
}

void TcpSocketImpl::shutdown(ShutdownCompletion completion) {
  // Only the first call shuts down and is called back, also after the
  // stored completion has been taken out and run.
  if (shutdownRequested_.exchange(true)) return;
  auto* stored = new (std::nothrow) ShutdownCompletion(completion ? std::move(completion) : [] {});
  if (!stored) return;
  ShutdownCompletion* expected = nullptr;
  if (!pendingShutdown_.compare_exchange_strong(expected, stored)) {
    delete stored;
    return;
  }
  const auto keep = shared_from_this();  // the close may finish inside close()
  socketGuard_.close();
}

void TcpSocketImpl::closeSocket() {
  SILSock::CConnectionSocket* socket = socket_;
  socket_ = nullptr;
  if (!socket) return;
  socket->close(layer_.closeContext);  // closeDone reports the close
  SILSock::release(socket);
}

void TcpSocketImpl::closeDone(CCompletionContext*, void* user) {
  auto* self = static_cast<TcpSocketImpl*>(user);
  const auto keep = std::move(self->self_);
  self->onReceive_ = nullptr;
  self->onDisconnect_ = nullptr;
  ShutdownCompletion* completion = self->pendingShutdown_.exchange(nullptr);
  if (completion) {
    (*completion)();
    delete completion;
  }
}

Status TcpSocketImpl::receiveHandler(SILSock::CConnectionSocket* socket, int32_t status, SILSock::CSGBuffer* data,
                                     uint32_t, uint64_t* consumed) {
  *consumed = 0;
  auto* self = reinterpret_cast<TcpSocketImpl*>(socket->getContext());
  if (!self || failed(status) || !data || !self->onReceive_) return kStatusSuccess;
  uint64_t length = 0;
  if (failed(data->getLength(&length)) || length == 0) return kStatusSuccess;
  self->received_.resize(length);
  if (failed(data->copy(self->received_.data(), &length))) return kStatusSilReceiveDeclined;
  uint32_t taken = 0;
  // A copy: the owner may shut the socket down from inside the call.
  const ReceiveCallback callback = self->onReceive_;
  const bool all = callback(self->received_.data(), static_cast<uint32_t>(length), &taken);
  *consumed = all ? length : std::min<uint64_t>(taken, length);
  return all ? kStatusSuccess : kStatusSilReceiveDeclined;
}

void TcpSocketImpl::disconnectHandler(SILSock::CConnectionSocket* socket, uint32_t kind) {
  auto* self = reinterpret_cast<TcpSocketImpl*>(socket->getContext());
  if (!self || !self->onDisconnect_) return;
  const DisconnectCallback callback = self->onDisconnect_;  // the owner may shut down from inside
  callback((kind & 1) == 0 ? DisconnectOrderly : DisconnectReset);
}

SilSockAddress TcpSocketImpl::getLocalAddress() {
  SilSockAddress address{};
  if (!socketGuard_.acquire()) {
    socketGuard_.release();
    return address;
  }
  if (failed(socket_->getLocalAddress(&address, sizeof address, nullptr))) address = SilSockAddress{};
  socketGuard_.release();
  return address;
}

uint32_t TcpSocketImpl::getMss() {
  uint32_t mss = 0;
  uint32_t returned = 0;
  Status s = kStatusInvalidState;
  if (socketGuard_.acquire()) s = socket_->getSockOpt(SILSock::kLevelTcp, 2, &mss, sizeof mss, &returned, nullptr);
  socketGuard_.release();
  if (failed(s) || mss == 0) return family_ == kSilFamilyIpv4 ? 1460 : 1440;
  return mss;
}

Status TcpSocketImpl::setReceiveMss(uint32_t value) {
  Status s = kStatusInvalidState;
  if (socketGuard_.acquire()) s = socket_->setSockOpt(SILSock::kLevelTcp, 3, &value, sizeof value, nullptr);
  socketGuard_.release();
  return s;
}

}  // namespace

std::shared_ptr<TcpSocket> createLocalTcpSocket(Status* status, const std::shared_ptr<LocalProxy>& proxy,
                                                uint16_t family, const SILSock::DebugLoggerRef& logger) {
  auto socket = std::make_shared<TcpSocketImpl>(proxy, family);
  *status = socket->construct(logger);
  if (failed(*status)) return nullptr;
  return socket;
}

}  // namespace vpn::proxy::local
