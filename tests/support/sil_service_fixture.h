// The SIL service on fakes: interface facts and OS routes set by the test, a
// routing system and a DNS service played in memory on a manually pumped
// dispatcher, and the task offload of the socket layer installed. Every test
// leaves the service and the socket layer stopped.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/dnssd/memory_dns_service.h"
#include "platform/route/memory_routing_system.h"
#include "sil/dns/dns_query.h"
#include "sil/service/sil_service.h"
#include "sil/sock/completion_context_impl.h"
#include "sil/sock/socket.h"
#include "tests/support/engine_test.h"
#include "tests/support/fake_interface_facts.h"
#include "tests/support/fake_os_route_source.h"
#include "tests/support/manual_dispatch.h"

namespace krv::testing {

class SilServiceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(SILSock::registerTaskOffload(&offload_), kStatusSuccess);
    platform::setRoutingSystem(&routing_);
    platform::setDnsService(&dns_);
    dispatch_ = std::make_unique<ManualDispatch>();
    sil::dns::forgetDnsQueue();
    facts_.addLink("en0", 4, platform::kInterfaceUp | platform::kInterfaceRunning);
    facts_.addIpv4("en0", {192, 0, 2, 5}, 24);
  }

  void TearDown() override {
    EXPECT_FALSE(layerRunning()) << "a test left the socket layer running";
    dispatch_->pump();
    sil::dns::forgetDnsQueue();
    dispatch_.reset();
    platform::setDnsService(nullptr);
    platform::setRoutingSystem(nullptr);
    SILSock::registerTaskOffload(nullptr);
    EngineTest::TearDown();
  }

  static bool layerRunning() {
    SILSock::CProvider* provider = nullptr;
    const Status s = SILSock::getDefaultProvider(&provider);
    if (provider) provider->release();
    return succeeded(s);
  }

  SILSock::CTOSSTaskOffload offload_;
  FakeInterfaceFacts facts_;
  ScopedInterfaceFacts factsScope_{&facts_};
  FakeOsRouteSource routes_;
  ScopedOsRouteSource routesScope_{&routes_};
  platform::MemoryRoutingSystem routing_;
  platform::MemoryDnsService dns_;
  std::unique_ptr<ManualDispatch> dispatch_;
};

}  // namespace krv::testing
