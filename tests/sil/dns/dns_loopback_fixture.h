// DNS service queries against the loopback fake DNS server through the
// c-ares service: a threaded dispatcher on a virtual clock (so that query
// time-outs run in virtual time), a resolver configuration the test can
// change, and the process-wide wrapper created for each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/dispatch_impl.h"
#include "sil/dnssd/cares_dns_service.h"
#include "platform/netif/resolver_config.h"
#include "sil/dns/dns_query.h"
#include "tests/sil/dns/dns_results.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/engine_test.h"
#include "testing/dns/fake_dns_server.h"

namespace krv::testing {

class SettableResolverConfig : public platform::ResolverConfig {
 public:
  Status read(platform::ResolverSettings* out) override {
    std::lock_guard<std::mutex> lk(mu_);
    *out = settings_;
    return kStatusSuccess;
  }
  void set(platform::ResolverSettings s) {
    std::lock_guard<std::mutex> lk(mu_);
    settings_ = std::move(s);
  }

 private:
  std::mutex mu_;
  platform::ResolverSettings settings_;
};

class DnsLoopbackTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    ASSERT_TRUE(server_.ok());
    config_.set({{"127.0.0.1"}, {}});
    service_ = std::make_unique<platform::CaresDnsService>(&config_, server_.port());
    platform::setDnsService(service_.get());
    dispatcher_ = dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded);
    ASSERT_TRUE(dispatcher_);
    dispatch::setProcessDispatcher(dispatcher_.get());
    sil::dns::forgetDnsQueue();
    ASSERT_EQ(sil::dns::createServiceWrapper(), 0u);
  }

  void TearDown() override {
    // Pending queries end on their timers (posted by the dispatcher's timer thread).
    clock_->advanceMs(sil::dns::kDnsQueryTimeoutMs + 1);
    krv::testing::pollUntil([this] { return pending() == 0; });
    EXPECT_EQ(pending(), 0u);
    sil::dns::resetServiceWrapper();
    drainQueue();
    sil::dns::forgetDnsQueue();
    dispatch::setProcessDispatcher(nullptr);
    dispatcher_->stop();
    platform::setDnsService(nullptr);
    EngineTest::TearDown();
  }

  // Runs an empty item on the DNS queue: everything queued before it has run.
  void drainQueue() {
    if (auto q = sil::dns::dnsQueue()) q->sync([] {});
  }

  size_t pending() {
    size_t n = 0;
    if (auto q = sil::dns::dnsQueue()) q->sync([&] { n = sil::dns::pendingDnsContexts(); });
    return n;
  }

  Status proxy(const char* name, uint32_t type, uintptr_t k) {
    return sil::dns::DnsProxyContext::start(name, type, DnsResults::proxyCallback, results_.key(k));
  }
  Status lookup(const char* name, uint64_t families, uintptr_t k) {
    return sil::dns::DnsQueryContext::start(name, families, DnsResults::queryCallback, results_.key(k));
  }

  VirtualClock* clock_ = nullptr;
  FakeDnsServer server_;
  SettableResolverConfig config_;
  std::unique_ptr<platform::CaresDnsService> service_;
  std::unique_ptr<dispatch::DispatcherImpl> dispatcher_;
  DnsResults results_;
};

}  // namespace krv::testing
