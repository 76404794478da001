// The outgoing TCP connection of a local TCP flow.
//
// vpn::proxy::local::TcpSocket is a thin, callback-driven connection to the
// flow's real destination outside the tunnel: it connects, sends the
// application's bytes, hands received bytes to its owner (which may take
// only part of them and so pause the signalling until restarted), reports
// the destination's orderly close or reset, and shuts down once. Every
// completion runs exactly once: from the socket layer, or at once on the
// caller's thread when the request cannot be made. Operations after
// shutdown complete at once with 0x80000008 (connect, send, restart) or
// 0x80000002 (disconnect).
//
// TcpSocketImpl is the one over the socket layer's stream socket (sil/sock):
// it keeps the socket out of the tunnel through the layer's protection, and
// the "receive size" the owner sets caps the bytes of one receive signal.
// The owner creates sockets through the local proxy's socket factory, which
// tests replace with a fake. Owned by the local TCP flow context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/status.h"
#include "base/ip/address.h"
#include "sil/sock/debug_logger.h"

namespace vpn::proxy::local {

class LocalProxy;

// How the destination ended its side.
enum DisconnectType : uint32_t {
  DisconnectReset = 0,
  DisconnectOrderly = 1,
};

class TcpSocket {
 public:
  using ConnectCompletion = std::function<void(Status status)>;
  // Received bytes: true when every byte was taken; else *consumed says how
  // many, the rest stays with the socket and no further receive is signalled
  // until restartReceiveSignalling.
  using ReceiveCallback = std::function<bool(const uint8_t* data, uint32_t length, uint32_t* consumed)>;
  using DisconnectCallback = std::function<void(uint32_t type)>;
  using SendCompletion = std::function<void(Status status, uint32_t bytes)>;
  using StatusCompletion = std::function<void(Status status)>;
  using ShutdownCompletion = std::function<void()>;

  virtual ~TcpSocket() = default;

  virtual void connect(const SilSockAddress& destination, ConnectCompletion completion, ReceiveCallback onReceive,
                       DisconnectCallback onDisconnect) = 0;
  // The bytes stay valid until the completion has run.
  virtual void send(const void* data, uint32_t length, SendCompletion completion) = 0;
  virtual void restartReceiveSignalling(StatusCompletion completion) = 0;
  // graceful 1: orderly close of the sending side; 0: abortive.
  virtual void disconnect(uint32_t graceful, StatusCompletion completion) = 0;
  // Ends the socket; the completion runs once it is closed. Only the first
  // call's completion is ever called.
  virtual void shutdown(ShutdownCompletion completion) = 0;
  // All zero when the query fails.
  virtual SilSockAddress getLocalAddress() = 0;
  // The connection's MSS; 1460 (IPv4) or 1440 (IPv6) when it cannot be read.
  virtual uint32_t getMss() = 0;
  // The most bytes handed to one receive signal.
  virtual Status setReceiveMss(uint32_t value) = 0;
};

// Makes a local socket of `family` (2 or 23); empty with *status set on
// failure (0x80000005 for another family).
using TcpSocketFactory = std::shared_ptr<TcpSocket> (*)(Status* status, const std::shared_ptr<LocalProxy>& proxy,
                                                        uint16_t family,
                                                        const SILSock::DebugLoggerRef& logger);

// The factory of the socket layer's sockets (TcpSocketImpl).
std::shared_ptr<TcpSocket> createLocalTcpSocket(Status* status, const std::shared_ptr<LocalProxy>& proxy,
                                                uint16_t family, const SILSock::DebugLoggerRef& logger);

}  // namespace vpn::proxy::local
