// The HTTP and captive-portal result: its decision table, the debug line of
// a failure and the details it quotes from the server.
#include "diagnostics/model/http_test_result.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "tests/diagnostics/model/model_test_support.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::diagnostics {
namespace {

using modeltest::bytesOf;
using modeltest::responseOf;
using Status = DiagnosticTestResultStatus;

// Letters that compress poorly, so a page's gzip form is longer than the
// bytes a result keeps.
std::string randomText(size_t n) {
  std::mt19937 random(7);
  std::string text(n, ' ');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

// The first `keep` bytes of the page's gzip form, as the client keeps them.
std::string gzipStart(const std::string& page, size_t keep) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, page.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(page.data()));
  z.avail_in = static_cast<uInt>(page.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out.substr(0, keep);
}

TEST(HttpTestResultTest, DecisionTable) {
  modeltest::FixtureBundle bundle;
  const struct {
    const char* what;
    std::optional<DiagnosticTestType> type;
    std::optional<int> code;  // no response when absent
    std::optional<std::string> expected;
    std::string body;
    Status status;
    const char* summaryCode;
    bool gzipped = false;  // the body arrives gzip-compressed, cut after its first 256 bytes
  } cases[] = {
      {"401 asks for authentication", DiagnosticTestType::http, 401, {}, "", Status::Pass, "HTTP_REQ_AUTH"},
      {"399", DiagnosticTestType::http, 399, {}, "", Status::Pass, "HTTP_OK"},
      {"200", DiagnosticTestType::http, 200, {}, "", Status::Pass, "HTTP_OK"},
      {"400", DiagnosticTestType::http, 400, {}, "", Status::Fail, "HTTP_SEND_ERROR"},
      {"199", DiagnosticTestType::http, 199, {}, "", Status::Fail, "HTTP_SEND_ERROR"},
      {"no response", DiagnosticTestType::http, {}, {}, "", Status::Fail, "HTTP_SEND_ERROR"},
      {"no type counts as http", std::nullopt, 204, {}, "", Status::Pass, "HTTP_OK"},
      {"portal page with the text", DiagnosticTestType::captivePortal, 200, "Success", "<b>Success</b>", Status::Pass,
       "HTTP_CAPP_PASS"},
      {"portal page without it", DiagnosticTestType::captivePortal, 200, "Success", "Log in first", Status::Fail,
       "HTTP_CAPP_FAIL"},
      {"portal text differs in case", DiagnosticTestType::captivePortal, 200, "Success", "success", Status::Fail,
       "HTTP_CAPP_FAIL"},
      {"no expected text never passes", DiagnosticTestType::captivePortal, 200, {}, "Success", Status::Fail,
       "HTTP_CAPP_FAIL"},
      {"body not UTF-8", DiagnosticTestType::captivePortal, 200, "Success", "Success\xff", Status::Fail,
       "HTTP_CAPP_FAIL"},
      {"portal 401 with the text", DiagnosticTestType::captivePortal, 401, "Success", "Success", Status::Pass,
       "HTTP_CAPP_PASS"},
      {"portal no response", DiagnosticTestType::captivePortal, {}, "Success", "", Status::Info, "HTTP_CAPP_INFO"},
      {"portal 500", DiagnosticTestType::captivePortal, 500, "Success", "Success", Status::Info, "HTTP_CAPP_INFO"},
      {"gzipped portal page with the text", DiagnosticTestType::captivePortal, 200, "Success",
       "<html><body><b>Success</b></body></html>", Status::Pass, "HTTP_CAPP_PASS", true},
      {"gzipped portal page without it", DiagnosticTestType::captivePortal, 200, "Success",
       "<html><body>Log in first</body></html>", Status::Fail, "HTTP_CAPP_FAIL", true},
      {"gzipped page cut short: the text that inflates counts", DiagnosticTestType::captivePortal, 200, "Success",
       "<p>Success \xc3\xa9</p>" + randomText(4000), Status::Pass, "HTTP_CAPP_PASS", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = DiagnosticTestResult::decodeAs<HttpTestResult>(
        nlohmann::json::parse(R"({"status":"Unknown","probableRootCause":false})"));
    ASSERT_TRUE(result);
    result->type = c.type;
    result->captivePortalContent = c.expected;
    if (c.code) {
      auto response = std::make_shared<support::HttpConnectionResponse>(
          *responseOf("HTTP/1.1 " + std::to_string(*c.code) + " X"));
      response->contentIsCompressed = c.gzipped;
      result->httpResponse = response;
      result->pageLoadTimeMS = 5;
    }
    result->responseData = bytesOf(c.gzipped ? gzipStart(c.body, HttpTestResult::HTTP_BODY_BYTES_TO_INCLUDE) : c.body);
    result->evaluateStatus();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->summaryCode(), c.summaryCode);
  }
}

TEST(HttpTestResultTest, FailureIsLogged) {
  modeltest::FixtureBundle bundle;
  HttpTestResult refused(modeltest::parametersOf(DiagnosticTestType::http));
  refused.httpResponse = responseOf("HTTP/1.1 400 Bad Request");
  refused.pageLoadTimeMS = 3;
  HttpTestResult unreachable(modeltest::parametersOf(DiagnosticTestType::http));
  unreachable.executionError = "The network connection was lost.";
  HttpTestResult fine(modeltest::parametersOf(DiagnosticTestType::http));
  fine.httpResponse = responseOf("HTTP/1.1 200 OK");
  fine.pageLoadTimeMS = 3;

  testing::ServiceLogCapture log;
  refused.evaluateStatus();
  unreachable.evaluateStatus();
  fine.evaluateStatus();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "HttpTest failed: http status: 400, error: nil",
                             "HttpTest failed: http status: -1, error: The network connection was lost.",
                         }));
}

