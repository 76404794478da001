#include "platform/route/netlink_routing_system.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/routemsg/routing_messages.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/bounded_wait.h"

namespace {

using krv::platform::NetlinkRoutingSystem;
using krv::platform::RoutingSocket;
using krv::testing::NetNamespace;

// One routing message as the engine's views see it.
struct Seen {
  uint8_t type;
  uint16_t index;
  std::string text;
};

std::vector<Seen> parse(const std::vector<uint8_t>& bytes) {
  std::vector<Seen> out;
  for (krvco::RoutingMessage m(bytes.data(), static_cast<int64_t>(bytes.size())); m.size() >= 4; m = m.next()) {
    const uint8_t type = m.type();
    if (type == krvco::kRtmAdd || type == krvco::kRtmDelete || type == 3 || type == krvco::kRtmGet) {
      const krvco::RouteMessage r(m);
      out.push_back({type, r.interfaceIndex(), r.toString()});
    } else if (type == krvco::kRtmNewAddr || type == krvco::kRtmDelAddr) {
      const krvco::InterfaceMessage a(m);
      out.push_back({type, a.interfaceIndex(), a.toString()});
    } else {
      out.push_back({type, 0, ""});
    }
  }
  return out;
}

// Reads until a message of the type whose text contains `needle` arrives;
// gives up (closing the socket) after the test wait bound.
bool readUntil(RoutingSocket& socket, uint8_t type, const std::string& needle, std::vector<Seen>* all = nullptr) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, krv::testing::kTestWaitBound, [&] { return finished; })) socket.close();
  });
  bool found = false;
  while (!found) {
    std::vector<uint8_t> bytes;
    if (failed(socket.read(bytes))) break;
    for (const Seen& s : parse(bytes)) {
      if (all) all->push_back(s);
      if (s.type == type && s.text.find(needle) != std::string::npos) found = true;
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  return found;
}

// True while the thread waits in poll(2): its current system call, as the
// kernel shows it.
bool blockedInPoll(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_poll || number == SYS_ppoll;
}

TEST(NetlinkRoutingSystemTest, DumpChangesAndLookupsInANamespace) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace ns("route");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.exec("ip link add kv0 type veth peer name kv1"), 0);
  ASSERT_EQ(ns.exec("ip link set kv0 up"), 0);
  ASSERT_EQ(ns.exec("ip link set kv1 up"), 0);

  ns.runInside([&] {
    NetlinkRoutingSystem system;
    const uint32_t kv0 = if_nametoindex("kv0");
    ASSERT_NE(kv0, 0u);
    std::unique_ptr<RoutingSocket> socket;
    ASSERT_EQ(system.openRoutingSocket(&socket), kStatusSuccess);

    ASSERT_EQ(ns.exec("ip addr add 10.77.0.5/24 dev kv0"), 0);
    EXPECT_TRUE(readUntil(*socket, krvco::kRtmNewAddr, "10.77.0.5/24"));

    ASSERT_EQ(ns.exec("ip route add 10.88.0.0/16 via 10.77.0.2"), 0);
    std::vector<Seen> seen;
    EXPECT_TRUE(readUntil(*socket, krvco::kRtmAdd, "10.88.0.0/16 -->        10.77.0.2", &seen));
    for (const Seen& s : seen) {
      if (s.type == krvco::kRtmAdd && s.text.find("10.88.0.0") != std::string::npos) {
        EXPECT_EQ(s.index, kv0);
      }
    }

    std::vector<uint8_t> dump;
    ASSERT_EQ(system.dumpRouteTable(dump), kStatusSuccess);
    const std::vector<Seen> routes = parse(dump);
    bool viaGateway = false;
    bool connected = false;
    for (const Seen& s : routes) {
      EXPECT_EQ(s.type, krvco::kRtmGet);
      viaGateway = viaGateway || s.text.find("10.88.0.0/16 -->        10.77.0.2") != std::string::npos;
      connected = connected || s.text.find("10.77.0.0/24 -->           link#" + std::to_string(kv0)) != std::string::npos;
    }
    EXPECT_TRUE(viaGateway);
    EXPECT_TRUE(connected);

    uint8_t far[4];
    inet_pton(AF_INET, "10.88.1.1", far);
    uint32_t ifIndex = 0;
    EXPECT_EQ(system.outputInterface(2, far, 0, &ifIndex), kStatusSuccess);
    EXPECT_EQ(ifIndex, kv0);
    uint8_t nowhere[4];
    inet_pton(AF_INET, "203.0.113.1", nowhere);
    EXPECT_EQ(system.outputInterface(2, nowhere, 0, &ifIndex), kStatusNotFound);

    ASSERT_EQ(ns.exec("ip route del 10.88.0.0/16"), 0);
    EXPECT_TRUE(readUntil(*socket, krvco::kRtmDelete, "10.88.0.0/16"));
    ASSERT_EQ(ns.exec("ip addr del 10.77.0.5/24 dev kv0"), 0);
    EXPECT_TRUE(readUntil(*socket, krvco::kRtmDelAddr, "10.77.0.5/24"));

    // A close from another thread ends a waiting read (a fresh socket: the
    // old one may still hold the routes the address removal took along).
    // The kernel may still report changes of its own (the links' IPv6
    // addresses finish their duplicate detection when they will): such
    // reads are read past, and the close ends the read that follows.
    ASSERT_EQ(system.openRoutingSocket(&socket), kStatusSuccess);
    const pid_t reader = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread closer([&] {
      EXPECT_TRUE(krv::testing::pollUntil([&] { return blockedInPoll(reader); })) << "the read never waited";
      socket->close();
    });
    Status status = kStatusSuccess;
    std::vector<uint8_t> unrelated;
    while ((status = socket->read(unrelated)) == kStatusSuccess) {
    }
    EXPECT_EQ(status, kStatusNotActive);
    for (const Seen& s : parse(unrelated)) {
      EXPECT_EQ(s.text.find("10.77.0."), std::string::npos) << "the case made no change after the socket opened";
      EXPECT_EQ(s.text.find("10.88.0."), std::string::npos) << "the case made no change after the socket opened";
    }
    closer.join();
  });
}

}  // namespace
