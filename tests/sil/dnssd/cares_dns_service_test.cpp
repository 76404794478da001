#include "sil/dnssd/cares_dns_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_impl.h"
#include "platform/netif/resolver_config.h"
#include "testing/dns/fake_dns_server.h"
#include "tests/fixtures/bounded_wait.h"

namespace {

using namespace krv::platform;
using krv::testing::FakeDnsServer;
using krv::testing::fakeA;
using krv::testing::fakeAaaa;
using krv::testing::fakeCname;

class SettableResolverConfig : public ResolverConfig {
 public:
  Status read(ResolverSettings* out) override {
    std::lock_guard<std::mutex> lk(mu);
    *out = settings;
    return kStatusSuccess;
  }
  void set(ResolverSettings s) {
    std::lock_guard<std::mutex> lk(mu);
    settings = std::move(s);
  }

  std::mutex mu;
  ResolverSettings settings;
};

// Replies as the queue delivered them.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DnsRecordReply> records;
  std::vector<DnsAddressReply> addresses;

  template <typename R>
  void add(std::vector<R>& list, const R& r) {
    std::lock_guard<std::mutex> lk(mu);
    list.push_back(r);
    cv.notify_all();
  }
  // Waits until a reply without "more coming" arrived in the list.
  template <typename R>
  std::vector<R> waitLast(std::vector<R>& list) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, krv::testing::kTestWaitBound, [&] {
      return !list.empty() && !(list.back().flags & kDnsServiceFlagsMoreComing);
    });
    return list;
  }
};

std::string addressText(const DnsAddressReply& r) {
  char text[64] = {};
  if (r.address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&r.address)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&r.address)->sin6_addr, text, sizeof text);
  }
  return text;
}

class CaresDnsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    config_.set({{"127.0.0.1"}, {}});
    dispatcher_ = krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kThreaded);
    ASSERT_TRUE(dispatcher_);
    queue_ = dispatcher_->createSerialQueue("dns test");
    service_ = std::make_unique<CaresDnsService>(&config_, server_.port());
    onQueue([&] { ASSERT_EQ(service_->createConnection(queue_, &connection_), kDnsServiceErrNoError); });
  }
  void TearDown() override {
    onQueue([&] { connection_.reset(); });
    queue_.reset();
    dispatcher_->stop();
  }

  void onQueue(const std::function<void()>& fn) { ASSERT_EQ(queue_->sync(fn), kStatusSuccess); }

  int32_t query(const std::string& name, uint16_t type, DnsQueryId* id = nullptr) {
    int32_t result = 0;
    DnsQueryId local = 0;
    onQueue([&] {
      result = connection_->queryRecord(kDnsServiceFlagsShareConnection | kDnsServiceFlagsReturnIntermediates, name,
                                        type, 1, [this](const DnsRecordReply& r) { replies_.add(replies_.records, r); },
                                        id ? id : &local);
    });
    return result;
  }
  int32_t lookup(const std::string& name, uint32_t protocol) {
    int32_t result = 0;
    DnsQueryId id = 0;
    onQueue([&] {
      result = connection_->getAddrInfo(kDnsServiceFlagsShareConnection, protocol, name,
                                        [this](const DnsAddressReply& r) { replies_.add(replies_.addresses, r); }, &id);
    });
    return result;
  }

  FakeDnsServer server_;
  SettableResolverConfig config_;
  std::unique_ptr<krv::dispatch::DispatcherImpl> dispatcher_;
  krv::dispatch::QueuePtr queue_;
  std::unique_ptr<CaresDnsService> service_;
  std::unique_ptr<DnsServiceConnection> connection_;
  Replies replies_;
};

TEST_F(CaresDnsServiceTest, RecordQueryDeliversTheAnswerAsOneBatch) {
  server_.answer("www.krv.test", 1, {fakeCname("www.krv.test", "edge.krv.test", 30), fakeA("edge.krv.test", "192.0.2.7", 5)});
  ASSERT_EQ(query("www.krv.test", 1), kDnsServiceErrNoError);
  const auto got = replies_.waitLast(replies_.records);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].error, kDnsServiceErrNoError);
  EXPECT_EQ(got[0].flags, kDnsServiceFlagsMoreComing);
  EXPECT_EQ(got[0].fullName, "www.krv.test.");
  EXPECT_EQ(got[0].rrtype, 5);
  EXPECT_EQ(got[0].ttl, 30u);
  EXPECT_EQ(got[0].rdata, (std::vector<uint8_t>{4, 'e', 'd', 'g', 'e', 3, 'k', 'r', 'v', 4, 't', 'e', 's', 't', 0}));
  EXPECT_EQ(got[1].flags, 0u);
  EXPECT_EQ(got[1].fullName, "edge.krv.test.");
  EXPECT_EQ(got[1].rdata, (std::vector<uint8_t>{192, 0, 2, 7}));
  EXPECT_EQ(server_.queryCount("www.krv.test", 1), 1u);
}

