// Text and byte-buffer helpers: HTML escaping, path joining, dictionary
// lines, splitting, hex and bounded UTF-8, decimal rounding.
#include <gtest/gtest.h>

#include "support/text/byte_helpers.h"
#include "support/text/decimal_round.h"
#include "support/text/text_helpers.h"

namespace krv::support {
namespace {

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TextHelpersTest, EscapeHtml) {
  EXPECT_EQ(escapeHtml("a<b & 'c'"), "a&lt;b &amp; &#39;c&#39;");
  EXPECT_EQ(escapeHtml("&amp;"), "&amp;amp;");
  EXPECT_EQ(escapeHtml("\"x\" > y"), "&quot;x&quot; &gt; y");
  EXPECT_EQ(escapeHtml(""), "");
}

TEST(TextHelpersTest, NilOrEmpty) {
  EXPECT_TRUE(isNilOrEmpty(std::nullopt));
  EXPECT_TRUE(isNilOrEmpty(std::string()));
  EXPECT_FALSE(isNilOrEmpty(std::string(" ")));
}

TEST(TextHelpersTest, PathComponentsAndExtensions) {
  struct Case {
    const char* text;
    const char* added;
    const char* component;
    const char* extension;
  };
  const Case cases[] = {
      {"/tmp", "scratch.tiff", "/tmp/scratch.tiff", "/tmp.scratch.tiff"},
      {"/tmp/", "scratch.tiff", "/tmp/scratch.tiff", "/tmp.scratch.tiff"},
      {"/", "scratch.tiff", "/scratch.tiff", "/"},
      {"", "scratch.tiff", "scratch.tiff", ""},
      {"logs", "/a/", "logs/a", "logs"},  // an extension with "/" is refused
      {"file", "", "file", "file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stringByAppendingPathComponent(c.text, c.added), c.component) << c.text << " + " << c.added;
    EXPECT_EQ(stringByAppendingPathExtension(c.text, c.added), c.extension) << c.text << " + " << c.added;
  }
  EXPECT_EQ(stringByAppendingPathExtension("upload", "zip"), "upload.zip");
}

TEST(TextUtilTest, FormatDictionary) {
  EXPECT_EQ(TextUtil::formatDictionary({}), "");
  EXPECT_EQ(TextUtil::formatDictionary({{"a", std::nullopt}}), "a: ");
  EXPECT_EQ(TextUtil::formatDictionary({{"a", std::nullopt}}, ": ", ", ", std::nullopt), "");
  EXPECT_EQ(TextUtil::formatDictionary({{"a", std::nullopt}}, ": ", ", ", "n/a"), "a: n/a");
  // The caller's order, values as given, absent ones dropped only without a default.
  EXPECT_EQ(TextUtil::formatDictionary({{"z", "1"}, {"a", std::nullopt}, {"m", "x y"}}, "=", "; ", std::nullopt),
            "z=1; m=x y");
  EXPECT_EQ(TextUtil::formatDictionary({{"z", "1"}, {"a", std::nullopt}}), "z: 1, a: ");
}

TEST(ByteHelpersTest, SplitOnFirstInstance) {
  const auto crlf = bytes("\r\n");
  struct Case {
    const char* data;
    std::optional<const char*> first, second;
  };
  const Case cases[] = {
      {"a\r\nb\r\nc", "a", "b\r\nc"},
      {"\r\nb", "", "b"},
      {"a\r\n", "a", ""},
      {"\r\n", "", ""},
      {"abc", std::nullopt, std::nullopt},
      {"a\rb\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const SplitBytes split = splitOnFirstInstanceOf(bytes(c.data), crlf);
    ASSERT_EQ(split.first.has_value(), c.first.has_value()) << c.data;
    ASSERT_EQ(split.second.has_value(), c.second.has_value()) << c.data;
    if (c.first) {
      EXPECT_EQ(*split.first, bytes(*c.first)) << c.data;
      EXPECT_EQ(*split.second, bytes(*c.second)) << c.data;
    }
  }
  EXPECT_FALSE(splitOnFirstInstanceOf(bytes("abc"), {}).first);
}

TEST(ByteHelpersTest, HexEncoding) {
  EXPECT_EQ(hexEncodedString(std::vector<uint8_t>{0x00, 0xAB, 0x10}), "00ab10");
  EXPECT_EQ(hexEncodedString({}), "");
  EXPECT_EQ(hexEncodedString(std::vector<uint8_t>{0xFF, 0x0F}), "ff0f");
}

TEST(ByteHelpersTest, BoundedUtf8) {
  struct Case {
    std::vector<uint8_t> data;
    size_t maxBytes;
    std::string text;
  };
  const Case cases[] = {
      {{0x61, 0xFF, 0x62}, 10, "ab"},
      {{0xE2, 0x82, 0x41}, 10, "A"},                 // a cut sequence is one subpart, the next byte stays
      {{0x61, 0x62}, 0, ""},
      {{0x61, 0xC3, 0xA9}, 2, "a"},                   // the limit falls inside "é"
      {{0x61, 0xC3, 0xA9}, 3, "a\xC3\xA9"},
      {{0xEF, 0xBF, 0xBD, 0x78}, 10, "x"},           // an encoded U+FFFD goes too
      {{0xC0, 0xAF, 0x7A}, 10, "z"},                 // overlong form
      {{0xED, 0xA0, 0x80, 0x7A}, 10, "z"},           // encoded surrogate
      {{0xF0, 0x9F, 0x98, 0x80}, 10, "\xF0\x9F\x98\x80"},
      {{0xF4, 0x90, 0x80, 0x80}, 10, ""},            // above U+10FFFF
      {{0xEF, 0xBF, 0xBE}, 10, "\xEF\xBF\xBE"},      // a noncharacter is text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asUtf8String(c.data, c.maxBytes), c.text) << hexEncodedString(c.data) << " / " << c.maxBytes;
  }
  EXPECT_TRUE(isWellFormedUtf8(bytes("HTTP/1.1 200 OK")));
  EXPECT_FALSE(isWellFormedUtf8(std::vector<uint8_t>{0x61, 0xE2, 0x82}));
}

TEST(DecimalRoundTest, RoundsTheShortestDecimalFormTiesAwayFromZero) {
  struct Case {
    double value;
    int places;
    double rounded;
  };
  const Case cases[] = {
      {12.34, 1, 12.3}, {12.35, 1, 12.4}, {0.96, 1, 1.0},   {-12.35, 1, -12.4}, {2.5, 0, 3.0},
      {-2.5, 0, -3.0},  {0.04, 1, 0.0},   {0.05, 1, 0.1},   {0.004, 1, 0.0},    {125, -1, 130},
      {12.3, 3, 12.3},  {1.005, 2, 1.01}, {99.96, 1, 100.0}, {45.123456789, 6, 45.123457},
  };
  for (const Case& c : cases) EXPECT_EQ(decimalRound(c.value, c.places), c.rounded) << c.value << " @" << c.places;
  EXPECT_TRUE(std::isnan(decimalRound(NAN, 2)));
}

}  // namespace
}  // namespace krv::support