TEST(HttpTestResultTest, GoldenDetailsWithRedirectCertificateHeadersAndCompressedBody) {
  modeltest::FixtureBundle bundle;
  HttpTestResult result(modeltest::parametersOf(DiagnosticTestType::http));
  result.attemptedURLs = {"http://portal.example.test/", "https://portal.example.test/"};
  result.redirectURL = "https://login.example.test/?a=1&b=2";
  auto response = std::make_shared<support::HttpConnectionResponse>(
      *responseOf("HTTP/1.1 302 Found\r\nX-Header-1: " + std::string(300, 'v')));
  response->contentIsCompressed = true;
  result.httpResponse = response;
  result.responseDescription = "Found";
  result.pageLoadTimeMS = 1234.9;
  result.certificateErrorCode = -1205;
  result.responseData = bytesOf("\x1f\x8b\x08");
  result.evaluateStatus();
  EXPECT_EQ(result.status, Status::Pass);
  EXPECT_EQ(result.summaryCode(), "HTTP_OK");
  EXPECT_EQ(result.details,
            "<h3>Page Load Details:</h3>"
            "<p>Attempting to load URL http://portal.example.test/</p>"
            "<p>Attempting to load URL https://portal.example.test/</p>"
            "<p>Redirect URL: https://login.example.test/?a=1&amp;b=2</p>"
            "<p>The web page was retrieved in 1234 ms with an HTTP response of 302 (Found).</p>"
            "<h3>Security exception occurred during page retrieval:</h3><p>Unknown</p>"
            "<h3>Start of response headers:</h3><pre>x-header-1: " +
                std::string(246, 'v') +
                "<br/></pre>"
                "<h3>Start of response data:</h3><pre>Content is compressed.</pre>");
}

