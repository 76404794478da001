// The host-reputation cache: pending entries and their time-outs, held
// queries (replacement by type and endpoints, the cap of 32), answers of
// message 80 and their checks, flushes, prunes and the hourly refresh on the
// virtual clock, and the cache's limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "policy/dns/dns_events.h"
#include "policy/dns/dns_snoop.h"
#include "policy/dns/policy_caches.h"
#include "policy/dns/reputation_cache.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace reputation_cache_test {

using krv::policy::ReputationCache;
using namespace krv::testing;

// Message 80: the 92-byte record, then field 1 (the name with its NUL).
Bytes answer80(const std::string& name, uint32_t risk, uint32_t ttl = 0, uint32_t category = 0) {
  Bytes b(92, 0);
  b[0] = 92;  // attribute offset
  std::memcpy(b.data() + 2, &ttl, 4);
  std::memcpy(b.data() + 6, &risk, 4);
  std::memcpy(b.data() + 12, &category, 4);
  const uint16_t length = static_cast<uint16_t>(name.size() + 1);
  b.insert(b.end(), {1, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

struct Query {
  Bytes bytes;
  PacketInfo info;
};

void query(Query& q, const std::string& name, uint16_t type, uint16_t sport) {
  const Bytes dns = concat({dnsHeader(7, 0x0100, 1, 0), dnsQuestion(dnsWireName(name), type)});
  q.bytes = ipv4Packet(17, ip4("10.0.0.2"), ip4("10.0.0.53"), udpDatagram(sport, 53, dns));
  ASSERT_EQ(packetParse(q.info, PacketBuffer{q.bytes.data(), 0, static_cast<uint32_t>(q.bytes.size())}, kIfTypeIp),
            kStatusSuccess);
}

class ReputationCacheTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    ReputationSettings s;
    s.blockLevel = 1;
    s.lifetimeSeconds = 3600;
    s.requestTimeoutMs = 5000;
    session_.setReputationSettings(s);
    addService("reputation", [] { return ReputationCache::start(); },
               [this] {
                 ReputationCache::stop();
                 session_.pump();
               });
  }
  ReputationCache& cache() { return *ReputationCache::instance(); }
  Status answer(const Bytes& message, std::vector<PacketInfo*>* released = nullptr) {
    std::vector<PacketInfo*> local;
    const Status s = cache().handleAnswer(message.data(), static_cast<uint32_t>(message.size()),
                                          released ? released : &local);
    for (PacketInfo* p : local) krv::policy::reputationFreeHeld(p);
    return s;
  }
  void fill(uint32_t n, const char* prefix = "h") {
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(cache().startQuery((prefix + std::to_string(i)).c_str(), nullptr), kStatusSuccess) << i;
    }
  }
  FakeSessionCore session_{FakeSessionCore::Rpc::Queue};
  VirtualClock* clock_ = nullptr;
};

TEST_F(ReputationCacheTest, PendingTurnsOverdueAndTheAnswerReleasesHeldQueries) {
  ReputationRecord r{};
  EXPECT_EQ(cache().lookup("a.example", &r, 0), kStatusNotFound);
  Query q;
  query(q, "a.example", 1, 40000);
  ASSERT_EQ(cache().startQuery("a.example", &q.info), kStatusSuccess);
  EXPECT_EQ(cache().lookup("a.example", &r, 0), kReputationPending);
  clock_->advanceMs(5001);
  EXPECT_EQ(cache().lookup("a.example", &r, 0), kReputationOverdue);
  std::vector<PacketInfo*> released;
  ASSERT_EQ(answer(answer80("a.example", 55, 0, 9), &released), kStatusSuccess);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]->m_pktBuf.totalSize, q.bytes.size());
  EXPECT_EQ(std::memcmp(released[0]->m_pktBuf.data, q.bytes.data(), q.bytes.size()), 0);
  krv::policy::reputationFreeHeld(released[0]);
  ASSERT_EQ(cache().lookup("a.example", &r, kEvtLevelDebug), kStatusSuccess);
  EXPECT_EQ(r.risk, 55u);
  EXPECT_EQ(r.categories[0], 9u);
  EXPECT_EQ(cache().counters().hits, 1u);
}

