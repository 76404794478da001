#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/wifi_info.h"

namespace krv {
namespace {

// Properties are read and written from different threads; every read sees a
// whole value.
TEST(WifiInfoThreadsTest, PropertiesAreAtomic) {
  KRVWifiInfo info;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      info.setSsid(i % 2 ? std::string(40, 'a') : std::string(3, 'b'));
      info.setRssi(-i);
    }
    done = true;
  });
  while (!done) {
    const auto ssid = info.ssid();
    if (ssid) {
      EXPECT_TRUE(*ssid == std::string(40, 'a') || *ssid == "bbb");
    }
    (void)info.description();
    WifiInfoArchive archive;
    info.encodeWithCoder(&archive);
    (void)info.copy();
  }
  writer.join();
}

}  // namespace
}  // namespace krv
