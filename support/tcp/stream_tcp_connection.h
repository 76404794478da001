// StreamTCPConnection: the HTTP client's transport outside the tunnel, over
// the platform's pair of socket streams (platform/stream/socket_stream.h)
// with TLS negotiated by the streams. The connection pool creates it when
// the session does not ask for the tunnel.
//
// Its socket is kept out of the tunnel by the socket layer's protect
// function (bound first to the address the tunnel's own transport leaves
// from), so a server that the tunnel's routes would capture is still
// reached over the uplink. TLS: with a thumbprint set the server's leaf must
// match it (a mismatch ends the handshake at once with certificateError)
// and the chain is then accepted with its recoverable failures; without one,
// requireTrustedCert asks for the platform's default evaluation and its
// absence accepts any chain whose failures are all recoverable.
//
// Every operation and stream event runs on "tessaru.StreamTcp-<host>"; the
// streams report on "tessaru.StreamTcpNet-<host>", where the connect timer
// fires too. read, write and close wait for the first queue.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/stream/socket_stream.h"
#include "support/http/tcp_connection.h"
#include "support/text/atomic_bool.h"

namespace krv::support {

class StreamTCPConnection final : public PooledTCPConnection,
                                  public std::enable_shared_from_this<StreamTCPConnection> {
 public:
  // Needs the process dispatcher.
  static std::shared_ptr<StreamTCPConnection> create(std::string host, int64_t port);
  ~StreamTCPConnection() override;

  void open() override;
  void close() override;
  int64_t write(std::span<const uint8_t> data) override;
  std::optional<std::vector<uint8_t>> read(int64_t maxBytes) override;
  bool atEndOfStream() const override { return atEnd_.load(); }
  bool isIdleOpen() override;

 private:
  StreamTCPConnection(std::string host, int64_t port);

  void openOnQueue();
  void handleEvent(bool input, platform::StreamEvent event);
  void handleStreamError(const char* name, const std::optional<platform::StreamError>& error);
  void reportFailure(KRVLocalizedNetworkError error);
  void closeStreams();
  void dropTimer();
  // Runs `work` on syncQueue and waits (inline when already there).
  void onSyncQueue(const std::function<void()>& work);

  std::shared_ptr<platform::SocketInputStream> inputStream;
  std::shared_ptr<platform::SocketOutputStream> outputStream;
  dispatch::QueuePtr syncQueue;
  AtomicBool done{false};
  dispatch::QueuePtr streamQueue;
  std::mutex timerLock_;
  std::unique_ptr<dispatch::Timer> connectTimeoutTimer;
  std::atomic<bool> atEnd_{false};
};

}  // namespace krv::support
