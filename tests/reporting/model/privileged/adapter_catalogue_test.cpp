// The Linux interface catalogue and byte counts on real links of a test
// namespace: a veth pair and a dummy link (a bridge where the kernel has no
// dummy links) give their names, hardware addresses and types, a TUN device
// reads as neither Ethernet nor hardware-addressed, and UDP over the veth
// grows its counters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sched.h>
#include <string>

#include "platform/netif/interface_catalogue.h"
#include "reporting/model/adapter_info.h"
#include "tests/fixtures/netns.h"

namespace krv::reporting {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The first link entry's counters of an interface.
std::optional<std::pair<uint32_t, uint32_t>> linkCounters(const std::string& name) {
  const auto entries = platform::InterfaceCatalogueImpl().interfaceAddresses();
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.name == name && e.hasLinkCounters) return std::pair{e.txBytes, e.rxBytes};
  }
  return std::nullopt;
}

TEST(InterfaceCatalogueTest, VethAndDummyLinksOfANamespace) {
  KRV_REQUIRE_PRIVILEGES();
  testing::NetNamespace a("repcat");
  testing::NetNamespace b("repcatpeer");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.linkTo(b, "vrep0", "10.231.7.1/24", "vrep1", "10.231.7.2/24"));
  // Another Ethernet-framed link: a dummy, or a bridge without the dummy driver.
  if (a.exec("ip link add dumrep0 type dummy") != 0) {
    ASSERT_EQ(a.exec("ip link add dumrep0 type bridge"), 0);
  }
  ASSERT_EQ(a.exec("ip link set dumrep0 address 02:11:22:33:44:55 && ip link set dumrep0 up && "
                   "ip link set vrep0 alias 'Report uplink' && ip tuntap add turep0 mode tun"),
            0);
  std::string vethMac;
  ASSERT_EQ(a.exec("cat /sys/class/net/vrep0/address", &vethMac), 0);
  vethMac = trimmed(vethMac);

  a.runInside([&] {
    // Sysfs shows the namespace it was mounted in: this thread gets a mount
    // namespace of its own with a sysfs of the test namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    umount2("/sys", MNT_DETACH);
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);

    const auto interfaces = platform::InterfaceCatalogueImpl().networkInterfaces();
    ASSERT_TRUE(interfaces);
    std::map<std::string, platform::CatalogueInterface> byName;
    for (const auto& i : *interfaces) byName[i.bsdName] = i;
    ASSERT_EQ(byName.size(), 4u) << "lo, vrep0, dumrep0 and turep0";
    EXPECT_TRUE(byName["vrep0"].ethernet);
    EXPECT_EQ(byName["vrep0"].hardwareAddress, vethMac);
    EXPECT_EQ(byName["vrep0"].displayName, "Report uplink");
    EXPECT_TRUE(byName["dumrep0"].ethernet);
    EXPECT_EQ(byName["dumrep0"].hardwareAddress, "02:11:22:33:44:55");
    EXPECT_EQ(byName["dumrep0"].displayName, "dumrep0");
    EXPECT_FALSE(byName["lo"].ethernet);
    EXPECT_FALSE(byName["turep0"].ethernet);
    EXPECT_FALSE(byName["turep0"].hardwareAddress);
    EXPECT_EQ(byName["turep0"].displayName, "turep0");

    // The records the pipeline builds from the same catalogue.
    std::vector<KRVAdapterInfo> adapters(2);
    adapters[0].name = "vrep0";
    adapters[0].adapterType = kAdapterTypeWifi;
    adapters[1].name = "dumrep0";
    KRVAdapterInfo::appendExtendedData(adapters);
    EXPECT_EQ(adapters[0].adapterType, kAdapterTypeWired);
    EXPECT_EQ(adapters[0].macAddress, vethMac);
    EXPECT_EQ(adapters[1].displayName, "dumrep0");
  });

  a.runInside([&] {
    const auto before = linkCounters("vrep0");
    ASSERT_TRUE(before);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.231.7.2", &to.sin_addr);
    const std::vector<char> datagram(1000, 'x');
    size_t sent = 0;
    while (sent < (1u << 20)) {
      const ssize_t n = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED)) continue;
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<size_t>(n);
    }
    close(fd);
    const auto after = linkCounters("vrep0");
    ASSERT_TRUE(after);
    const uint32_t grown = after->first - before->first;  // modulo 2^32, as the pipeline counts
    EXPECT_GE(grown, 1u << 20);

    // The pipeline's records: the link entry first, with the counters.
    const uint32_t index = if_nametoindex("vrep0");
    for (const KRVAdapterByteCounts& c : KRVAdapterInfo::adapterByteCounts()) {
      if (c.index != index) continue;
      EXPECT_GE(static_cast<uint32_t>(c.sent - before->first), 1u << 20);
      break;
    }
  });
}

// A process that joined a namespace without mounting a sysfs of its own (as
// the daemon started by setns alone) sees the sysfs of another namespace:
// the catalogue still lists this namespace's links, typed by the kernel, and
// none of the other namespace's.
TEST(InterfaceCatalogueTest, LinksOfAJoinedNamespaceWhoseSysfsIsAnothers) {
  KRV_REQUIRE_PRIVILEGES();
  testing::NetNamespace a("repcatj");
  testing::NetNamespace b("repcatjpeer");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.linkTo(b, "vrepj0", "10.231.8.1/24", "vrepj1", "10.231.8.2/24"));
  ASSERT_EQ(a.exec("ip tuntap add turepj0 mode tun"), 0);
  std::string vethMac;
  ASSERT_EQ(a.exec("cat /sys/class/net/vrepj0/address", &vethMac), 0);  // ip netns exec mounts a's sysfs
  vethMac = trimmed(vethMac);

  a.runInside([&] {
    const auto interfaces = platform::InterfaceCatalogueImpl().networkInterfaces();
    ASSERT_TRUE(interfaces);
    std::map<std::string, platform::CatalogueInterface> byName;
    for (const auto& i : *interfaces) byName[i.bsdName] = i;
    ASSERT_EQ(byName.size(), 3u) << "lo, vrepj0 and turepj0";
    EXPECT_TRUE(byName["vrepj0"].ethernet);
    EXPECT_EQ(byName["vrepj0"].hardwareAddress, vethMac);
    EXPECT_EQ(byName["vrepj0"].displayName, "vrepj0");
    EXPECT_FALSE(byName["turepj0"].ethernet);
    EXPECT_FALSE(byName["turepj0"].hardwareAddress);
    EXPECT_FALSE(byName["lo"].ethernet);

    std::vector<KRVAdapterInfo> adapters(1);
    adapters[0].name = "vrepj0";
    KRVAdapterInfo::appendExtendedData(adapters);
    EXPECT_EQ(adapters[0].adapterType, kAdapterTypeWired);
    EXPECT_EQ(adapters[0].macAddress, vethMac);
  });
}

}  // namespace
}  // namespace krv::reporting
