#include "config/certname/platform_strings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>

namespace {

using krv::platform::PlistValue;

TEST(PlatformStringsTest, StringToWideCopiesOnlyWhenTheTerminatorFits) {
  const std::string text = "h\xC3\xA9llo";  // 5 characters, 5 units
  char16_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  uint32_t count = 5;
  EXPECT_EQ(cfStringToWide(&text, buffer, &count), kStatusSuccess);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(buffer[0], u'#');
  count = 6;
  EXPECT_EQ(cfStringToWide(&text, buffer, &count), kStatusSuccess);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(std::u16string(buffer), u"h\u00E9llo");
  count = 0;
  EXPECT_EQ(cfStringToWide(&text, nullptr, &count), kStatusSuccess);
  EXPECT_EQ(count, 6u);
  count = 9;
  EXPECT_EQ(cfStringToWide(nullptr, buffer, &count), kStatusNoMemory);
  EXPECT_EQ(count, 0u);
  const std::string invalid = "\xFF";
  count = 9;
  EXPECT_EQ(cfStringToWide(&invalid, buffer, &count), kStatusNoMemory);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(cfStringToWideN(&text, buffer, 3), kStatusSuccess);
}

TEST(PlatformStringsTest, WideToString) {
  std::string out = "old";
  EXPECT_EQ(wideToCFString(u"", &out), kStatusSuccess);
  EXPECT_EQ(out, "");
  EXPECT_EQ(wideToCFString(nullptr, &out), kStatusInvalidArg);
  const char16_t unpaired[] = {0xD800, 0};
  EXPECT_EQ(wideToCFString(unpaired, &out), kStatusNoMemory);
}

TEST(PlatformStringsTest, DictionaryStringsAndNumbers) {
  PlatformDictionary d;
  EXPECT_EQ(dictAddWideString(&d, "name", u"Stra\u00DFe"), kStatusSuccess);
  EXPECT_EQ(dictAddWideString(&d, "name", u"other"), kStatusSuccess);  // existing key kept
  EXPECT_EQ(dictAddWideString(&d, "empty", u""), kStatusSuccess);
  const char16_t unpaired[] = {0xDC00, 0};
  EXPECT_EQ(dictAddWideString(&d, "bad", unpaired), kStatusSuccess);
  EXPECT_EQ(d.at("name"), PlistValue("Stra\xC3\x9F" "e"));
  EXPECT_EQ(d.at("empty"), PlistValue(""));
  EXPECT_FALSE(d.count("bad"));

  EXPECT_EQ(dictAddInt(&d, "n", 42), kStatusSuccess);
  EXPECT_EQ(dictAddInt(&d, "n", 7), kStatusSuccess);
  EXPECT_EQ(dictAddInt(nullptr, "n", 7), kStatusFail);
  d["real"] = 3.0;
  d["fraction"] = 2.5;
  d["huge"] = int64_t{1} << 40;
  d["flag"] = true;
  int value = -1;
  EXPECT_EQ(dictGetInt(&d, "n", &value), kStatusSuccess);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(dictGetInt(&d, "real", &value), kStatusSuccess);
  EXPECT_EQ(value, 3);
  value = -1;
  for (const char* key : {"fraction", "huge", "flag", "name", "missing"}) {
    EXPECT_EQ(dictGetInt(&d, key, &value), kStatusNotFound) << key;
  }
  EXPECT_EQ(value, -1);
  EXPECT_EQ(dictGetInt(nullptr, "n", &value), kStatusNotFound);

  d["ascii"] = "abc";
  char buffer[4];
  EXPECT_EQ(dictGetCString(&d, "ascii", buffer, 4), kStatusSuccess);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(dictGetCString(&d, "ascii", buffer, 3), kStatusFail);
  EXPECT_EQ(dictGetCString(&d, "name", buffer, 4), kStatusFail);  // not ASCII
  EXPECT_EQ(dictGetCString(&d, "n", buffer, 4), kStatusNotFound);
  EXPECT_EQ(dictGetCString(&d, "missing", buffer, 4), kStatusNotFound);
}

TEST(PlatformStringsTest, DataToString) {
  const std::vector<uint8_t> utf16 = {'h', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(cfDataToUtf16String(&utf16), "h\xC3\xA9\xF0\x9F\x98\x80");
  const std::vector<uint8_t> odd = {'h', 0, 'i'};
  EXPECT_EQ(cfDataToUtf16String(&odd), std::nullopt);
  const std::vector<uint8_t> lone = {0x00, 0xD8};
  EXPECT_EQ(cfDataToUtf16String(&lone), std::nullopt);
  EXPECT_EQ(cfDataToUtf16String(nullptr), std::nullopt);
  const std::vector<uint8_t> utf8 = {'o', 'k'};
  EXPECT_EQ(cfDataToString(&utf8, StringEncoding::Utf8), "ok");
  const std::vector<uint8_t> bad = {0xC0, 0x80};
  EXPECT_EQ(cfDataToString(&bad, StringEncoding::Utf8), std::nullopt);
}

TEST(PlatformStringsTest, KeysSortedAndLowerCased) {
  PlatformDictionary d{{"b", 1}, {"MODE", "upper"}, {"Mode", "mixed"}, {"a", 2}};
  EXPECT_EQ(copySortedKeys(&d), (std::vector<std::string>{"MODE", "Mode", "a", "b"}));
  EXPECT_EQ(copySortedKeys(nullptr), std::nullopt);
  auto lower = dictCopyLowercaseKeys(&d);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->size(), 3u);
  EXPECT_EQ(lower->at("mode"), PlistValue("mixed"));  // the later key in the dictionary's order
  EXPECT_EQ(dictCopyLowercaseKeys(nullptr), std::nullopt);
}

TEST(PlatformStringsTest, EndsWith) {
  const std::string name = "vpn.Example.com", suffix = "example.COM", umlaut = "\xC3\x84RGER.de",
                    lowerUmlaut = "\xC3\xA4rger.DE";
  EXPECT_TRUE(cfStringEndsWith(&name, &suffix, true));
  EXPECT_FALSE(cfStringEndsWith(&name, &suffix, false));
  EXPECT_TRUE(cfStringEndsWith(&umlaut, &lowerUmlaut, true));
  EXPECT_FALSE(cfStringEndsWith(&suffix, &name, true));
  EXPECT_FALSE(cfStringEndsWith(nullptr, &suffix, true));
  EXPECT_FALSE(cfStringEndsWith(&name, nullptr, true));
  EXPECT_EQ(lowercaseText("\xC3\x84" "Bc\xFF"), "\xC3\x84" "bc\xFF");  // invalid UTF-8: ASCII only
}

TEST(PlatformStringsTest, SocketAddressTextWithoutPort) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(443);
  inet_pton(AF_INET, "192.0.2.10", &v4.sin_addr);
  EXPECT_EQ(sockAddrToString(reinterpret_cast<sockaddr*>(&v4)), "192.0.2.10");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  EXPECT_EQ(sockAddrToString(reinterpret_cast<sockaddr*>(&v6)), "2001:db8::1");
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(sockAddrToString(reinterpret_cast<sockaddr*>(&local)), "");
  EXPECT_EQ(sockAddrToString(nullptr), "");
}

TEST(PlatformStringsTest, SharedNumbers) {
  EXPECT_EQ(cfNumberOne(), PlistValue(1));
  EXPECT_EQ(cfNumberZero(), PlistValue(0));
  EXPECT_EQ(&cfNumberOne(), &cfNumberOne());
  EXPECT_EQ(utf16LeEncoding(), StringEncoding::Utf16Le);
}

}  // namespace
