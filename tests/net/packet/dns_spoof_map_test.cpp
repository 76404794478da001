#include "net/packet/dns_spoof_map.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_spoof_address_source.h"

namespace {

using krv::testing::FakeSpoofAddressSource;

uint32_t v4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}
std::string text(uint32_t address) {
  char buffer[INET_ADDRSTRLEN];
  in_addr a{address};
  return inet_ntop(AF_INET, &a, buffer, sizeof buffer);
}
tagSIL_NETADDRESS_GENERIC prefix(const char* address, uint8_t length) { return silNetIpv4Prefix(v4(address), length); }

class DnsSpoofMapTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    source_.addresses = {prefix("100.64.1.5", 16), prefix("192.168.1.10", 24)};
  }
  void TearDown() override {
    map_.reset();  // before the heaps are checked
    EngineTest::TearDown();
  }
  DnsSpoofAddressMap& map() {
    if (!map_) map_ = std::make_unique<DnsSpoofAddressMap>(prefix("100.64.0.0", 10), &source_);
    return *map_;
  }
  // Maps a real address and returns the substitute's text ("" when none).
  std::string mapped(const char* real) {
    uint32_t a = v4(real);
    return map().mapAddress(a) ? text(a) : "";
  }
  std::string lookup(const char* substitute) {
    uint32_t a = v4(substitute);
    return map().addressMapLookup(a) ? text(a) : "";
  }

  FakeSpoofAddressSource source_;
  std::unique_ptr<DnsSpoofAddressMap> map_;
};

TEST_F(DnsSpoofMapTest, WindowIsTheLast256AddressesOfTheRange) {
  EXPECT_EQ(text(map().window().ipv4.address.addr), "100.127.255.0");
  EXPECT_EQ(silNetPrefixLength(map().window()), 24);
  EXPECT_EQ(source_.callback, &DnsSpoofAddressMap::onAdapterChange);
  EXPECT_EQ(source_.context, map_.get());
  map_.reset();
  EXPECT_EQ(source_.callback, nullptr);  // unregistered

  DnsSpoofAddressMap small(prefix("10.0.0.0", 16), &source_);
  EXPECT_EQ(text(small.window().ipv4.address.addr), "10.0.255.0");
}

TEST_F(DnsSpoofMapTest, CollidingAddressesGetSubstitutes) {
  EXPECT_EQ(mapped("100.64.7.7"), "100.127.255.1");
  EXPECT_EQ(mapped("100.64.8.8"), "100.127.255.2");
  EXPECT_EQ(mapped("192.168.1.77"), "100.127.255.3");
  EXPECT_EQ(mapped("100.64.7.7"), "100.127.255.1");  // the same mapping again
  EXPECT_EQ(mapped("8.8.8.8"), "");                  // no local subnet, no mapping

  EXPECT_EQ(lookup("100.127.255.2"), "100.64.8.8");
  EXPECT_EQ(lookup("100.127.255.0"), "");  // the window's own address
  EXPECT_EQ(lookup("100.128.0.0"), "");    // window + 256
  EXPECT_EQ(lookup("100.127.255.4"), "");  // never used
  EXPECT_EQ(lookup("100.127.254.255"), "");

  uint32_t a = v4("192.168.1.77");
  ASSERT_TRUE(map().findSpoofAddress(a));
  EXPECT_EQ(text(a), "100.127.255.3");
  a = v4("192.168.1.78");
  EXPECT_FALSE(map().findSpoofAddress(a));
  EXPECT_EQ(text(a), "192.168.1.78");  // unchanged
}

TEST_F(DnsSpoofMapTest, TheLeastRecentlyUsedSlotIsReused) {
  for (int i = 1; i <= 255; ++i) {
    const std::string real = "100.64.0." + std::to_string(i);
    ASSERT_EQ(mapped(real.c_str()), "100.127.255." + std::to_string(i));
  }
  // Slot 1 is used again (most recent); a lookup does not count as use.
  uint32_t a = v4("100.64.0.1");
  ASSERT_TRUE(map().findSpoofAddress(a));
  EXPECT_EQ(lookup("100.127.255.2"), "100.64.0.2");
  // The 256th distinct address takes slot 2, the least recently used.
  EXPECT_EQ(mapped("100.64.1.1"), "100.127.255.2");
  EXPECT_EQ(lookup("100.127.255.2"), "100.64.1.1");
  a = v4("100.64.0.2");
  EXPECT_FALSE(map().findSpoofAddress(a));  // its previous owner lost it
  EXPECT_EQ(mapped("100.64.1.2"), "100.127.255.3");
  EXPECT_EQ(mapped("100.64.0.1"), "100.127.255.1");
}

TEST_F(DnsSpoofMapTest, NoLocalAddressInTheRange) {
  source_.addresses = {prefix("192.168.1.10", 24)};
  EXPECT_EQ(mapped("192.168.1.20"), "");
}

TEST_F(DnsSpoofMapTest, RefreshFollowsTheInterfaces) {
  EXPECT_EQ(mapped("100.64.7.7"), "100.127.255.1");
  const int reads = source_.reads;
  source_.notify(0x2);  // routes only
  EXPECT_EQ(source_.reads, reads);

  // An interface inside the window: every substitute is forgotten.
  source_.addresses.push_back(prefix("100.127.255.9", 24));
  source_.notify(0x1);
  EXPECT_GT(source_.reads, reads);
  EXPECT_EQ(lookup("100.127.255.1"), "");
  uint32_t a = v4("100.64.7.7");
  EXPECT_FALSE(map().findSpoofAddress(a));
  // The range is still in use by 100.64.1.5/16: a new table starts over.
  EXPECT_EQ(mapped("100.64.9.9"), "100.127.255.1");

  // No table to read: the previous state stays.
  source_.failure = kStatusFail;
  source_.notify(0x3);
  EXPECT_EQ(lookup("100.127.255.1"), "100.64.9.9");

  // The interface in the range goes away: nothing collides any more.
  source_.failure = kStatusSuccess;
  source_.addresses = {prefix("192.168.1.10", 24)};
  source_.notify(0x1);
  EXPECT_EQ(mapped("100.64.10.10"), "");
  a = v4("100.64.9.9");
  EXPECT_TRUE(map().findSpoofAddress(a));  // existing mappings stay usable
}

}  // namespace
