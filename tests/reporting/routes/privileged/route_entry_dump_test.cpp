// KRVRouteEntry over the real routing table of a test namespace, as the
// route platform layer dumps it from rtnetlink.
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "net/routemsg/routing_messages.h"
#include "platform/route/netlink_routing_system.h"
#include "reporting/routes/krv_route_entry.h"
#include "tests/fixtures/netns.h"

namespace krv::reporting {
namespace {

TEST(KRVRouteEntryDumpTest, EntriesOfARealTable) {
  KRV_REQUIRE_PRIVILEGES();
  testing::NetNamespace ns("rtentry");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.exec("ip link add re0 type veth peer name re1"), 0);
  ASSERT_EQ(ns.exec("ip link set re0 up && ip link set re1 up"), 0);
  ASSERT_EQ(ns.exec("ip addr add 10.77.0.5/24 dev re0"), 0);
  ASSERT_EQ(ns.exec("ip route add default via 10.77.0.1"), 0);
  ASSERT_EQ(ns.exec("ip route add 10.88.0.0/16 via 10.77.0.2"), 0);
  ASSERT_EQ(ns.exec("ip -6 addr add 2001:db8:7::5/64 dev re0 nodad"), 0);
  ASSERT_EQ(ns.exec("ip -6 route add default via 2001:db8:7::1"), 0);

  ns.runInside([&] {
    platform::NetlinkRoutingSystem system;
    std::vector<uint8_t> dump;
    ASSERT_EQ(system.dumpRouteTable(dump), kStatusSuccess);
    std::vector<std::string> rows;
    for (krvco::RoutingMessage m(dump.data(), static_cast<int64_t>(dump.size())); !m.atEnd(); m = m.next()) {
      const auto entry = KRVRouteEntry::initWithRoute(m.data(), static_cast<size_t>(m.size()));
      ASSERT_TRUE(entry);
      rows.push_back(entry->destinationAddress() + " " + entry->gateway() + " " + entry->flagsString() + " " +
                     entry->interfaceName());
    }
    auto has = [&rows](const std::string& row) {
      for (const std::string& r : rows) {
        if (r == row) return true;
      }
      return false;
    };
    const std::string link = "link#" + std::to_string(if_nametoindex("re0"));
    EXPECT_TRUE(has("default 10.77.0.1 UGS re0")) << ::testing::PrintToString(rows);
    EXPECT_TRUE(has("10.88/16 10.77.0.2 UGS re0")) << ::testing::PrintToString(rows);
    EXPECT_TRUE(has("10.77/24 " + link + " U re0")) << ::testing::PrintToString(rows);
    EXPECT_TRUE(has("default 2001:db8:7::1 UGS re0")) << ::testing::PrintToString(rows);
    EXPECT_TRUE(has("2001:db8:7::/64 " + link + " U re0")) << ::testing::PrintToString(rows);
  });
}

}  // namespace
}  // namespace krv::reporting
