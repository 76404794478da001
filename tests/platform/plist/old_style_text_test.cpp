// The old-style text form: ordering, indentation, the bare and quoted texts,
// data grouping and the empty containers.
#include "platform/plist/old_style_text.h"

#include <gtest/gtest.h>

namespace krv::platform {
namespace {

TEST(OldStyleTextTest, NestedDictionaryWithEveryKind) {
  PlistValue::Dictionary protocol;
  protocol["Server"] = "vpn.example.com";
  protocol["Vendor Dictionary"] = PlistValue::Dictionary{{"password", ""}, {"port", "443"}};
  PlistValue::Dictionary top;
  top["Profile Name"] = "corp vpn";
  top["Enabled"] = true;
  top["On-Demand Enabled"] = false;
  top["Protocol"] = protocol;
  top["Rules"] = PlistValue::Array{"a", "b c"};
  top["None"] = PlistValue::Array{};
  top["Empty"] = PlistValue::Dictionary{};
  top["Count"] = int64_t{-7};
  top["Bytes"] = PlistValue::Data{0x0a, 0x1b, 0x2c, 0x3d, 0x0e, 0x0f};
  top["Expires"] = PlistDate{757382400};  // 2025-01-01T00:00:00Z
  EXPECT_EQ(plistToOldStyleText(top),
            "{\n"
            "    Bytes = <0a1b2c3d 0e0f>;\n"
            "    Count = -7;\n"
            "    Empty = {\n"
            "    };\n"
            "    Enabled = YES;\n"
            "    Expires = \"2025-01-01 00:00:00 +0000\";\n"
            "    None = (\n"
            "    );\n"
            "    \"On-Demand Enabled\" = NO;\n"
            "    \"Profile Name\" = \"corp vpn\";\n"
            "    Protocol = {\n"
            "        Server = vpn.example.com;\n"
            "        \"Vendor Dictionary\" = {\n"
            "            password = \"\";\n"
            "            port = 443;\n"
            "        };\n"
            "    };\n"
            "    Rules = (\n"
            "        a,\n"
            "        \"b c\"\n"
            "    );\n"
            "}");
}

TEST(OldStyleTextTest, TextsAreBareOnlyWhenEveryCharacterMayStand) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"abc_$+/:.-09", "abc_$+/:.-09"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"semi;colon", "\"semi;colon\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(plistToOldStyleText(PlistValue(c.text)), c.shown) << c.text;
}

}  // namespace
}  // namespace krv::platform
