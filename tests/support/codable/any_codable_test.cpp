// AnyCodable through JSON: what each recorded type and each kind of value
// writes, what each JSON value reads back as, equality, and that whatever
// the pipeline writes reads back and writes again to the same text.
#include "support/codable/any_codable.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace krv::support {
namespace {

using Dictionary = AnyCodable::Dictionary;

AnyCodable decoded(std::string_view text) {
  std::string error;
  auto value = AnyCodable::decode(text, &error);
  EXPECT_TRUE(value) << text << ": " << error;
  return value.value_or(AnyCodable());
}

// A report of the test model's kind: writes its own object.
class SampleReport : public CodableReport {
 public:
  nlohmann::json toJson(const JsonEncodingOptions&) const override { return {{"reportId", "r1"}, {"score", 3}}; }
};

TEST(AnyCodableTest, WritesByRecordedTypeOrByValue) {
  struct Case {
    const char* what;
    AnyCodable value;
    const char* json;
  };
  const Date date = Date::fromUnixSeconds(1709622489);
  const Case cases[] = {
      {"typed integer", AnyCodable(7, CodableType::Int), "7"},
      {"untyped integer", AnyCodable(7), "null"},
      {"int8", AnyCodable(int8_t{-8}, CodableType::Int8), "-8"},
      {"int8 out of its range", AnyCodable(300, CodableType::Int8), "null"},
      {"uint64 max", AnyCodable(UINT64_MAX, CodableType::UInt64), "18446744073709551615"},
      {"decimal", AnyCodable(Decimal{7.5}, CodableType::Decimal), "7.5"},
      {"whole decimal", AnyCodable(Decimal{60}, CodableType::Decimal), "60"},
      {"whole double", AnyCodable(-1.0, CodableType::Double), "-1"},
      {"float", AnyCodable(7.1f, CodableType::Float), "7.1"},
      {"bool", AnyCodable(true, CodableType::Bool), "true"},
      {"text", AnyCodable(std::string("x"), CodableType::String), "\"x\""},
      {"text recorded as a number", AnyCodable(std::string("x"), CodableType::Int), "null"},
      {"date", AnyCodable(date, CodableType::Date), "731315289"},
      {"int32 array", AnyCodable(std::vector<int32_t>{1, 2}, CodableType::Int32Array), "[1,2]"},
      {"absent", AnyCodable(std::optional<int>(), CodableType::Int), "null"},
      {"dictionary", AnyCodable(Dictionary{{"b", AnyCodable(1, CodableType::Int)}, {"a", AnyCodable(2)}}),
       R"({"a":null,"b":1})"},
      {"list of dictionaries",
       AnyCodable(AnyCodable::DictionaryList{{{"n", AnyCodable(1, CodableType::Int)}}, {}}), R"([{"n":1},{}])"},
      {"report", AnyCodable(std::make_shared<SampleReport>(), CodableType::DiagnosticReport),
       R"({"reportId":"r1","score":3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.encode(), c.json) << c.what;
  EXPECT_EQ(AnyCodable(date, CodableType::Date).encode({JsonDateEncoding::KRVDateFormat}), "\"2024-03-05T07:08:09Z\"");
}

TEST(AnyCodableTest, ReadsEachKindInOrder) {
  struct Case {
    const char* json;
    std::optional<CodableType> type;
    AnyCodable::Value value;
    const char* writtenAgain;
  };
  const Case cases[] = {
      {"null", std::nullopt, CodableUnit{}, "null"},
      {"7", CodableType::Int64, int64_t{7}, "7"},
      {"-7", CodableType::Int64, int64_t{-7}, "-7"},
      {"9223372036854775808", CodableType::UInt64, uint64_t{9223372036854775808ULL}, "9223372036854775808"},
      {"7.5", CodableType::Decimal, Decimal{7.5}, "7.5"},
      {"1e30", CodableType::Decimal, Decimal{1e30}, "1e+30"},
      {"18446744073709551616", CodableType::Decimal, Decimal{18446744073709551616.0}, "1.8446744073709552e+19"},
      {"true", CodableType::Bool, true, "true"},
      {"\"x\"", CodableType::String, std::string("x"), "\"x\""},
      {"[1,2]", CodableType::Int32Array, std::vector<int32_t>{1, 2}, "[1,2]"},
      {"[]", CodableType::Int32Array, std::vector<int32_t>{}, "[]"},
      {"[2147483648]", CodableType::OptionalValueArray, AnyCodable::ElementList{AnyCodable(int64_t{2147483648})},
       "null"},
      {R"([1,"a"])", CodableType::OptionalValueArray,
       AnyCodable::ElementList{AnyCodable(int64_t{1}), AnyCodable(std::string("a"))}, "null"},
  };
  for (const Case& c : cases) {
    const AnyCodable value = decoded(c.json);
    EXPECT_EQ(value.type, c.type) << c.json;
    EXPECT_EQ(value.value.index(), c.value.index()) << c.json;
    EXPECT_TRUE(value == AnyCodable(c.value)) << c.json;
    EXPECT_EQ(value.encode(), c.writtenAgain) << c.json;
  }
}

TEST(AnyCodableTest, ObjectsAlwaysReadAsDictionaries) {
  const AnyCodable objects = decoded(R"([{"a":1},{"b":[1,2],"c":{"d":"x"}}])");
  EXPECT_EQ(objects.type, CodableType::OptionalValueArray);
  EXPECT_EQ(objects.encode(), R"([{"a":1},{"b":[1,2],"c":{"d":"x"}}])");

  // Shaped like a report, still a dictionary.
  const AnyCodable report = decoded(R"({"reportId":"r1","testResults":[],"startTime":"2024-03-05T07:08:09Z"})");
  EXPECT_EQ(report.type, CodableType::Dictionary);
  ASSERT_TRUE(std::holds_alternative<Dictionary>(report.value));
  EXPECT_EQ(std::get<Dictionary>(report.value).at("reportId").type, CodableType::String);

  // A null among objects makes the list unwritable but null.
  EXPECT_EQ(decoded(R"([{"a":1},null])").encode(), "null");
}

TEST(AnyCodableTest, Equality) {
  EXPECT_TRUE(AnyCodable(std::optional<int>(), CodableType::Int) == AnyCodable(std::nullopt));
  EXPECT_FALSE(AnyCodable(1) == AnyCodable(std::string("1")));
  EXPECT_FALSE(AnyCodable(1) == AnyCodable());
  EXPECT_TRUE(AnyCodable(7, CodableType::Int) == AnyCodable(7));  // the type plays no part
  EXPECT_FALSE(AnyCodable(Decimal{1}) == AnyCodable(1.0));
  EXPECT_TRUE(decoded(R"({"a":1,"b":"x"})") == decoded(R"({"b":"x","a":1})"));
  EXPECT_FALSE(decoded(R"({"a":1,"b":"x"})") == decoded(R"({"a":1,"b":"y"})"));
  EXPECT_FALSE(decoded(R"({"a":1})") == decoded(R"({"a":1,"b":1})"));
  EXPECT_TRUE(decoded(R"([1,"a"])") == decoded(R"([1,"a"])"));
  EXPECT_FALSE(decoded(R"([1,"a"])") == decoded(R"(["a",1])"));
  EXPECT_TRUE(decoded("[1,2]") == decoded("[1,2]"));
  const Date date{5};
  EXPECT_TRUE(AnyCodable(date) == AnyCodable(date));
  const auto report = std::make_shared<SampleReport>();
  EXPECT_TRUE(AnyCodable(report) == AnyCodable(report));
  EXPECT_FALSE(AnyCodable(report) == AnyCodable(std::make_shared<SampleReport>()));
}

TEST(AnyCodableTest, EveryTypedKindReadsBackToTheSameText) {
  const AnyCodable sample(Dictionary{
      {"int", AnyCodable(-5, CodableType::Int)},
      {"int8", AnyCodable(int8_t{-128}, CodableType::Int8)},
      {"int16", AnyCodable(int16_t{-300}, CodableType::Int16)},
      {"int32", AnyCodable(int32_t{-70000}, CodableType::Int32)},
      {"int64", AnyCodable(INT64_MIN, CodableType::Int64)},
      {"uint", AnyCodable(uint64_t{5}, CodableType::UInt)},
      {"uint8", AnyCodable(uint8_t{255}, CodableType::UInt8)},
      {"uint16", AnyCodable(uint16_t{65535}, CodableType::UInt16)},
      {"uint32", AnyCodable(uint32_t{4000000000u}, CodableType::UInt32)},
      {"uint64", AnyCodable(UINT64_MAX, CodableType::UInt64)},
      {"decimal", AnyCodable(Decimal{12.35}, CodableType::Decimal)},
      {"float", AnyCodable(0.1f, CodableType::Float)},
      {"double", AnyCodable(1e-7, CodableType::Double)},
      {"wholeDouble", AnyCodable(60.0, CodableType::Double)},
      {"hugeDecimal", AnyCodable(Decimal{1e30}, CodableType::Decimal)},
      {"bool", AnyCodable(false, CodableType::Bool)},
      {"text", AnyCodable(std::string("é \"q\"\n"), CodableType::String)},
      {"date", AnyCodable(Date{731315289.5}, CodableType::Date)},
      {"ints", AnyCodable(std::vector<int32_t>{INT32_MIN, 0, INT32_MAX}, CodableType::Int32Array)},
      {"untypedNumber", AnyCodable(3)},
      {"flows", AnyCodable(AnyCodable::DictionaryList{{{"port", AnyCodable(443, CodableType::Int)}}})},
      {"nested", AnyCodable(Dictionary{{"inner", AnyCodable(std::vector<int32_t>{}, CodableType::Int32Array)}})},
  });
  for (const auto dates : {JsonDateEncoding::SecondsSinceReferenceDate, JsonDateEncoding::KRVDateFormat}) {
    const std::string first = sample.encode({dates});
    const std::string second = decoded(first).encode({dates});
    EXPECT_EQ(second, first);
    EXPECT_EQ(decoded(second).encode({dates}), first);
  }
}

TEST(AnyCodableTest, RefusesDeepNestingAndBadText) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(AnyCodable::decode(nested(64)));
  std::string error;
  EXPECT_FALSE(AnyCodable::decode(nested(65), &error));
  EXPECT_NE(error.find("64"), std::string::npos);
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"a\":";
  objects += "1" + std::string(65, '}');
  EXPECT_FALSE(AnyCodable::decode(objects));
  EXPECT_FALSE(AnyCodable::decode("[1,"));
  EXPECT_FALSE(AnyCodable::decode(""));
  EXPECT_FALSE(AnyCodable::fromJson(nlohmann::json(std::nan(""))));
}

}  // namespace
}  // namespace krv::support