TEST(HttpTestResultTest, BodyAndCertificateTexts) {
  modeltest::FixtureBundle bundle;
  HttpTestResult result(modeltest::parametersOf(DiagnosticTestType::http));
  result.httpResponse = responseOf("HTTP/1.1 200 OK");
  result.pageLoadTimeMS = 7;
  result.certificateErrorCode = -9812;
  // 300 bytes: only the first 256 are quoted, the character the cut splits
  // is left out, and markup is escaped.
  result.responseData = bytesOf("<html>" + std::string(249, 'x') + "\xc3\xa9" + std::string(43, 'y'));
  result.evaluateStatus();
  EXPECT_EQ(result.details,
            "<h3>Page Load Details:</h3>"
            "<p>The web page was retrieved in 7 ms with an HTTP response of 200.</p>"
            "<h3>Security exception occurred during page retrieval:</h3>"
            "<p>The secure connection failed because the server’s certificate has an unknown root</p>"
            "<h3>Start of response data:</h3><pre>&lt;html&gt;" +
                std::string(249, 'x') + "</pre>");

  const std::pair<int64_t, const char*> certificates[] = {
      {-1201, "has an invalid date"}, {-1202, "is not trusted"},  {-9807, "is not trusted"},
      {-1203, "has an unknown root"}, {-1204, "is not yet valid"}, {-9815, "is not yet valid"},
  };
  for (const auto& [code, ending] : certificates) {
    result.certificateErrorCode = code;
    result.evaluateStatus();
    EXPECT_NE(result.details->find(std::string("certificate ") + ending + "</p>"), std::string::npos) << code;
  }
}

TEST(HttpTestResultTest, ExecutionErrorReplacesTheResponse) {
  modeltest::FixtureBundle bundle;
  HttpTestResult result(modeltest::parametersOf(DiagnosticTestType::http));
  result.attemptedURLs = {"http://a.example.test/"};
  result.redirectURL = "http://b.example.test/";
  result.httpResponse = responseOf("HTTP/1.1 200 OK\r\nServer: test");
  result.pageLoadTimeMS = 9;
  result.responseData = bytesOf("body");
  result.executionError = "Timed out <after 30 s>";
  result.evaluateStatus();
  EXPECT_EQ(result.details,
            "<h3>Page Load Details:</h3><p>Attempting to load URL http://a.example.test/</p>"
            "<p>Redirect URL: http://b.example.test/</p><p>Timed out &lt;after 30 s&gt;</p>");
}

TEST(HttpTestResultTest, HeaderBudget) {
  modeltest::FixtureBundle bundle;
  auto detailsOf = [](const std::string& headerLines) {
    HttpTestResult result(modeltest::parametersOf(DiagnosticTestType::http));
    result.httpResponse = responseOf("HTTP/1.1 200 OK" + headerLines);
    result.pageLoadTimeMS = 1;
    result.evaluateStatus();
    const std::string& d = *result.details;
    const size_t start = d.find("<pre>");
    return start == std::string::npos ? std::string() : d.substr(start + 5, d.find("</pre>") - start - 5);
  };
  // 1 + 250 = 251 kept whole; 251 + 1 + 1 = 253 kept whole; then
  // 253 + 1 + 2 reaches 256 and the picking stops.
  EXPECT_EQ(detailsOf("\r\nA: " + std::string(250, 'a') + "\r\nB: b\r\nC: cc"),
            "a: " + std::string(250, 'a') + "<br/>b: b<br/>");
  // Characters, not bytes: 300 two-byte characters are cut to 246 whole ones.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  std::string cut;
  for (int i = 0; i < 246; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(detailsOf("\r\nX-Header-1: " + wide), "x-header-1: " + cut + "<br/>");
  // The budget counts the raw text; escaping follows the cut.
  EXPECT_EQ(detailsOf("\r\nX-Header-1: " + std::string(245, 'v') + "<b>"),
            "x-header-1: " + std::string(245, 'v') + "&lt;<br/>");
  EXPECT_EQ(detailsOf(""), "");
}

}  // namespace
}  // namespace krv::diagnostics
