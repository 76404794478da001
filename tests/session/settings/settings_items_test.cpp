#include "session/settings/settings_items.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "session/settings/settings_events.h"
#include "tests/fixtures/event_capture.h"

namespace settings_items_test {

namespace ev = krv::settingsev;
using Bytes = std::vector<uint8_t>;

Bytes item(uint16_t type, uint16_t id, const Bytes& data) {
  Bytes out = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(id),
               static_cast<uint8_t>(id >> 8)};
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SettingsSync, FreshMessageIsFiftyFourBytesOfZeroDigestHashAndEmptyCookie) {
  const uint8_t zero[16] = {};
  const Bytes expected = {0x03, 0, 0, 0,  // three sections
                          0x01, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0x02, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0x03, 0, 0, 0, 0x00, 0};
  EXPECT_EQ(buildSettingsSyncPayload(zero, zero, nullptr, 0), expected);
}

TEST(SettingsSync, CarriesDigestHashAndCookie) {
  uint8_t digest[16], hash[16];
  std::memset(digest, 0x22, 16);
  std::memset(hash, 0xFF, 16);
  const uint8_t cookie[3] = {'c', 'k', 0};
  Bytes expected = {0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x10, 0};
  expected.insert(expected.end(), 16, 0x22);
  expected.insert(expected.end(), {0x02, 0, 0, 0, 0x10, 0});
  expected.insert(expected.end(), 16, 0xFF);
  expected.insert(expected.end(), {0x03, 0, 0, 0, 0x03, 0, 'c', 'k', 0});
  EXPECT_EQ(buildSettingsSyncPayload(digest, hash, cookie, 3), expected);
  EXPECT_EQ(expected.size(), 54u + 3u);
}

TEST(DigestReport, TwoPassWriterGivesUserItemThenCookieItem) {
  const Bytes expected = {0x13, 0, 0, 0, 0x04, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,
                          0x01, 0, 0, 0, 0x02, 0, 0, 0, 'C',  'K'};
  EXPECT_EQ(buildDigestReportPayload(0x01020304, Bytes{'C', 'K'}), expected);
  // Without a cookie the cookie item is still there, empty.
  EXPECT_EQ(buildDigestReportPayload(7, {}).size(), 12u + 8u);
  const Bytes legacy = buildLegacyDigestPayload(0x0A, std::vector<uint8_t>(16, 0xAB).data());
  ASSERT_EQ(legacy.size(), 20u);
  EXPECT_EQ(legacy[0], 0x0A);
  EXPECT_EQ(legacy[19], 0xAB);
}

TEST(ItemWriter, AnItemThatDoesNotFitIsNotWrittenAndFailsTheWriterOnce) {
  krv::testing::EventCapture capture;
  uint8_t buffer[20];
  std::memset(buffer, 0xEE, sizeof buffer);
  SettingsItemWriter w(buffer, sizeof buffer);
  const uint8_t four[4] = {1, 2, 3, 4};
  w.put(19, 0, four, 4);  // 12 bytes
  w.put(1, 0, four, 4);   // would need 24
  w.put(1, 0, four, 1);   // 9 more: does not fit either
  EXPECT_EQ(w.size(), 12u);
  EXPECT_EQ(w.status(), kSettingsWriterOverflow);
  EXPECT_EQ(buffer[12], 0xEE);
  EXPECT_EQ(capture.count(ev::EV_ZANRPC_MISMATCHED_LENGTH), 1u);
  SettingsItemWriter measure;
  measure.put(19, 0, four, 4);
  measure.put(1, 0, four, 4);
  EXPECT_EQ(measure.size(), 24u);
}

