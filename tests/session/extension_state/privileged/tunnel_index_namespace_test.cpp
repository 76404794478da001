// The tunnel interface index found on a real "utunN" TUN device inside a
// test namespace: an up utun interface holding the virtual address gives its
// index; a down one, or one named utun123, does not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>

#include "net/routes/adapter_enum.h"
#include "session/extension_state/vpn_extension_info.h"
#include "core/heap.h"
#include "base/ip/address_text.h"
#include "tests/fixtures/netns.h"

namespace tunnel_index_namespace_test {

SilSockAddress sockAddress(const char* text) {
  SilSockAddress a{};
  EXPECT_EQ(silSockAddressParseText(text, std::strlen(text), &a, 0), kStatusSuccess) << text;
  return a;
}

TEST(TunnelIndexNamespaceTest, UpUtunInterfaceHoldingTheAddressGivesItsIndex) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace ns("utun");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.exec("ip tuntap add dev utun7 mode tun"), 0);
  ASSERT_EQ(ns.exec("ip addr add 10.77.0.2/24 dev utun7"), 0);
  ASSERT_EQ(ns.exec("ip tuntap add dev utun123 mode tun"), 0);
  ASSERT_EQ(ns.exec("ip addr add 10.77.1.2/24 dev utun123"), 0);
  ASSERT_EQ(ns.exec("ip link set utun123 up"), 0);
  VpnExtensionInfo::resetForTesting();
  const SilSockAddress v4 = sockAddress("10.77.0.2");
  const SilSockAddress other = sockAddress("10.77.1.2");
  uint32_t downIndex = 7, upIndex = 0, expected = 0, foreign = 7;
  ns.runInside([&] {
    VpnExtensionInfo::updateTunnelInterfaceIndex(&v4, nullptr);
    downIndex = VpnExtensionInfo::getTunnelInterfaceIndex();
    VpnExtensionInfo::updateTunnelInterfaceIndex(&other, nullptr);
    foreign = VpnExtensionInfo::getTunnelInterfaceIndex();
  });
  ASSERT_EQ(ns.exec("ip link set utun7 up"), 0);
  ns.runInside([&] {
    VpnExtensionInfo::updateTunnelInterfaceIndex(&v4, nullptr);
    upIndex = VpnExtensionInfo::getTunnelInterfaceIndex();
    expected = if_nametoindex("utun7");
  });
  EXPECT_EQ(downIndex, 0u) << "a down interface is not the tunnel";
  EXPECT_EQ(foreign, 0u) << "utun123 is not a tunnel interface name";
  EXPECT_NE(expected, 0u);
  EXPECT_EQ(upIndex, expected);
  EXPECT_EQ(tunnelInterfaceIndex.load(), expected);
  tunnelInterfaceIndex.store(0);
  VpnExtensionInfo::resetForTesting();
}

}  // namespace tunnel_index_namespace_test
