#include "proxy/dns/pending_query_table.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "proxy/dns/dns_proxy_events.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/virtual_clock.h"

namespace pending_query_table_test {

using namespace vpn::proxy;
using krv::testing::silV4;

SilSockAddress endpoint(const char* address, uint16_t port) {
  SilSockAddress s{};
  const SilAddress a = silV4(address);
  std::memcpy(&s, &a, sizeof a);
  silSetPort(&s, port);
  return s;
}

class PendingQueryTableTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    dnsProxyCancelPending();
    session_.setDnsServerLists({silV4("10.9.0.1"), silV4("10.9.0.3")}, {silV4("10.9.0.2")});
    dnsProxyResetServers(true);
  }
  void TearDown() override {
    dnsProxyCancelPending();
    dnsProxyForgetServers();
    EngineTest::TearDown();
  }

  // Adds a pending query with one client sent to `server`; the caller's
  // reference is dropped.
  void addQuery(uint16_t id, const char* server = "10.9.0.1") {
    const uint64_t key = dnsQueryKey(id, 40000, 1);
    auto entry = std::make_unique<PendingDnsQuery>(key, "host.corp", nullptr);
    PendingQueryNode* node = nullptr;
    ASSERT_EQ(pendingQueryTableAdd(key, entry, &node), kStatusSuccess);
    DnsQueryClient* client = nullptr;
    ASSERT_EQ(pendingQueryEntry(node)->addClient(0, 0, endpoint("10.0.0.2", 40000), endpoint(server, 53), &client),
              kStatusSuccess);
    pendingQueryTableRelease(node);
  }

  krv::testing::FakeSessionCore session_;
  krv::testing::VirtualClock* clock_ = nullptr;
};

TEST_F(PendingQueryTableTest, AddFindReleaseAndDuplicates) {
  const uint64_t key = dnsQueryKey(0x1234, 5353, 28);
  auto entry = std::make_unique<PendingDnsQuery>(key, "a.corp", nullptr);
  const uint32_t serial = entry->serial;
  PendingQueryNode* node = nullptr;
  ASSERT_EQ(pendingQueryTableAdd(key, entry, &node), kStatusSuccess);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(pendingQueryTableTotal(), 1u);

  auto second = std::make_unique<PendingDnsQuery>(key, "a.corp", nullptr);
  EXPECT_EQ(second->serial, serial + 1);
  PendingQueryNode* dup = nullptr;
  EXPECT_EQ(pendingQueryTableAdd(key, second, &dup), kStatusAlreadyExists);
  EXPECT_NE(second, nullptr);  // stays with the caller
  EXPECT_EQ(pendingQueryTableTotal(), 1u);

  PendingQueryNode* found = pendingQueryTableFind(key);
  ASSERT_EQ(found, node);
  EXPECT_EQ(pendingQueryEntry(found)->serial, serial);
  EXPECT_EQ(pendingQueryTableFind(dnsQueryKey(0x1234, 5353, 1)), nullptr);

  // Removed from the table while a finder still holds it: it stays valid.
  pendingQueryTableRemove(node);
  pendingQueryTableRemove(node);  // the table's reference is dropped once only
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
  EXPECT_STREQ(pendingQueryEntry(found)->name, "a.corp");
  EXPECT_FALSE(pendingQueryTableRelease(found));
  EXPECT_TRUE(pendingQueryTableRelease(node));
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
  EXPECT_EQ(pendingQueryTableFind(key), nullptr);
}

TEST_F(PendingQueryTableTest, BucketsAreOrderedByBigEndianKeyBytes) {
  // Keys that share a bucket, added in a scrambled order.
  std::vector<uint64_t> keys;
  const uint32_t bucket = pendingQueryBucketOf(dnsQueryKey(1, 1, 1));
  for (uint32_t id = 1; keys.size() < 4 && id < 60000; ++id) {
    const uint64_t k = dnsQueryKey(static_cast<uint16_t>(id), 1, 1);
    if (pendingQueryBucketOf(k) == bucket) keys.push_back(k);
  }
  ASSERT_EQ(keys.size(), 4u);
  for (uint64_t k : {keys[2], keys[0], keys[3], keys[1]}) {
    auto entry = std::make_unique<PendingDnsQuery>(k, "x", nullptr);
    PendingQueryNode* node = nullptr;
    ASSERT_EQ(pendingQueryTableAdd(k, entry, &node), kStatusSuccess);
    pendingQueryTableRelease(node);
  }
  std::vector<uint64_t> walked;
  for (PendingQueryNode* n = pendingQueryTableNext(bucket, nullptr); n; n = pendingQueryTableNext(bucket, n)) {
    walked.push_back(pendingQueryEntry(n)->key);
  }
  std::vector<uint64_t> expected = keys;
  std::sort(expected.begin(), expected.end(), [](uint64_t a, uint64_t b) {
    return std::memcmp(&a, &b, 8) < 0;
  });
  EXPECT_EQ(walked, expected);
}

