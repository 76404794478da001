// TunnelTcpConnection: our stand-in for the platform's TCP connection that a
// packet-tunnel provider opens through its own tunnel (the provider's
// createTCPConnectionThroughTunnel), as the HTTP client's in-tunnel
// transport and the diagnostic TCP test use it.
//
// It is a non-blocking kernel TCP socket bound to the provider's tunnel
// interface before it connects. Its segments leave from the virtual address
// into utunN and ride every application's road through the engine (packet
// bridge, flow table, user-space TCP endpoint, RPC TCP, the gateway's
// re-origination), as any program's connection into the tunnel does. Names
// resolve with c-ares over the tunnel DNS servers the provider names, its
// sockets bound to the same interface (sil/dnssd/device_resolver.h).
// With TLS (OpenSSL, SNI the host name) the trust delegate decides how the
// server's chain is judged; a delegate that declines leaves it to the
// default evaluation (the keychain's system anchors and the host name).
//
// Everything the connection reports runs on its own thread "tunnel tcp":
// the state (0 invalid, 1 connecting, 3 connected, 4 disconnected, 5
// cancelled; a failure before connecting is 0 with an error) and the error,
// each once at once when observed and then on every change; the read and
// write completions; the trust delegate's calls. Reads complete with the
// bytes waiting (at least one), with no bytes at the peer's orderly end, or
// with an error; writes once the socket took every byte.
//
// Cannot: TLS parameters beyond the defaults; outlive a tunnel that comes
// back on a new interface (the socket stays bound to the old one).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "platform/stream/socket_stream.h"
#include "platform/stream/tls_trust.h"

namespace krv::netext {

enum class TunnelTcpState : int32_t {
  kInvalid = 0,
  kConnecting = 1,
  kWaiting = 2,
  kConnected = 3,
  kDisconnected = 4,
  kCancelled = 5,
};

// Domains and codes as the socket streams give them (socket_stream.h).
using TunnelTcpError = platform::StreamError;

// How the connection asks its user about the server's certificate chain.
class TunnelTcpTrustDelegate {
 public:
  virtual ~TunnelTcpTrustDelegate() = default;
  // False leaves the chain to the default evaluation.
  virtual bool shouldEvaluateTrust() = 0;
  // The delegate answers, before it returns, with the trust object the
  // connection evaluates once more before it proceeds. No answer (or a null
  // object) ends the handshake at once with kTlsErrorBadCertificate.
  virtual void evaluateTrust(const std::vector<platform::CertificateDer>& peerCertificateChain,
                             const std::function<void(std::shared_ptr<platform::TlsTrust>)>& completionHandler) = 0;
};

// Where a connection runs; filled in by the provider.
struct TunnelTcpRoute {
  uint32_t interfaceIndex = 0;
  std::string interfaceName;            // the device the name lookups are bound to
  std::vector<std::string> dnsServers;  // the tunnel's DNS servers, in order
  uint16_t dnsPort = 53;
  // Binds a new socket to the tunnel interface; false fails the connection.
  std::function<bool(int fd)> bindToTunnel;
};

class TunnelTcpConnectionCore;

// An observer's registration; destroying it (or invalidate) removes it.
class TunnelTcpObservation {
 public:
  TunnelTcpObservation(std::weak_ptr<TunnelTcpConnectionCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
  ~TunnelTcpObservation() { invalidate(); }
  TunnelTcpObservation(const TunnelTcpObservation&) = delete;
  TunnelTcpObservation& operator=(const TunnelTcpObservation&) = delete;
  void invalidate();

 private:
  std::weak_ptr<TunnelTcpConnectionCore> core_;
  uint64_t id_;
};

class TunnelTcpConnection {
 public:
  using StateObserver = std::function<void(TunnelTcpState state)>;
  using ErrorObserver = std::function<void(const std::optional<TunnelTcpError>& error)>;
  using ReadCompletion =
      std::function<void(std::optional<std::vector<uint8_t>> data, std::optional<TunnelTcpError> error)>;
  using WriteCompletion = std::function<void(std::optional<TunnelTcpError> error)>;

  // Starts connecting at once. The delegate is held weakly.
  static std::shared_ptr<TunnelTcpConnection> create(std::string host, uint16_t port, bool enableTLS,
                                                     std::weak_ptr<TunnelTcpTrustDelegate> delegate,
                                                     TunnelTcpRoute route);
  // Cancels the connection; its thread ends on its own.
  ~TunnelTcpConnection();
  TunnelTcpConnection(const TunnelTcpConnection&) = delete;
  TunnelTcpConnection& operator=(const TunnelTcpConnection&) = delete;

  TunnelTcpState state() const;
  std::optional<TunnelTcpError> error() const;
  // Connected and not failed.
  bool isViable() const;
  // Bytes or the peer's end arrived while no read was waiting (noted by the
  // connection's thread; cleared when a read takes bytes), or are waiting on
  // the socket now: an idle connection its peer has closed reads true, also
  // before the connection's thread has come round to it.
  bool readableWhileIdle() const;
  // The socket's own and its peer's address once connected; false before.
  bool socketEndpoints(sockaddr_storage* local, sockaddr_storage* remote) const;
  // The remote endpoint's host name (as given at creation).
  const std::string& remoteHostName() const;

  std::unique_ptr<TunnelTcpObservation> observeState(StateObserver observer);
  std::unique_ptr<TunnelTcpObservation> observeError(ErrorObserver observer);

  // Completes with between max(minimum, 1) and `maximum` bytes, with no
  // bytes at the peer's orderly end, or with an error. Reads complete in
  // the order they were issued.
  void readMinimumLength(size_t minimum, size_t maximum, ReadCompletion completion);
  void write(std::vector<uint8_t> data, WriteCompletion completion);
  // Ends the sending side once the writes issued before have gone out.
  void writeClose();
  // State 5; reads and writes still pending complete with an error.
  void cancel();

 private:
  explicit TunnelTcpConnection(std::shared_ptr<TunnelTcpConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<TunnelTcpConnectionCore> core_;
};

}  // namespace krv::netext
