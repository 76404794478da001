#include "sil/dns/dns_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "sil/dnssd/memory_dns_service.h"
#include "sil/dns/dns_events.h"
#include "tests/sil/dns/dns_results.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/manual_dispatch.h"

namespace dns_query_test {

using namespace krv::platform;
using krv::testing::DnsResult;
using krv::testing::DnsResults;
using sil::dns::DnsProxyContext;
using sil::dns::DnsQueryContext;

constexpr uint32_t kStatusNoSuchRecord = static_cast<uint32_t>(kStatusNotFound);
constexpr uint32_t kStatusServiceFailure = static_cast<uint32_t>(kStatusFail);
constexpr uint32_t kStatusTimedOut = static_cast<uint32_t>(kStatusTimeout);
constexpr uint32_t kStatusRestarted = static_cast<uint32_t>(kStatusCancelled);

DnsRecordReply recordReply(const char* name, uint16_t type, std::vector<uint8_t> data, bool more) {
  DnsRecordReply r;
  r.flags = more ? kDnsServiceFlagsMoreComing : 0;
  r.fullName = name;
  r.rrtype = type;
  r.rrclass = 1;
  r.ttl = 60;
  r.rdata = std::move(data);
  return r;
}

DnsRecordReply recordError(int32_t error) {
  DnsRecordReply r;
  r.error = error;
  return r;
}

DnsAddressReply addressReply(const char* host, const char* address, bool more) {
  DnsAddressReply r;
  r.flags = kDnsServiceFlagsAdd | (more ? kDnsServiceFlagsMoreComing : 0);
  r.hostName = host;
  r.ttl = 30;
  if (std::strchr(address, ':')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&r.address);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    r.addressLength = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&r.address);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    r.addressLength = sizeof(sockaddr_in);
  }
  return r;
}

const std::vector<uint8_t> kEdgeWire = {4, 'e', 'd', 'g', 'e', 4, 't', 'e', 's', 't', 0};

class DnsQueryTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    dispatch_ = std::make_unique<krv::testing::ManualDispatch>();
    sil::dns::forgetDnsQueue();
    setDnsService(&service_);
    ASSERT_EQ(sil::dns::createServiceWrapper(), 0u);
  }

  void TearDown() override {
    // Whatever is still pending ends on its timer.
    advance(sil::dns::kDnsQueryTimeoutMs + 1);
    EXPECT_EQ(sil::dns::pendingDnsContexts(), 0u);
    sil::dns::resetServiceWrapper();
    pump();
    EXPECT_EQ(service_.connectionsAlive(), 0u);
    sil::dns::forgetDnsQueue();
    setDnsService(nullptr);
    EngineTest::TearDown();
  }

  void pump() { dispatch_->pump(); }
  void advance(uint64_t ms) { dispatch_->advanceAndPump(*clock_, ms); }

  // The started query with this index.
  MemoryDnsService::Query query(size_t i) {
    const auto all = service_.queries();
    EXPECT_LT(i, all.size());
    return i < all.size() ? all[i] : MemoryDnsService::Query{};
  }

  Status proxy(const char* name, uint32_t type, uintptr_t k) {
    return DnsProxyContext::start(name, type, DnsResults::proxyCallback, results_.key(k));
  }
  Status lookup(const char* name, uint64_t families, uintptr_t k) {
    return DnsQueryContext::start(name, families, DnsResults::queryCallback, results_.key(k));
  }

  krv::testing::VirtualClock* clock_ = nullptr;
  std::unique_ptr<krv::testing::ManualDispatch> dispatch_;
  MemoryDnsService service_;
  DnsResults results_;
};

