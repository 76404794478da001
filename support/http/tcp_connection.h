// TCPConnection: the transport under the system's own HTTP/1.1 client, one
// TCP connection (optionally TLS) to one host and port. PooledTCPConnection
// adds what the connection pool needs to lend a connection out and take it
// back; the two transports derive from it (support/tcp/: the socket streams
// outside the tunnel, the provider's connection through it).
// TCPConnectionDelegate is how the connection's user (the HTTP tasks, the
// diagnostic TCP test) learns of its progress; the connection holds it
// weakly and never keeps it alive.
//
// The creator sets the timeout, thumbprint, trust rule, TLS use and the
// delegate, then calls open(), which returns at once: success comes as
// didConnect followed by readyForWrite and readyForRead, failure as
// didFailWithError; a connection not connected within `timeout` seconds
// closes itself and reports timedOut. open() on a live connection (a pooled
// one lent again) repeats the three events; on a closed one it does
// nothing. close() ends the connection for good and sends no event.
//
// write() answers the bytes the transport took (0 when it takes none now,
// -1 on failure); read() at most maxBytes bytes, empty bytes when nothing is
// waiting, none on failure. The peer's orderly end is announced as
// readyForRead; read() then gives empty bytes and atEndOfStream() is true.
// read, write and close wait for the connection's own queue: a delegate
// hands each event to a queue of its own before it calls them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/http/krv_localized_network_error.h"

namespace krv::support {

class TCPConnection;

class TCPConnectionDelegate {
 public:
  virtual ~TCPConnectionDelegate() = default;
  // Connected, or an open connection was handed out again; the peer's host
  // name as the tunnel reports it, or none.
  virtual void didConnect(TCPConnection& sender, const std::optional<std::string>& remoteAddress) = 0;
  virtual void readyForWrite(TCPConnection& sender) = 0;
  virtual void readyForRead(TCPConnection& sender) = 0;
  // The connection failed (it is not closed by that, except by its connect
  // time-out).
  virtual void didFailWithError(TCPConnection& sender, std::optional<KRVLocalizedNetworkError> error) = 0;
};

class TCPConnection {
 public:
  // Seconds `open()` may take before the connection gives up.
  static constexpr int64_t DEFAULT_CONNECTION_TIMEOUT_SEC = 60;

  TCPConnection(std::string host, int64_t port) : host(std::move(host)), port(port) {}
  virtual ~TCPConnection() = default;
  TCPConnection(const TCPConnection&) = delete;
  TCPConnection& operator=(const TCPConnection&) = delete;

  virtual void open() = 0;
  virtual void close() = 0;
  virtual int64_t write(std::span<const uint8_t> data) = 0;
  virtual std::optional<std::vector<uint8_t>> read(int64_t maxBytes) = 0;
  // The peer ended the stream in order and every byte before the end has
  // been read.
  virtual bool atEndOfStream() const = 0;
  // Asked of an idle connection before it is lent again: open, and nothing
  // to read. A peer that closed an idle connection (its end, a reset, a TLS
  // close) or sent bytes nobody asked for makes it readable, so it is not.
  virtual bool isIdleOpen() = 0;

  // Host name or address text of the peer (also the TLS peer name) and its
  // TCP port.
  const std::string host;
  const int64_t port;

  // Connect time-out in seconds.
  int64_t timeout() const;
  void setTimeout(int64_t seconds);
  // The expected server-certificate thumbprint: the ASCII text of the
  // lower-case hexadecimal SHA-256 of the server's leaf certificate (DER).
  std::optional<std::vector<uint8_t>> thumbprint() const;
  void setThumbprint(std::optional<std::vector<uint8_t>> thumbprint);
  // The server certificate must pass the platform's trust evaluation.
  bool requireTrustedCert() const;
  void setRequireTrustedCert(bool required);
  bool shouldUseTLS() const;
  void setShouldUseTLS(bool use);
  // Whether the connection runs through the tunnel.
  bool throughTunnel() const;
  void setThroughTunnel(bool through);

