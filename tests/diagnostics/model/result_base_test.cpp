// The result base: statuses and their relation, the HTML building blocks,
// the summary lookup and the JSON every result shares.
#include "diagnostics/model/diagnostic_test_result.h"

#include <gtest/gtest.h>

#include "diagnostics/model/http_test_result.h"
#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using modeltest::jsonOf;
using Status = DiagnosticTestResultStatus;

TEST(DiagnosticTestResultStatusTest, TextsAndIsBetterThan) {
  const Status all[] = {Status::Unknown, Status::Pass, Status::Warn, Status::Fail, Status::Info, Status::Canceled};
  const char* texts[] = {"Unknown", "Pass", "Warn", "Fail", "Info", "Canceled"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rawValue(all[i]), texts[i]);
    EXPECT_EQ(diagnosticTestResultStatusFromRawValue(texts[i]), all[i]);
  }
  for (const char* other : {"pass", "PASS", "Done", ""}) {
    EXPECT_EQ(diagnosticTestResultStatusFromRawValue(other), Status::Unknown) << other;
  }
  // Rows: the status asked; columns: the other status.
  const char* table[6] = {
      "FFTTTT",  // Unknown
      "FFTTTT",  // Pass
      "FFFTTT",  // Warn
      "FFTFTT",  // Fail
      "FFTTFT",  // Info
      "FFTTTF",  // Canceled
  };
  for (size_t row = 0; row < 6; ++row) {
    for (size_t column = 0; column < 6; ++column) {
      EXPECT_EQ(isBetterThan(all[row], all[column]), table[row][column] == 'T')
          << texts[row] << " vs " << texts[column];
    }
  }
}

TEST(DiagnosticTestResultTest, HtmlBuildingBlocks) {
  const std::pair<DetailsHTMLTag, const char*> tags[] = {
      {DetailsHTMLTag::Break, "br"},       {DetailsHTMLTag::Paragraph, "p"},   {DetailsHTMLTag::Preformatted, "pre"},
      {DetailsHTMLTag::Heading, "h3"},     {DetailsHTMLTag::Subheading, "h4"}, {DetailsHTMLTag::Table, "table"},
      {DetailsHTMLTag::TableRow, "tr"},    {DetailsHTMLTag::TableHeading, "th"}, {DetailsHTMLTag::TableData, "td"},
      {DetailsHTMLTag::Bold, "b"},
  };
  for (const auto& [tag, text] : tags) {
    EXPECT_EQ(rawValue(tag), text);
    EXPECT_EQ(detailsHTMLTagFromRawValue(text), tag);
  }
  EXPECT_FALSE(detailsHTMLTagFromRawValue("BR"));
  EXPECT_FALSE(detailsHTMLTagFromRawValue("div"));

  using R = DiagnosticTestResult;
  EXPECT_EQ(R::createHTML(DetailsHTMLTag::Break, ""), "<br></br>");
  EXPECT_EQ(R::htmlTag(DetailsHTMLTag::Break, false), "<br>");
  EXPECT_EQ(R::htmlTag(DetailsHTMLTag::Table, true), "</table>");
  EXPECT_EQ(R::createHTMLParagraph("a < b & c"), "<p>a < b & c</p>");  // the builders never escape
  EXPECT_EQ(R::createHTML(DetailsHTMLTag::Heading, "x", {{"class", "a\"b"}}), "<h3 class=\"a&quot;b\">x</h3>");
  EXPECT_EQ(R::createHTMLKeyValueRowData("Host", "h"), "<td>Host</td><td>h</td>");
  EXPECT_EQ(R::createHTMLTableRow({}), "");
  EXPECT_EQ(R::createHTMLTableRow({"1", "", "x"}), "<td>1</td><td></td><td>x</td>");
  EXPECT_EQ(R::createHTMLTable({}), "<table></table>");
  EXPECT_EQ(R::createHTMLTable({"R1", "R2"}), "<table><tr>R1</tr><tr>R2</tr></table>");
}