TEST(ItemReader, TruncationAtEveryPositionEndsTheWalkAndKeepsEarlierItems) {
  const Bytes push = cat({item(1, 0, {'c', 0}), item(2, 1053, {'5', 0}), item(14, 0, Bytes(12, 1)),
                          item(10, 0, Bytes(6, 2))});
  const std::vector<size_t> boundaries = {0, 10, 20, 40, 54};
  for (size_t cut = 0; cut <= push.size(); ++cut) {
    krv::testing::EventCapture capture;
    auto copy = std::make_unique<uint8_t[]>(cut + 1);  // exact bytes; ASan catches a read past them
    std::memcpy(copy.get(), push.data(), cut);
    std::vector<uint16_t> seen;
    const Status s = settingsWalkItems(copy.get(), static_cast<uint32_t>(cut),
                                       [&](const SettingsItem& i) { seen.push_back(i.type); });
    size_t whole = 0;
    while (whole + 1 < boundaries.size() && boundaries[whole + 1] <= cut) ++whole;
    EXPECT_EQ(seen.size(), whole) << "cut " << cut;
    const bool atBoundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    EXPECT_EQ(s == kStatusSuccess, atBoundary) << "cut " << cut;
    EXPECT_EQ(capture.count(ev::EV_ZANRPC_MISMATCHED_LENGTH), atBoundary ? 0u : 1u) << "cut " << cut;
  }
}

TEST(ItemReader, AHugeClaimedLengthIsALengthError) {
  Bytes bad = item(2, 1053, {'1', 0});
  bad[7] = 0xFF;  // length 0xFF000002
  int visited = 0;
  EXPECT_EQ(settingsWalkItems(bad.data(), static_cast<uint32_t>(bad.size()), [&](const SettingsItem&) { ++visited; }),
            kStatusCheckFailed);
  EXPECT_EQ(visited, 0);
}

struct NetworkItemCase {
  const char* name;
  uint16_t type;
  Bytes data;
  bool taken;
};

TEST(NetworkItems, MinimumLengthsAndLimits) {
  const NetworkItemCase cases[] = {
      {"dns4 short", kItemDns4, Bytes(5, 0), false},
      {"dns4", kItemDns4, {0, 0, 10, 0, 0, 53}, true},
      {"dhcp 1024", kItemDhcp4, Bytes(1024, 0), true},
      {"dhcp 1025 ignored", kItemDhcp4, Bytes(1025, 0), false},
      {"dhcp6 1025 ignored", kItemDhcp6, Bytes(1025, 0), false},
      {"version short", kItemServerVersion, Bytes(11, 0), false},
      {"address4 short", kItemAddress4, Bytes(11, 0), false},
      {"address6 short", kItemAddress6, Bytes(23, 0), false},
      {"dns6 short", kItemDns6, Bytes(23, 0), false},
      {"item 20 of 3", kItemConfigValue, Bytes(3, 0), false},
      {"item 20 of 5", kItemConfigValue, Bytes(5, 0), false},
      {"item 20 of 4", kItemConfigValue, {1, 0, 0, 0}, true},
      {"unknown type", 99, Bytes(40, 0), false},
  };
  for (const NetworkItemCase& c : cases) {
    VnicConfigInfo config;
    vnicConfigClear(&config);
    PushNetworkExtras extras;
    SettingsItem i{c.type, 0, c.data.data(), static_cast<uint32_t>(c.data.size())};
    EXPECT_EQ(settingsApplyNetworkItem(i, &config, &extras), c.taken) << c.name;
  }
}