TEST_F(ReputationCacheTest, QueriesOfOneTypeAndEndpointsReplaceEachOther) {
  Query a1, a2, aaaa, other;
  query(a1, "b.example", 1, 40000);
  query(a2, "b.example", 1, 40000);
  query(aaaa, "b.example", 28, 40000);
  query(other, "b.example", 1, 40001);
  ASSERT_EQ(cache().startQuery("b.example", &a1.info), kStatusSuccess);
  EventCapture events;
  cache().holdQuery("b.example", a2.info);
  EXPECT_EQ(cache().heldCount("b.example"), 1);
  EXPECT_EQ(events.count(krv::policy::EV_REPCACHE_PACKET_DROPPED), 1u);
  cache().holdQuery("b.example", aaaa.info);
  cache().holdQuery("b.example", other.info);
  EXPECT_EQ(cache().heldCount("b.example"), 3);
  // Not pending: nothing is held.
  cache().holdQuery("c.example", a1.info);
  EXPECT_EQ(cache().heldCount("c.example"), 0);
}

TEST_F(ReputationCacheTest, HeldQueriesAreCappedAt32) {
  std::vector<Query> queries(33);
  ASSERT_EQ(cache().startQuery("d.example", nullptr), kStatusSuccess);
  EventCapture events;
  for (uint16_t i = 0; i < 33; ++i) {
    query(queries[i], "d.example", 1, static_cast<uint16_t>(41000 + i));
    cache().holdQuery("d.example", queries[i].info);
  }
  EXPECT_EQ(cache().heldCount("d.example"), 32);
  EXPECT_EQ(events.count(krv::policy::EV_REPCACHE_PACKET_DROPPED), 1u);
  std::vector<PacketInfo*> released;
  ASSERT_EQ(answer(answer80("d.example", 3), &released), kStatusSuccess);
  ASSERT_EQ(released.size(), 32u);
  EXPECT_EQ(packetRead16(&released[0]->m_transport.m_udp->s_sourcePort), 41001);  // the oldest went
  for (PacketInfo* p : released) krv::policy::reputationFreeHeld(p);
}

TEST_F(ReputationCacheTest, RiskZeroReleasesNothingAndTheEntryGoesAtTheNextPrune) {
  Query q;
  query(q, "e.example", 1, 40000);
  cache().startQuery("e.example", &q.info);
  std::vector<PacketInfo*> released;
  ASSERT_EQ(answer(answer80("e.example", 0), &released), kStatusSuccess);
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(cache().heldCount("e.example"), 1);
  clock_->advanceMs(60000);
  cache().startQuery("f.example", nullptr);  // the prune check posts
  ASSERT_EQ(session_.queued(), 1u);
  session_.pump();
  EXPECT_EQ(cache().heldCount("e.example"), -1);
  EXPECT_EQ(cache().heldCount("f.example"), 0);
}

TEST_F(ReputationCacheTest, RefusedAnswersChangeNothing) {
  Bytes badOffset = answer80("g.example", 5);
  badOffset[0] = static_cast<uint8_t>(badOffset.size());
  EXPECT_EQ(answer(badOffset), kStatusInvalidArg);
  Bytes noNul = answer80("g.example", 5);
  noNul.back() = 'x';
  EXPECT_EQ(answer(noNul), kStatusInvalidArg);
  Bytes noName = answer80("g.example", 5);
  noName[92] = 2;  // field 2 instead of field 1
  EXPECT_EQ(answer(noName), kStatusNotFound);
  const std::string tooLong(300, 'n');
  EXPECT_EQ(answer(answer80(tooLong, 5)), kStatusInvalidArg);
  EXPECT_EQ(cache().count(), 0u);
}

TEST_F(ReputationCacheTest, LookupsMissWhileDisconnected) {
  answer(answer80("h.example", 4));
  ReputationRecord r{};
  EXPECT_EQ(cache().lookup("h.example", &r, 0), kStatusSuccess);
  cache().flush(0);
  answer(answer80("h.example", 4));
  EXPECT_EQ(cache().lookup("h.example", &r, 0), kStatusNotFound);
  cache().flush(1);
  EXPECT_EQ(cache().count(), 0u);
  answer(answer80("h.example", 4));
  EXPECT_EQ(cache().lookup("h.example", &r, 0), kStatusSuccess);
  ReputationSettings off;
  session_.setReputationSettings(off);
  EXPECT_FALSE(cache().isActive());
  off.collectReputation = 1;
  session_.setReputationSettings(off);
  EXPECT_TRUE(cache().isActive());
  session_.bypassActive = true;
  EXPECT_TRUE(cache().isActive());
  EXPECT_FALSE(cache().blockingActive());
}

