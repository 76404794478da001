#include <gtest/gtest.h>

#include <algorithm>

#include "platform/netif/interface_facts_impl.h"
#include "tests/fixtures/netns.h"

namespace {

using namespace krv::platform;
using krv::testing::NetNamespace;

TEST(InterfaceFactsNamespaceTest, InterfacesOfTheCallingThreadsNamespace) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace ns("facts");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.exec("ip link add kv0 type veth peer name kv1"), 0);
  ASSERT_EQ(ns.exec("ip link set kv0 mtu 1400 up"), 0);
  ASSERT_EQ(ns.exec("ip link set kv1 up"), 0);
  ASSERT_EQ(ns.exec("ip addr add 10.66.0.1/24 dev kv0"), 0);
  ASSERT_EQ(ns.exec("ip addr add 10.66.1.1/16 dev kv0 label kv0:1"), 0);
  ASSERT_EQ(ns.exec("ip tuntap add dev utun0 mode tun"), 0);
  ns.runInside([&] {
    InterfaceFactsImpl facts;
    std::vector<InterfaceEntry> list;
    ASSERT_EQ(facts.interfaceList(list), kStatusSuccess);
    const auto link = std::find_if(list.begin(), list.end(), [](const InterfaceEntry& e) {
      return e.name == "kv0" && e.kind == InterfaceEntryKind::kLink;
    });
    ASSERT_NE(link, list.end());
    ASSERT_TRUE(link->link);
    EXPECT_EQ(link->link->mtu, 1400u);
    EXPECT_EQ(link->link->baudRate, 10'000'000'000ull);  // veth reports 10 Gbit/s
    EXPECT_TRUE(link->flags & kInterfaceUp);
    const auto addresses = std::count_if(list.begin(), list.end(), [](const InterfaceEntry& e) {
      return e.name == "kv0" && e.kind == InterfaceEntryKind::kIpv4;
    });
    EXPECT_EQ(addresses, 2);  // the labelled address names its interface
    // A TUN device has no hardware address; it still has its link entry.
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const InterfaceEntry& e) {
      return e.name == "utun0" && e.kind == InterfaceEntryKind::kLink && e.link.has_value();
    }));
    uint32_t type = 99;
    EXPECT_FALSE(facts.queryFunctionalType("kv0", &type).failed());
    EXPECT_EQ(type, kFunctionalTypeUnknown);
    std::array<uint8_t, 4> mask{};
    EXPECT_FALSE(facts.queryNetmask("kv0", &mask).failed());
    EXPECT_EQ(mask, (std::array<uint8_t, 4>{255, 255, 255, 0}));
  });
}

}  // namespace
