// The session core's address answers over the current device's interface
// configuration, through the services the engine thread installs.
#include <cstring>

#include "session/disconnect_reasons.h"
#include "session/vpn_addresses.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "tests/session/rpc/rpc_fixture.h"

namespace session_address_services_test {

using rpc_fixture::RpcThreadTest;

SilSockAddress sockAddress(const char* text, uint16_t port) {
  SilSockAddress s{};
  const SilAddress a = silAddressFromText(text);
  std::memcpy(s.m_address.raw, a.m_address.raw, sizeof a.m_address.raw);
  s.m_address.ipv4.port = port;
  return s;
}

TEST_F(RpcThreadTest, AddressAnswersFollowTheCurrentDevicesConfiguration) {
  configure();
  ClientDevice* d = device();
  ASSERT_NE(d, nullptr);
  SilAddress out{};
  EXPECT_EQ(vpnGetVirtualAddress(kSilFamilyIpv4, &out, 3), kStatusNotFound);
  const SilSockAddress limited = sockAddress("255.255.255.255", 0);
  EXPECT_TRUE(vpnIsBroadcastAddress(&limited));

  d->vnicConfig.ip[d->vnicConfig.ipCount++] = makeNetAddress("169.254.7.7", 16);
  d->vnicConfig.ip[d->vnicConfig.ipCount++] = makeNetAddress("10.1.2.3", 24);
  d->vnicConfig.ip[d->vnicConfig.ipCount++] = makeNetAddress("2001:db8::9", 64);
  ASSERT_EQ(vpnGetVirtualAddress(kSilFamilyIpv4, &out, 5), kStatusSuccess);
  EXPECT_EQ(silAddressText(out), "10.1.2.3");
  ASSERT_EQ(vpnGetVirtualAddress(kSilFamilyIpv6, &out, 3), kStatusSuccess);
  EXPECT_EQ(silAddressText(out), "2001:db8::9");
  const SilSockAddress vip = sockAddress("10.1.2.3", 4433);
  const SilSockAddress other = sockAddress("10.1.2.4", 0);
  EXPECT_TRUE(vpnIsVirtualAddress(&vip));  // the port does not matter
  EXPECT_FALSE(vpnIsVirtualAddress(&other));
  const SilSockAddress directed = sockAddress("169.254.255.255", 0);
  EXPECT_TRUE(vpnIsBroadcastAddress(&directed));  // of the first IPv4 virtual address
  ASSERT_EQ(clientGetVirtualAddressV4(nullptr, &out), kStatusSuccess);
  EXPECT_EQ(silAddressText(out), "169.254.7.7");
  ASSERT_EQ(clientFindVirtualAddress(nullptr, kSilFamilyIpv6, &out), kStatusSuccess);
  EXPECT_EQ(silAddressText(out), "2001:db8::9");
  EXPECT_EQ(vpnGetVnicConfig(), &d->vnicConfig);
}

// The DNS proxy's two server lists are the current device's pushed IPv4
// and IPv6 DNS servers in order (the proxy interleaves them); an empty IPv6
// slot is skipped and the caller's capacity bounds what is written.
TEST_F(RpcThreadTest, DnsServerListsAreTheCurrentDevicesPushedServers) {
  SilAddress out[4]{};
  EXPECT_EQ(clientDnsServerList(0, out, 4), 0u);  // stopped engine: no lists
  configure();
  ClientDevice* d = device();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(clientDnsServerList(0, out, 4), 0u);
  d->vnicConfig.dns[d->vnicConfig.dnsCount++] = silAddressFromText("10.201.3.2");
  d->vnicConfig.dns[d->vnicConfig.dnsCount++] = silAddressFromText("10.0.0.53");
  d->vnicConfig.dns6Count = 2;  // the first slot left empty
  d->vnicConfig.dns6[1] = silAddressFromText("fd00::53");

  ASSERT_EQ(clientDnsServerList(0, out, 4), 2u);
  EXPECT_EQ(silAddressText(out[0]), "10.201.3.2");
  EXPECT_EQ(silAddressText(out[1]), "10.0.0.53");
  ASSERT_EQ(clientDnsServerList(1, out, 4), 1u);
  EXPECT_EQ(silAddressText(out[0]), "fd00::53");
  ASSERT_EQ(clientDnsServerList(0, out, 1), 1u);
  EXPECT_EQ(clientDnsServerList(2, out, 4), 0u);
}

TEST_F(RpcThreadTest, DisconnectReasonFlagsComeFromTheTableOnceTheEngineRuns) {
  EXPECT_EQ(getDisconnectReasonFlags(2), 0u);  // stopped engine: no flags
  EXPECT_EQ(mapDisconnectReasonForPeer(91, 1 << 16 | 1), 91u);  // stopped engine: unchanged
  configure();
  EXPECT_EQ(getDisconnectReasonFlags(2), 0x205u);
  EXPECT_EQ(getDisconnectReasonFlags(6), 0x1u);
  setIgnoreFatalDisconnect(true);
  EXPECT_EQ(getDisconnectReasonFlags(6), 0x100u);
  EXPECT_EQ(getDisconnectReasonFlags(2), 0x205u);
  setIgnoreFatalDisconnect(false);
  EXPECT_EQ(mapDisconnectReasonForPeer(91, 1 << 16 | 1), 7u);  // the tunnel's Abort reason for a 1.1 peer
}

}  // namespace session_address_services_test