TEST(NetworkItems, AddressesDnsAndVersionLandWhereTheConfigurationKeepsThem) {
  VnicConfigInfo config;
  vnicConfigClear(&config);
  PushNetworkExtras extras;
  auto apply = [&](uint16_t type, const Bytes& d) {
    return settingsApplyNetworkItem(SettingsItem{type, 0, d.data(), static_cast<uint32_t>(d.size())}, &config,
                                    &extras);
  };
  EXPECT_TRUE(apply(kItemAddress4, {0, 0, 0, 0, 10, 9, 0, 5, 24, 0, 0, 0}));
  EXPECT_TRUE(apply(kItemAddress4, {0, 0, 0, 0, 10, 9, 1, 5, 16, 0, 0, 0}));
  Bytes v6(24, 0);
  v6[4] = 0xfd;
  v6[19] = 1;
  v6[20] = 64;
  EXPECT_TRUE(apply(kItemAddress6, v6));
  ASSERT_EQ(config.ipCount, 3u);
  EXPECT_EQ(config.ip[0].ipv4.prefix_length, 24);
  EXPECT_EQ(config.ip[1].ipv4.prefix_length, 16);
  EXPECT_TRUE(extras.hasIpv6);
  EXPECT_EQ(config.ip[2].ipv6.prefix_length, 64);
  // IPv6 DNS: a short record or a foreign family still counts, as an empty entry.
  Bytes dns6(24, 0);
  dns6[0] = 24;
  dns6[2] = 23;
  dns6[4] = 0xfd;
  dns6[19] = 0x53;
  EXPECT_TRUE(apply(kItemDns6, dns6));
  Bytes shortRecord = dns6;
  shortRecord[0] = 20;
  EXPECT_TRUE(apply(kItemDns6, shortRecord));
  Bytes foreign = dns6;
  foreign[2] = 2;
  EXPECT_TRUE(apply(kItemDns6, foreign));
  ASSERT_EQ(config.dns6Count, 3u);
  EXPECT_EQ(config.dns6[0].m_address.head.addr_family, kSilFamilyIpv6);
  EXPECT_EQ(config.dns6[0].m_address.ipv6.addr[15], 0x53);
  EXPECT_EQ(config.dns6[1].m_address.head.addr_family, kSilFamilyNone);
  EXPECT_EQ(config.dns6[2].m_address.head.addr_family, kSilFamilyNone);
  // At most eight IPv4 DNS servers.
  for (int i = 0; i < 10; ++i) apply(kItemDns4, {0, 0, 10, 0, 0, static_cast<uint8_t>(i)});
  EXPECT_EQ(config.dnsCount, 8u);
  EXPECT_EQ(config.dns[7].m_address.ipv4.addr_b[3], 7);
}

TEST(ServerVersion, CurrentAndTooOldThresholds) {
  auto record = [](uint16_t pmaj, uint16_t pmin, uint16_t vmaj, uint16_t vmin) {
    Bytes r(12, 0);
    const uint16_t f[4] = {pmaj, pmin, vmaj, vmin};
    for (int i = 0; i < 4; ++i) {
      r[2 + 2 * i] = static_cast<uint8_t>(f[i]);
      r[3 + 2 * i] = static_cast<uint8_t>(f[i] >> 8);
    }
    return r;
  };
  struct Case {
    Bytes r;
    bool current, tooOld;
  } cases[] = {
      {record(2, 7, 99, 0), false, true},   {record(2, 8, 10, 19), false, true},
      {record(2, 8, 10, 20), true, true},   {record(2, 8, 10, 80), true, false},
      {record(2, 9, 0, 0), true, false},    {record(3, 0, 0, 0), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverVersionIsCurrent(c.r.data()), c.current);
    EXPECT_EQ(serverVersionTooOld(c.r.data()), c.tooOld);
  }
}

Bytes dhcpOf(const VnicConfigInfo& c) { return Bytes(c.dhcp4Options, c.dhcp4Options + c.dhcp4OptionsLength); }

TEST(DhcpOptions, ServerIdentifierIsSynthesisedFromTheRouterOrTheVirtualAddress) {
  struct Case {
    const char* name;
    Bytes options;
    bool changes;
    Bytes expected;
  } cases[] = {
      {"router present", {3, 4, 10, 0, 0, 1, 255}, true, {3, 4, 10, 0, 0, 1, 54, 4, 10, 0, 0, 1, 255}},
      {"no router", {1, 4, 255, 255, 255, 0, 255}, true,
       {1, 4, 255, 255, 255, 0, 3, 4, 10, 9, 0, 5, 54, 4, 10, 9, 0, 5, 255}},
      {"magic cookie skipped", {99, 130, 83, 99, 0, 3, 4, 1, 2, 3, 4, 255}, true,
       {99, 130, 83, 99, 0, 3, 4, 1, 2, 3, 4, 54, 4, 1, 2, 3, 4, 255}},
      {"server identifier present", {54, 4, 1, 1, 1, 1, 255}, false, {54, 4, 1, 1, 1, 1, 255}},
      {"no end option", {3, 4, 10, 0, 0, 1}, false, {3, 4, 10, 0, 0, 1}},
      {"option runs past the end", {3, 9, 10, 0, 0, 1, 255}, false, {3, 9, 10, 0, 0, 1, 255}},
  };
  for (const Case& c : cases) {
    VnicConfigInfo config;
    vnicConfigClear(&config);
    const uint8_t vip[4] = {10, 9, 0, 5};
    config.ip[0].ipv4.address.addr_family = kSilFamilyIpv4;
    std::memcpy(config.ip[0].ipv4.address.addr_b, vip, 4);
    config.ipCount = 1;
    std::memcpy(config.dhcp4Options, c.options.data(), c.options.size());
    config.dhcp4OptionsLength = static_cast<uint32_t>(c.options.size());
    EXPECT_EQ(dhcpSynthesizeServerIdentifier(&config), c.changes) << c.name;
    EXPECT_EQ(dhcpOf(config), c.expected) << c.name;
  }
}

