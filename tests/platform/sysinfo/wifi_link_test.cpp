#include "platform/sysinfo/wifi_link.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include "platform/sysinfo/netlink_messages.h"

namespace krv::platform {
namespace {

// Attribute payloads built by hand.
struct Attributes {
  std::vector<uint8_t> bytes;
  template <typename T>
  Attributes& value(uint16_t type, T v) {
    appendNetlinkAttribute(&bytes, type, &v, sizeof v);
    return *this;
  }
  Attributes& raw(uint16_t type, std::vector<uint8_t> data) {
    appendNetlinkAttribute(&bytes, type, data.data(), data.size());
    return *this;
  }
  Attributes& nested(uint16_t type, const Attributes& inner) { return raw(type | NLA_F_NESTED, inner.bytes); }
};

TEST(WifiLinkTest, ChannelsAndPower) {
  const std::pair<uint32_t, int64_t> channels[] = {{2412, 1},  {2437, 6},    {2472, 13},  {2484, 14}, {5180, 36},
                                                    {5825, 165}, {5955, 1},  {6415, 93},  {58320, 1}, {900, 0},
                                                    {4000, 0}};
  for (const auto& [f, c] : channels) EXPECT_EQ(wifiChannelOfFrequency(f), c) << f;
  EXPECT_EQ(wifiMilliwattsOfLevel(2000), 100);  // 20 dBm
  EXPECT_EQ(wifiMilliwattsOfLevel(0), 1);
  EXPECT_EQ(wifiMilliwattsOfLevel(1500), 32);
}

TEST(WifiLinkTest, InterfaceAttributes) {
  WifiInterfaceFacts facts;
  uint32_t frequency = 0;
  const auto a = Attributes()
                     .value<uint32_t>(NL80211_ATTR_IFINDEX, 3)
                     .raw(NL80211_ATTR_SSID, {'C', 'o', 'r', 'p'})
                     .value<uint32_t>(NL80211_ATTR_WIPHY_FREQ, 5180)
                     .value<int32_t>(NL80211_ATTR_WIPHY_TX_POWER_LEVEL, 2000);
  ASSERT_TRUE(readWifiInterfaceAttributes(a.bytes, &facts, &frequency));
  EXPECT_EQ(facts.ssid, "Corp");
  EXPECT_EQ(frequency, 5180u);
  EXPECT_EQ(facts.channel, 36);
  EXPECT_EQ(facts.transmitPower, 100);

  WifiInterfaceFacts other;
  ASSERT_TRUE(readWifiInterfaceAttributes(Attributes().raw(NL80211_ATTR_SSID, {0xFF, 0xFE}).bytes, &other, &frequency));
  EXPECT_EQ(other.ssid, std::nullopt);  // not UTF-8
  EXPECT_FALSE(readWifiInterfaceAttributes(Attributes().raw(NL80211_ATTR_WIPHY_FREQ, {1, 2}).bytes, &other, &frequency));
  auto cut = a.bytes;
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(readWifiInterfaceAttributes(cut, &other, &frequency));
}

TEST(WifiLinkTest, StationAttributes) {
  struct Case {
    const char* what;
    Attributes rate;
    uint32_t frequency;
    double mbits;
    int64_t phy;
  };
  const Case cases[] = {
      {"HE", Attributes().value<uint32_t>(NL80211_RATE_INFO_BITRATE32, 8667).value<uint8_t>(NL80211_RATE_INFO_HE_MCS, 9),
       5180, 866.7, 6},
      {"VHT", Attributes().value<uint16_t>(NL80211_RATE_INFO_BITRATE, 4333).value<uint8_t>(NL80211_RATE_INFO_VHT_MCS, 9),
       5180, 433.3, 5},
      {"HT", Attributes().value<uint32_t>(NL80211_RATE_INFO_BITRATE32, 1440).value<uint8_t>(NL80211_RATE_INFO_MCS, 15),
       2437, 144.0, 4},
      {"legacy 5 GHz", Attributes().value<uint16_t>(NL80211_RATE_INFO_BITRATE, 540), 5180, 54.0, 1},
      {"legacy 2.4 GHz OFDM", Attributes().value<uint16_t>(NL80211_RATE_INFO_BITRATE, 540), 2437, 54.0, 3},
      {"legacy 2.4 GHz DSSS", Attributes().value<uint16_t>(NL80211_RATE_INFO_BITRATE, 110), 2437, 11.0, 2},
  };
  for (const auto& c : cases) {
    WifiInterfaceFacts facts;
    const auto info = Attributes().value<int8_t>(NL80211_STA_INFO_SIGNAL, -61).nested(NL80211_STA_INFO_TX_BITRATE, c.rate);
    const auto a = Attributes().raw(NL80211_ATTR_MAC, {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}).nested(NL80211_ATTR_STA_INFO, info);
    ASSERT_TRUE(readWifiStationAttributes(a.bytes, c.frequency, &facts)) << c.what;
    EXPECT_EQ(facts.bssid, "00:11:22:aa:bb:cc") << c.what;
    EXPECT_EQ(facts.rssi, -61) << c.what;
    EXPECT_DOUBLE_EQ(facts.transmitRate, c.mbits) << c.what;
    EXPECT_EQ(facts.phyMode, c.phy) << c.what;
  }
  WifiInterfaceFacts facts;
  EXPECT_FALSE(readWifiStationAttributes(Attributes().raw(NL80211_ATTR_MAC, {1, 2, 3}).bytes, 2437, &facts));
  const auto badInner = Attributes().raw(NL80211_ATTR_STA_INFO, {8, 0, 7, 0});  // claims 8 bytes, has 4
  EXPECT_FALSE(readWifiStationAttributes(badInner.bytes, 2437, &facts));
}

TEST(WifiLinkTest, RegulatoryCountry) {
  WifiInterfaceFacts facts;
  ASSERT_TRUE(readWifiRegulatoryAttributes(Attributes().raw(NL80211_ATTR_REG_ALPHA2, {'0', '0', 0}).bytes, &facts));
  EXPECT_EQ(facts.countryCode, std::nullopt);  // the world domain names no country
  ASSERT_TRUE(readWifiRegulatoryAttributes(Attributes().raw(NL80211_ATTR_REG_ALPHA2, {'C', 'H', 0}).bytes, &facts));
  EXPECT_EQ(facts.countryCode, "CH");
}

TEST(WifiLinkTest, MachineWithoutThatInterface) {
  WifiInterfaceFacts facts;
  (void)queryWifiLink(0x7FFFFFF0u, &facts);  // no such interface: whatever the kernel says, nothing is filled
  EXPECT_EQ(facts.ssid, std::nullopt);
  EXPECT_EQ(facts.bssid, std::nullopt);
}

TEST(NetlinkMessagesTest, AttributesAndMessagesAreBoundsChecked) {
  std::vector<uint8_t> bytes;
  const uint32_t v = 7;
  appendNetlinkAttribute(&bytes, 1, &v, 4);
  appendNetlinkAttribute(&bytes, 2 | NLA_F_NESTED, "ab", 2);
  EXPECT_EQ(bytes.size(), 16u);
  std::vector<uint16_t> types;
  ASSERT_TRUE(forEachNetlinkAttribute(bytes, [&](uint16_t type, std::span<const uint8_t>) { types.push_back(type); }));
  EXPECT_EQ(types, (std::vector<uint16_t>{1, 2}));
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    if (cut == 8 || cut >= 14) continue;  // whole attributes (the last one's padding may be left off)
    EXPECT_FALSE(forEachNetlinkAttribute(std::span(bytes).first(cut), [](uint16_t, std::span<const uint8_t>) {}))
        << cut;
  }
  std::vector<uint8_t> message(16, 0);
  message[0] = 20;  // longer than the datagram
  EXPECT_FALSE(forEachNetlinkMessage(message, [](const NetlinkMessage&) { return true; }));
  message[0] = 15;  // shorter than a header
  EXPECT_FALSE(forEachNetlinkMessage(message, [](const NetlinkMessage&) { return true; }));
  message[0] = 16;
  int seen = 0;
  EXPECT_TRUE(forEachNetlinkMessage(message, [&](const NetlinkMessage& m) {
    ++seen;
    return m.body.empty();
  }));
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace krv::platform
