// The response parser on the header blocks servers send: status lines, header
// lines, redirects, encodings, lengths and cookies, and what it logs.
#include "support/http/http_connection_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/service_log_capture.h"

namespace krv::support {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

platform::Url url(const char* text) { return *platform::Url::parse(text); }

std::optional<HttpConnectionResponse> parse(std::string_view header, const char* requestUrl = "https://host/a") {
  return HttpConnectionResponse::make(url(requestUrl),
                                      {reinterpret_cast<const uint8_t*>(header.data()), header.size()});
}

TEST(HttpResponseTest, StatusLines) {
  struct Case {
    std::string line;
    bool parses;
    const char* version;
    int64_t code;
    const char* description;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", true, "HTTP/1.1", 200, "OK"},
      {"HTTP/1.1 404 Not Found", true, "HTTP/1.1", 404, "Not Found"},
      {"HTTP/1.0 404", true, "HTTP/1.0", 404, ""},
      {"HTTP/2 200", false, "", 0, ""},
      {"HTTP/1.1 200", true, "HTTP/1.1", 200, ""},
      {"HTTP/1.1\t200\tOK\tx", true, "HTTP/1.1", 200, "OK"},
      {"HTTP/1.1 200 Bad-Thing", true, "HTTP/1.1", 200, "Bad"},
      {"HTTP/1.1 200 ", true, "HTTP/1.1", 200, ""},
      {"HTTP/1.1 200  ", true, "HTTP/1.1", 200, " "},  // the expression's own reading of two blanks
      {"HTTP/1.1 200 \t", true, "HTTP/1.1", 200, ""},
      {"HTTP/1.1 200 \u00c9t\u00e9", true, "HTTP/1.1", 200, ""},
      {"junk HTTP/1.1 301 Moved", true, "HTTP/1.1", 301, "Moved"},
      {"HTTP/x.1 200 OK HTTP/1.0 500 Oops", true, "HTTP/1.0", 500, "Oops"},
      {"HTTP/1.1 99999999999999999999 OK", true, "HTTP/1.1", -1, "OK"},
      {"HTTP/1.1 0200 OK", true, "HTTP/1.1", 200, "OK"},
      {"HTTP/1.1 OK", false, "", 0, ""},
      {"HTTP/1.1200 OK", false, "", 0, ""},
      {"http/1.1 200 OK", false, "", 0, ""},
      {"", false, "", 0, ""},
      {"HTTP/1.1 " + std::string(100000, ' ') + "200 " + std::string(100000, 'A'), true, "HTTP/1.1", 200, ""},
      {std::string(100000, 'H') + "HTTP/1.1 " + std::string(100000, '7'), true, "HTTP/1.1", -1, ""},
  };
  for (const Case& c : cases) {
    const auto response = parse(c.line + "\r\nServer: x");
    ASSERT_EQ(response.has_value(), c.parses) << c.line.substr(0, 40);
    if (!c.parses) continue;
    EXPECT_EQ(response->httpVersion, c.version) << c.line.substr(0, 40);
    EXPECT_EQ(response->statusCode, c.code) << c.line.substr(0, 40);
    if (c.line.size() < 1000) {
      EXPECT_EQ(response->statusCodeDescription, c.description) << c.line;
    }
  }
  // The long reason phrase is taken whole.
  EXPECT_EQ(parse("HTTP/1.1 200 " + std::string(100000, 'A'))->statusCodeDescription.size(), 100000u);
}

TEST(HttpResponseTest, HeaderLines) {
  krv::testing::ServiceLogCapture log;
  const auto response = parse(
      "HTTP/1.1 200 OK\r\n"
      "Content-Length:42\r\n"
      "CONTENT-TYPE: text/html\r\n"
      "Date: Tue, 05 Mar 2024 07:08: 09 GMT\r\n"
      "Set-Cookie: a=1\r\n"
      "Set-Cookie: id=1; Path=/; HttpOnly\r\n"
      "\r\n"
      "X-Empty: \r\n"
      "X-Padded:  two ");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->headerFields, (std::map<std::string, std::string>{{"content-type", "text/html"},
                                                                       {"set-cookie", "id=1; Path=/; HttpOnly"},
                                                                       {"x-empty", ""},
                                                                       {"x-padded", " two "}}));
  EXPECT_EQ(response->setCookieRequest, "id=1");
  EXPECT_FALSE(response->contentLength);
  // One line per skipped line: no ": ", a value with ": ", the empty line.
  const auto texts = log.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Line does not contain key value pair."), 3);
  EXPECT_THAT(texts, Contains("HTTP header: CONTENT-TYPE: text/html"));
  // Cookies never reach the log.
  EXPECT_THAT(texts, Contains("HTTP header: Set-Cookie: ***"));
  for (const auto& text : texts) EXPECT_THAT(text, Not(HasSubstr("id=1"))) << text;
  EXPECT_THAT(texts, Contains(HasSubstr("HTTP/1.1 200 OK.Content-Length:42.CONTENT-TYPE: text/html.")));
}

