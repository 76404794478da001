#include "shared/wifi_info.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fake_system_info.h"

namespace krv {
namespace {

using platform::PlistValue;
using platform::WifiInterfaceFacts;

TEST(WifiInfoTest, PhyModeTexts) {
  const std::pair<int64_t, std::optional<std::string>> cases[] = {
      {0, std::nullopt}, {1, "OFDM"},     {2, "DSSS"},     {3, "ERP"},        {4, "802.11n"},
      {5, "802.11ac"},   {6, "802.11ax"}, {7, std::nullopt}, {-1, std::nullopt}, {INT64_MIN, std::nullopt}};
  for (const auto& [code, text] : cases) EXPECT_EQ(KRVWifiInfo::wifiPHYModeString(code), text) << code;
}

TEST(WifiInfoTest, SecurityTexts) {
  const char* expected[] = {"Open",     "WEP",      "WPA-PSK",       "WPA-WPA2-PSK",       "WPA2-PSK", "PSK",
                            "WEP",      "WPA-Ent",  "WPA-WPA2-Ent",  "WPA2-Ent",           "Ent",      "WPA3-Personal",
                            "WPA3-Ent", "WPA2-WPA3-Personal", "OWE", "OWE-Transition"};
  for (int64_t code = 0; code < 16; ++code) EXPECT_EQ(KRVWifiInfo::wifiAuthAlgorithmString(code), expected[code]);
  for (int64_t code : {int64_t{16}, int64_t{-1}, platform::kWifiSecurityUnknown}) {
    EXPECT_EQ(KRVWifiInfo::wifiAuthAlgorithmString(code), std::nullopt) << code;
  }
  EXPECT_TRUE(KRVWifiInfo::supportsSecureCoding());
}

WifiInterfaceFacts facts() {
  WifiInterfaceFacts f;
  f.interfaceName = "wlan0";
  f.ssid = "Corp";
  f.bssid = "00:11:22:33:44:55";
  f.hardwareAddress = "aa:bb:cc:dd:ee:ff";
  f.countryCode = "CH";
  f.security = 4;
  f.phyMode = 6;
  f.serviceActive = true;
  f.powerOn = true;
  f.rssi = -56;
  f.noiseMeasurement = -92;
  f.channel = 36;
  f.transmitRate = 866.7;
  f.transmitPower = 20;
  return f;
}

TEST(WifiInfoTest, FilledFromAnInterface) {
  const auto info = KRVWifiInfo::initWithInterface(facts());
  EXPECT_EQ(info->name(), "wlan0");
  EXPECT_EQ(info->ssid(), "Corp");
  EXPECT_TRUE(info->securityEnabled());
  EXPECT_EQ(info->securityAlgorithm(), "WPA2-PSK");
  EXPECT_EQ(info->activePHYMode(), "802.11ax");
  EXPECT_EQ(info->transmitRate(), 866);  // truncated toward zero
  EXPECT_EQ(info->channel(), 36);

  struct Case {
    int64_t security;
    bool enabled;
    std::optional<std::string> algorithm;
  };
  const Case cases[] = {{0, false, "Open"}, {platform::kWifiSecurityUnknown, false, std::nullopt},
                        {1, true, "WEP"}, {16, true, std::nullopt}};
  for (const auto& c : cases) {
    auto f = facts();
    f.security = c.security;
    const auto i = KRVWifiInfo::initWithInterface(f);
    EXPECT_EQ(i->securityEnabled(), c.enabled) << c.security;
    EXPECT_EQ(i->securityAlgorithm(), c.algorithm) << c.security;
  }
  auto f = facts();
  f.phyMode = 0;
  f.transmitRate = -1.9;
  const auto i = KRVWifiInfo::initWithInterface(f);
  EXPECT_EQ(i->activePHYMode(), std::nullopt);
  EXPECT_EQ(i->transmitRate(), -1);
}

TEST(WifiInfoTest, CoderRoundTripAndCopy) {
  const auto info = KRVWifiInfo::initWithInterface(facts());
  WifiInfoArchive archive;
  info->encodeWithCoder(&archive);
  EXPECT_EQ(archive.size(), 15u);
  EXPECT_EQ(archive.at("rssi"), PlistValue(-56));
  EXPECT_EQ(archive.at("powerOn"), PlistValue(true));
  const auto back = KRVWifiInfo::initWithCoder(archive);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->description(), info->description());
  EXPECT_EQ(back->powerOn(), info->powerOn());
  EXPECT_EQ(back->channel(), info->channel());
  EXPECT_EQ(back->activePHYMode(), info->activePHYMode());
  const auto copy = info->copy();
  EXPECT_EQ(copy->description(), info->description());
  EXPECT_EQ(copy->countryCode(), "CH");
  EXPECT_NE(copy.get(), info.get());

