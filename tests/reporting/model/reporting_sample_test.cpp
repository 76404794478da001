// The sample and event JSON: what the server receives and what unsent
// samples keep on disk, read back as outside input.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "reporting/model/reporting_sample.h"
#include "support/text/krv_date_formatter.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::reporting {
namespace {

using nlohmann::json;
using support::AnyCodable;
using support::CodableType;
using support::Date;
using support::ErrorMessage;

Date at(const char* text) { return *support::KRVDateFormatter().dateFrom(text); }

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

json encoded(const ReportingSample& sample) {
  const auto bytes = ReportingSample::encode(sample);
  EXPECT_TRUE(bytes);
  return bytes ? json::parse(*bytes) : json();
}

TEST(ReportingSampleTest, NewChainEncodesEmptyListsAndNoEndTime) {
  const ReportingSample sample;
  EXPECT_LE(sample.sequence, 4294967294u);
  const json document = encoded(sample);
  EXPECT_EQ(document["baseline"], json::array());
  EXPECT_EQ(document["deltas"], json::array());
  EXPECT_EQ(document["discreteEvents"], json::array());
  EXPECT_FALSE(document.contains("endTime"));
  EXPECT_TRUE(document["sequence"].is_number_unsigned());
  EXPECT_TRUE(support::KRVDateFormatter().dateFrom(document["startTime"].get<std::string>()));
  // Two new chains rarely share a number; twenty never all do.
  std::set<uint32_t> numbers;
  for (int i = 0; i < 20; ++i) numbers.insert(ReportingSample().sequence);
  EXPECT_GT(numbers.size(), 1u);
}

TEST(ReportingSampleTest, NextSequenceWrapsAfterTheLargestNumber) {
  EXPECT_EQ(ReportingSample(4294967295u, Date{}, {}).sequence, 0u);
  EXPECT_EQ(ReportingSample(41, Date{}, {}).sequence, 42u);
  const ReportingSample next(7, at("2024-03-05T14:07:09Z"), {});
  EXPECT_TRUE(next.baseline && next.baseline->empty());
  EXPECT_FALSE(next.endTime);
}

// Each kind of value a field holds: its JSON, and what it reads back as.
TEST(ReportingSampleTest, FieldValuesRoundTripByKind) {
  const auto dictionary = AnyCodable::Dictionary{{"x", AnyCodable(int64_t{1}, CodableType::Int)}};
  const struct {
    const char* name;
    AnyCodable value;
    const char* json;
    AnyCodable readBack;
  } cases[] = {
      {"int", AnyCodable(int64_t{-42}, CodableType::Int), "-42", AnyCodable(int64_t{-42}, CodableType::Int64)},
      {"int32", AnyCodable(int32_t{7}, CodableType::Int32), "7", AnyCodable(int64_t{7}, CodableType::Int64)},
      {"uint64", AnyCodable(std::numeric_limits<uint64_t>::max(), CodableType::UInt64), "18446744073709551615",
       AnyCodable(std::numeric_limits<uint64_t>::max(), CodableType::UInt64)},
      {"decimal", AnyCodable(support::Decimal{51.1234568}, CodableType::Decimal), "51.1234568",
       AnyCodable(support::Decimal{51.1234568}, CodableType::Decimal)},
      {"whole double", AnyCodable(60.0, CodableType::Double), "60", AnyCodable(int64_t{60}, CodableType::Int64)},
      {"bool", AnyCodable(false, CodableType::Bool), "false", AnyCodable(false, CodableType::Bool)},
      {"string", AnyCodable(std::string("a \"b\" é"), CodableType::String), R"("a \"b\" é")",
       AnyCodable(std::string("a \"b\" é"), CodableType::String)},
      {"date", AnyCodable(at("2024-03-05T14:07:09Z"), CodableType::Date), R"("2024-03-05T14:07:09Z")",
       AnyCodable(std::string("2024-03-05T14:07:09Z"), CodableType::String)},
      {"categories", AnyCodable(std::vector<int32_t>{5, 12}, CodableType::Int32Array), "[5,12]",
       AnyCodable(std::vector<int32_t>{5, 12}, CodableType::Int32Array)},
      {"flows", AnyCodable(AnyCodable::DictionaryList{dictionary}), R"([{"x":1}])",
       AnyCodable(AnyCodable::ElementList{AnyCodable(dictionary)}, CodableType::OptionalValueArray)},
      {"object", AnyCodable(dictionary, CodableType::Dictionary), R"({"x":1})",
       AnyCodable(AnyCodable::Dictionary{{"x", AnyCodable(int64_t{1}, CodableType::Int64)}}, CodableType::Dictionary)},
      {"null", AnyCodable(), "null", AnyCodable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportingSample sample(0, at("2024-03-05T14:07:09Z"), {});
    sample.deltas.push_back(std::make_shared<ReportingEvent>(FieldsDictionary{{"k", c.value}}, at("2024-03-05T14:07:10Z")));
    const auto first = ReportingSample::encode(sample);
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first)["deltas"][0]["fields"]["k"], json::parse(c.json));
    const auto decoded = ReportingSample::decode(*first);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->deltas.size(), 1u);
    const AnyCodable& back = decoded->deltas[0]->fieldsDictionary.at("k");
    EXPECT_EQ(back, c.readBack);
    EXPECT_EQ(back.value.index(), c.readBack.value.index());
    // Writing the decoded sample gives the same bytes again.
    EXPECT_EQ(ReportingSample::encode(*decoded), first);
  }
}

