// Url reading (the parts the HTTP client uses, and what is refused) and the
// header fields of a UrlRequest.
#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace krv::platform {
namespace {

TEST(UrlTest, ReadsAbsoluteReferences) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<const char*> host;
    std::optional<uint16_t> port;
    const char* path;
    std::optional<const char*> query;
    const char* absolute;
  };
  const Case cases[] = {
      {"https://host:8443/a", "https", "host", 8443, "/a", std::nullopt, "https://host:8443/a"},
      {"http://example.test", "http", "example.test", std::nullopt, "", std::nullopt, "http://example.test"},
      {"http://[fd00::5]:8080/x", "http", "fd00::5", 8080, "/x", std::nullopt, "http://[fd00::5]:8080/x"},
      {"http://[::1]/", "http", "::1", std::nullopt, "/", std::nullopt, "http://[::1]/"},
      {"https://h/a%20b/%7Euser?q=%2F&x", "https", "h", std::nullopt, "/a%20b/%7Euser", "q=%2F&x",
       "https://h/a%20b/%7Euser?q=%2F&x"},
      {"https://h/p?", "https", "h", std::nullopt, "/p", "", "https://h/p?"},
      {"https://h/p#frag", "https", "h", std::nullopt, "/p", std::nullopt, "https://h/p"},
      {"https://h/p?a=1#f?g", "https", "h", std::nullopt, "/p", "a=1", "https://h/p?a=1"},
      {"https://user:pw@h:1/", "https", "h", 1, "/", std::nullopt, "https://user:pw@h:1/"},
      {"https://h:65535", "https", "h", 65535, "", std::nullopt, "https://h:65535"},
      {"https://h:/", "https", "h", std::nullopt, "/", std::nullopt, "https://h:/"},
      {"file:///etc/hosts", "file", std::nullopt, std::nullopt, "/etc/hosts", std::nullopt, "file:///etc/hosts"},
      {"mailto:a@b.test", "mailto", std::nullopt, std::nullopt, "a@b.test", std::nullopt, "mailto:a@b.test"},
      {"HTTPS://Host.Test/A", "HTTPS", "Host.Test", std::nullopt, "/A", std::nullopt, "HTTPS://Host.Test/A"},
      {"http://10.0.0.1:80/", "http", "10.0.0.1", 80, "/", std::nullopt, "http://10.0.0.1:80/"},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host ? std::optional<std::string>(*c.host) : std::nullopt) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->query(), c.query ? std::optional<std::string>(*c.query) : std::nullopt) << c.text;
    EXPECT_EQ(url->absoluteString(), c.absolute) << c.text;
  }
}

TEST(UrlTest, RefusesWhatIsNoAbsoluteReference) {
  for (const char* text : {"", "/login?x=1", "login", "//host/a", "1http://h/", "ht tp://h/", "https://h:0/",
                           "https://h:65536/", "https://h:123456/", "https://h:8a/", "https://[fd00::5/",
                           "https://[fd00::5]x/", "https://[not:an:address]/", "https://h/a b", "https://h/a%2",
                           "https://h/a%zz", "https://h/\r\nX: y", "https://h\r\n/", "https://h/?a=<b>",
                           "https://h/#a b", "https://h/\xC3\xA9", "https://h@i@j/", "https://h/a\\b"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(UrlRequestTest, HeaderFieldsKeepTheirOrderAndMergeByName) {
  UrlRequest request(Url::parse("https://h/"));
  EXPECT_TRUE(request.allHTTPHeaderFields().empty());
  EXPECT_FALSE(request.value("User-Agent"));
  request.addValue("Tester/1", "User-Agent");
  request.addValue("x", "X-B");
  request.addValue("Korvalis", "user-agent");
  request.setValue("y", "x-b");
  request.setValue("1", "X-A");
  const UrlRequest::HeaderFields expected{{"User-Agent", "Tester/1,Korvalis"}, {"X-B", "y"}, {"X-A", "1"}};
  EXPECT_EQ(request.allHTTPHeaderFields(), expected);
  EXPECT_EQ(request.value("USER-AGENT"), "Tester/1,Korvalis");
  request.setValue(std::nullopt, "x-b");
  EXPECT_FALSE(request.value("X-B"));
  EXPECT_EQ(request.allHTTPHeaderFields().size(), 2u);
}

}  // namespace
}  // namespace krv::platform
