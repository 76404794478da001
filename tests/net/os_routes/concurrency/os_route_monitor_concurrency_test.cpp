// The route monitor thread delivers while other threads feed the routing
// socket and register and unregister callbacks: every message reaches the
// callback that stays registered, once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/routemsg/routing_messages.h"
#include "platform/route/memory_routing_system.h"
#include "net/os_routes/os_route_monitor.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/routing_message_builder.h"

namespace {

std::atomic<int> g_routes{0};
std::atomic<int> g_addresses{0};

void counting(const krvco::InterfaceMessage* address, const krvco::RouteMessage* route, const krvco::LinkMessage*) {
  if (address) g_addresses.fetch_add(1);
  if (route) g_routes.fetch_add(1);
}

void coming(const krvco::InterfaceMessage*, const krvco::RouteMessage*, const krvco::LinkMessage*) {}

TEST(OsRouteMonitorConcurrencyTest, DeliveriesWhileFeedingAndRegistering) {
  using namespace krv::testing;
  krv::platform::MemoryRoutingSystem system;
  krv::platform::setRoutingSystem(&system);
  g_routes = 0;
  g_addresses = 0;
  ASSERT_EQ(addRouteChangeCallback(counting), kStatusSuccess);
  ASSERT_EQ(startOsRouteMonitor(), kStatusSuccess);

  constexpr int kFeeders = 4;
  constexpr int kEach = 200;
  std::atomic<bool> feeding{true};
  std::thread churn([&] {
    while (feeding) {
      addRouteChangeCallback(coming);
      removeRouteChangeCallback(coming);
    }
  });
  std::vector<std::thread> feeders;
  for (int f = 0; f < kFeeders; ++f) {
    feeders.emplace_back([&system, f] {
      for (int i = 0; i < kEach; ++i) {
        system.push(concat({routeMessage(1, static_cast<uint16_t>(f + 1), 0x1, {{0x1, bsdIn("10.0.0.0")}}),
                            addressMessage(12, static_cast<uint16_t>(f + 1), 0x1, {{0x20, bsdIn("10.0.0.1")}})}));
      }
    });
  }
  for (auto& t : feeders) t.join();
  // Every message fed is delivered in the end; the wait is a watchdog (it
  // gave up after five seconds before, with 784 of 800 delivered on a
  // loaded machine).
  EXPECT_TRUE(pollUntil([] { return g_routes >= kFeeders * kEach && g_addresses >= kFeeders * kEach; }));
  feeding = false;
  churn.join();
  stopOsRouteMonitor();
  EXPECT_EQ(g_routes.load(), kFeeders * kEach);
  EXPECT_EQ(g_addresses.load(), kFeeders * kEach);
  EXPECT_EQ(removeRouteChangeCallback(counting), kStatusSuccess);
  krv::platform::setRoutingSystem(nullptr);
}

}  // namespace
