// TunnelUdpSession: a UDP session through the provider's tunnel, in place of
// the system's UDP session that a packet-tunnel provider creates to an
// endpoint. The tunnel DNS resolver of the network probe tests sends its
// queries over it.
//
// The Linux stand-in is a UDP socket connected to the server's address and
// port and bound to the tunnel interface, with a thread of its own. The
// session's state is Ready (3) once the socket is connected, Failed (4) when
// it cannot be made or a send finds the path gone, Cancelled (5) after
// cancel; an observer is told the current state at once and every change
// after, on the session's thread. A read handler receives one datagram per
// call (or an error) on that thread; writes complete there too. The session
// cannot choose a local endpoint. Dropping the last pointer cancels it.
//
// TunnelUdpSession::create is the real one; tests use the in-memory double
// (tests/fixtures/fake_tunnel_udp_session.h) behind the same interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system_vpn/provider_error.h"

namespace krv::netext {

enum class UdpSessionState : int32_t {
  Invalid = 0,
  Waiting = 1,
  Preparing = 2,
  Ready = 3,
  Failed = 4,
  Cancelled = 5,
};

// How a socket reaches the tunnel: its interface and the call that binds a
// descriptor to it (the socket layer's, given by the provider).
struct TunnelUdpRoute {
  uint32_t interfaceIndex = 0;
  std::function<bool(int descriptor)> bindToTunnel;
};

class TunnelUdpSession {
 public:
  using StateObserver = std::function<void(UdpSessionState)>;
  // The datagrams read (at most the handler's maximum, here one), or none
  // with the read's error.
  using ReadHandler = std::function<void(const std::vector<std::vector<uint8_t>>* datagrams, const OptionalError& error)>;
  using WriteCompletion = std::function<void(const OptionalError& error)>;

  virtual ~TunnelUdpSession() = default;

  virtual UdpSessionState state() const = 0;
  // Reports the current state at once, then every change; empty stops.
  virtual void observeState(StateObserver observer) = 0;
  virtual void setReadHandler(ReadHandler handler, uint32_t maxDatagrams) = 0;
  virtual void writeDatagram(std::vector<uint8_t> datagram, WriteCompletion completion) = 0;
  // Closes the socket; pending writes complete with ECANCELED. Idempotent.
  virtual void cancel() = 0;

  // A session to the numeric address `host` (IPv4 or IPv6 text) and `port`
  // over `route`: Failed at once when the address does not parse, the
  // socket cannot be bound to the tunnel or connected.
  static std::shared_ptr<TunnelUdpSession> create(const std::string& host, uint16_t port, const TunnelUdpRoute& route);
};

// The POSIX error as the sessions report it (domain "NSPOSIXErrorDomain").
ProviderError posixProviderError(int code);

}  // namespace krv::netext