TEST_F(ReputationCacheTest, TheEntryAfter4097IsRefused) {
  EventCapture events(kEvtLevelWarning | kEvtLevelError);
  fill(4097);
  EXPECT_EQ(cache().count(), 4097u);
  EXPECT_EQ(cache().startQuery("one-more", nullptr), kStatusNoMemory);
  EXPECT_EQ(events.count(krv::policy::EV_QZ_CLIENT_REPCACHE_NAME_ERROR), 1u);
}

TEST_F(ReputationCacheTest, PruneIntervalFollowsTheFill) {
  struct Case {
    uint32_t entries;
    uint64_t intervalMs;
  };
  for (const Case& c : {Case{10, 60000}, Case{3072, 15000}, Case{3686, 2000}}) {
    cache().purge();
    session_.pump();
    clock_->advanceMs(60000);
    fill(c.entries, ("p" + std::to_string(c.entries) + "-").c_str());
    session_.pump();  // the fill may have posted one
    const size_t before = session_.queued();
    clock_->advanceMs(c.intervalMs - 1);
    cache().startQuery("tick", nullptr);
    EXPECT_EQ(session_.queued(), before) << c.entries;
    clock_->advanceMs(1);
    cache().startQuery("tick", nullptr);
    EXPECT_EQ(session_.queued(), before + 1) << c.entries;
    session_.clearSentMessages();
    // Drop the queued prune without running it.
    while (session_.queued() > 0) session_.pump();
  }
}

TEST_F(ReputationCacheTest, WithoutLifetimeAnEntryIsPrunedOnlyWhenTheCacheIsFull) {
  ReputationSettings s;
  s.blockLevel = 1;
  s.lifetimeSeconds = 0;
  session_.setReputationSettings(s);
  for (uint32_t i = 0; i < 10; ++i) answer(answer80("k" + std::to_string(i), 9));
  uint64_t expiry = 1;
  ASSERT_TRUE(cache().expiryOf("k0", &expiry));
  EXPECT_EQ(expiry, 0u);
  clock_->advanceMs(60000);
  cache().startQuery("x", nullptr);
  session_.pump();
  EXPECT_EQ(cache().count(), 11u);  // below the full mark an expiry of 0 never expires
  for (uint32_t i = 10; i < 3690; ++i) answer(answer80("k" + std::to_string(i), 9));
  session_.pump();
  clock_->advanceMs(2000);
  cache().startQuery("y", nullptr);
  session_.pump();
  EXPECT_EQ(cache().count(), krv::policy::kReputationFullMark - 1);
}

TEST_F(ReputationCacheTest, FirstPassOf3700EntriesStopsBelowTheFullMark) {
  for (uint32_t i = 0; i < 3700; ++i) answer(answer80("r" + std::to_string(i), 2));
  session_.pump();
  clock_->advanceMs(2000);
  cache().startQuery("r0", nullptr);
  session_.pump();
  EXPECT_EQ(cache().count(), krv::policy::kReputationFullMark - 1);
  EXPECT_EQ(cache().counters().secondPasses, 0u);
}

TEST_F(ReputationCacheTest, HourlyRefreshSendsTheRequestAgainForExpiredTtls) {
  answer(answer80("ttl.example", 7, 10));
  answer(answer80("forever.example", 7, 0));
  clock_->advanceMs(3600000);
  ReputationRecord r{};
  EXPECT_EQ(cache().lookup("ttl.example", &r, 0), kStatusSuccess);  // the refresh check posts
  session_.pump();
  EXPECT_EQ(session_.textMessages(), std::vector<std::string>{"ttl.example"});
  // The stored record has an attribute offset, so it keeps answering.
  EXPECT_EQ(cache().lookup("ttl.example", &r, 0), kStatusSuccess);
}

