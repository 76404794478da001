#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "platform/plist/property_list.h"

namespace krv::platform {
namespace {

PlistValue sample() {
  PlistValue::Dictionary dict;
  dict["KRVSettingsEncryptionKey"] = PlistValue::Data(32, 0xAB);
  dict["KRVTessaruVersion"] = "14.56.22794";
  dict["unicode"] = "Gr\u00FC\u00DFe \u2713 \U0001F600";
  dict["escapes"] = "<a & b>";
  dict["spaces"] = "  ";
  dict["n"] = int64_t{-42};
  dict["big"] = int64_t{1} << 40;
  dict["r"] = 2.5;
  dict["t"] = true;
  dict["f"] = false;
  dict["date"] = PlistDate{757382400};  // 2025-01-01T00:00:00Z
  PlistValue::Array list;
  for (int i = 0; i < 20; ++i) list.push_back(PlistValue("test" + std::to_string(i)));
  dict["list"] = list;
  dict["empty"] = PlistValue::Dictionary{};
  dict["bytes"] = PlistValue::Data{};
  return dict;
}

TEST(PropertyListTest, XmlAndBinaryFormsRoundTrip) {
  const PlistValue value = sample();
  PlistValue back;
  std::string error;
  ASSERT_EQ(plistFromBytes(plistToXml(value), &back, &error), kStatusSuccess) << error;
  EXPECT_EQ(back, value);
  std::vector<uint8_t> binary;
  ASSERT_EQ(plistToBinary(value, &binary), kStatusSuccess);
  ASSERT_EQ(std::string(binary.begin(), binary.begin() + 8), "bplist00");
  back = PlistValue();
  ASSERT_EQ(plistFromBytes(binary, &back, &error), kStatusSuccess) << error;
  EXPECT_EQ(back, value);
}

// A binary list may hold any double as a date; the XML form writes the
// years 1 to 9999, the nearest of them for a date outside (NaN the first).
TEST(PropertyListTest, DatesOutsideTheWritableYearsAreWrittenAsTheNearestOne) {
  const struct {
    double seconds;
    const char* written;
  } cases[] = {
      {3.68726e+180, "9999-12-31T23:59:59Z"},
      {-1e300, "1-01-01T00:00:00Z"},
      {std::numeric_limits<double>::quiet_NaN(), "1-01-01T00:00:00Z"},
      {0, "2001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const WipedBytes xml = plistToXml(PlistValue(PlistDate{c.seconds}));
    const std::string text(xml.begin(), xml.end());
    EXPECT_NE(text.find(std::string("<date>") + c.written + "</date>"), std::string::npos) << text;
  }
}

TEST(PropertyListTest, ReadsTheXmlOfOtherWriters) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"x\" \"y\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>k</key>\n\t<data>\n\tAAEC\n\t/w==\n\t</data>\n"
      "\t<key>s</key><string>a&amp;b</string>\n</dict>\n</plist>\n";
  PlistValue value;
  ASSERT_EQ(plistFromBytes(std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()), &value),
            kStatusSuccess);
  const auto* dict = value.as<PlistValue::Dictionary>();
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->at("k"), PlistValue(PlistValue::Data{0, 1, 2, 255}));
  EXPECT_EQ(dict->at("s"), PlistValue("a&b"));
}

TEST(PropertyListTest, MalformedInputIsRefusedWithADescription) {
  const char* bad[] = {
      "",
      "not xml",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><string>a</string></dict></plist>",
      "<plist><integer>12x</integer></plist>",
      "<plist><data>!!!!</data></plist>",
      "<plist><date>2025-13-01T00:00:00Z</date></plist>",
      "<plist><unknown/></plist>",
      "<other><string/></other>",
  };
  for (const char* text : bad) {
    PlistValue value("untouched");
    std::string error;
    EXPECT_EQ(plistFromBytes(std::span(reinterpret_cast<const uint8_t*>(text), std::strlen(text)), &value, &error),
              kStatusFail)
        << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(value, PlistValue("untouched"));
  }
}

TEST(PropertyListTest, DeepNestingIsRefusedNotFollowed) {
  std::string xml = "<plist>";
  for (int i = 0; i < 100000; ++i) xml += "<array>";
  for (int i = 0; i < 100000; ++i) xml += "</array>";
  xml += "</plist>";
  PlistValue value;
  EXPECT_EQ(plistFromBytes(std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()), &value),
            kStatusFail);

  // A binary list whose only object is an array that holds itself.
  std::vector<uint8_t> loop = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1, 0x00, 0x08};
  std::vector<uint8_t> trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 1;   // one object
  trailer[31] = 10;  // offset table at byte 10
  loop.insert(loop.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(plistFromBytes(loop, &value), kStatusFail);
}

TEST(PropertyListTest, TruncatedOrAlteredBinaryIsRefused) {
  std::vector<uint8_t> binary;
  ASSERT_EQ(plistToBinary(sample(), &binary), kStatusSuccess);
  PlistValue value;
  for (size_t cut = 8; cut < binary.size(); cut += 7) {
    EXPECT_EQ(plistFromBytes(std::span(binary.data(), cut), &value), kStatusFail) << cut;
  }
  for (size_t i = binary.size() - 32; i < binary.size(); ++i) {
    auto bad = binary;
    bad[i] ^= 0xFF;
    PlistValue v;
    plistFromBytes(bad, &v);  // must not crash or over-read; the result may be either
  }
}

}  // namespace
}  // namespace krv::platform
