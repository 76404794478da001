#include "platform/netif/interface_facts_impl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>

#include "platform/netif/resolver_config.h"
#include "platform/route/memory_routing_system.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using namespace krv::platform;

TEST(InterfaceFactsTest, LoopbackOfThisMachine) {
  InterfaceFactsImpl facts;
  std::vector<InterfaceEntry> list;
  ASSERT_EQ(facts.interfaceList(list), kStatusSuccess);
  const auto link = std::find_if(list.begin(), list.end(), [](const InterfaceEntry& e) {
    return e.name == "lo" && e.kind == InterfaceEntryKind::kLink;
  });
  ASSERT_NE(link, list.end());
  ASSERT_TRUE(link->link);
  EXPECT_EQ(link->link->mtu, 65536u);
  EXPECT_TRUE(link->flags & kInterfaceLoopback);
  const auto v4 = std::find_if(link, list.end(), [](const InterfaceEntry& e) {
    return e.name == "lo" && e.kind == InterfaceEntryKind::kIpv4;
  });
  if (v4 != list.end()) {  // a loopback that is down has no address
    EXPECT_EQ(v4->address[0], 127);
    ASSERT_TRUE(v4->netmask);
    EXPECT_EQ((*v4->netmask)[0], 255);
    EXPECT_EQ((*v4->netmask)[1], 0);
  }

  uint32_t mtu = 0;
  EXPECT_FALSE(facts.queryMtu("lo", &mtu).failed());
  EXPECT_EQ(mtu, 65536u);
  uint32_t type = 99;
  EXPECT_FALSE(facts.queryFunctionalType("lo", &type).failed());
  EXPECT_EQ(type, kFunctionalTypeLoopback);
  EXPECT_EQ(facts.indexToName(1), "lo");
  EXPECT_EQ(facts.nameToIndex("lo"), 1u);
  EXPECT_EQ(facts.indexToName(0), "");

  for (const char* bad : {"krvnosuch0", "../etc", ""}) {
    const QueryFailure f = facts.queryFunctionalType(bad, &type);
    EXPECT_EQ(f.step, QueryFailure::kRequest) << bad;
    EXPECT_EQ(f.error, ENODEV) << bad;
    EXPECT_TRUE(facts.queryMtu(bad, &mtu).failed()) << bad;
  }
}

TEST(InterfaceFactsTest, KindsFromSysfs) {
  krv::testing::TempDir root;
  auto entry = [&](const std::string& name, const std::string& index, const std::string& uevent, bool wireless) {
    krv::testing::writeTextFile(root.file("sys/class/net/" + name + "/ifindex"), index + "\n");
    krv::testing::writeTextFile(root.file("sys/class/net/" + name + "/uevent"), uevent);
    if (wireless) krv::testing::writeTextFile(root.file("sys/class/net/" + name + "/wireless/.keep"), "");
  };
  entry("wlan0", "3", "INTERFACE=wlan0\n", true);
  entry("wlp2s0", "4", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n", false);
  entry("p2p-wlan0-0", "5", "DEVTYPE=wlan\n", false);
  entry("wwan0", "6", "DEVTYPE=wwan\n", false);
  entry("eth0", "7", "INTERFACE=eth0\n", false);
  InterfaceFactsImpl facts(root.path());
  struct Case {
    const char* name;
    uint32_t index;
    uint32_t type;
  } cases[] = {
      {"wlan0", 3, kFunctionalTypeWifi},
      {"wlp2s0", 4, kFunctionalTypeWifi},
      {"p2p-wlan0-0", 5, kFunctionalTypeWifiPeerToPeer},
      {"wwan0", 6, kFunctionalTypeCellular},
      {"eth0", 7, kFunctionalTypeUnknown},
      {"wlan0", 9, kFunctionalTypeUnknown},  // the entry of another namespace's interface
      {"missing0", 2, kFunctionalTypeUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(facts.sysfsFunctionalType(c.name, c.index), c.type) << c.name << " " << c.index;
}

class StaticResolverConfig : public ResolverConfig {
 public:
  explicit StaticResolverConfig(ResolverSettings s) : settings_(std::move(s)) {}
  Status read(ResolverSettings* out) override {
    *out = settings_;
    return kStatusSuccess;
  }

 private:
  ResolverSettings settings_;
};

TEST(InterfaceFactsTest, DnsServersGoToTheInterfaceTheirRouteLeavesThrough) {
  MemoryRoutingSystem routes;
  uint8_t a[16];
  inet_pton(AF_INET, "192.0.2.53", a);
  routes.setOutputInterface(2, {a, a + 4}, 4);
  inet_pton(AF_INET6, "2001:db8::53", a);
  routes.setOutputInterface(23, {a, a + 16}, 5);
  StaticResolverConfig config({{"192.0.2.53", "2001:db8::53", "fe80::1%7", "not-an-address", "203.0.113.1"}, {}});
  setRoutingSystem(&routes);
  setResolverConfig(&config);
  InterfaceFactsImpl facts;
  EXPECT_EQ(facts.dnsServers(4, "eth0"), std::vector<std::string>{"192.0.2.53"});
  EXPECT_EQ(facts.dnsServers(5, "eth1"), std::vector<std::string>{"2001:db8::53"});
  EXPECT_EQ(facts.dnsServers(7, "eth2"), std::vector<std::string>{"fe80::1%7"});
  EXPECT_TRUE(facts.dnsServers(8, "eth3").empty());
  setResolverConfig(nullptr);
  setRoutingSystem(nullptr);
}

}  // namespace
