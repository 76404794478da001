#include "auth/engine/tlv_match_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/engine_test.h"
#include "base/tlv/tlv_attribute.h"

namespace tlv_match_key_test {

// An outer list of fields, each a list of {1: key, 2: value}, either absent
// when null.
std::vector<uint8_t> outerList(const std::vector<std::pair<const char16_t*, const char16_t*>>& entries) {
  TlvAttributeList outer;
  for (const auto& [key, value] : entries) {
    TlvAttributeList inner;
    if (key) inner.add(TlvAttribute(1, key));
    if (value) inner.add(TlvAttribute(2, value));
    TlvBuffer bytes = inner.serialize();
    outer.add(TlvAttribute(7, bytes, true));
  }
  TlvBuffer all = outer.serialize();
  return std::vector<uint8_t>(all.data(), all.data() + all.size());
}

std::u16string lookup(const std::vector<uint8_t>& list, const char16_t* key) {
  TlvMatchKeyContext context;
  context.key = key;
  const TlvBuffer buffer(list.data(), list.size(), false);
  EXPECT_EQ(tlvForEachAttribute(buffer, tlvMatchKeyCallback, &context, 0xFFFF), kStatusSuccess);
  return context.value;
}

class TlvMatchKeyTest : public krv::testing::EngineTest {};

TEST_F(TlvMatchKeyTest, ExactKeysAndTheLastMatch) {
  const auto list = outerList({{u"alpha", u"1"},
                               {u"alphabet", u"2"},
                               {u"Alpha", u"3"},
                               {u"beta", u"4"},
                               {u"beta", u"5"},
                               {nullptr, u"6"},
                               {u"gamma", nullptr}});
  EXPECT_EQ(lookup(list, u"alpha"), u"1");
  EXPECT_EQ(lookup(list, u"alph"), u"");       // a prefix does not match
  EXPECT_EQ(lookup(list, u"ALPHA"), u"");      // no case folding
  EXPECT_EQ(lookup(list, u"beta"), u"5");      // the later entry wins
  EXPECT_EQ(lookup(list, u""), u"6");          // no key attribute matches only the empty key
  EXPECT_EQ(lookup(list, u"gamma"), u"");      // a match without value hands back empty text
  EXPECT_EQ(tlvMatchKeyCallback(TlvAttribute(), nullptr), 1);
}

}  // namespace tlv_match_key_test