TEST(ReportingSampleTest, WholeSampleRoundTripsWithEveryMember) {
  ReportingSample sample(99, at("2024-03-05T14:07:09Z"), {});
  sample.endTime = at("2024-03-05T16:07:09Z");
  sample.baseline->push_back(std::make_shared<ReportingEvent>(
      FieldsDictionary{{"y", AnyCodable(std::string("a"), CodableType::String)}}, at("2024-03-05T14:00:00Z")));
  sample.deltas.push_back(std::make_shared<ReportingEvent>(
      FieldsDictionary{{"x", AnyCodable(int64_t{2}, CodableType::Int)}}, at("2024-03-05T14:08:00Z")));
  sample.discreteEvents.push_back(std::make_shared<ReportingEvent>(
      FieldsDictionary{{"qorRxBytes", AnyCodable(uint64_t{1500}, CodableType::UInt64)}}, at("2024-03-05T15:00:00Z")));
  const auto bytes = ReportingSample::encode(sample);
  ASSERT_TRUE(bytes);
  const json document = json::parse(*bytes);
  EXPECT_EQ(document, json::parse(R"({"sequence":100,"startTime":"2024-03-05T14:07:09Z","endTime":"2024-03-05T16:07:09Z",
    "baseline":[{"time":"2024-03-05T14:00:00Z","fields":{"y":"a"}}],
    "deltas":[{"time":"2024-03-05T14:08:00Z","fields":{"x":2}}],
    "discreteEvents":[{"time":"2024-03-05T15:00:00Z","fields":{"qorRxBytes":1500}}]})"));
  const auto decoded = ReportingSample::decode(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sequence, 100u);
  EXPECT_EQ(decoded->startTime, sample.startTime);
  EXPECT_EQ(decoded->endTime, sample.endTime);
  ASSERT_TRUE(decoded->baseline);
  EXPECT_EQ(decoded->baseline->at(0)->timestamp, at("2024-03-05T14:00:00Z"));
  EXPECT_EQ(decoded->discreteEvents.at(0)->fieldsDictionary.at("qorRxBytes"), AnyCodable(int64_t{1500}));
}