TEST_F(CaresDnsServiceTest, NegativeAnswersAreNoSuchRecord) {
  server_.nameError("gone.krv.test", 1);
  ASSERT_EQ(query("gone.krv.test", 1), kDnsServiceErrNoError);
  auto got = replies_.waitLast(replies_.records);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, kDnsServiceErrNoSuchRecord);

  replies_.records.clear();
  ASSERT_EQ(query("empty.krv.test", 28), kDnsServiceErrNoError);  // the server knows no records: an empty answer
  got = replies_.waitLast(replies_.records);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, kDnsServiceErrNoSuchRecord);
}

TEST_F(CaresDnsServiceTest, AddressLookupOfBothFamilies) {
  server_.answer("host.krv.test", 1, {fakeA("host.krv.test", "192.0.2.10")});
  server_.answer("host.krv.test", 28, {fakeAaaa("host.krv.test", "2001:db8::10")});
  ASSERT_EQ(lookup("host.krv.test", 0), kDnsServiceErrNoError);
  const auto got = replies_.waitLast(replies_.addresses);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> texts = {addressText(got[0]), addressText(got[1])};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
  EXPECT_EQ(got[0].flags, kDnsServiceFlagsAdd | kDnsServiceFlagsMoreComing);
  EXPECT_EQ(got[1].flags, kDnsServiceFlagsAdd);
  EXPECT_EQ(got[0].hostName, "host.krv.test");

  replies_.addresses.clear();
  ASSERT_EQ(lookup("host.krv.test", kDnsServiceProtocolIpv6), kDnsServiceErrNoError);
  const auto v6 = replies_.waitLast(replies_.addresses);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(addressText(v6[0]), "2001:db8::10");
}

TEST_F(CaresDnsServiceTest, CancelledQueryGetsNoReply) {
  server_.answer("slow.krv.test", 1, {fakeA("slow.krv.test", "192.0.2.1")});
  server_.answer("after.krv.test", 1, {fakeA("after.krv.test", "192.0.2.2")});
  DnsQueryId id = 0;
  onQueue([&] {
    ASSERT_EQ(connection_->queryRecord(0, "slow.krv.test", 1, 1,
                                       [this](const DnsRecordReply& r) { replies_.add(replies_.records, r); }, &id),
              kDnsServiceErrNoError);
    connection_->cancel(id);
  });
  ASSERT_EQ(query("after.krv.test", 1), kDnsServiceErrNoError);
  const auto got = replies_.waitLast(replies_.records);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fullName, "after.krv.test.");
}

TEST_F(CaresDnsServiceTest, ChangedConfigurationStopsAddressLookups) {
  config_.set({{"127.0.0.1", "192.0.2.53"}, {}});
  EXPECT_EQ(lookup("host.krv.test", 0), kDnsServiceErrServiceNotRunning);
  EXPECT_EQ(query("host.krv.test", 1), kDnsServiceErrNoError);  // record queries go on with the old servers
  replies_.waitLast(replies_.records);

  SettableResolverConfig empty;
  CaresDnsService none(&empty, server_.port());
  std::unique_ptr<DnsServiceConnection> c;
  onQueue([&] { EXPECT_EQ(none.createConnection(queue_, &c), kDnsServiceErrServiceNotRunning); });
  EXPECT_FALSE(c);
}

TEST_F(CaresDnsServiceTest, ClosingWithQueriesInFlight) {
  server_.drop("never.krv.test", 1);
  ASSERT_EQ(query("never.krv.test", 1), kDnsServiceErrNoError);
  ASSERT_EQ(query("never.krv.test", 1), kDnsServiceErrNoError);
  onQueue([&] { connection_.reset(); });
  onQueue([] {});
  EXPECT_TRUE(replies_.records.empty());
}

}  // namespace
