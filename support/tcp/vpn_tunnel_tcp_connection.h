// VPNTunnelTCPConnection: the HTTP client's transport through the tunnel,
// over the TCP connection that the running packet-tunnel provider opens
// through its own tunnel (system_vpn/tunnel_tcp_connection.h). TLS is
// the platform connection's; as its trust delegate this transport decides
// how the server's certificate is trusted: with a thumbprint set the leaf
// must match it exactly (a mismatch reports certificateError and ends the
// handshake at once), and then, or with requireTrustedCert off, the chain is
// accepted with its recoverable failures; otherwise the platform's default
// evaluation applies. The connection pool creates it when the session asks
// for the tunnel; the diagnostic TCP test uses it alone with a delegate.
//
// The work of open, close and write runs on "tessaru.TunnelTCP.<host>".
// Reading runs ahead of the reader: from the connect on, one read of the
// platform connection is always out (its bytes gathered up to 4 MiB), so
// the socket is drained while the reader handles what it took, and read()
// takes what is gathered, waiting only when nothing is. Reads and writes
// wait at most the I/O time-out (30 s by default), never by a sync onto a
// queue; after close() they give none and 0 at once. Events come from the
// platform connection's thread, the queue (reuse) and the global queue (the
// connect timer). A failure of the platform connection is reported as the
// error case of its code (a TLS failure as its certificate case, anything
// else as connectionError).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "system_vpn/tunnel_tcp_connection.h"
#include "support/http/tcp_connection.h"
#include "support/tcp/tunnel_flow_outcomes.h"
#include "support/text/atomic_bool.h"

namespace krv::support {

class VPNTunnelTCPConnection final : public PooledTCPConnection,
                                     public netext::TunnelTcpTrustDelegate,
                                     public std::enable_shared_from_this<VPNTunnelTCPConnection> {
 public:
  // The read-ahead: it asks for more (at most one chunk at a time) while
  // less than kReadAheadBytes wait unread.
  static constexpr size_t kReadAheadBytes = 4u << 20;
  static constexpr size_t kReadAheadChunkBytes = 1u << 20;

  static constexpr double DEFAULT_IO_TIMEOUT_SEC = 30.0;

  // `ioTimeoutSec` 0 keeps the default. Needs the process dispatcher.
  static std::shared_ptr<VPNTunnelTCPConnection> create(std::string host, int64_t port, double ioTimeoutSec);
  ~VPNTunnelTCPConnection() override;

  void open() override;
  void close() override;
  int64_t write(std::span<const uint8_t> data) override;
  std::optional<std::vector<uint8_t>> read(int64_t maxBytes) override;
  bool atEndOfStream() const override { return atEnd_.load(); }
  bool isIdleOpen() override;

  double ioTimeoutSec() const { return ioTimeoutSec_; }
  // How the tunnel completed the connection's device end (asked of the
  // tunnel's flow owner, support/tcp/tunnel_flow_outcomes.h); kUnknown
  // before it is connected.
  TunnelFlowConnectOutcome flowConnectOutcome() const;

  // --- as the platform connection's trust delegate (on its thread) ---
  bool shouldEvaluateTrust() override;
  void evaluateTrust(const std::vector<platform::CertificateDer>& peerCertificateChain,
                     const std::function<void(std::shared_ptr<platform::TlsTrust>)>& completionHandler) override;

 private:
  VPNTunnelTCPConnection(std::string host, int64_t port, double ioTimeoutSec);

  // Bytes read ahead of the reader, shared with the platform connection's
  // read completions.
  struct ReadAhead {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<uint8_t> bytes;
    size_t offset = 0;  // bytes before it were taken
    bool pending = false;
    bool end = false;
    bool failed = false;
    bool readerWaiting = true;  // the reader took all it was told of
    bool readerBlocked = false;  // a read waits for bytes: it takes them, unannounced
    size_t unread() const { return bytes.size() - offset; }
  };
  // Issues the next platform read unless one is out, the peer ended, or
  // enough is gathered.
  void pumpReads();

  void openOnQueue();
  void onState(netext::TunnelTcpState state);
  void notifyConnected();
  void reportFailure(KRVLocalizedNetworkError error);
  void dropTimer();
  std::shared_ptr<netext::TunnelTcpConnection> connection() const;

  mutable std::mutex lock_;  // the platform connection, the timer and the observers
  std::shared_ptr<netext::TunnelTcpConnection> tunnelConnection;
  std::unique_ptr<dispatch::Timer> connectTimeoutTimer;
  std::unique_ptr<netext::TunnelTcpObservation> stateObserver;
  std::unique_ptr<netext::TunnelTcpObservation> errorObserver;
  std::atomic<bool> isReadyForRead{false};
  std::atomic<bool> isReadyForWrite{false};
  dispatch::QueuePtr queue;
  AtomicBool done{false};
  const double ioTimeoutSec_;
  std::atomic<bool> atEnd_{false};
  std::atomic<bool> trustRefused_{false};  // the refusal was reported already
  const std::shared_ptr<ReadAhead> ahead_ = std::make_shared<ReadAhead>();
};

}  // namespace krv::support
