// The network monitor over this system's path source in a test namespace
// with two veth links and a dummy link: a default route via veth1, then via
// veth2, then none give two active-interface changes and one clear, each
// after a networkDidChange. The thread runs in a mount namespace of its own
// with a sysfs of the test namespace, so the links are typed from it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netif/interface_facts.h"
#include "reporting/collect/network_monitor.h"
#include "tests/reporting/collect/recording_monitor_delegate.h"
#include "tests/fixtures/http_task_fixture.h"
#include "tests/fixtures/netns.h"

namespace krv::reporting {
namespace {

TEST(RoutingPathSourceTest, DefaultRoutesMoveTheActiveInterface) {
  KRV_REQUIRE_PRIVILEGES();
  testing::NetNamespace device("reppath");
  testing::NetNamespace peer1("reppatha");
  testing::NetNamespace peer2("reppathb");
  ASSERT_TRUE(device.ok() && peer1.ok() && peer2.ok());
  ASSERT_TRUE(device.linkTo(peer1, "veth1", "10.231.41.2/24", "vpeer1", "10.231.41.1/24"));
  ASSERT_TRUE(device.linkTo(peer2, "veth2", "10.231.42.2/24", "vpeer2", "10.231.42.1/24"));
  if (device.exec("ip link add dumpath0 type dummy") != 0) {
    ASSERT_EQ(device.exec("ip link add dumpath0 type bridge"), 0);
  }
  ASSERT_EQ(device.exec("ip addr add 10.231.43.2/24 dev dumpath0 && ip link set dumpath0 up"), 0);
  std::string indexes;
  ASSERT_EQ(device.exec("cat /sys/class/net/veth1/ifindex /sys/class/net/veth2/ifindex", &indexes), 0);

  testing::ThreadedDispatch queues;
  device.runInside([&] {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
    const uint32_t veth1 = platform::interfaceFacts().nameToIndex("veth1");
    const uint32_t veth2 = platform::interfaceFacts().nameToIndex("veth2");
    ASSERT_NE(veth1, 0u);
    ASSERT_NE(veth2, 0u);

    auto delegate = std::make_shared<testing_support::RecordingMonitorDelegate>();
    NetworkMonitor monitor;
    monitor.setDelegate(delegate);
    monitor.start();
    // No default route yet: a path without an interface.
    EXPECT_EQ(delegate->waitFor("change"), std::vector<std::string>{"change"});

    ASSERT_EQ(device.exec("ip route add default via 10.231.41.1 dev veth1"), 0);
    const std::string first = "active " + std::to_string(veth1);
    EXPECT_EQ(delegate->waitFor(first), (std::vector<std::string>{"change", first}));

    ASSERT_EQ(device.exec("ip route replace default via 10.231.42.1 dev veth2"), 0);
    const std::string second = "active " + std::to_string(veth2);
    EXPECT_EQ(delegate->waitFor(second), (std::vector<std::string>{"change", second}));

    const NetworkPath path = RoutingPathSource::currentPath();
    EXPECT_EQ(path.status, NetworkPathStatus::satisfied);
    EXPECT_TRUE(path.supportsIPv4);
    ASSERT_FALSE(path.availableInterfaces.empty());
    EXPECT_EQ(path.availableInterfaces.front().name, "veth2");
    EXPECT_EQ(path.availableInterfaces.front().type, NetworkInterfaceType::wiredEthernet);
    EXPECT_EQ(path.availableInterfaces.size(), 3u);  // the dummy link too

    ASSERT_EQ(device.exec("ip route del default"), 0);
    EXPECT_EQ(delegate->waitFor("cleared"), (std::vector<std::string>{"change", "cleared"}));
    monitor.stop();
    umount("/sys");
  });
}

// The daemon joins its namespace without mounting a sysfs of its own: the
// uplink that holds the default route is still typed as wired Ethernet and
// becomes the active interface (it was typed "other" and none was chosen).
TEST(RoutingPathSourceTest, AJoinedNamespaceWithAnothersSysfsStillHasAnActiveInterface) {
  KRV_REQUIRE_PRIVILEGES();
  testing::NetNamespace device("reppathj");
  testing::NetNamespace peer("reppathjp");
  ASSERT_TRUE(device.ok() && peer.ok());
  ASSERT_TRUE(device.linkTo(peer, "vethj1", "10.231.44.2/24", "vpeerj1", "10.231.44.1/24"));
  ASSERT_EQ(device.exec("ip tuntap add tunj0 mode tun && ip addr add 10.231.45.2/24 dev tunj0 && "
                        "ip link set tunj0 up && ip route add default via 10.231.44.1 dev vethj1"),
            0);

  device.runInside([&] {
    const uint32_t veth = platform::interfaceFacts().nameToIndex("vethj1");
    ASSERT_NE(veth, 0u);
    const NetworkPath path = RoutingPathSource::currentPath();
    EXPECT_EQ(path.status, NetworkPathStatus::satisfied);
    ASSERT_FALSE(path.availableInterfaces.empty());
    EXPECT_EQ(path.availableInterfaces.front().name, "vethj1");
    EXPECT_EQ(path.availableInterfaces.front().type, NetworkInterfaceType::wiredEthernet);

    auto delegate = std::make_shared<testing_support::RecordingMonitorDelegate>();
    NetworkMonitor monitor([] { return nullptr; });
    monitor.setDelegate(delegate);
    monitor.handlePath(path);
    const std::string active = "active " + std::to_string(veth);
    EXPECT_EQ(delegate->waitFor(active), (std::vector<std::string>{"change", active}));
  });
}

}  // namespace
}  // namespace krv::reporting
