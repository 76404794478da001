// The diagnostic report: filing results into categories (escalation, the
// one probable root cause, decoded reports filed into again, results without
// a category), the comment, and its JSON.
#include "diagnostics/model/diagnostic_report.h"
#include "diagnostics/model/ping_test_result.h"

#include <gtest/gtest.h>

#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using modeltest::jsonOf;
using Status = DiagnosticTestResultStatus;

std::shared_ptr<DiagnosticTestResult> resultOf(Status status, std::optional<std::string> category) {
  auto result = std::make_shared<DiagnosticTestResult>(modeltest::parametersOf(DiagnosticTestType::ping, category));
  result->status = status;
  return result;
}

std::shared_ptr<DiagnosticReport> decoded(const std::string& json) {
  return DiagnosticReport::decodeFromJSONData(modeltest::bytesOf(json));
}

TEST(DiagnosticReportTest, NewReport) {
  DiagnosticReport report;
  EXPECT_EQ(jsonOf(*report.toJSONString()), jsonOf(R"({"status":"Pass","categories":[]})"));
  EXPECT_EQ(report.getStatusEnum(), Status::Pass);
  report.setExecutorSource(TestExecutorSource::policy);
  EXPECT_EQ(report.source, "policy");
}

TEST(DiagnosticReportTest, FilingEscalatesAndMarksOneRootCause) {
  DiagnosticReport report;
  const auto pass = resultOf(Status::Pass, "internet");
  report.addResult(pass);
  ASSERT_EQ(report.categories.size(), 1u);
  EXPECT_EQ(report.categories[0].name, "internet");
  EXPECT_EQ(report.categories[0].status, "Pass");
  EXPECT_EQ(report.categories[0].results, std::vector<std::shared_ptr<DiagnosticTestResult>>{pass});
  EXPECT_EQ(report.status, "Pass");
  EXPECT_FALSE(pass->isProbableRootCause);

  const auto warn = resultOf(Status::Warn, "local-networking");
  report.addResult(warn);
  ASSERT_EQ(report.categories.size(), 2u);
  EXPECT_EQ(report.categories[1].status, "Warn");
  EXPECT_EQ(report.status, "Warn");
  EXPECT_TRUE(warn->isProbableRootCause);  // the object the test holds

  const auto fail = resultOf(Status::Fail, "internet");
  report.addResult(fail);
  EXPECT_EQ(report.categories[0].status, "Fail");
  EXPECT_EQ(report.status, "Fail");
  EXPECT_FALSE(fail->isProbableRootCause);  // a category already warned

  const auto laterWarn = resultOf(Status::Warn, "internet");
  report.addResult(laterWarn);
  EXPECT_EQ(report.categories[0].status, "Fail");  // never back
  EXPECT_EQ(report.status, "Fail");
  for (const Status quiet : {Status::Info, Status::Canceled, Status::Unknown}) {
    report.addResult(resultOf(quiet, "custom"));
  }
  ASSERT_EQ(report.categories.size(), 3u);
  EXPECT_EQ(report.categories[2].status, "Pass");
  EXPECT_EQ(report.categories[2].results.size(), 3u);

  int rootCauses = 0;
  for (const auto& category : report.categories) {
    for (const auto& result : category.results) rootCauses += result->isProbableRootCause;
  }
  EXPECT_EQ(rootCauses, 1);
}

TEST(DiagnosticReportTest, FirstWarningInAFreshCategoryIsTheRootCause) {
  DiagnosticReport report;
  const auto info = resultOf(Status::Info, "internet");
  const auto fail = resultOf(Status::Fail, "internet");
  report.addResult(info);
  report.addResult(fail);
  EXPECT_FALSE(info->isProbableRootCause);
  EXPECT_TRUE(fail->isProbableRootCause);
  EXPECT_EQ(report.status, "Fail");
}

TEST(DiagnosticReportTest, FilingIntoADecodedReport) {
  const std::string json = R"({"status":"Pass","categories":[{"name":"internet","status":"Pass","results":[
      {"status":"Pass","probableRootCause":false},{"status":"Fail","probableRootCause":false},
      {"status":"Warn","probableRootCause":false}]}]})";
  auto report = decoded(json);
  ASSERT_TRUE(report);
  report->addResult(resultOf(Status::Pass, "internet"));
  EXPECT_EQ(report->categories[0].status, "Fail");
  EXPECT_EQ(report->status, "Fail");
  const auto& results = report->categories[0].results;
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[1]->isProbableRootCause);  // the first Warn or Fail of the category
  EXPECT_FALSE(results[2]->isProbableRootCause);

  // When another category already warned, nothing is marked.
  auto warned = decoded(R"({"status":"Warn","categories":[{"name":"custom","status":"Warn","results":[]},
      {"name":"internet","status":"Pass","results":[{"status":"Fail","probableRootCause":false}]}]})");
  ASSERT_TRUE(warned);
  warned->addResult(resultOf(Status::Pass, "internet"));
  EXPECT_EQ(warned->categories[1].status, "Fail");
  EXPECT_FALSE(warned->categories[1].results[0]->isProbableRootCause);

  // Of two categories of one name, the later takes the result.
  auto twice = decoded(R"({"status":"Pass","categories":[{"name":"internet","results":[]},
      {"name":"internet","results":[]}]})");
  ASSERT_TRUE(twice);
  twice->addResult(resultOf(Status::Warn, "internet"));
  EXPECT_TRUE(twice->categories[0].results.empty());
  EXPECT_EQ(twice->categories[1].results.size(), 1u);
  EXPECT_EQ(twice->categories[1].status, "Warn");  // an absent status counts as not "Fail"
}

