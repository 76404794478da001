#include "support/tcp/tcp_connection_pool.h"

#include "core/clock.h"
#include "support/logging/logger.h"
#include "support/tcp/stream_tcp_connection.h"
#include "support/tcp/vpn_tunnel_tcp_connection.h"
#include "support/text/date.h"

namespace krv::support {

namespace tcp_connection_pool_impl {

bool sameKey(const PooledTCPConnection& c, const std::string& host, int64_t port, bool useTls) {
  return c.host == host && c.port == port && c.shouldUseTLS() == useTls;
}

TcpConnectionPool::ConnectionMaker& connectionMaker() {
  static TcpConnectionPool::ConnectionMaker maker;
  return maker;
}

// The wall time of a monotonic stamp, for the log.
Date dateOfStamp(uint64_t monotonicNs) {
  Clock& clock = processClock();
  const double ago = static_cast<double>(clock.monotonicNs() - monotonicNs) / 1e9;
  return Date::fromUnixSeconds(static_cast<double>(clock.wallNs()) / 1e9 - ago);
}

}  // namespace tcp_connection_pool_impl

std::shared_ptr<PooledTCPConnection> TcpConnectionPool::createConnection(
    const std::string& host, int64_t port, bool useTls, const KRVURLSessionConfiguration& configuration) {
  Logger::debug(ErrorMessage::EV_DATAPIPE_CONNECTION_POOL_CREATE, host, port);
  std::shared_ptr<PooledTCPConnection> connection;
  if (const ConnectionMaker& maker = tcp_connection_pool_impl::connectionMaker()) {
    connection = maker(host, port, useTls, configuration);
  } else if (configuration.throughTunnel()) {
    connection = VPNTunnelTCPConnection::create(host, port, configuration.tunnelIOTimeout);
  } else {
    connection = StreamTCPConnection::create(host, port);
  }
  connection->setTimeout(configuration.timeoutSec());
  connection->setThumbprint(configuration.certificateThumbprint);
  connection->setRequireTrustedCert(configuration.requireTrustedCert);
  connection->setShouldUseTLS(useTls);
  return connection;
}

void TcpConnectionPool::setConnectionMakerForTesting(ConnectionMaker maker) {
  tcp_connection_pool_impl::connectionMaker() = std::move(maker);
}

std::shared_ptr<TcpConnectionPool> TcpConnectionPool::create(const KRVURLSessionConfiguration& configuration) {
  std::shared_ptr<TcpConnectionPool> pool(new TcpConnectionPool(configuration));
  if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
    const auto periodMs = static_cast<uint64_t>(CLEANUP_INTERVAL_SEC * 1000);
    std::weak_ptr<TcpConnectionPool> weak = pool;
    pool->cleanupTimer = d->createTimer(d->globalQueue(), 0, periodMs, [weak] {
      if (auto p = weak.lock()) p->cleanup();
    });
  }
  return pool;
}

TcpConnectionPool::~TcpConnectionPool() {
  if (cleanupTimer) cleanupTimer->cancel();
  cleanup();
}

std::shared_ptr<PooledTCPConnection> TcpConnectionPool::getConnection(const std::string& host, int64_t port,
                                                                      bool useTls, bool fresh) {
  while (!fresh) {
    std::shared_ptr<PooledTCPConnection> chosen;
    {
      std::lock_guard g(poolLock);
      for (const auto& entry : pool) {
        if (tcp_connection_pool_impl::sameKey(*entry, host, port, useTls) && !entry->inUse() &&
            !entry->invalidate() && !entry->hasExpired()) {
          Logger::debug(ErrorMessage::EV_DATAPIPE_CONNECTION_POOL_REUSE, host, port);
          chosen = entry;
        }
      }
      if (!chosen) break;
      chosen->setInUse(true);
    }
    // Asked outside the lock: the connection answers on its own queue.
    if (chosen->isIdleOpen()) {
      chosen->noteLent();
      return chosen;
    }
    // The server ended it while it was idle (a keep-alive shorter than the
    // pool's): closed and dropped, and the next candidate asked.
    Logger::debug("HTTP pooled connection to " + host + ":" + std::to_string(port) +
                  " was closed by its peer while idle; not lent again.");
    chosen->setInvalidate(true);
    chosen->setInUse(false);
    cleanup();
  }
  std::shared_ptr<PooledTCPConnection> connection = createConnection(host, port, useTls, configuration);
  connection->setInUse(true);
  connection->noteLent();
  std::lock_guard g(poolLock);
  if (pool.size() < MAX_POOLED) pool.push_back(connection);  // else lent out without being pooled
  return connection;
}

void TcpConnectionPool::returnConnection(const std::shared_ptr<PooledTCPConnection>& connection) {
  if (!connection) return;
  connection->setDelegate({});
  {
    std::lock_guard g(poolLock);
    connection->setInUse(false);
    connection->setLastUsed(processClock().monotonicNs());
  }
  if (connection->invalidate() || connection->hasExpired()) cleanup();
}

void TcpConnectionPool::cleanup() {
  std::vector<std::shared_ptr<PooledTCPConnection>> closing;
  {
    std::lock_guard g(poolLock);
    std::vector<std::shared_ptr<PooledTCPConnection>> kept;
    for (auto& entry : pool) {
      if (!entry->inUse() && (entry->invalidate() || entry->hasExpired())) {
        Logger::debug(ErrorMessage::EV_DATAPIPE_CONNECTION_POOL_CLOSE, entry->host, entry->port,
                      tcp_connection_pool_impl::dateOfStamp(entry->lastUsed()));
        closing.push_back(std::move(entry));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    pool.swap(kept);
  }
  for (auto& c : closing) c->close();
}

std::vector<std::shared_ptr<PooledTCPConnection>> TcpConnectionPool::pooled() const {
  std::lock_guard g(poolLock);
  return pool;
}

TcpConnectionFacade::TcpConnectionFacade(const KRVURLSessionConfiguration& configuration)
    : configuration(configuration),
      connectionPool(configuration.tcpConnectionPoolUsed ? TcpConnectionPool::create(configuration) : nullptr) {}

std::shared_ptr<PooledTCPConnection> TcpConnectionFacade::getConnection(const std::string& host, int64_t port,
                                                                        bool useTls, bool fresh) {
  if (connectionPool) return connectionPool->getConnection(host, port, useTls, fresh);
  std::shared_ptr<PooledTCPConnection> connection =
      TcpConnectionPool::createConnection(host, port, useTls, configuration);
  connection->setInUse(true);
  connection->noteLent();
  return connection;
}

void TcpConnectionFacade::returnConnection(const std::shared_ptr<PooledTCPConnection>& connection) {
  if (connectionPool) {
    connectionPool->returnConnection(connection);
  } else if (connection) {
    connection->setDelegate({});
    connection->setInUse(false);
    connection->close();
  }
}

}  // namespace krv::support
