// The interface ranking over the real system's interfaces and routes, inside
// a test network namespace: two uplinks, each with a default route, one
// IPv4-only and one dual-stack (a global IPv6 address and an IPv6 default
// route). The route metrics the kernel holds (rtnetlink's priority) reach
// the ranking through the route platform layer, and the uplink whose default
// route has the lower metric ranks first, whichever family it carries; at
// equal metrics the dual-stack uplink ranks first.
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "net/os_routes/os_routes.h"
#include "net/roam/roam_ranking.h"
#include "net/routes/adapter_table.h"
#include "net/routes/route_lookup.h"
#include "sil/dnssd/memory_dns_service.h"
#include "sil/dns/dns_query.h"
#include "tests/net/roam/roam_records.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::NetNamespace;

// The roam records of the adapter table as a refresh builds them (the
// roam fields at their defaults, the link state from the adapter's link).
std::vector<RoamInterface> roamRecordsOfTheSystem() {
  uint32_t needed = 0;
  EXPECT_EQ(adapterTableCopy(0, nullptr, 0, &needed), kStatusMoreData);
  std::vector<uint8_t> buffer(needed);
  EXPECT_EQ(adapterTableCopy(0, buffer.data(), needed, &needed), kStatusSuccess);
  const auto* table = reinterpret_cast<const AdapterTable*>(buffer.data());
  std::vector<RoamInterface> records;
  for (uint32_t i = 0; i < table->count; ++i) {
    RoamInterface r;
    std::memset(&r, 0, sizeof r);
    roamInitInterfaceDefaults(&r);
    r.adapter = table->records[i];
    r.reportedRxSpeed = r.adapter.linkSpeedRx;
    r.linkState = r.adapter.linkConnected ? kRoamLinkUp : kRoamLinkDown;
    records.push_back(r);
  }
  return records;
}

class RoamRankingNamespaceTest : public krv::testing::TimerServiceTest {};

TEST_F(RoamRankingNamespaceTest, TheUplinkWithTheLowerRouteMetricRanksFirst) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace ns("ranking");
  ASSERT_TRUE(ns.ok());
  // v4only: IPv4 alone (IPv6 off on it, not even a link-local address);
  // dual: IPv4, a global IPv6 address and link-local IPv6. Their peers stay
  // in the namespace, up, so that both links have a carrier.
  ASSERT_EQ(ns.exec("ip link add v4only type veth peer name v4peer && ip link add dual type veth peer name dualpeer && "
                    "sysctl -qw net.ipv6.conf.v4only.disable_ipv6=1 && "
                    "ip link set v4only up && ip link set v4peer up && ip link set dual up && ip link set dualpeer up && "
                    "ip addr add 10.72.1.2/24 dev v4only && ip addr add 10.72.2.2/24 dev dual && "
                    "ip -6 addr add 2001:db8:72::2/64 dev dual nodad"),
            0);

  krv::platform::MemoryDnsService dns;
  krv::platform::setDnsService(&dns);
  krv::testing::ManualDispatch dispatch;
  sil::dns::forgetDnsQueue();
  installOsRouteSource();

  ns.runInside([&] {
    const uint32_t v4only = if_nametoindex("v4only");
    const uint32_t dual = if_nametoindex("dual");
    ASSERT_NE(v4only, 0u);
    ASSERT_NE(dual, 0u);
    ASSERT_EQ(adapterTableInit(), kStatusSuccess);
    struct Case {
      const char* what;
      const char* v4onlyMetric;
      const char* dualMetric;
      uint32_t first;
    } cases[] = {
        {"the IPv4-only uplink at metric 100, the dual-stack one at 200", "100", "200", v4only},
        {"the dual-stack uplink at metric 100, the IPv4-only one at 200", "200", "100", dual},
        {"equal metrics: the dual-stack uplink", "100", "100", dual},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string v4m = c.v4onlyMetric;
      const std::string dm = c.dualMetric;
      ASSERT_EQ(ns.exec("ip route flush root 0.0.0.0/0 proto boot; ip -6 route flush root ::/0 proto boot; "
                        "ip route append default via 10.72.1.1 dev v4only metric " + v4m +
                        " && ip route append default via 10.72.2.1 dev dual metric " + dm +
                        " && ip -6 route add default via 2001:db8:72::1 dev dual metric " + dm),
                0);
      routeTableRelease();  // read the routes afresh
      bool sawMetric = false;
      for (const RouteEntry& e : [] {
             uint32_t needed = 0;
             routeTableCopy(0, nullptr, 0, &needed);
             std::vector<uint8_t> bytes(needed);
             EXPECT_EQ(routeTableCopy(0, bytes.data(), needed, &needed), kStatusSuccess);
             const auto* t = reinterpret_cast<const RouteTableHeader*>(bytes.data());
             return std::vector<RouteEntry>(t->entries, t->entries + t->count);
           }()) {
        if (e.ifIndex == v4only && silNetPrefixLength(e.destination) == 0) {
          EXPECT_EQ(e.metric, static_cast<uint32_t>(std::stoul(v4m)));
          sawMetric = true;
        }
      }
      EXPECT_TRUE(sawMetric) << "the IPv4-only uplink's default route";

      krv::testing::RoamBlock block(roamRecordsOfTheSystem());
      roamRankAdapters(block.get(), true, false, UINT32_MAX);
      uint32_t first = 0;
      uint32_t ranked = 0;
      for (uint32_t i = 0; i < block.get()->count; ++i) {
        const RoamInterface& r = block[i];
        if (r.rank == 1) first = r.adapter.ifIndex;
        if (r.rank != 0) ++ranked;
      }
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(ranked, 2u) << "both uplinks ranked; the peers have no address";
    }
  });

  EXPECT_EQ(adapterTableShutdown(), kStatusSuccess);
  setOsRouteSource(nullptr);
  routeTableRelease();
  dispatch.pump();
  sil::dns::forgetDnsQueue();
  krv::platform::setDnsService(nullptr);
}

}  // namespace
