#include "platform/netif/resolver_config.h"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.h"

namespace {

using krv::platform::parseResolvConf;
using krv::platform::ResolverSettings;

TEST(ResolverConfigTest, ParsesNameServersAndSearchDomains) {
  struct Case {
    const char* what;
    const char* text;
    ResolverSettings expected;
  } cases[] = {
      {"plain", "nameserver 192.0.2.53\nnameserver 2001:db8::53\nsearch example.test corp.test\n",
       {{"192.0.2.53", "2001:db8::53"}, {"example.test", "corp.test"}}},
      {"comments, tabs and CRLF",
       "# written by hand\n; also a comment\nnameserver\t10.0.0.1 # trailing\r\noptions ndots:2\r\n",
       {{"10.0.0.1"}, {}}},
      {"the last of search and domain wins", "search a.test b.test\ndomain c.test\n", {{}, {"c.test"}}},
      {"scoped link-local server kept as written", "nameserver fe80::1%eth0", {{"fe80::1%eth0"}, {}}},
      {"lines without a value are ignored", "nameserver\nsearch\n   \n", {{}, {}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseResolvConf(c.text), c.expected) << c.what;
}

TEST(ResolverConfigTest, ReadsTheFile) {
  krv::testing::TempDir dir;
  krv::testing::writeTextFile(dir.file("resolv.conf"), "nameserver 127.0.0.53\nsearch lan\n");
  ResolverSettings settings;
  ASSERT_EQ(krv::platform::ResolvConfFile(dir.file("resolv.conf")).read(&settings), kStatusSuccess);
  EXPECT_EQ(settings, (ResolverSettings{{"127.0.0.53"}, {"lan"}}));
  EXPECT_EQ(krv::platform::ResolvConfFile(dir.file("missing")).read(&settings), kStatusNotFound);
}

}  // namespace
