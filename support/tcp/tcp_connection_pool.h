// TcpConnectionPool and TcpConnectionFacade: where every HTTP session gets
// its TCP connections and hands them back. The facade, one per session,
// builds connections from the session's configuration (through the tunnel
// or outside it, certificate rules, time limits) and, when pooling is on,
// keeps a pool that lends an idle open connection out again to the same
// host, port and TLS use for 15 seconds after it was handed back (unless
// its peer closed it meanwhile: asked at lending, such a one is closed and
// dropped), closes
// idle connections once they expire or are marked invalidate, and holds at
// most 8 connections (a ninth request gets a connection that is not
// pooled). Without pooling every exchange gets a new connection, closed when
// it is handed back.
//
// The pool's lock guards its list and the marking of a lent entry as in
// use, so one idle connection is never lent to two callers; creating a
// connection and closing one happen outside it. Idle times run on the
// monotonic clock. The cleanup runs at once, every 15 seconds on the global
// queue (the timer holds the pool weakly), on a hand-back of an invalidated
// or expired connection and when the pool is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "support/http/krv_url_session_configuration.h"
#include "support/http/tcp_connection.h"

namespace krv::support {

class TcpConnectionPool : public std::enable_shared_from_this<TcpConnectionPool> {
 public:
  static constexpr double CLEANUP_INTERVAL_SEC = 15.0;
  static constexpr size_t MAX_POOLED = 8;

  // Starts the cleanup timer (needs the process dispatcher for it).
  static std::shared_ptr<TcpConnectionPool> create(const KRVURLSessionConfiguration& configuration);
  ~TcpConnectionPool();
  TcpConnectionPool(const TcpConnectionPool&) = delete;
  TcpConnectionPool& operator=(const TcpConnectionPool&) = delete;

  // A reusable idle entry for the key (the last in pool order) that is still
  // open with nothing to read, else a new connection (always new when
  // `fresh`); marked in use either way, not opened. An idle entry its peer
  // closed is invalidated and cleaned up on the way.
  std::shared_ptr<PooledTCPConnection> getConnection(const std::string& host, int64_t port, bool useTls,
                                                     bool fresh = false);
  // Clears the delegate and in use, stamps lastUsed; an invalidated or
  // expired connection starts a cleanup at once.
  void returnConnection(const std::shared_ptr<PooledTCPConnection>& connection);
  // Closes and drops every idle entry marked invalidate or expired.
  void cleanup();

  // A new, unopened connection following the configuration: through the
  // tunnel (its I/O time-out from the configuration) or outside it.
  static std::shared_ptr<PooledTCPConnection> createConnection(const std::string& host, int64_t port, bool useTls,
                                                               const KRVURLSessionConfiguration& configuration);

  // The entries (tests).
  std::vector<std::shared_ptr<PooledTCPConnection>> pooled() const;

  // Tests: connections come from `maker` instead of the two transports
  // (null restores them); set while no session runs.
  using ConnectionMaker = std::function<std::shared_ptr<PooledTCPConnection>(
      const std::string& host, int64_t port, bool useTls, const KRVURLSessionConfiguration& configuration)>;
  static void setConnectionMakerForTesting(ConnectionMaker maker);

 private:
  explicit TcpConnectionPool(const KRVURLSessionConfiguration& configuration) : configuration(configuration) {}

  std::vector<std::shared_ptr<PooledTCPConnection>> pool;
  const KRVURLSessionConfiguration configuration;
  mutable std::recursive_mutex poolLock;
  std::unique_ptr<dispatch::Timer> cleanupTimer;
};

class TcpConnectionFacade {
 public:
  explicit TcpConnectionFacade(const KRVURLSessionConfiguration& configuration);

  std::shared_ptr<PooledTCPConnection> getConnection(const std::string& host, int64_t port, bool useTls,
                                                     bool fresh = false);
  void returnConnection(const std::shared_ptr<PooledTCPConnection>& connection);

  const KRVURLSessionConfiguration configuration;
  // Present exactly when pooling is on.
  const std::shared_ptr<TcpConnectionPool> connectionPool;
};

}  // namespace krv::support
