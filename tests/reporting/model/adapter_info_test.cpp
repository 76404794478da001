// Adapter records from a synthetic copy of the roaming table, the Wi-Fi
// details and the interface catalogue, and byte counts from the
// interface-address list.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "net/roam/roam_table.h"
#include "reporting/model/adapter_info.h"
#include "shared/wifi_info.h"
#include "tests/fixtures/fake_interface_catalogue.h"
#include "tests/fixtures/fake_wifi_facade.h"

namespace krv::reporting {
namespace {

tagSIL_NETADDRESS_GENERIC ipv4Entry(const char* text, uint8_t prefix = 24) {
  tagSIL_NETADDRESS_GENERIC a{};
  a.ipv4.address.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, text, a.ipv4.address.addr_b);
  a.ipv4.prefix_length = prefix;
  return a;
}

tagSIL_NETADDRESS_GENERIC ipv6Entry(const char* text, uint32_t scope, uint8_t prefix = 64) {
  tagSIL_NETADDRESS_GENERIC a{};
  a.ipv6.address.addr_family = kSilFamilyIpv6;
  inet_pton(AF_INET6, text, a.ipv6.address.addr);
  a.ipv6.address.scope_id = scope;
  a.ipv6.prefix_length = prefix;
  return a;
}

SilSockAddress localOf(const tagSIL_NETADDRESS_GENERIC& entry) {
  SilSockAddress local{};
  std::memcpy(&local.m_address, &entry.sock, sizeof local.m_address);
  local.m_address.ipv4.port = htons(51000);
  return local;
}

// A roaming table under construction: records appended one by one.
class RoamTableBuilder {
 public:
  RoamInterface& add(const std::u16string& name, uint32_t index, uint32_t flags = 0) {
    records_.emplace_back();
    RoamInterface& r = records_.back();
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.adapter.interfaceName, name.data(), name.size() * sizeof(char16_t));
    r.adapter.ifIndex = index;
    r.adapter.flags = flags;
    r.adapter.linkMtu = 1500;
    return r;
  }
  static void address(RoamInterface& r, const tagSIL_NETADDRESS_GENERIC& a) {
    r.adapter.addresses[r.adapter.addressCount++].address = a;
  }
  std::vector<uint8_t> bytes(std::optional<uint32_t> claimedCount = std::nullopt) const {
    std::vector<uint8_t> out(roamTableSize(records_.size()));
    const uint32_t count = claimedCount.value_or(static_cast<uint32_t>(records_.size()));
    std::memcpy(out.data(), &count, sizeof count);
    if (!records_.empty()) std::memcpy(out.data() + 8, records_.data(), records_.size() * sizeof(RoamInterface));
    return out;
  }

 private:
  std::vector<RoamInterface> records_;
};

std::vector<std::string> namesOf(const std::vector<KRVAdapterInfo>& adapters) {
  std::vector<std::string> names;
  for (const auto& a : adapters) names.push_back(a.name);
  return names;
}

TEST(RoamTableWalkTest, SkipsTunnelLoopbackUtunAndExcludedNames) {
  RoamTableBuilder table;
  table.add(u"utun3", 20, kAdapterFlagTunnel);
  table.add(u"lo0", 1, kAdapterFlagLoopback);
  table.add(u"utun4", 21, kAdapterFlagUtun);
  EXPECT_TRUE(KRVAdapterInfo::adaptersFromRoamTableBlock(table.bytes(), nullptr).empty());
  for (const char16_t* name : {u"bridge0", u"ap1", u"awdl0", u"llw0", u"en5", u"", u"P2P0", u"3xhc7"}) table.add(name, 30);
  EXPECT_EQ(namesOf(KRVAdapterInfo::adaptersFromRoamTableBlock(table.bytes(), nullptr)),
            (std::vector<std::string>{"llw0", "en5", ""}));
  EXPECT_TRUE(KRVAdapterInfo::excludeAdapter(std::nullopt));
  EXPECT_FALSE(KRVAdapterInfo::excludeAdapter(std::string("en0")));
}

