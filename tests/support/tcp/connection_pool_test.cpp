// The connection pool on the virtual clock, its connections scripted: what
// is lent again and when, what is closed and when, the keys of reuse, the
// bound of 8, and the facade without pooling.
#include <gtest/gtest.h>

#include "support/tcp/tcp_connection_pool.h"
#include "support/tcp/vpn_tunnel_tcp_connection.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/scripted_tcp_connection.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::support {
namespace {

using Connection = std::shared_ptr<PooledTCPConnection>;

class ConnectionPoolTest : public ::testing::Test {
 protected:
  static bool closed(const Connection& c) { return static_cast<testing::ScriptedTCPConnection&>(*c).closed(); }
  static bool listed(const std::shared_ptr<TcpConnectionPool>& pool, const Connection& c) {
    const auto entries = pool->pooled();
    return std::find(entries.begin(), entries.end(), c) != entries.end();
  }
  void advanceSeconds(uint64_t seconds) { dispatch_.advanceAndPump(clock_, seconds * 1000, 1000); }

  testing::VirtualClock clock_;
  testing::VirtualClock::Scope clockScope_{clock_};
  testing::ManualDispatch dispatch_;
  testing::ScriptedConnections connections_;
  KRVURLSessionConfiguration configuration_{false, true};
  std::shared_ptr<TcpConnectionPool> pool_ = TcpConnectionPool::create(configuration_);
};

TEST_F(ConnectionPoolTest, LendsAgainWithin15SecondsThenCloses) {
  const Connection first = pool_->getConnection("host.test", 80, false);
  EXPECT_TRUE(first->inUse());
  pool_->returnConnection(first);
  advanceSeconds(14);
  const Connection again = pool_->getConnection("host.test", 80, false);
  EXPECT_EQ(again, first);
  pool_->returnConnection(again);
  advanceSeconds(16);
  EXPECT_TRUE(closed(first)) << "closed by the cleanup once expired";
  EXPECT_FALSE(listed(pool_, first));
  const Connection fresh = pool_->getConnection("host.test", 80, false);
  EXPECT_NE(fresh, first);
}

TEST_F(ConnectionPoolTest, AnExpiredConnectionIsNotLentBeforeTheCleanupRan) {
  const Connection first = pool_->getConnection("host.test", 80, false);
  pool_->returnConnection(first);
  clock_.advanceMs(15'001);  // no cleanup has run yet
  const Connection second = pool_->getConnection("host.test", 80, false);
  EXPECT_NE(second, first);
}

TEST_F(ConnectionPoolTest, KeysAreHostPortAndTls) {
  const Connection base = pool_->getConnection("host.test", 80, false);
  pool_->returnConnection(base);
  for (const auto& [host, port, tls] : {std::tuple{"HOST.test", 80, false}, std::tuple{"host.test", 8080, false},
                                        std::tuple{"host.test", 80, true}}) {
    SCOPED_TRACE(std::string(host) + ":" + std::to_string(port) + (tls ? " tls" : ""));
    const Connection other = pool_->getConnection(host, port, tls);
    EXPECT_NE(other, base);
    EXPECT_EQ(other->shouldUseTLS(), tls);
    pool_->returnConnection(other);
  }
  EXPECT_EQ(pool_->getConnection("host.test", 80, false), base);
}

TEST_F(ConnectionPoolTest, ANinthConnectionIsLentWithoutBeingPooled) {
  std::vector<Connection> lent;
  for (int i = 0; i < 8; ++i) lent.push_back(pool_->getConnection("host.test", 80, false));
  const Connection ninth = pool_->getConnection("host.test", 80, false);
  EXPECT_EQ(pool_->pooled().size(), 8u);
  EXPECT_FALSE(listed(pool_, ninth));
  pool_->returnConnection(ninth);
  EXPECT_FALSE(listed(pool_, ninth));
  EXPECT_FALSE(closed(ninth));
}

TEST_F(ConnectionPoolTest, AnInvalidatedHandBackAlsoClosesTheExpired) {
  const Connection old = pool_->getConnection("old.test", 80, false);
  pool_->returnConnection(old);
  clock_.advanceMs(16'000);  // expired, the timer not run
  const Connection bad = pool_->getConnection("host.test", 80, false);
  bad->setInvalidate(true);
  pool_->returnConnection(bad);
  EXPECT_TRUE(closed(bad));
  EXPECT_TRUE(closed(old));
  EXPECT_TRUE(pool_->pooled().empty());
  EXPECT_FALSE(bad->delegate());
}

TEST_F(ConnectionPoolTest, AConnectionInUseIsNeverClosed) {
  const Connection held = pool_->getConnection("host.test", 80, false);
  held->setLastUsed(0);
  advanceSeconds(100);
  EXPECT_FALSE(closed(held));
  EXPECT_TRUE(listed(pool_, held));
}

TEST_F(ConnectionPoolTest, ReleasingThePoolClosesItsIdleExpiredConnections) {
  const Connection idle = pool_->getConnection("host.test", 80, false);
  pool_->returnConnection(idle);
  clock_.advanceMs(20'000);
  pool_.reset();
  EXPECT_TRUE(closed(idle));
}

TEST_F(ConnectionPoolTest, WithoutPoolingEveryRequestGetsANewConnectionClosedOnHandBack) {
  KRVURLSessionConfiguration unpooled(false, true);
  unpooled.tcpConnectionPoolUsed = false;
  TcpConnectionFacade facade(unpooled);
  EXPECT_FALSE(facade.connectionPool);
  const Connection a = facade.getConnection("host.test", 80, false);
  EXPECT_TRUE(a->inUse());
  facade.returnConnection(a);
  EXPECT_TRUE(closed(a));
  const Connection b = facade.getConnection("host.test", 80, false);
  EXPECT_NE(a, b);
}

TEST_F(ConnectionPoolTest, NewConnectionsFollowTheConfiguration) {
  TcpConnectionPool::setConnectionMakerForTesting(nullptr);  // the real transports, never opened
  KRVURLSessionConfiguration tunnel(true, false, std::vector<uint8_t>{'a', 'b'}, 12, 3.5);
  const Connection viaTunnel = TcpConnectionPool::createConnection("host.test", 443, true, tunnel);
  EXPECT_TRUE(viaTunnel->throughTunnel());
  EXPECT_EQ(viaTunnel->timeout(), 12);
  EXPECT_FALSE(viaTunnel->requireTrustedCert());
  EXPECT_EQ(viaTunnel->thumbprint(), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_TRUE(viaTunnel->shouldUseTLS());
  auto* transport = dynamic_cast<VPNTunnelTCPConnection*>(viaTunnel.get());
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->ioTimeoutSec(), 3.5);
  const Connection kept = TcpConnectionPool::createConnection("host.test", 443, true, KRVURLSessionConfiguration(true, true));
  auto* defaulted = dynamic_cast<VPNTunnelTCPConnection*>(kept.get());
  ASSERT_NE(defaulted, nullptr);
  EXPECT_EQ(defaulted->ioTimeoutSec(), 30.0);
  const Connection direct = TcpConnectionPool::createConnection("host.test", 80, false, configuration_);
  EXPECT_FALSE(direct->throughTunnel());
  EXPECT_EQ(direct->timeout(), 60);
}

}  // namespace
}  // namespace krv::support