TEST(LegacyPush, RecordsAndItemsAreBoundedByTheMessage) {
  Bytes p = {6, 0, 0, 0, 10, 1, 2, 3, 6, 0, 0, 0, 255, 255, 0, 0};
  p.insert(p.end(), {12, 0, 0, 0});  // record C: L = 12, blob of 10 bytes
  p.insert(p.end(), 10, 0xB1);
  p.insert(p.end(), {6, 0xFF, 0, 0, 10, 0, 0, 53});           // DNS server
  p.insert(p.end(), {3, 0xFC, 1, 1, 0});                      // DHCP bytes
  Bytes version(12, 0);
  version[2] = 2;
  version[4] = 8;
  p.insert(p.end(), {12, 0xFB});
  p.insert(p.end(), version.begin(), version.end());
  VnicConfigInfo config;
  vnicConfigClear(&config);
  config.dhcp4OptionsLength = 0;
  PushNetworkExtras extras;
  LegacySettingsPush push;
  ASSERT_EQ(parseLegacySettingsPush(p.data(), static_cast<uint32_t>(p.size()), &push, &config, &extras),
            kStatusSuccess);
  EXPECT_EQ(push.blob, Bytes(10, 0xB1));
  EXPECT_EQ(config.dnsCount, 1u);
  EXPECT_EQ(config.dhcp4OptionsLength, 3u);
  EXPECT_TRUE(extras.serverVersionSet);
  // Every truncation fails cleanly without reading past the bytes.
  for (size_t cut = 0; cut < p.size(); ++cut) {
    auto copy = std::make_unique<uint8_t[]>(cut + 1);
    std::memcpy(copy.get(), p.data(), cut);
    VnicConfigInfo c2;
    vnicConfigClear(&c2);
    c2.dhcp4OptionsLength = 0;
    LegacySettingsPush out;
    PushNetworkExtras e2;
    const Status s = parseLegacySettingsPush(copy.get(), static_cast<uint32_t>(cut), &out, &c2, &e2);
    const bool wholeItemBoundary = cut == 30 || cut == 38 || cut == 43;
    EXPECT_EQ(succeeded(s), wholeItemBoundary) << cut;
  }
  // Record C with L below 2 is refused.
  Bytes badC(p.begin(), p.begin() + 16);
  badC.insert(badC.end(), {1, 0, 0, 0});
  LegacySettingsPush out;
  EXPECT_EQ(parseLegacySettingsPush(badC.data(), static_cast<uint32_t>(badC.size()), &out, &config, &extras),
            kStatusCheckFailed);
}

TEST(LegacyPush, DhcpBytesStopAt1023WhenAnItemWouldOverflow) {
  Bytes p = {6, 0, 0, 0, 10, 1, 2, 3, 6, 0, 0, 0, 255, 255, 0, 0, 2, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    p.insert(p.end(), {250, 0xFC});
    p.insert(p.end(), 250, 0x01);
  }
  VnicConfigInfo config;
  vnicConfigClear(&config);
  config.dhcp4OptionsLength = 0;
  PushNetworkExtras extras;
  LegacySettingsPush push;
  EXPECT_EQ(parseLegacySettingsPush(p.data(), static_cast<uint32_t>(p.size()), &push, &config, &extras),
            kStatusSuccess);
  EXPECT_EQ(config.dhcp4OptionsLength, 1023u);
  EXPECT_TRUE(push.blob.empty());
}

}  // namespace settings_items_test
