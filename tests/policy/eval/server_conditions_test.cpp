#include "policy/eval/server_conditions.h"

#include <gtest/gtest.h>

#include <string>

namespace server_conditions_test {

std::optional<std::u16string> lookup(const std::vector<uint8_t>& list, std::u16string_view name) {
  return serverConditionsLookup(list, name);
}

TEST(ServerConditionsTest, MembersAndValueTexts) {
  const auto list = serverConditionsBuild(
      std::string(R"({"s":"text","i":42,"neg":-7,"d":1.5,"big":1e300,"t":true,"f":false,"n":null,)"
                  R"("arr":[1,2],"obj":{"x":1},"empty":[],"u":"\u00e9"})"),
      std::nullopt);
  const struct {
    std::u16string_view name;
    std::optional<std::u16string> value;
  } cases[] = {
      {u"s", u"text"},    {u"i", u"42"},    {u"neg", u"-7"},       {u"d", u"1.5"}, {u"big", u"1e+300"},
      {u"t", u"true"},    {u"f", u"false"}, {u"n", u"null"},       {u"u", u"\u00e9"},
      {u"arr", std::nullopt}, {u"obj", std::nullopt}, {u"empty", std::nullopt},
      {u"S", std::nullopt},  // names are case-sensitive
      {u"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(list, c.name), c.value) << std::string(c.name.begin(), c.name.end());
}

TEST(ServerConditionsTest, BothDocumentsAndTheLastMemberWins) {
  const auto list = serverConditionsBuild(std::string(R"({"a":"1","b":"se","b":"se2"})"),
                                          std::string(R"({"b":"other","c":2})"));
  EXPECT_EQ(lookup(list, u"a"), u"1");
  EXPECT_EQ(lookup(list, u"b"), u"other");
  EXPECT_EQ(lookup(list, u"c"), u"2");
  // An unparsable first document still lets the second one in.
  const auto second = serverConditionsBuild(std::string("{\"a\":"), std::string(R"({"c":"x"})"));
  EXPECT_EQ(lookup(second, u"a"), std::nullopt);
  EXPECT_EQ(lookup(second, u"c"), u"x");
  // Settings that cannot be read give nothing.
  EXPECT_TRUE(serverConditionsBuild(std::nullopt, std::nullopt).empty());
}

TEST(ServerConditionsTest, DeepNestingIsRefused) {
  std::string deep = "1";
  for (uint32_t i = 0; i < kServerConditionsMaxDepth + 1; ++i) deep = "[" + deep + "]";
  std::vector<uint8_t> list;
  EXPECT_FALSE(serverConditionsAppendDocument(list, R"({"a":"x","deep":)" + deep + "}"));
  std::string shallow = "1";
  for (uint32_t i = 0; i < kServerConditionsMaxDepth - 2; ++i) shallow = "[" + shallow + "]";
  list.clear();
  EXPECT_TRUE(serverConditionsAppendDocument(list, R"({"a":"x","deep":)" + shallow + "}"));
  EXPECT_EQ(lookup(list, u"a"), u"x");
  EXPECT_EQ(lookup(list, u"deep"), std::nullopt);
}

TEST(ServerConditionsTest, RebuildReportsChanges) {
  std::vector<uint8_t> list;
  // Without the configuration store both settings are unreadable: empty, unchanged.
  EXPECT_EQ(serverConditionsRebuild(list), 0u);
  list = serverConditionsBuild(std::string(R"({"a":"1"})"), std::nullopt);
  EXPECT_EQ(serverConditionsRebuild(list), 1u);
  EXPECT_TRUE(list.empty());
}

TEST(ServerConditionsTest, MalformedListsAreReadSafely) {
  auto list = serverConditionsBuild(std::string(R"({"name":"value"})"), std::nullopt);
  for (size_t cut = 0; cut < list.size(); ++cut) {
    const std::vector<uint8_t> part(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
    (void)lookup(part, u"name");
  }
  EXPECT_EQ(lookup(list, u"name"), u"value");
}

}  // namespace server_conditions_test