TEST_F(ReputationCacheTest, MatchTestsRiskCategoriesAndGroups) {
  answer(answer80("m.example", 30, 0, 12));
  const uint32_t risks[] = {10, 30};
  const uint32_t categories[] = {12};
  const uint32_t none[] = {99};
  ReputationSnapshot snapshot{};
  krv::policy::ReputationMatch byRisk;
  byRisk.risks = risks;
  byRisk.riskCount = 2;
  byRisk.snapshot = &snapshot;
  cache().match(&byRisk, "m.example");
  EXPECT_TRUE(byRisk.matched);
  EXPECT_EQ(snapshot.risk, 30u);
  krv::policy::ReputationMatch byCategory;
  byCategory.categories = categories;
  byCategory.categoryCount = 1;
  cache().match(&byCategory, "m.example");
  EXPECT_TRUE(byCategory.matched);
  krv::policy::ReputationMatch miss;
  miss.risks = none;
  miss.riskCount = 1;
  cache().match(&miss, "m.example");
  EXPECT_FALSE(miss.matched);
  cache().startQuery("wait.example", nullptr);
  krv::policy::ReputationMatch pending;
  pending.risks = risks;
  pending.riskCount = 2;
  cache().match(&pending, "wait.example");
  EXPECT_TRUE(pending.pending);
}

// --- through the cache services ------------------------------------------------------------

class PolicyCachesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    useVirtualClock();
    ReputationSettings s;
    s.blockLevel = 1;
    session_.setReputationSettings(s);
    addService("caches", [] { return krv::policy::policyCachesStart(); },
               [this] {
                 krv::policy::policyCachesStop();
                 session_.pump();
               });
  }
  FakeSessionCore session_{FakeSessionCore::Rpc::Queue};
};

TEST_F(PolicyCachesTest, MessageHandlersRefuseShortAnswersAndFlushOn83) {
  const Bytes short80(91, 0);
  EXPECT_EQ(rpcHandleReputationAnswer(short80.data(), static_cast<uint32_t>(short80.size())), kStatusFail);
  const Bytes ok = answer80("svc.example", 5);
  EXPECT_EQ(rpcHandleReputationAnswer(ok.data(), static_cast<uint32_t>(ok.size())), kStatusSuccess);
  ReputationRecord r{};
  EXPECT_EQ(reputationLookup("svc.example", &r, 0), kStatusSuccess);
  EventCapture events;
  EXPECT_EQ(rpcHandleReputationPurge(), kStatusSuccess);
  EXPECT_EQ(events.count(krv::policy::EV_CLIENT_REPCACHE_FLUSH_REQUESTED), 1u);
  EXPECT_EQ(reputationLookup("svc.example", &r, 0), kStatusNotFound);
}

TEST_F(PolicyCachesTest, AddressReputationGoesThroughTheSnoopedName) {
  DnsSnoopContext c;
  const SilAddress a = silV4("192.0.2.80");
  dnsSnoopBegin(&c, "rep.example", 1, 0, 0);
  dnsSnoopAddAddress(&c, 60, &a, &a);
  dnsSnoopEnd(&c);
  const Bytes ok = answer80("rep.example", 44, 0, 6);
  ASSERT_EQ(rpcHandleReputationAnswer(ok.data(), static_cast<uint32_t>(ok.size())), kStatusSuccess);
  SilSockAddress s{};
  std::memcpy(&s, &a, sizeof a);
  ReputationSnapshot snapshot{};
  EXPECT_EQ(reputationOfAddress(&s, 0, &snapshot), kStatusSuccess);
  EXPECT_EQ(snapshot.risk, 44u);
  EXPECT_EQ(snapshot.categories[0], 6u);
  EXPECT_EQ(dnsSnoopGetAddressOwner(&s), 2u);
  const uint32_t categories[] = {6};
  krv::policy::ReputationMatch match;
  match.categories = categories;
  match.categoryCount = 1;
  EXPECT_EQ(krv::policy::dnsSnoopMatchReputation(&s, &match), kStatusSuccess);
  EXPECT_TRUE(match.matched);
  dnsSnoopPurge();
  krv::policy::ReputationMatch none;
  EXPECT_EQ(krv::policy::dnsSnoopMatchReputation(&s, &none), kStatusNotFound);
  EXPECT_EQ(reputationOfAddress(&s, 0, &snapshot), kStatusNotFound);
}

}  // namespace reputation_cache_test