TEST_F(DnsQueryTest, RecordQueryCompletesAfterTheBatchThatEndsWithTheAnswer) {
  krv::testing::EventCapture events;
  ASSERT_EQ(proxy("www.test:8443", 1, 1), kStatusSuccess);
  pump();
  const auto q = query(0);
  EXPECT_FALSE(q.addressLookup);
  EXPECT_EQ(q.name, "www.test");
  EXPECT_EQ(q.rrtype, 1);
  EXPECT_EQ(q.rrclass, 1);
  EXPECT_EQ(q.flags, 0x5000u);

  // The alias arrives as a batch of its own: not done yet.
  service_.reply(q.id, recordReply("www.test.", 5, kEdgeWire, false));
  pump();
  EXPECT_FALSE(results_.has(1));
  service_.reply(q.id, recordReply("edge.test.", 1, {192, 0, 2, 7}, false));
  pump();
  const DnsResult r = results_.get(1);
  EXPECT_EQ(r.completions, 1);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.name, "www.test");  // the port part cut off
  EXPECT_EQ(r.recordType, 1u);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].type, 5);
  EXPECT_EQ(r.records[1].name, "edge.test.");
  EXPECT_EQ(r.records[1].data, (std::vector<uint8_t>{192, 0, 2, 7}));
  EXPECT_FALSE(service_.isOpen(q.id));

  // (Context identifiers run through the process, so the traces are counted.)
  EXPECT_EQ(events.count(sil::dns::EV_SIL_DNS_REQUEST_PROXY_SUBMITTED), 1u) << events.dump();
  EXPECT_EQ(events.count(sil::dns::EV_SIL_DNS_CALLBACK_WITH_CNAME), 1u);
  EXPECT_EQ(events.count(sil::dns::EV_SIL_DNS_CALLBACK_WITH_IP), 1u);
}

TEST_F(DnsQueryTest, BatchesAndQueryKinds) {
  // An alias and its answer in one batch complete together.
  ASSERT_EQ(proxy("one.test", 28, 1), kStatusSuccess);
  // A CNAME query completes on its alias.
  ASSERT_EQ(proxy("two.test", 5, 2), kStatusSuccess);
  // Another type (TXT) completes at the end of its batch.
  ASSERT_EQ(proxy("three.test", 16, 3), kStatusSuccess);
  pump();
  service_.reply(query(0).id, recordReply("one.test.", 5, kEdgeWire, true));
  service_.reply(query(0).id, recordReply("edge.test.", 28, std::vector<uint8_t>(16, 1), false));
  service_.reply(query(1).id, recordReply("two.test.", 5, kEdgeWire, false));
  service_.reply(query(2).id, recordReply("three.test.", 16, {1, 'x'}, true));
  service_.reply(query(2).id, recordReply("three.test.", 16, {1, 'y'}, false));
  pump();
  EXPECT_EQ(results_.get(1).records.size(), 2u);
  EXPECT_EQ(results_.get(2).records.size(), 1u);
  EXPECT_EQ(results_.get(3).records.size(), 2u);
  for (uintptr_t k : {1, 2, 3}) {
    EXPECT_EQ(results_.get(k).status, 0u) << k;
    EXPECT_EQ(results_.get(k).completions, 1) << k;
  }
}

// A CNAME query that has received nothing is not answered: the reply of
// another query leaves it pending.
TEST_F(DnsQueryTest, AnUnansweredCnameQueryIsNotCompletedByOtherReplies) {
  ASSERT_EQ(proxy("alias.test", 5, 1), kStatusSuccess);
  ASSERT_EQ(proxy("other.test", 1, 2), kStatusSuccess);
  pump();
  service_.reply(query(1).id, recordReply("other.test.", 1, {192, 0, 2, 2}, false));
  pump();
  EXPECT_TRUE(results_.has(2));
  EXPECT_FALSE(results_.has(1));
  service_.reply(query(0).id, recordReply("alias.test.", 5, kEdgeWire, false));
  pump();
  EXPECT_EQ(results_.get(1).status, 0u);
  EXPECT_EQ(results_.get(1).records.size(), 1u);
}

