// Permanent identifiers and the protocol version text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/frame/hvx_identity.h"
#include "transport/frame/hvx_version.h"

namespace {

struct IdentityCase {
  const char* name;
  std::string text;  // the first bytes; the rest zero
  bool valid;
};

TEST(HvxIdentity, ValidityRule) {
  const std::string hex16 = "0123456789abcdef";
  const IdentityCase cases[] = {
      {"16 hex digits", hex16, true},
      {"upper-case hex", "0123456789ABCDEF", true},
      {"all zero", "", true},
      {"a g", "0123456789abcdeg", false},
      {"a space", "0123 56789abcdef", false},
      {"Catcher and hex", hex16 + "Catcher" + "01234567", true},
      {"Pitcher and hex", hex16 + "Pitcher" + "89abcdef", true},
      {"Pitcher, shorter", hex16 + "Pitcher", true},
      {"another seven letters", hex16 + "Batcher" + "01234567", false},
      {"the word in lower case", hex16 + "catcher" + "01234567", false},
      {"the word elsewhere", "Catcher" + hex16, false},
      {"a non-hex byte after the word", hex16 + "Pitcher" + "0123456g", false},
      {"a non-hex byte before the word", "0123456789abcdez" + std::string("Pitcher"), false},
  };
  for (const auto& c : cases) {
    uint8_t id[32] = {};
    std::memcpy(id, c.text.data(), c.text.size());
    EXPECT_EQ(hvxIdentityValid(id), c.valid) << c.name;
  }
  uint8_t unterminated[32];
  std::memset(unterminated, '1', 32);
  EXPECT_FALSE(hvxIdentityValid(unterminated));
  unterminated[31] = 0;
  EXPECT_TRUE(hvxIdentityValid(unterminated));
  EXPECT_FALSE(hvxIdentityValid(nullptr));
}

TEST(HvxIdentity, CopyReportsAnIdentityOfZeros) {
  uint8_t source[32] = {};
  uint8_t destination[32];
  std::memset(destination, 0x55, 32);
  EXPECT_EQ(hvxCopyIdentity(destination, source), kStatusHvxIdentityNotSet);
  EXPECT_EQ(std::memcmp(destination, source, 32), 0);  // copied all the same
  source[31] = 1;
  EXPECT_EQ(hvxCopyIdentity(destination, source), kStatusSuccess);
  EXPECT_EQ(destination[31], 1);
  EXPECT_EQ(hvxCopyIdentity(nullptr, source), kStatusInvalidArg);
}

TEST(HvxVersion, ParsesMajorAndMinor) {
  struct Case {
    std::string text;
    uint16_t length;
    uint32_t version;
  };
  const Case cases[] = {
      {"1.9", 3, 0x10009},     {"2.10", 4, 0x2000A}, {"3.2QOR", 6, 0x30002}, {"3.2QOR", 3, 0x30002},
      {"v3.2", 4, 0x30002},    {"12", 2, 0xC0000},   {"QOR", 3, 0},          {"", 0, 0},
      {"3.2QOR", 1, 0x30000},  {"10.x5", 5, 0xA0000},
  };
  for (const auto& c : cases) {
    HvxVersionText t{c.length, {}};
    std::memcpy(t.text, c.text.data(), std::min<size_t>(c.text.size(), 6));
    EXPECT_EQ(hvxParseVersion(&t), c.version) << c.text << "/" << c.length;
  }
  HvxVersionText seven{7, {'3', '.', '2', 'Q', 'O', 'R'}};  // a longer text than the field holds
  EXPECT_EQ(hvxParseVersion(&seven), 0u);
  EXPECT_EQ(seven.length, 0);  // cleared
  EXPECT_EQ(hvxParseVersion(nullptr), 0u);
}

}  // namespace
