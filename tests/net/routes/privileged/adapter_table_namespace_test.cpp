// The adapter and route tables on the real system, inside a test network
// namespace: rtnetlink changes (a lost carrier among them) reach the
// listeners after the debounce, the route dump gives the ordered route set,
// lookups and source selection answer from it, and a TUN interface named
// utun0 is the tunnel interface.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/syscall.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/os_routes/os_route_monitor.h"
#include "net/os_routes/os_routes.h"
#include "net/routemsg/routing_messages.h"
#include "tests/net/routes/addresses.h"
#include "net/routes/adapter_table.h"
#include "net/routes/route_lookup.h"
#include "sil/dnssd/memory_dns_service.h"
#include "core/timer.h"
#include "sil/dns/dns_query.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/timer_service_test.h"

namespace {

using krv::testing::NetNamespace;

class Changes {
 public:
  static void callback(uint32_t flags, void* context) {
    auto* c = static_cast<Changes*>(context);
    std::lock_guard<std::mutex> lk(c->mu_);
    c->bits_ |= flags;
    ++c->deliveries_;
  }
  int deliveries() {
    std::lock_guard<std::mutex> lk(mu_);
    return deliveries_;
  }
  // The bits delivered since the last take, and how many deliveries brought them.
  std::pair<uint32_t, int> take() {
    std::lock_guard<std::mutex> lk(mu_);
    const auto r = std::make_pair(bits_, deliveries_);
    bits_ = 0;
    deliveries_ = 0;
    return r;
  }

 private:
  std::mutex mu_;
  uint32_t bits_ = 0;
  int deliveries_ = 0;
};

using krv::testing::ip;

// The interfaces of the messages the route monitor handed to its callbacks,
// and the flags of its link messages, as the watch saw them.
struct Announced {
  enum Kind { kAddress, kRoute, kLink };
  Kind kind;
  uint32_t ifIndex;
  int32_t flags;
};

class Announcements {
 public:
  static Announcements& instance() {
    static Announcements a;
    return a;
  }
  static void callback(const krvco::InterfaceMessage* address, const krvco::RouteMessage* route,
                       const krvco::LinkMessage* link) {
    Announcements& a = instance();
    std::lock_guard<std::mutex> lk(a.mu_);
    if (address) a.seen_.push_back({Announced::kAddress, address->interfaceIndex(), 0});
    if (route) a.seen_.push_back({Announced::kRoute, route->interfaceIndex(), 0});
    if (link) a.seen_.push_back({Announced::kLink, link->interfaceIndex(), link->flags()});
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
  }
  bool any(Announced::Kind kind, uint32_t ifIndex, int32_t flagsMask = 0, int32_t flags = 0) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const Announced& a : seen_) {
      if (a.kind == kind && a.ifIndex == ifIndex && (a.flags & flagsMask) == flags) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Announced> seen_;
};

constexpr int32_t kRunning = 0x40;

// True while the route monitor's thread waits in poll(2) for the next
// message: everything the kernel queued for it before has been read and
// handed on (a queued message would have woken it).
bool monitorWaits() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  bool waits = false;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name != "os routes") continue;
    std::ifstream in(dir + "/syscall");
    long number = -1;
    in >> number;
    waits = number == SYS_poll || number == SYS_ppoll;
    break;
  }
  closedir(tasks);
  return waits;
}

std::vector<RouteEntry> routeEntries() {
  uint32_t needed = 0;
  EXPECT_EQ(routeTableCopy(0, nullptr, 0, &needed), kStatusMoreData);
  std::vector<uint8_t> buffer(needed);
  EXPECT_EQ(routeTableCopy(0, buffer.data(), needed, &needed), kStatusSuccess);
  const auto* t = reinterpret_cast<const RouteTableHeader*>(buffer.data());
  return std::vector<RouteEntry>(t->entries, t->entries + t->count);
}

const AdapterRecord* recordOf(const std::vector<uint8_t>& table, uint32_t ifIndex) {
  const auto* t = reinterpret_cast<const AdapterTable*>(table.data());
  for (uint32_t i = 0; i < t->count; ++i) {
    if (t->records[i].ifIndex == ifIndex) return &t->records[i];
  }
  return nullptr;
}

std::vector<uint8_t> adapterTable() {
  uint32_t needed = 0;
  EXPECT_EQ(adapterTableCopy(0, nullptr, 0, &needed), kStatusMoreData);
  std::vector<uint8_t> buffer(needed);
  EXPECT_EQ(adapterTableCopy(0, buffer.data(), needed, &needed), kStatusSuccess);
  return buffer;
}

