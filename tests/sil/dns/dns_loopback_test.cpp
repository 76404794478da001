#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/sil/dns/dns_loopback_fixture.h"

namespace {

using krv::testing::DnsLoopbackTest;
using krv::testing::fakeA;
using krv::testing::fakeAaaa;
using krv::testing::fakeCname;
using krv::testing::FakeDnsServer;

constexpr uint32_t kStatusNoSuchRecord = static_cast<uint32_t>(kStatusNotFound);
constexpr uint32_t kStatusServiceFailure = static_cast<uint32_t>(kStatusFail);
constexpr uint32_t kStatusTimedOut = static_cast<uint32_t>(kStatusTimeout);
constexpr uint32_t kStatusRestarted = static_cast<uint32_t>(kStatusCancelled);

// Waits (real time) until the server has seen `n` queries of the name.
bool serverSaw(FakeDnsServer& server, const std::string& name, uint16_t type, size_t n = 1) {
  for (int i = 0; i < 500; ++i) {
    if (server.queryCount(name, type) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(DnsLoopbackTest, AnswersAndBatches) {
  server_.answer("www.krv.test", 1, {fakeCname("www.krv.test", "edge.krv.test"), fakeA("edge.krv.test", "192.0.2.7")});
  server_.answer("host.krv.test", 1, {fakeA("host.krv.test", "192.0.2.10")});
  server_.answer("host.krv.test", 28, {fakeAaaa("host.krv.test", "2001:db8::10")});
  ASSERT_EQ(proxy("www.krv.test", 1, 1), kStatusSuccess);
  ASSERT_EQ(lookup("host.krv.test:631", 0, 2), kStatusSuccess);
  ASSERT_TRUE(results_.waitFor(2));

  const auto www = results_.get(1);
  EXPECT_EQ(www.status, 0u);
  ASSERT_EQ(www.records.size(), 2u);
  EXPECT_EQ(www.records[0].type, 5);
  EXPECT_EQ(www.records[1].name, "edge.krv.test.");
  EXPECT_EQ(www.records[1].data, (std::vector<uint8_t>{192, 0, 2, 7}));

  auto host = results_.get(2);
  EXPECT_EQ(host.status, 0u);
  EXPECT_EQ(host.name, "host.krv.test:631");
  std::sort(host.addresses.begin(), host.addresses.end());
  EXPECT_EQ(host.addresses, (std::vector<std::string>{"192.0.2.10:631", "[2001:db8::10]:631"}));
}

TEST_F(DnsLoopbackTest, NoSuchRecord) {
  server_.nameError("gone.krv.test", 1);
  ASSERT_EQ(proxy("gone.krv.test", 1, 1), kStatusSuccess);
  ASSERT_EQ(lookup("gone.krv.test", 1, 2), kStatusSuccess);
  ASSERT_TRUE(results_.waitFor(2));
  EXPECT_EQ(results_.get(1).status, kStatusNoSuchRecord);
  EXPECT_EQ(results_.get(2).status, kStatusNoSuchRecord);
}

TEST_F(DnsLoopbackTest, TimeoutInVirtualTime) {
  server_.drop("silent.krv.test", 1);
  ASSERT_EQ(proxy("silent.krv.test", 1, 1), kStatusSuccess);
  ASSERT_TRUE(serverSaw(server_, "silent.krv.test", 1));
  clock_->advanceMs(sil::dns::kDnsQueryTimeoutMs - 1);
  drainQueue();
  EXPECT_FALSE(results_.has(1));
  clock_->advanceMs(1);
  ASSERT_TRUE(results_.waitFor(1));
  EXPECT_EQ(results_.get(1).status, kStatusTimedOut);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(DnsLoopbackTest, ServiceRestartAfterTheResolverConfigurationChanged) {
  FakeDnsServer second;
  ASSERT_TRUE(second.ok());
  server_.drop("stuck.krv.test", 1);
  ASSERT_EQ(proxy("stuck.krv.test", 1, 1), kStatusSuccess);
  ASSERT_TRUE(serverSaw(server_, "stuck.krv.test", 1));

  // The name servers change: the next address lookup finds the service gone,
  // every pending query is cancelled and a new connection uses the new servers.
  auto replacement = std::make_unique<krv::platform::CaresDnsService>(&config_, second.port());
  krv::platform::setDnsService(replacement.get());
  config_.set({{"127.0.0.1"}, {"krv.test"}});
  ASSERT_EQ(lookup("first.krv.test", 0, 2), kStatusSuccess);
  ASSERT_TRUE(results_.waitFor(2));
  EXPECT_EQ(results_.get(2).status, kStatusServiceFailure);
  EXPECT_EQ(results_.get(1).status, kStatusRestarted);

  second.answer("after.krv.test", 1, {fakeA("after.krv.test", "192.0.2.99")});
  ASSERT_EQ(lookup("after.krv.test", 1, 3), kStatusSuccess);
  ASSERT_TRUE(results_.waitFor(3));
  EXPECT_EQ(results_.get(3).status, 0u);
  EXPECT_EQ(results_.get(3).addresses, (std::vector<std::string>{"192.0.2.99"}));
  EXPECT_EQ(second.queryCount("after.krv.test", 1), 1u);
  EXPECT_EQ(server_.queryCount("after.krv.test", 1), 0u);
  for (uintptr_t k : {1, 2, 3}) EXPECT_EQ(results_.get(k).completions, 1) << k;

  // The replacement goes before the fixture's teardown.
  sil::dns::resetServiceWrapper();
  drainQueue();
  krv::platform::setDnsService(service_.get());
}

}  // namespace