TEST(RoamTableWalkTest, FieldsFromTheRecord) {
  RoamTableBuilder table;
  RoamInterface& wifi = table.add(u"en0", 5, kAdapterFlagWifi);
  wifi.rank = 1;
  wifi.adapter.linkMtu = 9000;
  const std::u16string ssid = u"Caf\u00e9 \U0001F600";
  std::memcpy(wifi.ssid, ssid.data(), ssid.size() * sizeof(char16_t));
  wifi.ssidLength = static_cast<uint32_t>(ssid.size());
  const uint8_t bssid[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::memcpy(wifi.bssid, bssid, 6);
  wifi.bssidLength = 6;
  RoamTableBuilder::address(wifi, ipv4Entry("10.0.0.5"));
  RoamTableBuilder::address(wifi, ipv6Entry("fe80::1", 4));
  RoamTableBuilder::address(wifi, ipv6Entry("2001:db8::5", 0));
  RoamInterface& cell = table.add(u"pdp_ip0", 7, kAdapterFlagCellular | kAdapterFlagWifi);
  cell.bssidLength = 7;  // beyond the field: no BSSID
  cell.ssidLength = 1000;  // beyond the field: cut to it
  table.add(u"en1", 6).bssidLength = 0;

  const auto adapters = KRVAdapterInfo::adaptersFromRoamTableBlock(table.bytes(), nullptr);
  ASSERT_EQ(adapters.size(), 3u);
  const KRVAdapterInfo& a = adapters[0];
  EXPECT_EQ(a.name, "en0");
  EXPECT_EQ(a.interfaceIndex, 5u);
  EXPECT_EQ(a.mtu, 9000);
  EXPECT_EQ(a.rank, 1u);
  EXPECT_EQ(a.adapterType, kAdapterTypeWifi);
  EXPECT_EQ(a.sil_if_flags, kAdapterFlagWifi);
  EXPECT_EQ(a.ssid, "Caf\u00e9 \U0001F600");
  EXPECT_EQ(a.bssid, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(a.ipv4Addresses, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(a.ipv6Addresses, (std::vector<std::string>{"fe80::1%4", "2001:db8::5"}));
  EXPECT_FALSE(a.isTessaruAdapter);
  EXPECT_EQ(adapters[1].adapterType, kAdapterTypeCellular);
  EXPECT_FALSE(adapters[1].bssid);
  EXPECT_TRUE(adapters[1].ssid);
  EXPECT_EQ(adapters[2].adapterType, kAdapterTypeWired);
  EXPECT_FALSE(adapters[2].bssid);
  EXPECT_FALSE(adapters[2].ssid);
  EXPECT_EQ(a.description(),
            "en0 [idx=5] flags=32 (Wifi), ssid=Caf\u00e9 \U0001F600, ipv4=[10.0.0.5], ipv6=[fe80::1%4, 2001:db8::5], "
            "MAC=(null), dispName=(null)");
}

TEST(RoamTableWalkTest, FirstAdapterHoldingTheLocalAddressCarriesTheTunnel) {
  RoamTableBuilder table;
  RoamTableBuilder::address(table.add(u"en0", 5), ipv4Entry("10.0.0.5"));
  RoamTableBuilder::address(table.add(u"en1", 6), ipv4Entry("10.0.0.5"));
  RoamTableBuilder::address(table.add(u"en2", 7), ipv6Entry("fe80::7", 7));
  const auto marked = [&](const SilSockAddress* local) {
    std::vector<bool> flags;
    for (const auto& a : KRVAdapterInfo::adaptersFromRoamTableBlock(table.bytes(), local)) flags.push_back(a.isTessaruAdapter);
    return flags;
  };
  const SilSockAddress v4 = localOf(ipv4Entry("10.0.0.5"));
  EXPECT_EQ(marked(&v4), (std::vector<bool>{true, false, false}));
  const SilSockAddress none{};
  EXPECT_EQ(marked(&none), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(marked(nullptr), (std::vector<bool>{false, false, false}));
  const struct {
    uint32_t localScope;
    bool matches;
  } scopes[] = {{0, true}, {7, true}, {8, false}};
  for (const auto& s : scopes) {
    const SilSockAddress v6 = localOf(ipv6Entry("fe80::7", s.localScope));
    EXPECT_EQ(marked(&v6), (std::vector<bool>{false, false, s.matches})) << s.localScope;
  }
}

TEST(RoamTableWalkTest, TakesTheBytesGivenNotTheCountClaimed) {
  RoamTableBuilder table;
  table.add(u"en0", 5);
  table.add(u"en1", 6);
  std::vector<uint8_t> bytes = table.bytes(1000);
  EXPECT_EQ(KRVAdapterInfo::adaptersFromRoamTableBlock(bytes, nullptr).size(), 2u);
  bytes.resize(bytes.size() - 1);  // the second record cut short
  EXPECT_EQ(namesOf(KRVAdapterInfo::adaptersFromRoamTableBlock(bytes, nullptr)), std::vector<std::string>{"en0"});
  bytes.resize(7);
  EXPECT_TRUE(KRVAdapterInfo::adaptersFromRoamTableBlock(bytes, nullptr).empty());
  EXPECT_EQ(KRVAdapterInfo::adaptersFromRoamTableBlock(table.bytes(1), nullptr).size(), 1u);
  // A name field without its terminator ends at the field's end.
  RoamTableBuilder full;
  full.add(std::u16string(kAdapterNameUnits, u'e'), 9);
  EXPECT_EQ(KRVAdapterInfo::adaptersFromRoamTableBlock(full.bytes(), nullptr).at(0).name.size(), kAdapterNameUnits);
}

TEST(AdapterDetailsTest, WifiDetailsThenTheCatalogueWhoseEthernetTypeWins) {
  testing::FakeWifiFacade wifi;
  testing::FakeInterfaceCatalogue catalogue;
  auto info = std::make_shared<KRVWifiInfo>();
  info->setRssi(-61);
  info->setChannel(149);
  info->setActivePHYMode(std::string("802.11ax"));
  info->setPowerOn(true);
  info->setSecurityEnabled(true);
  info->setSecurityAlgorithm(std::string("WPA3-Personal"));
  wifi.setInfo("en0", info);
  wifi.setInfo("en7", std::make_shared<KRVWifiInfo>());
  catalogue.setInterfaces(std::vector<platform::CatalogueInterface>{
      {"en0", "Wi-Fi", "a0:b1:c2:d3:e4:f5", false},
      {"en7", "USB 10/100 LAN", "02:00:00:00:00:07", true},
      {"", "nameless", "ff:ff:ff:ff:ff:ff", true}});

  std::vector<KRVAdapterInfo> adapters(3);
  adapters[0].name = "en0";
  adapters[0].adapterType = kAdapterTypeCellular;
  adapters[1].name = "en7";
  adapters[1].adapterType = kAdapterTypeWired;
  adapters[2].name = "en9";
  adapters[2].adapterType = kAdapterTypeWired;
  KRVAdapterInfo::appendWifiData(adapters);
  KRVAdapterInfo::appendExtendedData(adapters);

  EXPECT_EQ(adapters[0].adapterType, kAdapterTypeWifi);
  EXPECT_EQ(adapters[0].rssi, -61);
  EXPECT_EQ(adapters[0].channel, 149);
  EXPECT_EQ(adapters[0].wifiPhysicalLayerMode, "802.11ax");
  EXPECT_TRUE(adapters[0].powerOn);
  EXPECT_TRUE(adapters[0].wifiSecurityEnabled);
  EXPECT_EQ(adapters[0].wifiAuthAlgorithm, "WPA3-Personal");
  EXPECT_EQ(adapters[0].displayName, "Wi-Fi");
  EXPECT_EQ(adapters[0].macAddress, "a0:b1:c2:d3:e4:f5");
  EXPECT_EQ(adapters[1].adapterType, kAdapterTypeWired);  // Wi-Fi details, but the catalogue says Ethernet
  EXPECT_EQ(adapters[1].displayName, "USB 10/100 LAN");
  EXPECT_FALSE(adapters[2].displayName);
  EXPECT_FALSE(adapters[2].macAddress);

  catalogue.setInterfaces(std::nullopt);
  std::vector<KRVAdapterInfo> untouched(1);
  untouched[0].name = "en0";
  KRVAdapterInfo::appendExtendedData(untouched);
  EXPECT_FALSE(untouched[0].displayName);
}

TEST(AdapterByteCountsTest, OneRecordPerEntryWithCountersOnLinksOnly) {
  testing::FakeInterfaceCatalogue catalogue;
  catalogue.setAddresses(std::vector<platform::InterfaceAddressEntry>{
      {"eth0", 2, true, 4000000000u, 17}, {"eth0", 2, false, 0, 0}, {"eth0", 2, false, 0, 0}, {"lo", 1, true, 5, 5}});
  const auto counts = KRVAdapterInfo::adapterByteCounts();
  ASSERT_EQ(counts.size(), 4u);
  EXPECT_EQ(counts[0].index, 2u);
  EXPECT_EQ(counts[0].sent, 4000000000u);
  EXPECT_EQ(counts[0].recv, 17u);
  EXPECT_EQ(counts[1].index, 2u);
  EXPECT_EQ(counts[1].sent, 0u);
  EXPECT_EQ(counts[2].recv, 0u);
  EXPECT_EQ(counts[3].index, 1u);
  catalogue.setAddresses(std::nullopt);
  EXPECT_TRUE(KRVAdapterInfo::adapterByteCounts().empty());
  const KRVAdapterByteCounts fresh(9);
  EXPECT_EQ(fresh.index, 9u);
  EXPECT_EQ(fresh.sent + fresh.recv, 0u);
}

}  // namespace
}  // namespace krv::reporting