  // Numbers beyond 32 bits are cut on the way out.
  info->setTransmitRate((int64_t{1} << 32) + 5);
  info->setRssi(int64_t{-1} << 33);
  info->setSsid(std::nullopt);
  info->encodeWithCoder(&archive);
  EXPECT_FALSE(archive.count("ssid"));  // nil is written as nil
  const auto cut = KRVWifiInfo::initWithCoder(archive);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->transmitRate(), 5);
  EXPECT_EQ(cut->rssi(), 0);
  EXPECT_EQ(cut->ssid(), std::nullopt);
}

TEST(WifiInfoTest, DecodingMissingAndWrongKeys) {
  const auto empty = KRVWifiInfo::initWithCoder({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->powerOn());
  EXPECT_EQ(empty->rssi(), 0);
  EXPECT_EQ(empty->name(), std::nullopt);
  const auto partial = KRVWifiInfo::initWithCoder({{"rssi", -40}, {"ssid", "Home"}, {"unknown", "x"}});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->rssi(), -40);
  EXPECT_EQ(partial->ssid(), "Home");
  EXPECT_EQ(partial->channel(), 0);
  const WifiInfoArchive wrong[] = {{{"ssid", 5}},
                                   {{"powerOn", "yes"}},
                                   {{"rssi", "−40"}},
                                   {{"channel", int64_t{1} << 31}},
                                   {{"transmitPower", int64_t{INT32_MIN} - 1}}};
  for (const auto& archive : wrong) EXPECT_EQ(KRVWifiInfo::initWithCoder(archive), nullptr);
}

TEST(WifiInfoTest, Description) {
  const auto info = KRVWifiInfo::initWithInterface(facts());
  EXPECT_EQ(info->description(),
            "\tssid: Corp\n\t_bssid: 00:11:22:33:44:55\ninterfaceName: wlan0\n\tserviceActive: 1\n"
            "\thardwareAddress: aa:bb:cc:dd:ee:ff\n\tcountryCode: CH\n\trssi: -56\n\tnoiseMeasurement: -92\n"
            "\ttransmitRate: 866\n\ttransmitPower: 20\tsecurityEnabled: 1\n\tsecurityAlgorithm: WPA2-PSK\n");
  EXPECT_EQ(KRVWifiInfo().description(),
            "\tssid: \n\t_bssid: \ninterfaceName: \n\tserviceActive: 0\n\thardwareAddress: \n\tcountryCode: \n"
            "\trssi: 0\n\tnoiseMeasurement: 0\n\ttransmitRate: 0\n\ttransmitPower: 0\tsecurityEnabled: 0\n"
            "\tsecurityAlgorithm: \n");
}

class RecordingSource final : public WifiInfoSource {
 public:
  std::shared_ptr<KRVWifiInfo> getWifiInfoForInterfaceName(const std::string& name) override {
    asked.push_back(name);
    return name == "wlan0" ? KRVWifiInfo::initWithInterface(facts()) : nullptr;
  }
  std::vector<std::string> asked;
};

TEST(WifiInfoTest, RecordsComeFromTheInstalledSource) {
  EXPECT_EQ(wifiInfoForInterface("wlan0"), nullptr);  // nothing installed
  auto source = std::make_shared<RecordingSource>();
  setWifiInfoSource(source);
  const auto info = wifiInfoForInterface("wlan0");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ssid(), "Corp");
  EXPECT_EQ(wifiInfoForInterface("eth0"), nullptr);
  EXPECT_EQ(wifiInfoForInterface("wl\xFF"), nullptr);  // not UTF-8: not asked
  EXPECT_EQ(wifiInfoForInterface(nullptr), nullptr);
  EXPECT_EQ(source->asked, (std::vector<std::string>{"wlan0", "eth0"}));
  setWifiInfoSource(nullptr);
}

TEST(WifiInfoTest, BluetoothInterfaceName) {
  krv::testing::FakeSystemInfoScope scope;
  EXPECT_EQ(copyBluetoothInterfaceName(), std::nullopt);
  scope.info->bluetooth = "bnep0";
  EXPECT_EQ(copyBluetoothInterfaceName(), "bnep0");
}

}  // namespace
}  // namespace krv
