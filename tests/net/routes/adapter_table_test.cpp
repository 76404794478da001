#include "net/routes/adapter_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/net/routes/adapter_table_fixture.h"
#include "tests/net/routes/addresses.h"
#include "tests/sil/dns/dns_results.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/routing_message_builder.h"
#include "util/diag/diag_events.h"

namespace adapter_table_test {

using krv::platform::kInterfaceRunning;
using krv::platform::kInterfaceUp;
using krv::testing::AdapterTableTest;
using krv::testing::ChangeLog;

constexpr uint32_t kUpRunning = kInterfaceUp | kInterfaceRunning;

using krv::testing::ip;

std::array<uint8_t, 16> v6bytes(const char* text) {
  std::array<uint8_t, 16> b{};
  inet_pton(AF_INET6, text, b.data());
  return b;
}

TEST_F(AdapterTableTest, CopiesAndTheirSizes) {
  facts_.addLink("en0", 4, kUpRunning);
  facts_.addIpv4("en0", {192, 0, 2, 5}, 24);
  facts_.addIpv6("en0", v6bytes("2001:db8::5"), 64);
  facts_.addLink("en1", 5, kUpRunning);
  facts_.addIpv6("en1", v6bytes("2001:db8:1::5"), 64);  // IPv6 only
  facts_.addLink("en2", 6, kUpRunning);                   // no address

  constexpr uint32_t R = sizeof(AdapterRecord);
  uint32_t needed = 0;
  EXPECT_EQ(adapterTableCopy(0, nullptr, 0, &needed), kStatusMoreData);
  EXPECT_EQ(needed, 3 * R + 8);
  EXPECT_EQ(adapterTableCopy(0x10, nullptr, 0, &needed), kStatusMoreData);
  EXPECT_EQ(needed, 2 * R + 8);
  EXPECT_EQ(adapterTableCopy(0, nullptr, 8, &needed), kStatusInvalidArg);

  // IPv4 only and only with addresses: the IPv6-only adapter counts in the
  // needed size but is dropped from the copy.
  EXPECT_EQ(adapterTableCopy(0x11, nullptr, 0, &needed), kStatusMoreData);
  EXPECT_EQ(needed, 2 * R + 8);
  const auto v4only = records(0x11);
  ASSERT_EQ(v4only.size(), 1u);
  EXPECT_EQ(v4only[0].ifIndex, 4u);
  EXPECT_EQ(v4only[0].addressCount, 1u);

  std::vector<uint8_t> small(3 * R + 7);
  EXPECT_EQ(adapterTableCopy(0, small.data(), static_cast<uint32_t>(small.size()), &needed), kStatusMoreData);
  EXPECT_EQ(records().size(), 3u);
}

TEST_F(AdapterTableTest, RebuildsOnlyAfterAChangeAndKeepsLaterChanges) {
  facts_.addLink("en0", 4, kUpRunning);
  const auto read = [] {
    uint32_t needed = 0;
    EXPECT_EQ(adapterTableCopy(0, nullptr, 0, &needed), kStatusMoreData);
  };
  read();
  const int reads = facts_.listReads();
  const uint32_t generation = adapterTableGeneration();
  EXPECT_NE(generation, 0u);
  read();
  EXPECT_EQ(facts_.listReads(), reads);  // clean: no enumeration

  // Two changes announced while a rebuild runs keep the table dirty.
  facts_.onList = [] {
    adapterTableNotifyChange(kAdapterChangeInterfaces);
    adapterTableNotifyChange(kAdapterChangeInterfaces);
  };
  adapterTableNotifyChange(kAdapterChangeInterfaces);
  read();
  facts_.onList = nullptr;
  EXPECT_EQ(facts_.listReads(), reads + 1);
  EXPECT_EQ(adapterTableGeneration(), generation + 2);  // this read rebuilt again
  EXPECT_EQ(facts_.listReads(), reads + 2);
  read();
  EXPECT_EQ(facts_.listReads(), reads + 2);

  // A route change leaves the adapter table clean.
  adapterTableNotifyChange(kAdapterChangeRoutes);
  read();
  EXPECT_EQ(facts_.listReads(), reads + 2);
}

TEST_F(AdapterTableTest, TunnelIndexLoopbackFlagAndAddressMatches) {
  facts_.addLink("lo0", 1, kUpRunning);
  facts_.addIpv4("lo0", {127, 0, 0, 1}, 8);
  facts_.addLink("en0", 4, kUpRunning);
  facts_.addIpv4("en0", {192, 0, 2, 5}, 24);
  facts_.addIpv4("en0", {127, 0, 0, 2}, 8);  // a loopback address that is not first
  facts_.addIpv6("en0", v6bytes("fe80::5"), 64);
  facts_.addLink("en1", 5, kUpRunning);
  facts_.addIpv4("en1", {192, 0, 2, 5}, 24);  // the same address twice: the last record owns it
  facts_.addLink("utun1", 9, kUpRunning);
  facts_.addIpv4("utun1", {100, 64, 0, 2}, 32);
  facts_.dns[4] = {"192.0.2.53"};
  facts_.dns[9] = {"100.64.0.53"};

  EXPECT_EQ(adapterTableTunnelIfIndex(), 0u);
  tunnelInterfaceIndex.store(9);
  EXPECT_EQ(adapterTableTunnelIfIndex(), 0u);  // not announced yet
  adapterTableNotifyChange(kAdapterChangeInterfaces | kAdapterChangeRoutes);
  EXPECT_EQ(adapterTableTunnelIfIndex(), 9u);

  const auto all = records();
  EXPECT_TRUE(all[0].flags & ADAPTER_FLAG_LOOPBACK);
  EXPECT_FALSE(all[1].flags & ADAPTER_FLAG_LOOPBACK);

  uint32_t index = 0;
  const SilAddress twice = ip("192.0.2.5");
  EXPECT_EQ(adapterTableFindIndexByAddress(&twice, &index), kStatusSuccess);
  EXPECT_EQ(index, 5u);
  AdapterRecord r{};
  const SilAddress scoped = ip("fe80::5", 4);
  EXPECT_EQ(adapterTableFindByAddress(&scoped, &r), kStatusSuccess);  // the table's scope is 0: matches any
  EXPECT_EQ(r.ifIndex, 4u);
  const SilAddress unknown = ip("198.51.100.1");
  EXPECT_EQ(adapterTableFindByAddress(&unknown, &r), kStatusNotFound);
  EXPECT_EQ(adapterTableFindByAddress(nullptr, &r), kStatusInvalidArg);
  const SilAddress own = ip("192.0.2.5");
  EXPECT_TRUE(adapterTableFindAddress(&own, 0));
  EXPECT_TRUE(adapterTableFindAddress(&own, 4));  // the first record that owns it ends the search
  EXPECT_FALSE(adapterTableFindAddress(&own, 5));

  const SilAddress dns = ip("192.0.2.53");
  const SilAddress tunnelDns = ip("100.64.0.53");
  EXPECT_TRUE(adapterTableIsDnsServer(&dns));
  EXPECT_FALSE(adapterTableIsDnsServer(&tunnelDns));  // the VNIC's servers do not count
  EXPECT_TRUE(adapterTableHasDnsServers());
}

TEST(AdapterAddressMatchTest, ScopeIdsOfZeroMatchAny) {
  const SilAddress table5 = ip("fe80::1", 5);
  const SilAddress table0 = ip("fe80::1", 0);
  const SilAddress asked5 = ip("fe80::1", 5);
  const SilAddress asked7 = ip("fe80::1", 7);
  const SilAddress asked0 = ip("fe80::1", 0);
  EXPECT_TRUE(sockAddressIpEqual(&asked0, &table5));
  EXPECT_TRUE(sockAddressIpEqual(&asked5, &table0));
  EXPECT_TRUE(sockAddressIpEqual(&asked5, &table5));
  EXPECT_FALSE(sockAddressIpEqual(&asked7, &table5));
}

TEST(AdapterAddressFilterTest, OptionBits) {
  struct Case {
    const char* address;
    uint32_t options;
    bool passes;
  } cases[] = {
      {"192.0.2.1", 0, true},     {"2001:db8::1", 1, false}, {"2001:db8::1", 2, true},  {"192.0.2.1", 2, false},
      {"192.0.2.1", 3, true},     {"127.0.0.1", 4, false},   {"::1", 0x4, false},       {"169.254.1.1", 4, true},
      {"169.254.1.1", 8, false},  {"224.0.0.5", 8, false},   {"fe80::1", 8, false},     {"ff02::1", 8, false},
      {"2001:db8::1", 8, true},
  };
  for (const Case& c : cases) {
    const SilAddress a = ip(c.address);
    EXPECT_EQ(adapterAddressPassesFilter(silNetFromAddress(&a), c.options), c.passes) << c.address << " " << c.options;
  }
}

// --- listeners ----------------------------------------------------------------------------------

ChangeLog* g_selfRemoving = nullptr;

void removesItself(uint32_t flags, void*) {
  g_selfRemoving->add(flags);
  EXPECT_EQ(adapterTableUnregisterListener(removesItself), kStatusSuccess);
}

TEST_F(AdapterTableTest, ListenersInOrderAndOneThatRemovesItself) {
  ChangeLog first;
  ChangeLog self;
  ChangeLog last;
  g_selfRemoving = &self;
  ASSERT_EQ(adapterTableRegisterListener(ChangeLog::callback, &first), kStatusSuccess);
  ASSERT_EQ(adapterTableRegisterListener(removesItself, nullptr), kStatusSuccess);
  ASSERT_EQ(adapterTableRegisterListener(
                [](uint32_t flags, void* context) { static_cast<ChangeLog*>(context)->add(flags); }, &last),
            kStatusSuccess);
  adapterTableNotifyChange(0x3);
  adapterTableNotifyChange(0x1);
  EXPECT_EQ(first.flags(), (std::vector<uint32_t>{0x3, 0x1}));
  EXPECT_EQ(self.flags(), (std::vector<uint32_t>{0x3}));  // gone after its first call
  EXPECT_EQ(last.flags(), (std::vector<uint32_t>{0x3, 0x1}));
  EXPECT_EQ(adapterTableUnregisterListener(removesItself), kStatusFail);
  EXPECT_EQ(adapterTableUnregisterListener(ChangeLog::callback), kStatusSuccess);
  EXPECT_EQ(adapterTableUnregisterListener(ChangeLog::callback), kStatusFail);
  EXPECT_EQ(adapterTableRegisterListener(nullptr, nullptr), kStatusInvalidArg);
  EXPECT_EQ(adapterTableUnregisterListener(nullptr), kStatusInvalidArg);
  g_selfRemoving = nullptr;
  // The last listener stays registered: the shutdown frees it without calling it.
}

Status g_shutdownFromListener = kStatusSuccess;

TEST_F(AdapterTableTest, AShutdownFromAListenerIsRefusedInsteadOfWaitingForItself) {
  ChangeLog log;
  ASSERT_EQ(adapterTableRegisterListener([](uint32_t, void*) { g_shutdownFromListener = adapterTableShutdown(); },
                                         nullptr),
            kStatusSuccess);
  ASSERT_EQ(adapterTableRegisterListener(ChangeLog::callback, &log), kStatusSuccess);
  krv::testing::callBounded("a delivery to a listener that shuts the table down",
                            [] { adapterTableNotifyChange(0x1); });
  EXPECT_EQ(g_shutdownFromListener, kStatusInvalidState);
  // Nothing was taken down: the delivery went on, and the listeners stay.
  adapterTableNotifyChange(0x2);
  EXPECT_EQ(log.flags(), (std::vector<uint32_t>{0x1, 0x2}));
}

// --- change watch -----------------------------------------------------------------------------------

// Waits (real time) until the route monitor has traced `n` messages, and a
// moment more for the callbacks it calls right after the trace.
bool monitorSaw(krv::testing::EventCapture& events, size_t n) {
  krv::testing::pollUntil([&] { return events.count(krv::diag::kDebugText) >= n; });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return events.count(krv::diag::kDebugText) >= n;
}

TEST_F(AdapterTableTest, WatchAnnouncesABurstOnceAfterTheQuietPeriod) {
  facts_.addLink("en0", 4, kUpRunning);
  facts_.addLink("utun1", 9, kUpRunning);
  ChangeLog log;
  ASSERT_EQ(adapterTableRegisterListener(ChangeLog::callback, &log), kStatusSuccess);
  krv::testing::EventCapture events;
  using namespace krv::testing;
  for (size_t i = 0; i < 10; ++i) {
    routing_.push(routeMessage(1, 4, 0x1, {{0x1, bsdIn("10.0.0.0")}, {0x4, bsdIn("255.0.0.0")}}));
    ASSERT_TRUE(monitorSaw(events, i + 1));
    ASSERT_TRUE(watchArmed());
    advanceMs(200);
  }
  EXPECT_TRUE(log.flags().empty());
  advanceMs(kAdapterWatchDelayMs);
  EXPECT_EQ(log.flags(), (std::vector<uint32_t>{0x2}));

  // Changes of a utun interface alone are not announced.
  routing_.push(addressMessage(12, 9, 0x1, {{0x20, bsdIn("100.64.0.2")}}));
  routing_.push(routeMessage(1, 9, 0x1, {{0x1, bsdIn("100.64.0.0")}}));
  ASSERT_TRUE(monitorSaw(events, 12));
  EXPECT_EQ(tmrPendingCount(), 0u) << "nothing to announce";
  advanceMs(kAdapterWatchDelayMs + 100);
  EXPECT_EQ(log.flags(), (std::vector<uint32_t>{0x2}));

  // Nor beside other changes; an address and a route change together give
  // both bits.
  routing_.push(addressMessage(12, 9, 0x1, {{0x20, bsdIn("100.64.0.2")}}));
  routing_.push(routeMessage(1, 9, 0x1, {{0x1, bsdIn("100.64.0.0")}}));
  routing_.push(addressMessage(12, 4, 0x1, {{0x20, bsdIn("192.0.2.5")}}));
  routing_.push(routeMessage(2, 4, 0x1, {{0x1, bsdIn("10.0.0.0")}}));
  ASSERT_TRUE(monitorSaw(events, 16));
  ASSERT_TRUE(watchArmed());
  advanceMs(kAdapterWatchDelayMs + 100);
  EXPECT_EQ(log.flags(), (std::vector<uint32_t>{0x2, 0x3}));

  // A link that lost its carrier is announced only by its link message (its
  // routes went with it unannounced): it counts as both; a utun link's does
  // not count.
  routing_.push(linkMessage(9, 0x1));
  ASSERT_TRUE(monitorSaw(events, 17));
  EXPECT_EQ(tmrPendingCount(), 0u);
  routing_.push(linkMessage(4, 0x1));
  ASSERT_TRUE(monitorSaw(events, 18));
  ASSERT_TRUE(watchArmed());
  advanceMs(kAdapterWatchDelayMs + 100);
  EXPECT_EQ(log.flags(), (std::vector<uint32_t>{0x2, 0x3, 0x3}));
}

TEST_F(AdapterTableTest, WatchStartFailsAsAWhole) {
  adapterTableShutdown();
  initialised_ = false;
  routing_.setOpenFailure(kStatusAccessDenied);
  EXPECT_EQ(adapterTableInit(), kStatusAccessDenied);
  EXPECT_EQ(routing_.openSockets(), 0u);
  routing_.setOpenFailure(kStatusSuccess);
  ASSERT_EQ(adapterTableInit(), kStatusSuccess);
  initialised_ = true;
  EXPECT_EQ(routing_.openSockets(), 1u);
}

TEST_F(AdapterTableTest, DnsQueriesThroughTheTable) {
  krv::testing::DnsResults results;
  ASSERT_EQ(netStartDnsQuery("probe.test", 1, krv::testing::DnsResults::queryCallback, results.key(1)),
            kStatusSuccess);
  dispatch_->pump();
  const auto queries = dns_.queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0].addressLookup);
  EXPECT_EQ(queries[0].protocol, krv::platform::kDnsServiceProtocolIpv4);
  krv::platform::DnsAddressReply reply;
  reply.flags = krv::platform::kDnsServiceFlagsAdd;
  reply.hostName = "probe.test";
  auto* in = reinterpret_cast<sockaddr_in*>(&reply.address);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.80", &in->sin_addr);
  reply.addressLength = sizeof(sockaddr_in);
  dns_.reply(queries[0].id, reply);
  dispatch_->pump();
  EXPECT_EQ(results.get(1).addresses, (std::vector<std::string>{"192.0.2.80"}));
}

}  // namespace adapter_table_test