TEST_F(DnsQueryTest, FailuresOfTheService) {
  ASSERT_EQ(proxy("alias.test", 1, 1), kStatusSuccess);
  ASSERT_EQ(proxy("broken.test", 1, 2), kStatusSuccess);
  pump();
  service_.reply(query(0).id, recordReply("alias.test.", 5, kEdgeWire, false));
  service_.reply(query(0).id, recordError(kDnsServiceErrNoSuchRecord));
  service_.reply(query(1).id, recordError(kDnsServiceErrUnknown));
  pump();
  // No such record keeps what arrived before it.
  EXPECT_EQ(results_.get(1).status, kStatusNoSuchRecord);
  EXPECT_EQ(results_.get(1).records.size(), 1u);
  EXPECT_EQ(results_.get(2).status, kStatusServiceFailure);

  // A query the service refuses to start fails at once.
  service_.setStartError(kDnsServiceErrBadParam);
  ASSERT_EQ(lookup("refused.test", 0, 3), kStatusSuccess);
  pump();
  EXPECT_EQ(results_.get(3).status, kStatusServiceFailure);
  EXPECT_TRUE(results_.get(3).addressArray);
  EXPECT_TRUE(results_.get(3).addresses.empty());
}

TEST_F(DnsQueryTest, AddressLookupCarriesThePortAndTheFamilies) {
  ASSERT_EQ(lookup("host.test:631", 0, 1), kStatusSuccess);
  ASSERT_EQ(lookup("host.test:abc", 1, 2), kStatusSuccess);
  ASSERT_EQ(lookup("host.test", 2, 3), kStatusSuccess);
  ASSERT_EQ(lookup("host.test", 3, 4), kStatusSuccess);
  pump();
  EXPECT_EQ(query(0).name, "host.test");
  EXPECT_EQ(query(0).protocol, 0u);
  EXPECT_EQ(query(0).flags, 0x4000u);
  EXPECT_EQ(query(1).protocol, kDnsServiceProtocolIpv4);
  EXPECT_EQ(query(2).protocol, kDnsServiceProtocolIpv6);
  EXPECT_EQ(query(3).protocol, kDnsServiceProtocolIpv6);

  service_.reply(query(0).id, addressReply("host.test", "192.0.2.10", true));
  service_.reply(query(0).id, addressReply("host.test", "2001:db8::10", false));
  service_.reply(query(1).id, addressReply("host.test", "192.0.2.10", false));
  pump();
  const DnsResult r = results_.get(1);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.name, "host.test:631");  // the lookup callback gets the name as passed
  EXPECT_EQ(r.addresses, (std::vector<std::string>{"192.0.2.10:631", "[2001:db8::10]:631"}));
  EXPECT_EQ(results_.get(2).addresses, (std::vector<std::string>{"192.0.2.10"}));  // "abc" is no port
}

TEST_F(DnsQueryTest, AQueryWithoutAnswerTimesOutOnItsOwnTimer) {
  krv::testing::EventCapture events;
  ASSERT_EQ(proxy("silent.test", 1, 1), kStatusSuccess);
  pump();
  advance(sil::dns::kDnsQueryTimeoutMs - 1);
  EXPECT_FALSE(results_.has(1));
  advance(1);
  ASSERT_TRUE(results_.has(1));
  EXPECT_EQ(results_.get(1).status, kStatusTimedOut);
  EXPECT_EQ(results_.get(1).completions, 1);
  EXPECT_FALSE(service_.isOpen(query(0).id));  // its query was cancelled with it
  EXPECT_EQ(events.count(sil::dns::EV_SIL_DNS_CALLBACK_FORCE_COMPLETE_TIMEOUT), 1u) << events.dump();
}