TEST(DiagnosticReportTest, ResultsWithoutACategoryShareOneUnnamedCategory) {
  DiagnosticReport report;
  report.addResult(resultOf(Status::Pass, "internet"));
  report.addResult(resultOf(Status::Warn, std::nullopt));
  report.addResult(resultOf(Status::Pass, std::nullopt));
  report.addResult(nullptr);
  ASSERT_EQ(report.categories.size(), 2u);
  EXPECT_FALSE(report.categories[1].name);
  EXPECT_EQ(report.categories[1].results.size(), 2u);
  const nlohmann::json written = jsonOf(*report.toJSONString());
  EXPECT_FALSE(written["categories"][1].contains("name"));
  EXPECT_EQ(written["categories"][1]["status"], "Warn");
}

TEST(DiagnosticReportTest, Comment) {
  DiagnosticReport report;
  report.setComment(" note\n");
  EXPECT_EQ(report.memo, "note");
  report.setComment("   \t\r\n");
  EXPECT_EQ(report.memo, "note");  // a blank comment leaves it
  report.setComment(std::nullopt);
  EXPECT_EQ(report.memo, "note");
  report.setComment("\xc2\xa0two words\xe3\x80\x80\xe2\x80\xa8");  // no-break, ideographic space, line separator
  EXPECT_EQ(report.memo, "two words");
}

TEST(DiagnosticReportTest, CategoryNames) {
  modeltest::FixtureBundle bundle;
  DiagnosticReportCategory category;
  const std::pair<std::optional<std::string>, std::optional<std::string>> names[] = {
      {"local-networking", "Device tests"}, {"internet", "Internet tests"}, {"custom", "Custom tests"},
      {"Internet", std::nullopt},         {"other", std::nullopt},        {std::nullopt, std::nullopt},
  };
  for (const auto& [name, text] : names) {
    category.name = name;
    EXPECT_EQ(category.localizedName(), text) << name.value_or("(absent)");
  }
}

TEST(DiagnosticReportTest, DecodingTable) {
  const struct {
    const char* json;
    bool decodes;
  } cases[] = {
      {R"({"status":"Done","categories":[]})", true},
      {R"({"status":"Pass","categories":[],"memo":null,"source":null,"extra":{"a":[1]}})", true},
      {R"({"status":"Pass","categories":[{"results":[]}]})", true},
      {R"({"status":"Pass"})", false},
      {R"({"categories":[]})", false},
      {R"({"status":null,"categories":[]})", false},
      {R"({"status":"Pass","categories":null})", false},
      {R"({"status":"Pass","categories":{}})", false},
      {R"({"status":"Pass","categories":[{"name":"internet"}]})", false},
      {R"({"status":"Pass","categories":[{"name":5,"results":[]}]})", false},
      {R"({"status":"Pass","categories":[{"results":[{"status":"Pass"}]}]})", false},
      {R"({"status":"Pass","categories":[{"results":[7]}]})", false},
      {R"({"status":"Pass","memo":3,"categories":[]})", false},
      {R"({"status":"Pass","categories":[]} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.json) != nullptr, c.decodes) << c.json;
  EXPECT_EQ(decoded(R"({"status":"Done","categories":[]})")->getStatusEnum(), Status::Unknown);
  EXPECT_EQ(decoded(R"({"status":"Pass","categories":[],"memo":null})")->memo, std::nullopt);
}

TEST(DiagnosticReportTest, RoundTripGivesBaseResultsWithoutCategory) {
  modeltest::FixtureBundle bundle;
  DiagnosticReport report;
  report.setComment("slow mornings");
  report.setExecutorSource(TestExecutorSource::button);
  auto ping = std::make_shared<PingTestResult>(modeltest::parametersOf(DiagnosticTestType::ping, "internet"));
  ping->evaluateStatus();
  report.addResult(ping);
  const auto text = report.toJSONString();
  ASSERT_TRUE(text);
  EXPECT_EQ(jsonOf(*text).dump(), *text);  // compact
  const auto back = decoded(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->memo, "slow mornings");
  EXPECT_EQ(back->source, "button");
  const auto& result = back->categories.at(0).results.at(0);
  const DiagnosticTestResult& decodedResult = *result;
  EXPECT_EQ(typeid(decodedResult), typeid(DiagnosticTestResult));
  EXPECT_FALSE(result->category);
  EXPECT_TRUE(result->isProbableRootCause);
  EXPECT_EQ(result->summaryCode(), "PING_FAILED_TO_COMPLETE");
  EXPECT_EQ(jsonOf(*back->toJSONString()), jsonOf(*text));
  EXPECT_EQ(DiagnosticReport::encodeToJson(report), modeltest::bytesOf(*text));
}

}  // namespace
}  // namespace krv::diagnostics