class AdapterTableNamespaceTest : public krv::testing::TimerServiceTest {
 protected:
  // Waits (real time) until the watch armed its timer and has taken every
  // message the kernel sent for the change (a command's messages are queued
  // when it returns; a carrier change's come later, and the case waits for
  // them first), then lets the debounce run out in virtual time: nothing is
  // delivered before the quiet period has passed.
  bool settle(Changes& changes) {
    if (!krv::testing::pollUntil([] { return tmrPendingCount() > 0; })) return false;
    if (!krv::testing::pollUntil(monitorWaits)) return false;
    advanceMs(kAdapterWatchDelayMs - 100);
    EXPECT_EQ(changes.deliveries(), 0) << "delivered before the quiet period ended";
    advanceMs(200);
    return true;
  }
};

TEST_F(AdapterTableNamespaceTest, ChangesLookupsAndTheTunnelInterface) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace ns("adapters");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.exec("ip link add kv0 type veth peer name kv1"), 0);
  // No link-local addresses: their duplicate-address detection would add
  // changes at times of its own.
  ASSERT_EQ(ns.exec("ip link set kv0 addrgenmode none"), 0);
  ASSERT_EQ(ns.exec("ip link set kv1 addrgenmode none"), 0);
  ASSERT_EQ(ns.exec("ip link set kv0 up"), 0);
  ASSERT_EQ(ns.exec("ip link set kv1 up"), 0);
  ASSERT_EQ(ns.exec("ip addr add 10.70.0.1/24 dev kv0"), 0);
  ASSERT_EQ(ns.exec("ip -6 addr add 2001:db8:70::1/64 dev kv0 nodad"), 0);
  ASSERT_EQ(ns.exec("ip tuntap add dev utun0 mode tun"), 0);
  ASSERT_EQ(ns.exec("ip link set utun0 up"), 0);

  krv::platform::MemoryDnsService dns;
  krv::platform::setDnsService(&dns);
  krv::testing::ManualDispatch dispatch;
  sil::dns::forgetDnsQueue();
  installOsRouteSource();

  ns.runInside([&] {
    const uint32_t kv0 = if_nametoindex("kv0");
    const uint32_t utun0 = if_nametoindex("utun0");
    ASSERT_NE(kv0, 0u);
    ASSERT_NE(utun0, 0u);
    ASSERT_EQ(adapterTableInit(), kStatusSuccess);
    Changes changes;
    ASSERT_EQ(adapterTableRegisterListener(Changes::callback, &changes), kStatusSuccess);
    Announcements& announced = Announcements::instance();
    ASSERT_EQ(addRouteChangeCallback(Announcements::callback), kStatusSuccess);

    const std::vector<uint8_t> before = adapterTable();
    ASSERT_NE(recordOf(before, kv0), nullptr);
    EXPECT_EQ(recordOf(before, kv0)->addressCount, 2u);

    // An address added: bit 0x1 after the debounce, and the table shows it.
    ASSERT_EQ(ns.exec("ip addr add 10.71.0.1/16 dev kv0"), 0);
    ASSERT_TRUE(settle(changes));
    EXPECT_TRUE(changes.take().first & kAdapterChangeInterfaces);
    EXPECT_EQ(recordOf(adapterTable(), kv0)->addressCount, 3u);

    // A route added: bit 0x2; the route dump gives the ordered set.
    ASSERT_EQ(ns.exec("ip route add 10.80.0.0/16 via 10.70.0.2"), 0);
    ASSERT_EQ(ns.exec("ip route add default via 10.70.0.254"), 0);
    ASSERT_TRUE(settle(changes));
    const auto [bits, deliveries] = changes.take();
    EXPECT_EQ(bits, kAdapterChangeRoutes);
    EXPECT_EQ(deliveries, 1);  // one notification for the burst
    const std::vector<RouteEntry> routes = routeEntries();
    ASSERT_GE(routes.size(), 4u);
    for (size_t i = 1; i < routes.size(); ++i) {
      const RouteEntry& a = routes[i - 1];
      const RouteEntry& b = routes[i];
      ASSERT_LE(a.destinationFamily, b.destinationFamily) << i;
      if (a.destinationFamily == b.destinationFamily) {
        ASSERT_LE(silNetPrefixLength(a.destination), silNetPrefixLength(b.destination)) << i;
      }
    }
    EXPECT_EQ(routes[0].destinationFamily, kSilFamilyIpv4);
    EXPECT_EQ(silNetPrefixLength(routes[0].destination), 0);  // the default route first
    EXPECT_EQ(routes[0].hasGateway, 1u);

    // Longest prefix and source selection.
    RouteEntry route{};
    SilAddress local{};
    const SilAddress far = ip("10.80.1.1");
    ASSERT_EQ(routeLookupBest(&far, &local, &route), kStatusSuccess);
    EXPECT_EQ(route.ifIndex, kv0);
    EXPECT_EQ(silNetPrefixLength(route.destination), 16);
    EXPECT_EQ(silAsIpv4(route.gateway).addr_b[3], 2);
    EXPECT_EQ(local.m_address.ipv4.addr, ip("10.70.0.1").m_address.ipv4.addr);
    const SilAddress near = ip("10.71.9.9");
    ASSERT_EQ(routeLookupBest(&near, &local, &route), kStatusSuccess);
    EXPECT_EQ(local.m_address.ipv4.addr, ip("10.71.0.1").m_address.ipv4.addr);  // longer common prefix
    const SilAddress v6 = ip("2001:db8:70::99");
    ASSERT_EQ(routeLookupBest(&v6, &local, &route), kStatusSuccess);
    EXPECT_EQ(silFamily(local), kSilFamilyIpv6);
    EXPECT_EQ(std::memcmp(local.m_address.ipv6.addr, ip("2001:db8:70::1").m_address.ipv6.addr, 16), 0);
    uint32_t mtu = 0;
    EXPECT_EQ(routeGetInterfaceMtu(nullptr, &far, &mtu), kStatusSuccess);
    EXPECT_EQ(mtu, 1500u);

    // Removing them is announced too.
    ASSERT_EQ(ns.exec("ip route del 10.80.0.0/16"), 0);
    ASSERT_TRUE(settle(changes));
    EXPECT_EQ(changes.take().first, kAdapterChangeRoutes);
    ASSERT_EQ(ns.exec("ip addr del 10.71.0.1/16 dev kv0"), 0);
    ASSERT_TRUE(settle(changes));
    EXPECT_TRUE(changes.take().first & kAdapterChangeInterfaces);
    EXPECT_EQ(recordOf(adapterTable(), kv0)->addressCount, 2u);

    // kv0 loses its carrier (its peer set down): the kernel keeps kv0's
    // routes, marked unusable, and announces nothing but the link. The watch
    // counts that as both kinds of change, and the table shows the link down
    // until the carrier is back.
    announced.clear();
    ASSERT_EQ(ns.exec("ip link set kv1 down"), 0);
    ASSERT_TRUE(krv::testing::pollUntil([&] { return announced.any(Announced::kLink, kv0, kRunning, 0); }))
        << "the kernel announces kv0's lost carrier";
    ASSERT_TRUE(settle(changes)) << "a lost carrier is announced";
    EXPECT_EQ(changes.take().first, kAdapterChangeInterfaces | kAdapterChangeRoutes);
    EXPECT_EQ(recordOf(adapterTable(), kv0)->linkConnected, 0);
    announced.clear();
    ASSERT_EQ(ns.exec("ip link set kv1 up"), 0);
    ASSERT_TRUE(krv::testing::pollUntil([&] { return announced.any(Announced::kLink, kv0, kRunning, kRunning); }))
        << "the kernel announces kv0's carrier";
    ASSERT_TRUE(settle(changes));
    EXPECT_EQ(changes.take().first, kAdapterChangeInterfaces | kAdapterChangeRoutes);
    EXPECT_EQ(recordOf(adapterTable(), kv0)->linkConnected, 1);

    // The utun interface: its changes are not announced ...
    announced.clear();
    ASSERT_EQ(ns.exec("ip addr add 10.99.0.2/24 dev utun0"), 0);
    ASSERT_TRUE(krv::testing::pollUntil([&] { return announced.any(Announced::kAddress, utun0); }));
    ASSERT_TRUE(krv::testing::pollUntil(monitorWaits));
    EXPECT_EQ(tmrPendingCount(), 0u);
    EXPECT_EQ(changes.take().second, 0);
    // ... and once the engine host publishes its index, it is the tunnel interface.
    EXPECT_EQ(adapterTableTunnelIfIndex(), 0u);
    tunnelInterfaceIndex.store(utun0);
    adapterTableNotifyChange(kAdapterChangeInterfaces | kAdapterChangeRoutes);
    EXPECT_EQ(adapterTableTunnelIfIndex(), utun0);
    const std::vector<uint8_t> after = adapterTable();
    const AdapterRecord* vnic = recordOf(after, utun0);
    ASSERT_NE(vnic, nullptr);
    EXPECT_EQ(vnic->flags & (ADAPTER_FLAG_VNIC | ADAPTER_FLAG_UTUN), ADAPTER_FLAG_VNIC | ADAPTER_FLAG_UTUN);
    EXPECT_EQ(std::u16string(vnic->interfaceName), u"Strandway Virtual Network Adapter (KRVNIC)");
  });

  removeRouteChangeCallback(Announcements::callback);
  EXPECT_EQ(adapterTableShutdown(), kStatusSuccess);
  tunnelInterfaceIndex.store(0);
  setOsRouteSource(nullptr);
  dispatch.pump();
  sil::dns::forgetDnsQueue();
  krv::platform::setDnsService(nullptr);
}

}  // namespace
