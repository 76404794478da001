// KRVRouteTable over the real routing table of a test namespace: the routes
// added with ip route appear with the gateway and interface that
// "ip -j route" shows for them.
#include <gtest/gtest.h>
#include <net/if.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "reporting/routes/krv_route_table.h"
#include "tests/fixtures/netns.h"

namespace krv::reporting {
namespace {

TEST(KRVRouteTableDumpTest, RoutesAsIpShowsThem) {
  KRV_REQUIRE_PRIVILEGES();
  testing::NetNamespace ns("rttable");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.exec("ip link add rt0 type veth peer name rt1 && ip link set rt0 up && ip link set rt1 up"), 0);
  ASSERT_EQ(ns.exec("ip addr add 10.77.0.5/24 dev rt0"), 0);
  ASSERT_EQ(ns.exec("ip route add default via 10.77.0.1"), 0);
  ASSERT_EQ(ns.exec("ip route add 10.88.0.0/16 via 10.77.0.2"), 0);
  ASSERT_EQ(ns.exec("ip route add 172.20.0.0/14 via 10.77.0.3"), 0);
  ASSERT_EQ(ns.exec("ip route add 192.168.50.0/25 dev rt0"), 0);
  ASSERT_EQ(ns.exec("ip route add 10.99.1.7 via 10.77.0.4"), 0);
  std::string shown;
  ASSERT_EQ(ns.exec("ip -j route show", &shown), 0);
  const nlohmann::json routes = nlohmann::json::parse(shown, nullptr, false);
  ASSERT_TRUE(routes.is_array()) << shown;
  std::map<std::string, std::pair<std::string, std::string>> byDestination;  // dst -> (gateway, dev)
  for (const auto& r : routes) {
    byDestination[r.value("dst", "")] = {r.value("gateway", ""), r.value("dev", "")};
  }

  ns.runInside([&] {
    const auto table = KRVRouteTable::ipv4Routes();
    ASSERT_TRUE(table);
    const std::string link = "link#" + std::to_string(if_nametoindex("rt0"));
    // (ip's destination, ours)
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"default", "default"},         {"10.88.0.0/16", "10.88/16"},   {"172.20.0.0/14", "172.20/14"},
        {"192.168.50.0/25", "192.168.50/25"}, {"10.99.1.7", "10.99.1.7"}, {"10.77.0.0/24", "10.77/24"},
    };
    for (const auto& [ipDestination, ours] : expected) {
      ASSERT_EQ(byDestination.count(ipDestination), 1u) << ipDestination;
      const auto& [gateway, dev] = byDestination[ipDestination];
      bool found = false;
      for (const auto& e : *table) {
        if (e->destinationAddress() != ours) continue;
        found = true;
        EXPECT_EQ(e->gateway(), gateway.empty() ? link : gateway) << ours;
        EXPECT_EQ(e->interfaceName(), dev) << ours;
        EXPECT_EQ(e->flagsString().find('G') != std::string::npos, !gateway.empty()) << ours;
      }
      EXPECT_TRUE(found) << ours;
    }
  });
}

}  // namespace
}  // namespace krv::reporting
