// Reachability of destinations through the routes of a private namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/sysinfo/system_info_impl.h"
#include "tests/fixtures/netns.h"

namespace krv::platform {
namespace {

uint32_t flagsOf(const char* text) {
  SystemInfoImpl info;
  uint32_t flags = 0xFFFFFFFF;
  if (strchr(text, ':')) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    EXPECT_EQ(info.reachabilityFlags(reinterpret_cast<sockaddr*>(&a), sizeof a, &flags), kStatusSuccess) << text;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    EXPECT_EQ(info.reachabilityFlags(reinterpret_cast<sockaddr*>(&a), sizeof a, &flags), kStatusSuccess) << text;
  }
  return flags;
}

TEST(ReachabilityTest, RoutesOfANamespace) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace ns("reach"), peer("reachp");
  ASSERT_TRUE(ns.ok() && peer.ok());
  ASSERT_TRUE(ns.linkTo(peer, "krvr0", "10.77.0.2/24", "krvr1", "10.77.0.1/24"));
  // One command per exec: exec runs a single command inside the namespace.
  // "onlink": the gateway is taken as it stands, whether or not the veth's carrier is up yet.
  ASSERT_EQ(ns.exec("ip route add 198.51.100.0/24 via 10.77.0.1 dev krvr0 onlink"), 0);
  ASSERT_EQ(ns.exec("ip route add unreachable 203.0.113.0/24"), 0);
  ns.runInside([] {
    EXPECT_EQ(flagsOf("10.77.0.2"), kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect);
    EXPECT_EQ(flagsOf("10.77.0.9"), kReachabilityReachable | kReachabilityIsDirect);
    EXPECT_EQ(flagsOf("198.51.100.7"), kReachabilityReachable);
    EXPECT_EQ(flagsOf("203.0.113.7"), 0u);
    EXPECT_EQ(flagsOf("192.0.2.1"), 0u);  // no default route
    EXPECT_EQ(flagsOf("2001:db8::1"), 0u);
  });
}

}  // namespace
}  // namespace krv::platform
