#include "session/vpn_addresses.h"

#include <gtest/gtest.h>

#include <cstring>

#include "services/session/session_pushed_settings.h"
#include "session/vpn_address_events.h"
#include "tests/fixtures/event_capture.h"

namespace vpn_addresses_test {

VnicConfigInfo withVips(std::vector<std::pair<std::string, uint32_t>> vips) {
  VnicConfigInfo c;
  for (const auto& [text, prefix] : vips) c.ip[c.ipCount++] = makeNetAddress(text, prefix);
  return c;
}

void setOptions(VnicConfigInfo& c, const std::vector<uint8_t>& bytes) {
  ASSERT_LE(bytes.size(), sizeof c.dhcp4Options);
  if (!bytes.empty()) std::memcpy(c.dhcp4Options, bytes.data(), bytes.size());
  c.dhcp4OptionsLength = static_cast<uint32_t>(bytes.size());
}

TEST(AddressScope, Table) {
  const std::pair<const char*, uint32_t> rows[] = {
      {"10.1.2.3", 5},   {"127.0.0.1", 2},  {"169.254.9.9", 2}, {"192.168.1.1", 5}, {"224.0.0.5", 2},
      {"224.0.1.5", 14}, {"239.1.1.1", 8},  {"172.16.5.5", 14}, {"8.8.8.8", 14},    {"ff05::1", 5},
      {"ff02::1", 2},    {"fe80::1", 2},    {"febf::1", 2},     {"fec0::1", 14},    {"::1", 2},
      {"2001:db8::1", 14},
  };
  for (const auto& [text, scope] : rows) EXPECT_EQ(getAddressScope(silAddressFromText(text)), scope) << text;
  EXPECT_EQ(getAddressScope(SilAddress{}), 0u);
}

TEST(VirtualAddress, FirstOfTheFamilyAtTheScope) {
  const VnicConfigInfo c = withVips({{"169.254.0.9", 16}, {"2001:db8::5", 64}, {"10.1.2.3", 24}, {"fe80::1", 64}});
  tagSIL_NETADDRESS_GENERIC out{};
  // An IPv4 minimum above 3 is taken as 3: 10.x qualifies (5), 169.254.x does not (2).
  ASSERT_EQ(vnicFindVirtualAddress(c, kSilFamilyIpv4, 5, &out), kStatusSuccess);
  EXPECT_EQ(netAddressText(out), "10.1.2.3");
  EXPECT_EQ(netAddressPrefix(out), 24u);
  ASSERT_EQ(vnicFindVirtualAddress(c, kSilFamilyIpv6, 3, &out), kStatusSuccess);
  EXPECT_EQ(netAddressText(out), "2001:db8::5");
  EXPECT_EQ(vnicFindVirtualAddress(withVips({{"169.254.0.9", 16}}), kSilFamilyIpv4, 3, &out), kStatusNotFound);
  EXPECT_EQ(vnicFindVirtualAddress(VnicConfigInfo{}, kSilFamilyIpv4, 0, &out), kStatusNotFound);
  VnicConfigInfo overfull = c;
  overfull.ipCount = 1000;  // a count beyond the array reads only the array
  EXPECT_EQ(vnicFindVirtualAddress(overfull, kSilFamilyIpv4, 3, &out), kStatusSuccess);
}

TEST(VirtualAddress, BroadcastCases) {
  const VnicConfigInfo c = withVips({{"10.1.2.3", 24}});
  const std::pair<const char*, bool> rows[] = {
      {"10.1.2.255", true}, {"255.255.255.255", true}, {"10.1.2.254", false}, {"10.1.3.255", false},
      {"ff02::1", false},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(vnicIsVipBroadcast(c, silAddressFromText(text)), expected) << text;
  // A /32 or /31 virtual address has no directed broadcast: packets to the
  // address itself are ordinary unicast.
  EXPECT_FALSE(vnicIsVipBroadcast(withVips({{"10.9.9.9", 32}}), silAddressFromText("10.9.9.9")));
  EXPECT_FALSE(vnicIsVipBroadcast(withVips({{"10.9.9.9", 31}}), silAddressFromText("10.9.9.9")));
  EXPECT_TRUE(vnicIsVipBroadcast(withVips({{"10.9.9.9", 32}}), silAddressFromText("255.255.255.255")));
  EXPECT_TRUE(vnicIsVipBroadcast(VnicConfigInfo{}, silAddressFromText("255.255.255.255")));
  EXPECT_FALSE(vnicIsVipBroadcast(VnicConfigInfo{}, silAddressFromText("10.1.2.255")));
}

// The gateway: the router option (code 3) when it holds an address other
// than 0.0.0.0, otherwise the first IPv4 virtual address of scope 3 or more.
TEST(Gateway, RouterOptionPresentZeroOrAbsent) {
  struct Case {
    const char* name;
    std::vector<uint8_t> options;
    std::vector<std::pair<std::string, uint32_t>> vips;
    Status status;
    const char* gateway;
  };
  const std::vector<uint8_t> router = {1, 4, 255, 255, 255, 0, 3, 4, 10, 77, 0, 1};
  const std::vector<uint8_t> zero = {3, 4, 0, 0, 0, 0};
  const std::vector<uint8_t> shortRouter = {3, 2, 10, 77};  // not 4 bytes: not a router
  const Case cases[] = {
      {"router", router, {{"10.77.0.5", 24}}, kStatusSuccess, "10.77.0.1"},
      {"router without a virtual address", router, {}, kStatusSuccess, "10.77.0.1"},
      {"router 0.0.0.0", zero, {{"169.254.1.1", 16}, {"10.77.0.5", 24}}, kStatusSuccess, "10.77.0.5"},
      {"router of 2 bytes", shortRouter, {{"10.77.0.5", 24}}, kStatusSuccess, "10.77.0.5"},
      {"no router", {}, {{"10.77.0.5", 24}}, kStatusSuccess, "10.77.0.5"},
      {"neither", zero, {{"169.254.1.1", 16}}, kStatusNotFound, ""},
  };
  for (const Case& c : cases) {
    VnicConfigInfo config = withVips(c.vips);
    setOptions(config, c.options);
    SilSockAddress out{};
    ASSERT_EQ(vnicGatewayAddress(config, kSilFamilyIpv4, &out), c.status) << c.name;
    if (c.status != kStatusSuccess) continue;
    SilAddress a{};
    std::memcpy(a.m_address.raw, out.m_address.head.address.raw, sizeof a.m_address.raw);
    EXPECT_EQ(silAddressText(a), c.gateway) << c.name;
    EXPECT_EQ(out.m_address.ipv4.port, 0) << c.name;
  }
  // IPv6 has no router option: the first IPv6 virtual address of scope 3.
  VnicConfigInfo v6 = withVips({{"fe80::1", 64}, {"2001:db8::7", 64}});
  setOptions(v6, router);
  SilSockAddress out{};
  ASSERT_EQ(vnicGatewayAddress(v6, kSilFamilyIpv6, &out), kStatusSuccess);
  SilAddress a{};
  std::memcpy(a.m_address.raw, out.m_address.head.address.raw, sizeof a.m_address.raw);
  a.m_address.ipv6.scope_id = 0;
  EXPECT_EQ(silAddressText(a), "2001:db8::7");
}

TEST(DnsServers, TunnelDnsServerPortIgnored) {
  VnicConfigInfo c;
  c.dns[c.dnsCount++] = silAddressFromText("10.0.0.53");
  c.dns6[c.dns6Count++] = silAddressFromText("fd00::53");
  EXPECT_TRUE(vnicIsDnsServer(c, silAddressFromText("10.0.0.53")));
  EXPECT_TRUE(vnicIsDnsServer(c, silAddressFromText("fd00::53")));
  EXPECT_FALSE(vnicIsDnsServer(c, silAddressFromText("10.0.0.54")));
  c.dnsCount = 99;  // a count beyond the slots reads only the slots
  EXPECT_FALSE(vnicIsDnsServer(c, silAddressFromText("8.8.8.8")));
}

TEST(DnsServers, DeDuplicatedAndTheFallbackWhenNone) {
  krv::testing::EventCapture events;
  VnicConfigInfo c;
  c.dns[c.dnsCount++] = silAddressFromText("10.0.0.53");
  c.dns[c.dnsCount++] = silAddressFromText("10.0.0.53");
  c.dns6[c.dns6Count++] = silAddressFromText("2001:db8::53");
  const SilAddress fallback = silAddressFromText("8.8.8.8");
  std::vector<std::string> texts;
  for (const SilAddress& a : vnicDnsServers(c, fallback)) texts.push_back(silAddressText(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.53", "2001:db8::53"}));
  EXPECT_EQ(events.count(krv::vpnaddrev::EV_NO_POP_INTERFACE_DNS_SERVER), 0u);

  const auto none = vnicDnsServers(VnicConfigInfo{}, fallback);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(silAddressText(none[0]), "8.8.8.8");
  EXPECT_TRUE(events.reported(krv::vpnaddrev::EV_NO_POP_INTERFACE_DNS_SERVER, "8.8.8.8")) << events.dump();
}

// Without a session (no session core installed) the tunnel's DNS servers are
// the pushed default server alone.
TEST(DnsServers, WithoutASessionThePushedDefaultServer) {
  krv::testing::EventCapture events;
  SessionPushedSettings& pushed = sessionPushedSettings();
  const SessionPushedSettings saved = pushed;
  pushed.defaultPopDnsServer.m_address.ipv4.addr_b[0] = 9;
  pushed.defaultPopDnsServer.m_address.ipv4.addr_b[3] = 9;
  const std::vector<SilAddress> servers = vpnGetDnsServerAddresses();
  pushed = saved;
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(silAddressText(servers[0]), "9.8.8.9");
}

std::vector<uint8_t> wire(std::initializer_list<const char*> names) {
  std::vector<uint8_t> out;
  for (const char* name : names) {
    std::string n(name);
    size_t start = 0;
    while (start < n.size()) {
      size_t dot = n.find('.', start);
      if (dot == std::string::npos) dot = n.size();
      out.push_back(static_cast<uint8_t>(dot - start));
      out.insert(out.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    out.push_back(0);
  }
  return out;
}

TEST(DomainNames, DomainNameThenASearchListSplitOverTwoEntries) {
  std::vector<uint8_t> search = wire({"corp.example", "lab.corp.example"});
  // "eng" followed by a pointer back to "corp.example" at offset 0.
  search.insert(search.end(), {3, 'e', 'n', 'g', 0xC0, 0x00});
  std::vector<uint8_t> options = {15, 12};
  const std::string domain = "corp.example";
  options.insert(options.end(), domain.begin(), domain.end());
  const size_t half = 10;
  options.push_back(119);
  options.push_back(static_cast<uint8_t>(half));
  options.insert(options.end(), search.begin(), search.begin() + half);
  options.push_back(3);  // another option between the two halves
  options.push_back(4);
  options.insert(options.end(), {10, 0, 0, 1});
  options.push_back(119);
  options.push_back(static_cast<uint8_t>(search.size() - half));
  options.insert(options.end(), search.begin() + half, search.end());
  VnicConfigInfo c;
  setOptions(c, options);
  std::vector<std::string> names;
  ASSERT_EQ(vnicDomainNames(c, &names), kStatusSuccess);
  EXPECT_EQ(names, (std::vector<std::string>{"corp.example", "lab.corp.example", "eng.corp.example"}));
}

TEST(DomainNames, NoneAndBrokenInput) {
  VnicConfigInfo c;
  std::vector<std::string> names;
  EXPECT_EQ(vnicDomainNames(c, &names), kStatusNotFound);
  setOptions(c, {15, 200, 'a', 'b'});  // runs past the options
  EXPECT_EQ(vnicDomainNames(c, &names), kStatusNotFound);
  EXPECT_TRUE(names.empty());
  c.dhcp4OptionsLength = 5000;  // beyond the buffer: only the buffer is read
  EXPECT_NO_FATAL_FAILURE((void)vnicDomainNames(c, &names));
}

TEST(DnsNameList, PointersOnlyBackwardsAndBounded) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"forward pointer", {0xC0, 0x02, 1, 'a', 0}, {}},
      {"pointer to itself", {1, 'a', 0xC0, 0x02}, {}},
      {"label past the end", {5, 'a', 'b'}, {}},
      {"stops at the first bad name", {1, 'a', 0, 9, 'b', 0}, {"a"}},
      {"empty name skipped", {0, 1, 'x', 0}, {"x"}},
      {"reserved label type", {0x40, 'a', 0}, {}},
  };
  // A chain of 17 pointers each one back: more than 16 are not followed.
  std::vector<uint8_t> chain = {1, 'z', 0};
  for (int i = 0; i < 17; ++i) {
    const uint32_t target = i == 0 ? 0 : 3 + 2 * (i - 1);
    chain.push_back(static_cast<uint8_t>(0xC0 | (target >> 8)));
    chain.push_back(static_cast<uint8_t>(target));
  }
  std::vector<std::string> chainExpected = {"z"};
  for (int i = 0; i < 16; ++i) chainExpected.push_back("z");
  cases.push_back({"pointer chain", chain, chainExpected});
  for (const Case& c : cases) {
    EXPECT_EQ(decodeDnsNameList(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected) << c.name;
  }
}

}  // namespace vpn_addresses_test
