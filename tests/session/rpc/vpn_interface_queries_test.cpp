// The session's questions about the device's ranked interfaces, over a
// roam interface table built here: IPv6 on a ranked interface, link-local
// only, and the preferred interface.
#include "session/rpc/vpn_interface_queries.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/roam/roam_table.h"
#include "session/vpn_addresses.h"

namespace vpn_interface_queries_test {

struct Interface {
  uint32_t ifIndex;
  uint32_t rank;
  std::vector<std::string> addresses;  // "text/prefix"
};

// The table's contiguous form, owned by the returned buffer.
std::unique_ptr<uint8_t[]> table(const std::vector<Interface>& interfaces) {
  const size_t size = roamTableSize(interfaces.size());
  auto bytes = std::make_unique<uint8_t[]>(size);
  std::memset(bytes.get(), 0, size);
  auto* t = reinterpret_cast<RoamTableBlock*>(bytes.get());
  t->count = static_cast<uint32_t>(interfaces.size());
  for (size_t i = 0; i < interfaces.size(); ++i) {
    RoamInterface& r = t->records[i];
    r.adapter.ifIndex = interfaces[i].ifIndex;
    r.rank = interfaces[i].rank;
    for (const std::string& a : interfaces[i].addresses) {
      const size_t slash = a.find('/');
      r.adapter.addresses[r.adapter.addressCount++].address =
          makeNetAddress(a.substr(0, slash), static_cast<uint32_t>(std::stoul(a.substr(slash + 1))));
    }
  }
  return bytes;
}

TEST(RoamTableIpv6, RankedInterfacesAndLinkLocal) {
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;
    bool any;         // link-local counts
    bool global;      // link-local excluded
    bool bestGlobal;  // the preferred interface only
  };
  const Case cases[] = {
      {"IPv4 only", {{2, 1, {"192.0.2.10/24"}}}, false, false, false},
      {"global IPv6 on the ranked interface", {{2, 1, {"192.0.2.10/24", "2001:db8::10/64"}}}, true, true, true},
      {"link-local only", {{2, 1, {"192.0.2.10/24", "fe80::1/64"}}}, true, false, false},
      {"link-scope multicast only", {{2, 1, {"ff02::1/128"}}}, true, false, false},
      {"IPv6 on an unranked interface", {{2, 1, {"192.0.2.10/24"}}, {3, 0, {"2001:db8::10/64"}}}, false, false,
       false},
      {"IPv6 on the second-ranked interface", {{2, 1, {"192.0.2.10/24"}}, {3, 2, {"2001:db8::10/64"}}}, true, true,
       false},
      {"the preferred interface listed last", {{2, 2, {"192.0.2.10/24"}}, {3, 1, {"2001:db8::10/64"}}}, true, true,
       true},
  };
  for (const Case& c : cases) {
    const auto bytes = table(c.interfaces);
    const auto& t = *reinterpret_cast<const RoamTableBlock*>(bytes.get());
    EXPECT_EQ(roamTableHasIpv6(t, false), c.any) << c.name;
    EXPECT_EQ(roamTableHasIpv6(t, true), c.global) << c.name;
    EXPECT_EQ(roamTableBestHasGlobalIpv6(t), c.bestGlobal) << c.name;
  }
}

TEST(RoamTableIpv6, FindsTheInterfaceByIndex) {
  const auto bytes = table({{2, 1, {"192.0.2.10/24"}}, {5, 2, {}}});
  const auto& t = *reinterpret_cast<const RoamTableBlock*>(bytes.get());
  ASSERT_NE(roamTableFindInterface(t, 5), nullptr);
  EXPECT_EQ(roamTableFindInterface(t, 5)->rank, 2u);
  EXPECT_EQ(roamTableFindInterface(t, 9), nullptr);
}

}  // namespace vpn_interface_queries_test
