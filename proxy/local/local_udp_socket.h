// The local UDP socket of one device endpoint: an unconnected datagram
// socket of the socket layer (sil/sock), bound to an ephemeral port on the
// any address and kept out of the tunnel, through which the endpoint's
// datagrams leave and their replies come back. It asks for a 2 MiB receive
// buffer, so a burst of replies waits for the receiving thread.
//
// Every datagram carries the IP header values of the application's packet:
// TOS or traffic class, the unicast or multicast TTL or hop limit and (IPv4)
// the don't-fragment bit. The socket remembers the last value of each and
// talks to the socket layer only when one changes; a per-socket send lock,
// held from the first option step through the send request (never across a
// completion), keeps the remembered values, the socket's options and the
// datagram they apply to consistent when sends overlap.
//
// Every completion runs exactly once: from the socket layer, or at once on
// the caller's thread when the request cannot be made. After shutdown,
// sendTo completes with 0x80000008 and startReceive returns it.
// Owned by the local UDP proxy's proxy flows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/noncopyable.h"
#include "core/status.h"
#include "base/ip/address.h"

namespace SILSock {
class CSGBuffer;
}

namespace vpn::proxy::local {

class LocalProxy;

class UdpSocket : public krvco::noncopyable {
 public:
  // One received datagram (lent for the call) and its sender.
  using ReceiveCallback = std::function<void(SILSock::CSGBuffer* datagram, Status status, const SilSockAddress& from)>;
  // The result of one socket option set for a datagram.
  using TraceCallback = std::function<void(Status status, const char* optionName, uint64_t value)>;
  using SendCompletion = std::function<void(Status status, uint64_t bytesSent)>;
  using ShutdownCallback = std::function<void()>;

  virtual ~UdpSocket() = default;

  virtual Status open() { return kStatusSuccess; }
  // All zero (family 0) when it cannot be read.
  virtual SilSockAddress localAddress() = 0;
  // 0x80000006 for an empty callback, 0x80000008 after shutdown, 0x80000011
  // when a callback is installed already.
  virtual Status startReceive(ReceiveCallback callback) = 0;
  // The bytes stay valid until the completion has run.
  virtual void sendTo(const void* data, uint64_t length, uint8_t tos, uint8_t ttl, bool dontFragment,
                      const SilSockAddress& destination, TraceCallback trace, SendCompletion completion) = 0;
  // Only the first call shuts down and is called back.
  virtual void shutdown(ShutdownCallback callback) = 0;

  // A socket of family 2 or 23 over the socket layer's default provider;
  // empty with *status set on failure (0x80000005 for another family).
  static std::shared_ptr<UdpSocket> create(Status* status, const std::shared_ptr<LocalProxy>& proxy,
                                           uint16_t family);
};

// Whether a destination gets the multicast TTL or hop limit: 224.0.0.0/4,
// or an IPv6 address whose first byte is 255.
bool udpIsMulticastDestination(const SilSockAddress& destination);

}  // namespace vpn::proxy::local