TEST_F(PendingQueryTableTest, AtMostNineClients) {
  const uint64_t key = dnsQueryKey(7, 40000, 1);
  PendingDnsQuery q(key, "many.corp", nullptr);
  DnsQueryClient* client = nullptr;
  for (uint16_t i = 0; i < kDnsQueryMaxClients; ++i) {
    ASSERT_EQ(q.addClient(0, 0, endpoint("10.0.0.2", 40000), endpoint("10.9.0.1", 53 + i), &client), kStatusSuccess);
  }
  EXPECT_EQ(q.addClient(0, 0, endpoint("10.0.0.2", 40000), endpoint("10.9.0.1", 99), &client), kStatusTooLong);
  EXPECT_EQ(q.clientCount(), 9u);
  auto taken = q.takeClient([](const DnsQueryClient& c) { return silNetPort(&c.queryDestination) == 55; });
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(q.clientCount(), 8u);
  EXPECT_EQ(taken->destinationNotServer, 0);
  EXPECT_EQ(taken->sourceNotVirtual, 1);
}

TEST_F(PendingQueryTableTest, ExpiryAfterSixSecondsCountsServerFailures) {
  krv::testing::EventCapture events;
  pendingQueryPurgeExpired();  // sets the time of the last pass
  addQuery(1, "10.9.0.2");
  clock_->advanceMs(5999);
  pendingQueryPurgeExpired();
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
  clock_->advanceMs(1);
  pendingQueryPurgeExpired();  // only 1 ms since the previous pass
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
  clock_->advanceMs(2001);
  pendingQueryPurgeExpired();
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
  auto servers = dnsProxyGetServers();
  EXPECT_EQ(servers->servers[1].failures.load(), 1u);  // 10.9.0.2 is the second, interleaved
  EXPECT_EQ(servers->servers[0].failures.load(), 0u);
  bool expired = false;
  for (const auto& e : events.withId(10618)) expired |= e.arguments.size() > 1 && e.arguments[1].text() == "Delete_Expired";
  EXPECT_TRUE(expired) << events.dump();
}

TEST_F(PendingQueryTableTest, BusyTableExpiresAtThreeSeconds) {
  pendingQueryPurgeExpired();
  for (uint16_t i = 0; i < kPendingQueryBusyCount; ++i) addQuery(static_cast<uint16_t>(100 + i));
  clock_->advanceMs(3000);
  pendingQueryPurgeExpired();
  EXPECT_EQ(pendingQueryTableTotal(), 0u);

  // With fewer pending, 3 s is not enough and passes wait 2001 ms.
  addQuery(1);
  clock_->advanceMs(1001);
  pendingQueryPurgeExpired();
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
  clock_->advanceMs(3000);
  pendingQueryPurgeExpired();
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
  clock_->advanceMs(2000);  // 2000 ms since the previous pass: none runs
  pendingQueryPurgeExpired();
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
  clock_->advanceMs(1);
  pendingQueryPurgeExpired();
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
}

TEST_F(PendingQueryTableTest, CancellationPurgesWithoutCountingFailures) {
  krv::testing::EventCapture events;
  addQuery(1);
  addQuery(2, "10.9.0.3");
  clock_->advanceMs(10000);
  dnsProxyCancelPending();
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
  auto servers = dnsProxyGetServers();
  for (uint32_t i = 0; i < servers->count; ++i) EXPECT_EQ(servers->servers[i].failures.load(), 0u);
  size_t purged = 0;
  for (const auto& e : events.withId(10618)) purged += e.arguments.size() > 1 && e.arguments[1].text() == "Delete_Purged";
  EXPECT_EQ(purged, 2u);
}

TEST_F(PendingQueryTableTest, EventTable) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kDnsProxyEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kDnsProxyEvents));
}

// --- server list -----------------------------------------------------------------------

TEST_F(PendingQueryTableTest, ServersInterleaveAndFailOver) {
  session_.setDnsServerLists({silV4("10.9.0.1"), silV4("10.9.0.3"), silV4("10.9.0.5")}, {silV4("10.9.0.2")});
  dnsProxyResetServers(true);
  auto s = dnsProxyGetServers();
  ASSERT_EQ(s->count, 4u);
  const char* order[] = {"10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.5"};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(s->indexOf(endpoint(order[i], 53)), i);

  EXPECT_EQ(s->selectServer(), 0u);
  for (int i = 0; i < 5; ++i) s->noteFailure(endpoint("10.9.0.1", 53));
  EXPECT_EQ(s->selectServer(), 1u);
  s->noteAnswer(endpoint("10.9.0.1", 1234));
  EXPECT_EQ(s->selectServer(), 0u);
  // Every server past its limit: the one with the fewest failures.
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t n = 0; n < (i == 2 ? 6u : 7u); ++n) s->noteFailure(endpoint(order[i], 53));
  }
  EXPECT_EQ(s->selectServer(), 2u);

  dnsProxyResetServers(false);
  auto plain = dnsProxyGetServers();
  for (int i = 0; i < 7; ++i) plain->noteFailure(endpoint("10.9.0.1", 53));
  EXPECT_EQ(plain->selectServer(), 0u);
}

}  // namespace pending_query_table_test
