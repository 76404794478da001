// The request serialiser's exact bytes, its log line, and the requests it
// refuses to write.
#include "support/http/http_connection_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http/http_vocabulary.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

platform::UrlRequest requestFor(const char* text) { return platform::UrlRequest(platform::Url::parse(text)); }

std::string header(const platform::UrlRequest& request, std::optional<int64_t> contentLength = std::nullopt,
                   std::optional<std::string> cookie = std::nullopt) {
  const auto bytes = HttpConnectionRequest(request, std::move(cookie)).getHeaderData(contentLength);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

constexpr char kOwnFields[] = "User-Agent: Korvalis\r\nConnection: keep-alive\r\nAccept-Encoding: gzip\r\n";

TEST(HttpRequestTest, Goldens) {
  EXPECT_EQ(header(requestFor("http://example.test")),
            std::string("GET / HTTP/1.1\r\nHost: example.test\r\n") + kOwnFields + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(header(requestFor("https://example.test:8443/a%20b/c?x=1&y=%2F#frag")),
            std::string("GET /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: example.test\r\n") + kOwnFields +
                "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(header(requestFor("http://example.test?x=1")),
            std::string("GET /?x=1 HTTP/1.1\r\nHost: example.test\r\n") + kOwnFields + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(header(requestFor("http://[fd00::5]:8080/p")),
            std::string("GET /p HTTP/1.1\r\nHost: [fd00::5]\r\n") + kOwnFields + "Content-Length: 0\r\n\r\n");

  auto post = requestFor("https://collector.test/upload");
  setHttpMethod(post, HttpMethod::Post);
  post.httpBody = std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'};
  setHeader(post, HttpHeader::ContentType, "application/json");
  const std::string postHead = "POST /upload HTTP/1.1\r\nHost: collector.test\r\nContent-Type: application/json\r\n";
  EXPECT_EQ(header(post), postHead + kOwnFields + "Content-Length: 5\r\n\r\n");
  EXPECT_EQ(header(post, 1000000), postHead + kOwnFields + "Content-Length: 1000000\r\n\r\n");
  EXPECT_EQ(HttpConnectionRequest(post, std::nullopt).getPayloadData(), *post.httpBody);
  EXPECT_TRUE(HttpConnectionRequest(requestFor("http://h/"), std::nullopt).getPayloadData().empty());
}

TEST(HttpRequestTest, CallersFieldsComeFirstAndCredentialsStayOutOfTheLog) {
  krv::testing::ServiceLogCapture log;
  auto request = requestFor("https://collector.test/upload?token=secret");
  setHeader(request, HttpHeader::UserAgent, "Tester/1");
  setAuthorization(request, HttpAuthorizationType::Basic, "dXNlcjpwdw==");
  EXPECT_EQ(header(request, std::nullopt, "sid=42"),
            "GET /upload?token=secret HTTP/1.1\r\nHost: collector.test\r\n"
            "User-Agent: Tester/1,Korvalis\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
            "Connection: keep-alive\r\nAccept-Encoding: gzip\r\nCookie: sid=42\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0],
            "HTTP request: GET /upload?*** HTTP/1.1 Host: collector.test  User-Agent: Tester/1,Korvalis "
            "Connection: keep-alive Accept-Encoding: gzip Content-Length: 0");
  EXPECT_THAT(log.texts()[0], Not(HasSubstr("dXNlcjpwdw==")));
  EXPECT_THAT(log.texts()[0], Not(HasSubstr("sid=42")));
  EXPECT_THAT(log.texts()[0], Not(HasSubstr("secret")));
}

TEST(HttpRequestTest, RefusesRequestsThatWouldBreakTheMessage) {
  struct Case {
    const char* what;
    std::function<void(platform::UrlRequest&)> change;
  };
  const Case cases[] = {
      {"CR LF in a value", [](auto& r) { r.addValue("1\r\nX-Injected: yes", "X-Token"); }},
      {"LF in a value", [](auto& r) { r.addValue("1\nX: y", "X-Token"); }},
      {"NUL in a value", [](auto& r) { r.addValue(std::string_view("a\0b", 3), "X-Token"); }},
      {"colon in a name", [](auto& r) { r.addValue("v", "X:Token"); }},
      {"blank in a name", [](auto& r) { r.addValue("v", "X Token"); }},
      {"empty name", [](auto& r) { r.addValue("v", ""); }},
      {"CR in a name", [](auto& r) { r.addValue("v", "X\rToken"); }},
      {"blank in the method", [](auto& r) { r.httpMethod = "GET /x HTTP/1.0\r\n"; }},
      {"empty method", [](auto& r) { r.httpMethod = ""; }},
      {"no URL", [](auto& r) { r.url.reset(); }},
      {"no host", [](auto& r) { r.url = platform::Url::parse("file:///etc/passwd"); }},
  };
  for (const Case& c : cases) {
    krv::testing::ServiceLogCapture log;
    auto request = requestFor("https://collector.test/upload");
    c.change(request);
    EXPECT_FALSE(HttpConnectionRequest(request, std::nullopt).getHeaderData(std::nullopt)) << c.what;
    EXPECT_TRUE(log.logged(ErrorMessage::EV_DATAPIPE_COULD_NOT_CREATE_REQUEST_HEADER, Logger::kLevelError))
        << c.what;
  }
  // A cookie with a line break, as a server could push it.
  krv::testing::ServiceLogCapture log;
  EXPECT_EQ(header(requestFor("https://collector.test/"), std::nullopt, "a=1\r\nX: y"), "<none>");
  EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_COULD_NOT_CREATE_REQUEST_HEADER), 1u);
}

TEST(HttpVocabularyTest, CasesAndRequestOperations) {
  EXPECT_EQ(makeHttpMethod("GET"), HttpMethod::Get);
  EXPECT_FALSE(makeHttpMethod("get"));
  EXPECT_EQ(makeHttpHeader("User-Agent"), HttpHeader::UserAgent);
  EXPECT_FALSE(makeHttpHeader("user-agent"));
  EXPECT_EQ(makeHttpAuthorizationType("Bearer"), HttpAuthorizationType::Bearer);
  EXPECT_FALSE(makeHttpAuthorizationType("bearer"));
  for (int h = 0; h <= static_cast<int>(HttpHeader::UserAgent); ++h) {
    EXPECT_EQ(makeHttpHeader(rawValue(static_cast<HttpHeader>(h))), static_cast<HttpHeader>(h));
  }

  platform::UrlRequest request;
  EXPECT_FALSE(containsHeader(request, HttpHeader::Connection));
  setHeader(request, HttpHeader::Connection, "keep-alive");
  setHeader(request, HttpHeader::Connection, "Upgrade");
  EXPECT_EQ(request.value("connection"), "keep-alive,Upgrade");
  EXPECT_EQ(request.allHTTPHeaderFields().size(), 1u);
  EXPECT_TRUE(containsHeader(request, HttpHeader::Connection));
  request.addValue("x", "range");
  EXPECT_FALSE(containsHeader(request, HttpHeader::Range));  // the name must be exactly "Range"
  setAuthorization(request, HttpAuthorizationType::Bearer, "");
  EXPECT_EQ(request.value("Authorization"), "Bearer ");
  setHttpMethod(request, HttpMethod::Put);
  EXPECT_EQ(request.httpMethod, "PUT");
  EXPECT_EQ(HTTPSharedDeclarations::END_HEADER_SEP.size(), 4u);
  EXPECT_EQ(HTTPSharedDeclarations::MAX_HEADER_RESPONSE_SIZE, 8192);
}

}  // namespace
}  // namespace krv::support
