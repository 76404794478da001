// The EAP method module's registry, log dumps, buffers, EAP header checks
// and random pool.
#include "auth/supplicant/eap_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/supplicant/eap_random.h"
#include "auth/supplicant/eap_support_events.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"

namespace eap_support_test {

using Bytes = std::vector<uint8_t>;

class EapSupportTest : public krv::testing::EngineTest {
 protected:
  void TearDown() override {
    eap_method_unregister_all();
    eap_set_debug_level(kMsgInfo);
    eap_random_set_sources({});
    eap_random_reset_pool();
    EngineTest::TearDown();
  }
};

TEST_F(EapSupportTest, EventTableIsWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::eap::kEapSupportEvents));
}

TEST_F(EapSupportTest, RegistryRefusesDuplicatesAndKeepsTheOrder) {
  EXPECT_EQ(eap_method_register(eap_method_alloc(1, 0, 13, "TLS")), 0);
  EXPECT_EQ(eap_method_register(eap_method_alloc(1, 0, 26, "MSCHAPV2")), 0);
  EXPECT_EQ(eap_method_register(eap_method_alloc(1, 0, 26, "OTHER")), -2);  // same type
  EXPECT_EQ(eap_method_register(eap_method_alloc(1, 0, 21, "TLS")), -2);    // same name
  EXPECT_EQ(eap_method_register(eap_method_alloc(2, 0, 6, "GTC")), -1);     // version
  EXPECT_EQ(eap_method_register(nullptr), -1);
  EXPECT_EQ(eap_method_register(eap_method_alloc(1, 0, 6, "GTC")), 0);
  size_t count = 0;
  const eap_method_entry* m = eap_method_list(&count);
  ASSERT_EQ(count, 3u);
  std::vector<std::string> names;
  for (; m; m = m->next) names.push_back(m->name);
  EXPECT_EQ(names, (std::vector<std::string>{"TLS", "MSCHAPV2", "GTC"}));
  uint32_t vendor = 7;
  EXPECT_EQ(eap_method_type_by_name("GTC", &vendor), 6u);
  EXPECT_EQ(vendor, 0u);
  EXPECT_EQ(eap_method_type_by_name("gtc", &vendor), 0u);
  EXPECT_NE(eap_method_get(0, 26), nullptr);
  EXPECT_EQ(eap_method_get(0, 25), nullptr);
}

TEST_F(EapSupportTest, DumpsAndLevels) {
  eap_set_debug_level(kMsgExcessive);
  Bytes data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  wpa_hexdump(kMsgDebug, "t", data.data(), data.size());
  EXPECT_EQ(std::strlen(eap_last_dump_text()), 128u * 3);
  wpa_hexdump(kMsgDebug, "t", data.data(), 0);
  EXPECT_STREQ(eap_last_dump_text(), "");
  wpa_hexdump(kMsgDebug, "t", nullptr, 4);
  EXPECT_STREQ(eap_last_dump_text(), " [NULL]");
  wpa_hexdump_secret(kMsgDebug, "t", data.data(), 16);
  EXPECT_STREQ(eap_last_dump_text(), " [REMOVED]");
  wpa_hexdump_text_secret(kMsgDebug, "t", "password", 8);
  EXPECT_STREQ(eap_last_dump_text(), " [REMOVED]");
  // At INFO, DEBUG lines and dumps do not reach the event log.
  eap_set_debug_level(kMsgInfo);
  krv::testing::EventCapture events;
  eap_debug_print(kMsgDebug, "quiet %d", 1);
  wpa_hexdump(kMsgDebug, "t", data.data(), 4);
  EXPECT_TRUE(events.withId(4149).empty());
  eap_debug_print(kMsgInfo, "loud %d", 2);
  EXPECT_EQ(events.withId(4149).size(), 1u);
}

TEST_F(EapSupportTest, BuffersGrowReserveAndRefuseOverflow) {
  wpabuf* b = wpabuf_create(4);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(wpabuf_reserve_tail(b, 3), nullptr);
  EXPECT_EQ(wpabuf_reserve_tail(b, 2), nullptr);  // past the capacity: refused, nothing stopped
  EXPECT_EQ(wpabuf_len(b), 3u);
  ASSERT_EQ(wpabuf_grow(&b, 10), 0);
  EXPECT_TRUE(wpabuf_put_data(b, "0123456789", 10));
  EXPECT_EQ(wpabuf_len(b), 13u);
  wpabuf* copy = wpabuf_clone(b);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->size, 13u);
  EXPECT_EQ(0, std::memcmp(wpabuf_head(copy) + 3, "0123456789", 10));
  wpabuf_wipe_release(copy);
  wpabuf_release(b);
  wpabuf* fresh = nullptr;
  ASSERT_EQ(wpabuf_grow(&fresh, 5), 0);
  EXPECT_EQ(fresh->size, 5u);
  wpabuf_release(fresh);
  wpabuf_release(nullptr);
}

