// KRVNetworkViability over the memory route source and the loopback double:
// the route vectors (interfaces, destinations, gateways, prefixes) and the
// order of the loopback checks.
#include "app/viability/network_viability.h"

#include <gtest/gtest.h>

#include "tests/app/viability/viability_routes.h"
#include "tests/fixtures/fake_loopback_reachability.h"
#include "tests/fixtures/fake_os_route_source.h"

namespace network_viability_test {

using krv::app::KRVNetworkViability;
using krv::app::LoopbackReachability;
using krv::viability_routes::route;

TEST(NetworkViability, RouteVectors) {
  const struct {
    OsRoute route;
    bool viable;
  } cases[] = {
      {route("0.0.0.0", 0, "192.168.1.1", "en0"), true},
      {route("0.0.0.0", 0, "169.254.1.1", "en0"), false},
      {route("::", 0, "fe80::1", "en0"), true},
      {route("2001:db8::", 32, "2001:db8::1", "eth0"), true},
      {route("0.0.0.0", 0, "192.168.1.1", "lo0"), false},
      {route("0.0.0.0", 0, "192.168.1.1", "lo"), false},
      {route("0.0.0.0", 0, "192.168.1.1", "utun3"), false},
      {route("0.0.0.0", 0, "192.168.1.1", "ipsec0"), false},
      {route("0.0.0.0", 0, "192.168.1.1", "local0"), false},  // every name that begins with "lo"
      {route("0.0.0.0", 0, "192.168.1.1", ""), true},         // an unknown interface: the addresses decide
      {route("10.0.0.0", 8, "10.0.0.1", "eth0"), true},
      {route("10.0.0.5", 32, "10.0.0.1", "eth0"), false},     // host route
      {route("2001:db8::5", 128, "fe80::1", "eth0"), false},
      {route("192.168.1.0", 24, nullptr, "eth0"), false},      // directly connected: no router
      {route("127.0.0.0", 8, "192.168.1.1", "eth0"), false},
      {route("169.254.0.0", 16, "192.168.1.1", "eth0"), false},
      {route("224.0.0.0", 4, "192.168.1.1", "eth0"), false},
      {route("239.1.0.0", 16, "192.168.1.1", "eth0"), false},
      {route("240.0.0.0", 4, "192.168.1.1", "eth0"), true},
      {route("255.255.255.255", 31, "192.168.1.1", "eth0"), false},
      {route("0.0.0.0", 0, "127.0.0.1", "eth0"), false},
      {route("0.0.0.0", 0, "0.0.0.0", "eth0"), false},
      {route("0.0.0.0", 0, "225.1.1.1", "eth0"), false},
      {route("0.0.0.0", 0, "255.255.255.255", "eth0"), false},
      {route("::1", 64, "fe80::1", "eth0"), false},
      {route("ff02::", 16, "fe80::1", "eth0"), false},
      {route("fe80::", 64, "fe80::1", "eth0"), false},
      {route("febf::", 16, "fe80::1", "eth0"), false},
      {route("fec0::", 16, "fe80::1", "eth0"), true},
      {route("::", 0, "::1", "eth0"), false},
      {route("::", 0, "ff02::1", "eth0"), false},
      {route("::", 0, "::", "eth0"), false},
      {route("0.0.0.0", 0, "fe80::1", "eth0"), true},  // the gateway's own family decides its checks
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KRVNetworkViability::isViableRoute(c.route), c.viable) << c.route.ifName;
  }
}

TEST(NetworkViability, TheTableNeedsOnePassingRoute) {
  krv::testing::FakeOsRouteSource source;
  krv::testing::ScopedOsRouteSource scope(&source);
  source.table = {route("127.0.0.0", 8, nullptr, "lo0"), route("0.0.0.0", 0, "10.8.0.1", "utun3"),
                  route("0.0.0.0", 0, "172.16.0.1", "ipsec0")};
  EXPECT_FALSE(KRVNetworkViability::isRouteTableViable());
  source.table = {route("10.0.0.5", 32, "10.0.0.1", "eth0"), route("2001:db8::5", 128, "fe80::1", "eth0"),
                  route("192.168.1.0", 24, nullptr, "eth0")};
  EXPECT_FALSE(KRVNetworkViability::isRouteTableViable());
  source.table.push_back(route("0.0.0.0", 0, "192.168.1.1", "eth0"));
  EXPECT_TRUE(KRVNetworkViability::isRouteTableViable());
  source.failure = kStatusFail;
  EXPECT_FALSE(KRVNetworkViability::isRouteTableViable());
}

TEST(NetworkViability, TheLoopbackChecksComeFirst) {
  krv::testing::FakeOsRouteSource source;
  krv::testing::ScopedOsRouteSource scope(&source);
  source.table = {route("0.0.0.0", 0, "192.168.1.1", "eth0")};
  auto loopback = std::make_shared<krv::testing::FakeLoopbackReachability>();
  krv::app::setLoopbackReachability(loopback);
  EXPECT_TRUE(KRVNetworkViability::isNetworkViableToEstablishVpn());
  EXPECT_EQ(loopback->reads[LoopbackReachability::Address::kIpv6Loopback], 0);  // IPv4 answered already

  const struct {
    std::optional<uint32_t> ipv4, ipv6;
    bool reachable;
  } rows[] = {
      {0, 1, true}, {0, std::nullopt, true}, {std::nullopt, 0, true}, {0, 0, false},
  };
  for (const auto& row : rows) {
    loopback->ipv4 = row.ipv4;
    loopback->ipv6 = row.ipv6;
    EXPECT_EQ(KRVNetworkViability::isLoopbackAddressReachable(), row.reachable);
  }
  // Both loopback addresses unreachable: not viable, whatever the routes.
  const int reads = source.reads;
  EXPECT_FALSE(KRVNetworkViability::isNetworkViableToEstablishVpn());
  EXPECT_EQ(source.reads, reads);
  krv::app::setLoopbackReachability(nullptr);
}

}  // namespace network_viability_test