TEST(ReportingSampleTest, AbsentBaselineStaysAbsentAndEmptyStaysEmpty) {
  const std::string base = R"("sequence":1,"startTime":"2024-03-05T14:07:09Z","deltas":[],"discreteEvents":[])";
  for (const std::string& text : {"{" + base + "}", "{" + base + R"(,"baseline":null,"endTime":null})"}) {
    const auto decoded = ReportingSample::decode(bytesOf(text));
    ASSERT_TRUE(decoded) << text;
    EXPECT_FALSE(decoded->baseline);
    EXPECT_FALSE(decoded->endTime);
    EXPECT_FALSE(encoded(*decoded).contains("baseline"));
  }
  const auto empty = ReportingSample::decode(bytesOf("{" + base + R"(,"baseline":[],"other":{"x":[1]}})"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->baseline);
  EXPECT_TRUE(empty->baseline->empty());
  EXPECT_EQ(encoded(*empty)["baseline"], json::array());
}

TEST(ReportingSampleTest, TimesAreWrittenAsWholeSeconds) {
  const Date fraction = Date{at("2024-03-05T14:07:42Z").timeIntervalSinceReferenceDate + 0.9};
  ReportingSample sample(0, fraction, {});
  sample.deltas.push_back(std::make_shared<ReportingEvent>(FieldsDictionary{}, fraction));
  const json document = encoded(sample);
  EXPECT_EQ(document["startTime"], "2024-03-05T14:07:42Z");
  EXPECT_EQ(document["deltas"][0]["time"], "2024-03-05T14:07:42Z");
  EXPECT_EQ(sample.deltas[0]->truncatedTimestamp(), at("2024-03-05T14:07:42Z"));
}

TEST(ReportingSampleTest, MalformedDocumentsAreRefusedAndLogged) {
  const std::string event = R"({"time":"2024-03-05T14:07:09Z","fields":{}})";
  const auto document = [&](const std::string& sequence, const std::string& start, const std::string& deltas) {
    return R"({"sequence":)" + sequence + R"(,"startTime":)" + start + R"(,"deltas":)" + deltas +
           R"(,"discreteEvents":[]})";
  };
  const std::string good = R"("2024-03-05T14:07:09Z")";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"sequence\":"},
      {"not an object", "[1,2]"},
      {"negative sequence", document("-1", good, "[]")},
      {"sequence beyond 32 bits", document("4294967296", good, "[]")},
      {"fractional sequence", document("1.5", good, "[]")},
      {"whole number written with a fraction", document("1.0", good, "[]")},
      {"sequence as text", document("\"1\"", good, "[]")},
      {"start with a fraction", document("1", R"("2024-03-05T14:07:09.5Z")", "[]")},
      {"start with an offset", document("1", R"("2024-03-05T14:07:09+00:00")", "[]")},
      {"start as a number", document("1", "731340429", "[]")},
      {"start in April 31", document("1", R"("2024-04-31T14:07:09Z")", "[]")},
      {"deltas not a list", document("1", good, "{}")},
      {"event without time", document("1", good, R"([{"fields":{}}])")},
      {"event without fields", document("1", good, R"([{"time":"2024-03-05T14:07:09Z"}])")},
      {"fields not an object", document("1", good, R"([{"time":"2024-03-05T14:07:09Z","fields":[]}])")},
      {"event not an object", document("1", good, "[3]")},
      {"missing discrete events", R"({"sequence":1,"startTime":"2024-03-05T14:07:09Z","deltas":[]})"},
      {"bad end time", R"({"sequence":1,"startTime":"2024-03-05T14:07:09Z","endTime":"tomorrow","deltas":[],)"
                       R"("discreteEvents":[]})"},
      {"bad baseline", R"({"sequence":1,"startTime":"2024-03-05T14:07:09Z","baseline":[{}],"deltas":[],)"
                       R"("discreteEvents":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceLogCapture log;
    EXPECT_FALSE(ReportingSample::decode(bytesOf(c.text)));
    EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SAMPLE), 1u) << log.dump();
    EXPECT_EQ(log.identifiers().at(0).level, support::Logger::kLevelError);
    EXPECT_FALSE(log.identifiers().at(0).arguments.at(0).empty());
  }
  testing::ServiceLogCapture log;
  EXPECT_TRUE(ReportingSample::decode(bytesOf(document("4294967295", good, "[" + event + "]"))));
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SAMPLE), 0u);
}

TEST(ReportingSampleTest, NonFiniteNumberFailsTheEncoderAndIsLogged) {
  for (const AnyCodable& bad : {AnyCodable(std::numeric_limits<double>::quiet_NaN(), CodableType::Double),
                                AnyCodable(support::Decimal{std::numeric_limits<double>::infinity()}, CodableType::Decimal),
                                AnyCodable(AnyCodable::DictionaryList{{{"rate", AnyCodable(-HUGE_VAL, CodableType::Double)}}})}) {
    testing::ServiceLogCapture log;
    ReportingSample sample;
    sample.discreteEvents.push_back(std::make_shared<ReportingEvent>(FieldsDictionary{{"v", bad}}, Date::now()));
    EXPECT_FALSE(ReportingSample::encode(sample));
    EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_CANNOT_ENCODE_SAMPLE), 1u);
  }
}

}  // namespace
}  // namespace krv::reporting