TEST_F(DnsQueryTest, ARepliedQueryIsCompletedByTheNextReplyOfAnother) {
  krv::testing::EventCapture events;
  ASSERT_EQ(lookup("partial.test", 0, 1), kStatusSuccess);
  ASSERT_EQ(proxy("other.test", 1, 2), kStatusSuccess);
  pump();
  service_.reply(query(0).id, addressReply("partial.test", "192.0.2.1", true));  // more announced, never sent
  pump();
  EXPECT_FALSE(results_.has(1));
  service_.reply(query(1).id, recordReply("other.test.", 1, {192, 0, 2, 2}, false));
  pump();
  EXPECT_EQ(results_.get(1).status, 0u);
  EXPECT_EQ(results_.get(1).addresses, (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(results_.get(2).status, 0u);
  EXPECT_EQ(events.count(sil::dns::EV_SIL_DNS_CALLBACK_FORCE_COMPLETE), 1u) << events.dump();
}

TEST_F(DnsQueryTest, ServiceNotRunningCancelsEveryPendingQueryAndReconnects) {
  ASSERT_EQ(proxy("a.test", 1, 1), kStatusSuccess);
  ASSERT_EQ(lookup("b.test", 0, 2), kStatusSuccess);
  pump();
  service_.setStartError(kDnsServiceErrServiceNotRunning);
  ASSERT_EQ(lookup("c.test", 0, 3), kStatusSuccess);
  pump();
  EXPECT_EQ(results_.get(3).status, kStatusServiceFailure);
  EXPECT_EQ(results_.get(1).status, kStatusRestarted);
  EXPECT_EQ(results_.get(2).status, kStatusRestarted);
  EXPECT_EQ(service_.connectionsMade(), 2u);
  EXPECT_EQ(service_.connectionsAlive(), 1u);  // the old connection went on the queue

  // Later queries use the new connection and are answered.
  ASSERT_EQ(lookup("d.test", 0, 4), kStatusSuccess);
  pump();
  EXPECT_EQ(query(2).connection, 2u);
  service_.reply(query(2).id, addressReply("d.test", "192.0.2.4", false));
  pump();
  EXPECT_EQ(results_.get(4).status, 0u);
  for (uintptr_t k : {1, 2, 3, 4}) EXPECT_EQ(results_.get(k).completions, 1) << k;
}

TEST_F(DnsQueryTest, QueriesWithoutAServiceFailInsteadOfVanishing) {
  krv::testing::EventCapture events;
  sil::dns::resetServiceWrapper();
  ASSERT_EQ(proxy("nowrapper.test", 1, 1), kStatusSuccess);
  ASSERT_EQ(lookup("nowrapper.test", 0, 2), kStatusSuccess);
  pump();
  EXPECT_EQ(results_.get(1).status, kStatusServiceFailure);
  EXPECT_EQ(results_.get(2).status, kStatusServiceFailure);

  // A wrapper whose connection could not be made: queries fail through the same path.
  service_.setCreateError(kDnsServiceErrServiceNotRunning);
  ASSERT_EQ(sil::dns::createServiceWrapper(), 0u);
  EXPECT_TRUE(events.reported(sil::dns::EV_SIL_DNS_START_DAEMON_ERROR, kDnsServiceErrServiceNotRunning));
  ASSERT_EQ(proxy("nullconnection.test", 1, 3), kStatusSuccess);
  pump();
  EXPECT_EQ(results_.get(3).status, kStatusServiceFailure);
  EXPECT_TRUE(krv::testing::eventTableWellFormed(sil::dns::kSilDnsEvents));
}

TEST(DnsRecordTest, RecordOfAnAddress) {
  SilAddress v4{};
  v4.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "192.0.2.9", &v4.m_address.ipv4.addr);
  const sil::dns::DnsRecord a("h.test", 5, v4);
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.data, (std::vector<uint8_t>{192, 0, 2, 9}));
  SilAddress v6{};
  v6.m_address.ipv6.addr_family = kSilFamilyIpv6;
  inet_pton(AF_INET6, "2001:db8::9", v6.m_address.ipv6.addr);
  const sil::dns::DnsRecord aaaa("h.test", 5, v6);
  EXPECT_EQ(aaaa.type, 28);
  EXPECT_EQ(aaaa.data.size(), 16u);
  EXPECT_EQ(aaaa.ttl, 5u);
}

}  // namespace dns_query_test
