#include "shared/remote_address.h"

#include <gtest/gtest.h>

namespace {

TEST(RemoteAddressTest, ParseTable) {
  struct Case {
    const char* text;
    bool parses;
    const char* host;
    std::optional<uint16_t> port;
  };
  const Case cases[] = {
      {"vpn.example.com:443", true, "vpn.example.com", 443},
      {"vpn.example.com:", true, "vpn.example.com", std::nullopt},
      {"vpn.example.com", true, "vpn.example.com", std::nullopt},
      {"vpn.example.com:0", false, nullptr, std::nullopt},
      {":443", false, nullptr, std::nullopt},
      {"-vpn.example.com", false, nullptr, std::nullopt},
      {"vpn.-example.com", false, nullptr, std::nullopt},
      {"vpn_1.example.com", false, nullptr, std::nullopt},
      {"vpn.example.com.", false, nullptr, std::nullopt},
      {"vpn.example.123", false, nullptr, std::nullopt},
      {"[2001:db8::1]:8443", true, "2001:db8::1", 8443},
      {"[2001:db8::1]", true, "2001:db8::1", std::nullopt},
      {"[2001:db8::1]:", true, "2001:db8::1", std::nullopt},
      {"2001:db8::1", false, nullptr, std::nullopt},
      {"[2001:db8::1", true, "2001:db8::1", std::nullopt},
      {"host:80abc", true, "host", 80},
      {"host: 80", true, "host", 80},
      {"host:65535", true, "host", 65535},
      {"host:65536", false, nullptr, std::nullopt},
      {"host:99999999999999999999999", false, nullptr, std::nullopt},
      {"host:abc", false, nullptr, std::nullopt},
      {"host:1:2", false, nullptr, std::nullopt},
      {"192.0.2.1:53", true, "192.0.2.1", 53},
      {"192.0.2.256", false, nullptr, std::nullopt},
      {"010.1.1.1", true, "010.1.1.1", std::nullopt},  // not the pattern, but the system's numeric form (octal)
      {"1.2.3.04a", false, nullptr, std::nullopt},
      {"a", true, "a", std::nullopt},
      {"a-b.c", true, "a-b.c", std::nullopt},
      {"1a.b2", true, "1a.b2", std::nullopt},
      {"", false, nullptr, std::nullopt},
      {"[]", false, nullptr, std::nullopt},
      {"[::1]x:80", false, nullptr, std::nullopt},
      {"host\n", false, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<KRVRemoteAddress> a = KRVRemoteAddress::createWithString(c.text);
    ASSERT_EQ(a.has_value(), c.parses) << '"' << c.text << '"';
    if (!a) continue;
    EXPECT_EQ(a->host(), c.host) << c.text;
    EXPECT_EQ(a->port(), c.port) << c.text;
  }
  EXPECT_FALSE(KRVRemoteAddress::createWithString(std::string_view("1.2.3.4\0x", 9)));
}

TEST(RemoteAddressTest, HostAndPortConstructor) {
  EXPECT_TRUE(KRVRemoteAddress::createWithHost("example.com", 443));
  EXPECT_TRUE(KRVRemoteAddress::createWithHost("::1", std::nullopt));
  EXPECT_FALSE(KRVRemoteAddress::createWithHost("example.com", 0));
  EXPECT_FALSE(KRVRemoteAddress::createWithHost("example.com", 70000));
  EXPECT_FALSE(KRVRemoteAddress::createWithHost("exa mple.com", 443));
  EXPECT_TRUE(KRVRemoteAddress::validPort(1));
  EXPECT_FALSE(KRVRemoteAddress::validPort(-1));
}

TEST(RemoteAddressTest, EqualityAndText) {
  const auto a = KRVRemoteAddress::createWithString("Example.com:443");
  const auto b = KRVRemoteAddress::createWithString("example.com:443");
  const auto c = KRVRemoteAddress::createWithString("example.com:0443");
  const auto d = KRVRemoteAddress::createWithString("example.com");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_FALSE(*a == *b);  // case matters
  EXPECT_TRUE(*b == *c);
  EXPECT_FALSE(*b == *d);
  EXPECT_TRUE(*d == *KRVRemoteAddress::createWithHost("example.com", std::nullopt));
  EXPECT_EQ(b->stringValue(), "example.com:443");
  EXPECT_EQ(d->stringValue(), "example.com");

  const auto v6 = KRVRemoteAddress::createWithString("[2001:db8::1]:8443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->stringValue(), "2001:db8::1:8443");
  EXPECT_FALSE(KRVRemoteAddress::createWithString(v6->stringValue()));  // that text does not parse back
}

}  // namespace