TEST(HttpResponseTest, ContentLength) {
  struct Case {
    const char* value;
    std::optional<int64_t> length;
  };
  const Case cases[] = {
      {"42", 42},         {"+42", 42},        {"0", 0},
      {"42 ", std::nullopt}, {" 42", std::nullopt}, {"-1", std::nullopt}, {"-0", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"4x", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) {
    krv::testing::ServiceLogCapture log;
    const auto response = parse(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value);
    ASSERT_TRUE(response) << c.value;
    EXPECT_EQ(response->contentLength, c.length) << c.value;
    EXPECT_EQ(log.count(ErrorMessage::EV_DATAPIPE_COULD_NOT_PARSE_CONTENT_LENGTH), c.length ? 0u : 1u) << c.value;
  }
}

TEST(HttpResponseTest, Redirects) {
  struct Case {
    const char* header;
    const char* requestUrl;
    std::optional<const char*> redirect;
  };
  const Case cases[] = {
      {"HTTP/1.1 302 Found\r\nLocation: /login?x=1", "https://host:8443/a", "https://host:8443/login?x=1"},
      {"HTTP/1.1 302 Found\r\nLocation: /login?x=1", "https://host/a", "https://host/login?x=1"},
      {"HTTP/1.1 302 Found\r\nLocation: /login", "http://[fd00::5]:8080/a", "http://[fd00::5]:8080/login"},
      {"HTTP/1.1 301 Moved\r\nLocation: https://other/b", "https://host/a", "https://other/b"},
      {"HTTP/1.1 399 X\r\nLocation: /c", "https://host/a", "https://host/c"},
      {"HTTP/1.1 200 OK\r\nLocation: /login", "https://host/a", std::nullopt},
      {"HTTP/1.1 400 Bad\r\nLocation: /login", "https://host/a", std::nullopt},
      {"HTTP/1.1 302 Found", "https://host/a", std::nullopt},
      {"HTTP/1.1 302 Found\r\nLocation: ", "https://host/a", std::nullopt},
      {"HTTP/1.1 302 Found\r\nLocation: not a url", "https://host/a", std::nullopt},
  };
  for (const Case& c : cases) {
    krv::testing::ServiceLogCapture log;
    const auto response = parse(c.header, c.requestUrl);
    ASSERT_TRUE(response) << c.header;
    ASSERT_EQ(response->redirectURL.has_value(), c.redirect.has_value()) << c.header;
    if (c.redirect) {
      EXPECT_EQ(response->redirectURL->absoluteString(), *c.redirect);
      EXPECT_THAT(log.texts(), Contains(std::string("Redirect detected to: ") + *c.redirect));
    }
  }
  // Without a host in the request's URL the location stays as it is.
  krv::testing::ServiceLogCapture log;
  const auto response = parse("HTTP/1.1 302 Found\r\nLocation: /login", "file:///a");
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->redirectURL);
  EXPECT_TRUE(log.logged(ErrorMessage::EV_DATAPIPE_HTTP_DATATASK_ERROR, Logger::kLevelError, {"Could not parse url"}));
  EXPECT_THAT(log.texts(), Contains("Redirect detected to: /login"));
}

TEST(HttpResponseTest, Encodings) {
  struct Case {
    const char* fields;
    bool chunked;
    bool compressed;
    std::optional<int64_t> length;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\nContent-Length: 10", true, false, std::nullopt},
      {"Transfer-Encoding: \t chunked \r\nContent-Length: 10", true, false, std::nullopt},
      {"Transfer-Encoding: gzip, chunked\r\nContent-Length: 10", false, false, 10},
      {"Transfer-Encoding: Chunked", false, false, std::nullopt},
      {"Content-Encoding: deflate, gzip", false, true, std::nullopt},
      {"Content-Encoding: GZIP", false, false, std::nullopt},
      {"Content-Encoding: gzip", false, true, std::nullopt},
      {"Content-Encoding: x-gzip", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto response = parse(std::string("HTTP/1.1 200 OK\r\n") + c.fields);
    ASSERT_TRUE(response) << c.fields;
    EXPECT_EQ(response->contentIsChunked, c.chunked) << c.fields;
    EXPECT_EQ(response->contentIsCompressed, c.compressed) << c.fields;
    EXPECT_EQ(response->contentLength, c.length) << c.fields;
  }
}

TEST(HttpResponseTest, UnreadableBlocksGiveNoResponse) {
  krv::testing::ServiceLogCapture log;
  EXPECT_FALSE(parse("HTTP/1.1 200 OK\r\nX: \xFF"));
  EXPECT_TRUE(log.logged(ErrorMessage::EV_DATAPIPE_COULD_NOT_CONVERT_HEADER_TO_STRING, Logger::kLevelError));
  EXPECT_FALSE(parse("Server: x\r\nHTTP/1.1 200 OK"));
  EXPECT_THAT(log.texts(), Contains("No match for HTTP response first line."));
  const auto fresh = parse("HTTP/1.1 204 No Content");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->url.absoluteString(), "https://host/a");
  EXPECT_FALSE(fresh->stats);
  EXPECT_FALSE(fresh->setCookieRequest);
}

}  // namespace
}  // namespace krv::support
