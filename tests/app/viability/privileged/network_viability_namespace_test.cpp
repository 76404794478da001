// KRVNetworkViability on the real facilities (getifaddrs, the rtnetlink route
// dump) inside network namespaces of the test's own: a default route through
// a veth peer is viable; a namespace with only its loopback is not, and
// neither is one whose loopback is down.
#include <gtest/gtest.h>

#include "app/viability/network_viability.h"
#include "tests/fixtures/netns.h"

namespace network_viability_namespace_test {

using krv::app::KRVNetworkViability;
using krv::testing::NetNamespace;

bool viableInside(const NetNamespace& ns) {
  bool viable = false;
  ns.runInside([&viable] { viable = KRVNetworkViability::isNetworkViableToEstablishVpn(); });
  return viable;
}

TEST(NetworkViabilityNamespace, ADefaultRouteThroughAPeerIsViable) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace dev("via");
  NetNamespace gw("vigw");
  ASSERT_TRUE(dev.ok() && gw.ok());
  ASSERT_TRUE(dev.linkTo(gw, "vdev0", "10.61.0.2/24", "vgw0", "10.61.0.1/24"));
  EXPECT_FALSE(viableInside(dev));  // only the connected route: no router yet
  ASSERT_EQ(dev.exec("ip route add default via 10.61.0.1"), 0);
  EXPECT_TRUE(viableInside(dev));
  ASSERT_EQ(dev.exec("ip link set lo down"), 0);
  EXPECT_FALSE(viableInside(dev));  // the loopback is not reachable
}

TEST(NetworkViabilityNamespace, OnlyTheLoopbackIsNotViable) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace alone("vilo");
  ASSERT_TRUE(alone.ok());
  EXPECT_FALSE(viableInside(alone));
}

}  // namespace network_viability_namespace_test
