#include "net/os_routes/os_route_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/os_routes/os_route_events.h"
#include "net/routemsg/routing_messages.h"
#include "platform/route/memory_routing_system.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/routing_message_builder.h"
#include "util/diag/diag_events.h"
#include "tests/fixtures/bounded_wait.h"

namespace {

using krv::testing::addressMessage;
using krv::testing::bsdIn;
using krv::testing::bsdIn6;
using krv::testing::bsdLink;
using krv::testing::Bytes;
using krv::testing::concat;
using krv::testing::linkMessage;
using krv::testing::routeMessage;

constexpr uint16_t kNoSuchIndex = 0x7777;

// What the callbacks saw, for the thread that waits for it.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  void add(std::string call) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(std::move(call));
    cv.notify_all();
  }
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, krv::testing::kTestWaitBound, [&] { return calls.size() >= n; });
    return calls;
  }
};

Seen* g_seen = nullptr;

void recordingCallback(const krvco::InterfaceMessage* address, const krvco::RouteMessage* route,
                       const krvco::LinkMessage* link) {
  if (address) g_seen->add("address " + address->toString());
  if (route) g_seen->add("route " + route->toString());
  if (link) g_seen->add("link " + link->toString());
}

void secondCallback(const krvco::InterfaceMessage*, const krvco::RouteMessage*, const krvco::LinkMessage*) {}

class OsRouteMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen_;
    krv::platform::setRoutingSystem(&system_);
  }
  void TearDown() override {
    stopOsRouteMonitor();
    removeRouteChangeCallback(recordingCallback);
    krv::platform::setRoutingSystem(nullptr);
    g_seen = nullptr;
  }

  krv::platform::MemoryRoutingSystem system_;
  Seen seen_;
};

TEST_F(OsRouteMonitorTest, ChangesReachTheCallbacksAndTheTrace) {
  krv::testing::EventCapture events;
  ASSERT_EQ(addRouteChangeCallback(recordingCallback), kStatusSuccess);
  ASSERT_EQ(startOsRouteMonitor(), kStatusSuccess);
  EXPECT_EQ(startOsRouteMonitor(), kStatusWrongState);

  const Bytes added = routeMessage(1, kNoSuchIndex, 0x3, {{0x1, bsdIn("10.0.0.0")}, {0x2, bsdIn("192.0.2.1")},
                                                          {0x4, bsdIn("255.0.0.0")}});
  const Bytes changed = routeMessage(3, kNoSuchIndex, 0x3, {{0x1, bsdIn("10.0.0.0")}});
  const Bytes linkDestination = routeMessage(2, kNoSuchIndex, 0x1, {{0x1, bsdLink(3)}});
  // A gateway that claims 16 bytes where the message holds 4.
  const Bytes broken = routeMessage(2, kNoSuchIndex, 0x1, {{0x1, bsdIn("10.0.0.0")}, {0x2, Bytes{16, 2, 0, 0}}});
  const Bytes newAddress = addressMessage(12, kNoSuchIndex, 0x1, {{0x4, bsdIn6("ffff:ffff:ffff:ffff::")},
                                                                  {0x20, bsdIn6("2001:db8::5")}});
  const Bytes noAddress = addressMessage(13, kNoSuchIndex, 0x1, {{0x10, bsdLink(3)}});
  // A link that lost its carrier (up, not running); a link message cut short
  // is skipped.
  const Bytes carrierLost = linkMessage(kNoSuchIndex, 0x1);
  Bytes cutLink = linkMessage(kNoSuchIndex, 0x1);
  cutLink.resize(64);
  cutLink[0] = 64;
  const Bytes newMulticast = addressMessage(15, kNoSuchIndex, 0x1, {});
  system_.push(concat({added, changed, linkDestination, broken, carrierLost}));
  system_.push(concat({cutLink, newMulticast, noAddress, newAddress}));

  const auto calls = seen_.waitFor(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "route ADD         10.0.0.0/ 8 -->        192.0.2.1   0x7777 <UP,GATEWAY>");
  EXPECT_EQ(calls[1], "link IFINFO   0x7777 <UP>");
  EXPECT_EQ(calls[2], "address NEWADDR                              2001:db8::5/ 64   0x7777 <UP>");
  stopOsRouteMonitor();
  EXPECT_TRUE(events.reportedIn(162, krv::diag::kDebugText,
                                "ADD         10.0.0.0/ 8 -->        192.0.2.1   0x7777 <UP,GATEWAY>"))
      << events.dump();
  EXPECT_TRUE(events.reportedIn(162, krv::diag::kDebugText, "IFINFO   0x7777 <UP>")) << events.dump();
  EXPECT_EQ(events.count(krv::diag::kDebugText), 3u);
}

TEST_F(OsRouteMonitorTest, RegistrationsAndStartFailures) {
  EXPECT_EQ(addRouteChangeCallback(recordingCallback), kStatusSuccess);
  EXPECT_EQ(addRouteChangeCallback(recordingCallback), kStatusAlreadyExists);
  EXPECT_EQ(addRouteChangeCallback(secondCallback), kStatusSuccess);
  EXPECT_EQ(removeRouteChangeCallback(secondCallback), kStatusSuccess);
  EXPECT_EQ(removeRouteChangeCallback(secondCallback), kStatusNotFound);

  system_.setOpenFailure(kStatusAccessDenied);
  EXPECT_EQ(startOsRouteMonitor(), kStatusAccessDenied);
  system_.setOpenFailure(kStatusSuccess);
  // Stop without a start, and start again after a stop.
  stopOsRouteMonitor();
  EXPECT_EQ(startOsRouteMonitor(), kStatusSuccess);
  EXPECT_EQ(system_.openSockets(), 1u);
  stopOsRouteMonitor();
  EXPECT_EQ(system_.openSockets(), 0u);
  EXPECT_EQ(startOsRouteMonitor(), kStatusSuccess);
}

}  // namespace
