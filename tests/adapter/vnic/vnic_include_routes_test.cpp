// Include routes from policy subnets, local subnets, DNS servers and the
// multicast setting.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "session/vpn_addresses.h"
#include "adapter/vnic/vnic_include_routes.h"

namespace vnic_include_routes_test {

struct PolicyEntry {
  const char* address;
  uint32_t prefix;
  bool tunnel;
};

struct Route {
  const char* address;
  uint32_t prefix;
};

std::string routeText(const tagSIL_NETADDRESS_GENERIC& r) {
  return netAddressText(r) + "/" + std::to_string(silNetPrefixLength(r));
}

std::vector<std::string> compute(const std::vector<PolicyEntry>& policy, const std::vector<Route>& local,
                                 const std::vector<const char*>& dns, VnicIncludeRouteOptions options,
                                 Status* status = nullptr) {
  PolicySubnetList list;
  for (const PolicyEntry& e : policy) {
    const SilSockAddress a = toSilSockAddress(makeNetAddress(e.address, e.prefix));
    EXPECT_EQ(subnetListAdd(&list, &a, static_cast<uint8_t>(e.prefix), e.tunnel ? 1 : 0, false, true), 0);
  }
  VnicRouteList localSubnets;
  for (const Route& r : local) localSubnets.add(makeNetAddress(r.address, r.prefix));
  std::vector<SilSockAddress> servers;
  for (const char* d : dns) servers.push_back(toSilSockAddress(makeNetAddress(d, 0)));
  VnicRouteList include;
  const Status s = vnicComputeIncludeRoutes(list, localSubnets, servers, include, options);
  if (status) *status = s;
  std::vector<std::string> out;
  for (const auto& r : include.entries()) out.push_back(routeText(r));
  return out;
}

TEST(VnicIncludeRoutes, EmptyPolicyYieldsTheDefaultsTheirHalvesAndMulticast) {
  Status s = -1;
  std::vector<std::string> routes = compute({}, {}, {}, {}, &s);
  EXPECT_EQ(s, 0);
  std::set<std::string> got(routes.begin(), routes.end());
  const std::set<std::string> want{"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "224.0.0.0/5",
                                   "232.0.0.0/5", "::/0", "::/1", "8000::/1"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(routes.size(), want.size());
}

struct IncludeCase {
  const char* name;
  std::vector<PolicyEntry> policy;
  std::vector<Route> local;
  std::vector<const char*> dns;
  VnicIncludeRouteOptions options;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(VnicIncludeRoutes, CasesTable) {
  const std::vector<IncludeCase> cases = {
      {"local subnet passed through is cut out of every containing entry",
       {}, {{"192.168.1.0", 24}}, {}, {true, false},
       {"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/9", "192.168.0.0/24", "::/0"},
       {"0.0.0.0/0", "128.0.0.0/1", "192.168.1.0/25", "192.168.1.128/25", "192.168.1.0/24"}},
      {"local subnet not passed through: its halves are tunnelled",
       {}, {{"192.168.1.0", 24}}, {}, {false, false},
       {"0.0.0.0/0", "192.168.1.0/25", "192.168.1.128/25"}, {}},
      {"DNS server inside a passed-through subnet keeps its host route",
       {}, {{"192.168.1.0", 24}}, {"192.168.1.53", "2001:db8::53"}, {true, false},
       {"192.168.1.53/32", "2001:db8::53/128"}, {"192.168.1.0/25"}},
      {"filtered multicast is cut out",
       {}, {}, {}, {false, true},
       {"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "240.0.0.0/4"},
       {"224.0.0.0/5", "232.0.0.0/5", "0.0.0.0/0", "128.0.0.0/1"}},
      {"IPv6 pass-through does not cut ::/0",
       {{"2001:db8::", 32, false}}, {}, {}, {false, false},
       {"::/0", "::/1"}, {"2001:db8::/32"}},
      {"tunnelled loopback range gives no route",
       {{"127.0.0.0", 8, true}}, {}, {}, {false, false},
       {"0.0.0.0/0"}, {"127.0.0.0/8"}},
      {"policy pass-through subnet of higher precedence is a hole",
       {{"10.0.0.0", 8, false}}, {}, {}, {false, false},
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "128.0.0.0/1"}, {"0.0.0.0/0", "0.0.0.0/1", "10.0.0.0/8"}},
      {"policy tunnel subnet inside a pass-through default",
       {{"0.0.0.0", 0, false}, {"10.0.0.0", 8, true}}, {}, {}, {false, false},
       {"10.0.0.0/8", "::/0"}, {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"}},
  };
  for (const IncludeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = -1;
    const std::vector<std::string> routes = compute(c.policy, c.local, c.dns, c.options, &s);
    EXPECT_EQ(s, 0);
    const std::set<std::string> got(routes.begin(), routes.end());
    EXPECT_EQ(got.size(), routes.size()) << "duplicates in a sorted list";
    for (const std::string& p : c.present) EXPECT_TRUE(got.count(p)) << "missing " << p;
    for (const std::string& a : c.absent) EXPECT_FALSE(got.count(a)) << "unexpected " << a;
  }
}

// No include route other than a DNS host route overlaps a passed-through
// local subnet, for many random sets of local subnets and DNS servers.
TEST(VnicIncludeRoutes, NothingButDnsHostRoutesOverlapsPassedThroughSubnets) {
  std::mt19937 random(36);
  const char* bases[] = {"10.0.0.0", "172.16.0.0", "192.168.0.0", "100.64.0.0"};
  for (int round = 0; round < 60; ++round) {
    std::vector<Route> local;
    std::vector<std::string> keep;
    std::vector<tagSIL_NETADDRESS_GENERIC> localNets;
    for (int i = 0, n = 1 + static_cast<int>(random() % 4); i < n; ++i) {
      tagSIL_NETADDRESS_GENERIC base = makeNetAddress(bases[random() % 4], 0);
      const uint8_t prefix = static_cast<uint8_t>(12 + random() % 19);
      base.ipv4.address.addr ^= htonl(static_cast<uint32_t>(random()) & 0x000FFFFFu);
      silNetSetPrefixLength(&base, prefix);
      tagSIL_NETADDRESS_GENERIC net{};
      ASSERT_EQ(silNetNetworkAddress(&base, &net), 0);
      keep.push_back(netAddressText(net));
      localNets.push_back(net);
    }
    for (size_t i = 0; i < keep.size(); ++i) local.push_back({keep[i].c_str(), silNetPrefixLength(localNets[i])});
    std::string dnsText = netAddressText(localNets[0]);
    std::vector<const char*> dns{dnsText.c_str()};
    std::vector<PolicyEntry> policy;
    if (round % 3 == 1) policy.push_back({"10.0.0.0", 8, true});
    if (round % 3 == 2) policy.push_back({"172.16.0.0", 12, false});

    PolicySubnetList list;
    for (const PolicyEntry& e : policy) {
      const SilSockAddress a = toSilSockAddress(makeNetAddress(e.address, e.prefix));
      subnetListAdd(&list, &a, static_cast<uint8_t>(e.prefix), e.tunnel ? 1 : 0, false, true);
    }
    VnicRouteList localSubnets;
    for (const auto& n : localNets) localSubnets.add(n);
    std::vector<SilSockAddress> servers{toSilSockAddress(makeNetAddress(dnsText, 0))};
    VnicRouteList include;
    ASSERT_EQ(vnicComputeIncludeRoutes(list, localSubnets, servers, include, {true, false}), 0);
    for (const auto& r : include.entries()) {
      if (silFamily(r) != kSilFamilyIpv4) continue;
      if (silNetPrefixLength(r) == 32 && netAddressText(r) == dnsText) continue;
      for (const auto& n : localNets) {
        EXPECT_FALSE(ipPrefixContains(&r, &n) || ipPrefixContains(&n, &r))
            << "round " << round << ": " << routeText(r) << " overlaps " << routeText(n);
      }
    }
  }
}

TEST(VnicIncludeRoutes, SplitRouteGivesBothHalvesOfTheNetwork) {
  VnicRouteList halves;
  ASSERT_EQ(vnicSplitRoute(makeNetAddress("192.168.1.77", 24), 24, halves), 0);
  std::vector<std::string> got;
  for (const auto& r : halves.entries()) got.push_back(routeText(r));
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.0/25", "192.168.1.128/25"}));
  EXPECT_EQ(vnicSplitRoute(makeNetAddress("10.0.0.1", 32), 32, halves), kStatusInvalidArg);
  EXPECT_EQ(halves.size(), 2u);
}

}  // namespace vnic_include_routes_test

namespace vnic_include_routes_test {

// The policy alone tunnels nothing only when every default and half is
// passed through and nothing else is tunnelled.
TEST(VnicPolicyTunnelsNothing, FromTheProcessWidePolicyList) {
  globalSubnetListClear();
  VnicRouteList local;
  EXPECT_FALSE(vnicPolicyTunnelsNothing(local, false, {})) << "an empty policy tunnels the defaults";
  for (const auto& [text, prefix] : {std::pair<const char*, uint8_t>{"0.0.0.0", 0}, {"::", 0}}) {
    const SilSockAddress a = toSilSockAddress(makeNetAddress(text, prefix));
    ASSERT_EQ(globalSubnetListAdd(&a, prefix, 0, false, true), 0);
  }
  EXPECT_TRUE(vnicPolicyTunnelsNothing(local, false, {false, true}));
  EXPECT_FALSE(vnicPolicyTunnelsNothing(local, false, {false, false})) << "multicast still tunnelled";
  EXPECT_FALSE(vnicPolicyTunnelsNothing(local, true, {false, true})) << "pass-through goes through the local proxy";
  globalSubnetListClear();
}

}  // namespace vnic_include_routes_test
