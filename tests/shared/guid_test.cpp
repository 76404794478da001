#include "shared/guid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const Guid& g) {
  char buf[37];
  return guidToString(g, buf, sizeof buf);
}

TEST(GuidTest, ParseTable) {
  const Guid ordered{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
  struct Case {
    const char* text;
    Guid expected;
  };
  const Case cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", ordered},   // bytes in text order, nothing swapped
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", ordered},  // braces and upper case
      {"29d3f72c-d37f-4b02-8fd9-b50b7ff1c123", kFirstHopConnectorGroupId},
      {"{29d3f72c-d37f-4b02-8fd9-b50b7ff1c123}", kFirstHopConnectorGroupId},
      {"{29d3f72c-d37f-4b02-8fd9-b50b7ff1c123", kNullGuid},  // opening brace without the closing one
      {"29d3f72c-d37f-4b02-8fd9-b50b7ff1c123}", kNullGuid},
      {"29d3f72cd37f4b028fd9b50b7ff1c123", kNullGuid},      // no hyphens
      {"29d3f72c-d37f-4b02-8fd9-b50b7ff1c1234", kNullGuid},  // 37 characters
      {"29d3f72c-d37f-4b02-8fd9_b50b7ff1c123", kNullGuid},   // hyphen missing at 23
      {"", kNullGuid},
      {"{}", kNullGuid},
      {"{", kNullGuid},
      {"29d3f72c-d37f-4b02-8fd9-b50b7ff1c1gg", kNullGuid},   // 15 bytes
      {"0011223-44556-6677-8899-aabbccddeeff", kNullGuid},
      // Lone digits are bytes of their own, so these texts still make up 16 bytes.
      {"29d3f72c-d37f-4b02-8fd9-b50b7ff1c12g", Guid{{0x29, 0xd3, 0xf7, 0x2c, 0xd3, 0x7f, 0x4b, 0x02, 0x8f, 0xd9,
                                                     0xb5, 0x0b, 0x7f, 0xf1, 0xc1, 0x02}}},
      {"00112233-4455-6677-8899-aabbccdde0g1", Guid{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                                     0xaa, 0xbb, 0xcc, 0xdd, 0xe0, 0x01}}},
  };
  for (const Case& c : cases) EXPECT_EQ(guidFromString(c.text), c.expected) << c.text;
  EXPECT_EQ(guidFromString(nullptr), kNullGuid);
  EXPECT_TRUE(kNullGuid.isNull());
}

TEST(GuidTest, Format) {
  EXPECT_EQ(text(guidFromString("{29D3F72C-D37F-4B02-8FD9-B50B7FF1C123}")), "29d3f72c-d37f-4b02-8fd9-b50b7ff1c123");
  char small[36] = "untouched";
  EXPECT_STREQ(guidToString(kFirstHopConnectorGroupId, small, sizeof small), "");
  char exact[37];
  EXPECT_STREQ(guidToString(kFirstHopConnectorGroupId, exact, sizeof exact), "29d3f72c-d37f-4b02-8fd9-b50b7ff1c123");
  EXPECT_STREQ(guidToString(kFirstHopConnectorGroupId, nullptr, 37), "");
  EXPECT_STREQ(guidToString(kFirstHopConnectorGroupId, exact, 0), "");
  EXPECT_EQ(text(kNullGuid), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
