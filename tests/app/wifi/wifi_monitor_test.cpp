// The Wi-Fi monitor's cache: refreshes of entries without a transmit rate,
// event refreshes while monitoring, the start and stop sequences, copies, and
// the kernel's source for an interface that is not Wi-Fi.
#include "app/wifi/wifi_monitor.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fake_wifi_event_source.h"

namespace wifi_monitor_test {

using krv::KRVWifiInfo;
using krv::app::KRVWifiMonitor;

std::shared_ptr<KRVWifiInfo> record(const char* ssid, int64_t rate) {
  auto info = std::make_shared<KRVWifiInfo>();
  info->setSsid(ssid);
  info->setTransmitRate(rate);
  return info;
}

class WifiMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<krv::testing::FakeWifiEventSource> source_ = std::make_shared<krv::testing::FakeWifiEventSource>();
  KRVWifiMonitor monitor_{source_};
};

TEST_F(WifiMonitorTest, AnEntryWithoutARateIsRefreshedAtEveryQuery) {
  source_->set("wlan0", record("corp", 0));
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("wlan0")->ssid(), "corp");
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("wlan0")->ssid(), "corp");
  EXPECT_EQ(source_->lookups["wlan0"], 2);
  source_->set("wlan0", record("corp", 300));
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("wlan0")->transmitRate(), 300);
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("wlan0")->transmitRate(), 300);
  EXPECT_EQ(source_->lookups["wlan0"], 3) << "a rate in the cache answers without a lookup";
  // An interface that is not Wi-Fi, or gone: none, or the old entry.
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("lo"), nullptr);
  source_->interfaces.clear();
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("wlan0")->ssid(), "corp");
}

TEST_F(WifiMonitorTest, TheReturnedRecordIsACopy) {
  source_->set("wlan0", record("corp", 300));
  monitor_.wifiInfoForInterfaceName("wlan0")->setSsid("changed");
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("wlan0")->ssid(), "corp");
}

TEST_F(WifiMonitorTest, StartStopAndEvents) {
  monitor_.stopMonitoring();  // without a start: harmless
  EXPECT_EQ(source_->stops, 1);
  monitor_.startMonitoring();
  using krv::app::WifiEventType;
  const std::vector<WifiEventType> order = {krv::app::kWifiEventPower, krv::app::kWifiEventSsid,
                                            krv::app::kWifiEventBssid, krv::app::kWifiEventLink,
                                            krv::app::kWifiEventLinkQuality, krv::app::kWifiEventMode,
                                            krv::app::kWifiEventCountryCode};
  EXPECT_EQ(source_->started, order);
  EXPECT_EQ(source_->delegate(), &monitor_);
  monitor_.startMonitoring();
  EXPECT_EQ(source_->started.size(), order.size()) << "a second start does nothing";

  source_->set("wlan0", record("first", 300));
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("wlan0")->ssid(), "first");
  source_->set("wlan0", record("second", 300));
  source_->play(krv::app::kWifiEventSsid, "wlan0");
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("wlan0")->ssid(), "second");

  monitor_.stopMonitoring();
  EXPECT_EQ(source_->delegate(), nullptr);
  EXPECT_EQ(monitor_.wifiInfoForInterfaceName("wlan0")->ssid(), "second") << "the cache outlives monitoring";
}

TEST_F(WifiMonitorTest, AFailedRegistrationStopsMonitoring) {
  source_->failAt = krv::app::kWifiEventLink;
  monitor_.startMonitoring();
  EXPECT_EQ(source_->started.size(), 4u);
  EXPECT_EQ(source_->stops, 1);
  EXPECT_EQ(source_->delegate(), nullptr);
}

TEST(Nl80211WifiSourceTest, AnInterfaceThatIsNotWifiHasNoRecord) {
  const auto source = krv::app::nl80211WifiEventSource();
  EXPECT_EQ(source->interfaceWithName("lo"), nullptr);
  EXPECT_EQ(source->interfaceWithName("no-such-if0"), nullptr);
  KRVWifiMonitor monitor(source);
  EXPECT_EQ(monitor.wifiInfoForInterfaceName("lo"), nullptr);
  // Monitoring starts where the kernel has nl80211 and stops cleanly either way.
  monitor.startMonitoring();
  monitor.stopMonitoring();
  EXPECT_EQ(source->delegate(), nullptr);
}

}  // namespace wifi_monitor_test
