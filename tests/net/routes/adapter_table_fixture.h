// The adapter and route tables on fakes: interface facts and OS routes set by
// the test, a routing system whose change stream the test feeds, a DNS
// service that answers by hand on a manually pumped dispatcher, and the timer
// service on a virtual clock for the change watch's 3000 ms debounce. The
// tables are initialised for each test and shut down after it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/routes/adapter_table.h"
#include "net/routes/route_lookup.h"
#include "sil/dnssd/memory_dns_service.h"
#include "platform/route/memory_routing_system.h"
#include "core/timer.h"
#include "sil/dns/dns_query.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/fake_interface_facts.h"
#include "tests/fixtures/fake_os_route_source.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/timer_service_test.h"

namespace krv::testing {

// The flags each delivery brought, in order.
class ChangeLog {
 public:
  static void callback(uint32_t flags, void* context) { static_cast<ChangeLog*>(context)->add(flags); }
  void add(uint32_t flags) {
    std::lock_guard<std::mutex> lk(mu_);
    flags_.push_back(flags);
  }
  std::vector<uint32_t> flags() {
    std::lock_guard<std::mutex> lk(mu_);
    return flags_;
  }

 private:
  std::mutex mu_;
  std::vector<uint32_t> flags_;
};

class AdapterTableTest : public TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    if (HasFatalFailure()) return;
    platform::setRoutingSystem(&routing_);
    platform::setDnsService(&dns_);
    dispatch_ = std::make_unique<ManualDispatch>();
    sil::dns::forgetDnsQueue();
    ASSERT_EQ(adapterTableInit(), kStatusSuccess);
    initialised_ = true;
  }

  void TearDown() override {
    if (initialised_) adapterTableShutdown();
    if (dispatch_) dispatch_->pump();
    sil::dns::forgetDnsQueue();
    dispatch_.reset();
    platform::setDnsService(nullptr);
    platform::setRoutingSystem(nullptr);
    tunnelInterfaceIndex.store(0);
    TimerServiceTest::TearDown();
  }

  // Waits (real time, at most the test wait bound) until the change watch
  // has armed its timer.
  bool watchArmed() {
    return krv::testing::pollUntil([] { return tmrPendingCount() > 0; });
  }

  // The adapter table as a copy.
  std::vector<AdapterRecord> records(uint32_t options = 0) {
    uint32_t needed = 0;
    EXPECT_EQ(adapterTableCopy(options, nullptr, 0, &needed), kStatusMoreData);
    std::vector<uint8_t> buffer(needed);
    EXPECT_EQ(adapterTableCopy(options, buffer.data(), needed, &needed), kStatusSuccess);
    const auto* t = reinterpret_cast<const AdapterTable*>(buffer.data());
    return std::vector<AdapterRecord>(t->records, t->records + t->count);
  }

  FakeInterfaceFacts facts_;
  ScopedInterfaceFacts factsScope_{&facts_};
  FakeOsRouteSource routes_;
  ScopedOsRouteSource routesScope_{&routes_};
  platform::MemoryRoutingSystem routing_;
  platform::MemoryDnsService dns_;
  std::unique_ptr<ManualDispatch> dispatch_;
  bool initialised_ = false;
};

}  // namespace krv::testing