TEST_F(EapSupportTest, HeaderChecksAndBuilder) {
  struct Case {
    const char* name;
    Bytes packet;
    uint32_t vendor, type;
    bool ok;
    size_t typeData;
  };
  const Case cases[] = {
      {"legacy type", {1, 5, 0, 7, 26, 0xAA, 0xBB}, 0, 26, true, 2},
      {"length field 3", {1, 5, 0, 3, 26}, 0, 26, false, 0},
      {"length past the bytes", {1, 5, 0, 9, 26, 0}, 0, 26, false, 0},
      {"three bytes", {1, 5, 0}, 0, 26, false, 0},
      {"other type", {1, 5, 0, 5, 6}, 0, 26, false, 0},
      {"expanded", {1, 5, 0, 13, 254, 0, 0x01, 0x37, 0, 0, 0, 9, 0xCC}, 0x137, 9, true, 1},
      {"expanded length 11", {1, 5, 0, 11, 254, 0, 0x01, 0x37, 0, 0, 0}, 0x137, 9, false, 0},
      {"expanded other vendor", {1, 5, 0, 12, 254, 0, 0x01, 0x38, 0, 0, 0, 9}, 0x137, 9, false, 0},
  };
  for (const Case& k : cases) {
    size_t length = 99;
    const uint8_t* data = eap_check_header(k.vendor, k.type, k.packet.data(), k.packet.size(), &length);
    EXPECT_EQ(data != nullptr, k.ok) << k.name;
    if (data) {
      EXPECT_EQ(length, k.typeData) << k.name;
    }
  }
  wpabuf* legacy = eap_build_message(0, 26, 2, 2, 9);
  ASSERT_NE(legacy, nullptr);
  EXPECT_EQ(Bytes(wpabuf_head(legacy), wpabuf_head(legacy) + wpabuf_len(legacy)), (Bytes{2, 9, 0, 7, 26}));
  wpabuf_release(legacy);
  wpabuf* expanded = eap_build_message(0x137, 9, 0, 2, 9);
  ASSERT_NE(expanded, nullptr);
  EXPECT_EQ(Bytes(wpabuf_head(expanded), wpabuf_head(expanded) + wpabuf_len(expanded)),
            (Bytes{2, 9, 0, 12, 254, 0, 0x01, 0x37, 0, 0, 0, 9}));
  wpabuf_release(expanded);
  const uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(eap_identifier_of(three, 3), 0);
  EXPECT_EQ(eap_type_of(three, 3), 0);
}

// Fake sources: the OS fills 0x11 (or fails), OpenSSL 0x22 (or fails).
bool gOsFails = false;
bool gCryptoFails = false;
int fakeOs(uint8_t* buffer, size_t length) {
  std::memset(buffer, 0x11, length);
  return gOsFails ? -1 : 0;
}
int fakeCrypto(uint8_t* buffer, size_t length) {
  if (gCryptoFails) return -1;
  std::memset(buffer, 0x22, length);
  return 0;
}

TEST_F(EapSupportTest, RandomPoolDrawsAndMixesItsThreeSources) {
  eap_random_set_sources({fakeOs, fakeCrypto});
  gOsFails = gCryptoFails = false;
  eap_random_reset_pool();
  uint8_t none[1] = {0x77};
  EXPECT_EQ(random_get_bytes(none, 0), 0);
  EXPECT_EQ(eap_random_counts().extractions, 0u);
  EXPECT_EQ(eap_random_counts().cryptoRequests, 0u);
  uint8_t first[17];
  EXPECT_EQ(random_get_bytes(first, sizeof first), 0);
  EXPECT_EQ(eap_random_counts().extractions, 2u);
  EXPECT_EQ(eap_random_counts().cryptoRequests, 2u);
  // The pool's part shows: the bytes are not just the two fixed sources.
  int plain = 0;
  for (uint8_t b : first) plain += b == (0x11 ^ 0x22);
  EXPECT_LT(plain, 4);
  // Two fresh pools give one sequence (the other sources fixed).
  eap_random_reset_pool();
  uint8_t again[17];
  random_get_bytes(again, sizeof again);
  EXPECT_EQ(0, std::memcmp(first, again, sizeof first));
  // The OS failing still mixes and answers -1; OpenSSL failing answers -1.
  gOsFails = true;
  EXPECT_EQ(random_get_bytes(again, sizeof again), -1);
  gOsFails = false;
  gCryptoFails = true;
  EXPECT_EQ(random_get_bytes(again, sizeof again), -1);
  gCryptoFails = false;
}

}  // namespace eap_support_test