  std::shared_ptr<TCPConnectionDelegate> delegate() const;
  void setDelegate(std::weak_ptr<TCPConnectionDelegate> delegate);

 private:
  mutable std::mutex settingsLock_;
  int64_t timeout_ = DEFAULT_CONNECTION_TIMEOUT_SEC;
  std::optional<std::vector<uint8_t>> thumbprint_;
  bool requireTrustedCert_ = true;
  bool shouldUseTLS_ = false;
  bool throughTunnel_ = true;
  std::weak_ptr<TCPConnectionDelegate> delegate_;
};

class PooledTCPConnection : public TCPConnection {
 public:
  // An idle connection expires this long after it was handed back.
  static constexpr uint64_t EXPIRY_NS = 15'000'000'000ull;

  PooledTCPConnection(std::string host, int64_t port)
      : TCPConnection(std::move(host), port), lastUsed_(processClock().monotonicNs()) {}

  // Lent out to a user of the pool.
  bool inUse() const { return inUse_.load(); }
  void setInUse(bool inUse) { inUse_.store(inUse); }
  // When it was last handed back, on the monotonic clock (ns).
  uint64_t lastUsed() const { return lastUsed_.load(); }
  void setLastUsed(uint64_t monotonicNs) { lastUsed_.store(monotonicNs); }
  // Must not be lent out again; the pool closes it.
  bool invalidate() const { return invalidate_.load(); }
  void setInvalidate(bool invalidate) { invalidate_.store(invalidate); }
  // Handed back more than 15 seconds ago.
  bool hasExpired() const { return lastUsed() + EXPIRY_NS < processClock().monotonicNs(); }
  // How often the pool lent it out; above 1 it carries an exchange after an
  // earlier one, and a failure before any byte of the answer may be the
  // server's end of an idle connection rather than the request's fault.
  uint32_t timesLent() const { return timesLent_.load(); }
  void noteLent() { timesLent_.fetch_add(1); }

 private:
  std::atomic<bool> inUse_{false};
  std::atomic<uint32_t> timesLent_{0};
  std::atomic<uint64_t> lastUsed_;
  std::atomic<bool> invalidate_{false};
};

// --- settings ---------------------------------------------------------------------------
inline int64_t TCPConnection::timeout() const {
  std::lock_guard g(settingsLock_);
  return timeout_;
}
inline void TCPConnection::setTimeout(int64_t seconds) {
  std::lock_guard g(settingsLock_);
  timeout_ = seconds;
}
inline std::optional<std::vector<uint8_t>> TCPConnection::thumbprint() const {
  std::lock_guard g(settingsLock_);
  return thumbprint_;
}
inline void TCPConnection::setThumbprint(std::optional<std::vector<uint8_t>> thumbprint) {
  std::lock_guard g(settingsLock_);
  thumbprint_ = std::move(thumbprint);
}
inline bool TCPConnection::requireTrustedCert() const {
  std::lock_guard g(settingsLock_);
  return requireTrustedCert_;
}
inline void TCPConnection::setRequireTrustedCert(bool required) {
  std::lock_guard g(settingsLock_);
  requireTrustedCert_ = required;
}
inline bool TCPConnection::shouldUseTLS() const {
  std::lock_guard g(settingsLock_);
  return shouldUseTLS_;
}
inline void TCPConnection::setShouldUseTLS(bool use) {
  std::lock_guard g(settingsLock_);
  shouldUseTLS_ = use;
}
inline bool TCPConnection::throughTunnel() const {
  std::lock_guard g(settingsLock_);
  return throughTunnel_;
}
inline void TCPConnection::setThroughTunnel(bool through) {
  std::lock_guard g(settingsLock_);
  throughTunnel_ = through;
}
inline std::shared_ptr<TCPConnectionDelegate> TCPConnection::delegate() const {
  std::lock_guard g(settingsLock_);
  return delegate_.lock();
}
inline void TCPConnection::setDelegate(std::weak_ptr<TCPConnectionDelegate> delegate) {
  std::lock_guard g(settingsLock_);
  delegate_ = std::move(delegate);
}

}  // namespace krv::support