TEST(DiagnosticTestResultTest, NewResultAndSummaryLookup) {
  modeltest::FixtureBundle bundle(
      modeltest::SummaryTable{{"CLDIAG_SUMMARY_HTTP_OK", "The page loaded."}, {"DESC_PING", "Ping the gateway"}});
  DiagnosticTestParameters parameters = modeltest::parametersOf(DiagnosticTestType::ping, "internet");
  parameters.name = "Gateway ping";
  parameters.descriptionCode = "DESC_PING";
  DiagnosticTestResult result(parameters);
  EXPECT_EQ(result.status, Status::Unknown);
  EXPECT_FALSE(result.isProbableRootCause);
  EXPECT_EQ(result.type, DiagnosticTestType::ping);
  EXPECT_EQ(result.category, "internet");
  EXPECT_EQ(result.localizedName(), "Ping the gateway");
  EXPECT_EQ(result.encodeJson(), jsonOf(R"({"description":"Gateway ping","status":"Unknown",
      "descriptionCode":"DESC_PING","probableRootCause":false,"type":"ping"})"));

  result.setSummaryCode("HTTP_OK");
  EXPECT_EQ(result.summary, "The page loaded.");
  result.setSummaryCode("NOT_IN_TABLE");
  EXPECT_EQ(result.summary, "CLDIAG_SUMMARY_NOT_IN_TABLE");
  result.setSummaryCode(std::nullopt);
  EXPECT_FALSE(result.summary);
  EXPECT_FALSE(result.summaryCode());
}

TEST(DiagnosticTestResultTest, DecodingTable) {
  modeltest::FixtureBundle bundle(modeltest::SummaryTable{{"CLDIAG_SUMMARY_PING_PASS", "From the table"}});
  const struct {
    const char* json;
    bool decodes;
    Status status;
  } cases[] = {
      {R"({"status":"Pass","probableRootCause":true})", true, Status::Pass},
      {R"({"status":"pass","probableRootCause":false})", true, Status::Unknown},
      {R"({"status":"Done","probableRootCause":false,"extra":1})", true, Status::Unknown},
      {R"({"status":"Fail","probableRootCause":false,"type":"Ping"})", true, Status::Fail},
      {R"({"probableRootCause":false})", false, {}},
      {R"({"status":"Pass"})", false, {}},
      {R"({"status":"Pass","probableRootCause":null})", false, {}},
      {R"({"status":1,"probableRootCause":false})", false, {}},
      {R"({"status":"Pass","probableRootCause":"false"})", false, {}},
      {R"({"status":"Pass","probableRootCause":false,"summary":7})", false, {}},
      {R"({"status":"Pass","probableRootCause":false,"type":8})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto result = DiagnosticTestResult::create(c.json);
    ASSERT_EQ(result != nullptr, c.decodes);
    if (result) {
      EXPECT_EQ(result->status, c.status);
    }
  }
  EXPECT_EQ(DiagnosticTestResult::create(R"({"status":"Fail","probableRootCause":false,"type":"Ping"})")->type,
            DiagnosticTestType::unknown);
  EXPECT_FALSE(DiagnosticTestResult::create("not json"));
  EXPECT_FALSE(DiagnosticTestResult::create(""));
  // Unknown keys are ignored, but not without bound: nesting past 64 levels fails.
  auto nested = [](int depth) {
    return R"({"status":"Pass","probableRootCause":false,"extra":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(DiagnosticTestResult::create(nested(60)));
  EXPECT_FALSE(DiagnosticTestResult::create(nested(100)));

  // Decoding keeps the summary as written, without the lookup.
  const auto decoded = DiagnosticTestResult::create(
      R"({"status":"Pass","probableRootCause":false,"summaryCode":"PING_PASS","summary":"As sent"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->summaryCode(), "PING_PASS");
  EXPECT_EQ(decoded->summary, "As sent");
  EXPECT_FALSE(decoded->category);
  decoded->evaluateStatus();  // a base result has nothing to evaluate
  EXPECT_EQ(decoded->status, Status::Pass);
  EXPECT_EQ(decoded->summary, "As sent");
}

TEST(DiagnosticTestResultTest, ResultOfAnyTestReadsBackAsTheBase) {
  modeltest::FixtureBundle bundle;
  HttpTestResult http(modeltest::parametersOf(DiagnosticTestType::http));
  http.attemptedURLs = {"http://example.test/"};
  http.httpResponse = modeltest::responseOf("HTTP/1.1 200 OK");
  http.pageLoadTimeMS = 12;
  http.evaluateStatus();
  const nlohmann::json written = http.encodeJson();
  const auto base = DiagnosticTestResult::create(written.dump());
  ASSERT_TRUE(base);
  const DiagnosticTestResult& made = *base;
  EXPECT_EQ(typeid(made), typeid(DiagnosticTestResult));
  EXPECT_EQ(base->encodeJson(), written);
  EXPECT_FALSE(base->category);

  const auto asHttp = DiagnosticTestResult::decodeAs<HttpTestResult>(written);
  ASSERT_TRUE(asHttp);
  EXPECT_TRUE(asHttp->attemptedURLs.empty());
  EXPECT_FALSE(asHttp->httpResponse);
  EXPECT_EQ(asHttp->encodeJson(), written);
}

}  // namespace
}  // namespace krv::diagnostics
