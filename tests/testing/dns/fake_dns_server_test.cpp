#include "testing/dns/fake_dns_server.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using krv::testing::FakeDnsQuestion;
using krv::testing::readFakeDnsQuery;
using krv::testing::writeFakeDnsResponse;

// A query for "Www.Example.TEST" type A with identifier 0x1234.
const std::vector<uint8_t> kQuery = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                     3, 'W', 'w', 'w', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 4, 'T', 'E', 'S', 'T', 0,
                                     0, 1, 0, 1};

TEST(FakeDnsServerCodecTest, ReadsTheQuestion) {
  const FakeDnsQuestion q = readFakeDnsQuery(kQuery);
  EXPECT_EQ(q.id, 0x1234);
  EXPECT_EQ(q.name, "www.example.test");
  EXPECT_EQ(q.type, 1);
  EXPECT_EQ(q.questionEnd, kQuery.size());

  std::vector<uint8_t> response = kQuery;
  response[2] |= 0x80;
  EXPECT_TRUE(readFakeDnsQuery(response).name.empty());
  const std::vector<uint8_t> cut(kQuery.begin(), kQuery.begin() + 20);
  EXPECT_TRUE(readFakeDnsQuery(cut).name.empty());
}

TEST(FakeDnsServerCodecTest, WritesTheResponse) {
  const FakeDnsQuestion q = readFakeDnsQuery(kQuery);
  const auto bytes = writeFakeDnsResponse(
      kQuery, q, 0, {krv::testing::fakeCname("www.example.test", "x.test", 30), krv::testing::fakeA("x.test", "192.0.2.7", 5)});
  std::vector<uint8_t> expected = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0};
  expected.insert(expected.end(), kQuery.begin() + 12, kQuery.end());
  const std::vector<uint8_t> cname = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 30, 0, 8, 1, 'x', 4, 't', 'e', 's', 't', 0};
  const std::vector<uint8_t> a = {1, 'x', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 192, 0, 2, 7};
  expected.insert(expected.end(), cname.begin(), cname.end());
  expected.insert(expected.end(), a.begin(), a.end());
  EXPECT_EQ(bytes, expected);

  const auto nx = writeFakeDnsResponse(kQuery, q, 3, {});
  EXPECT_EQ(nx[3], 0x83);
  EXPECT_EQ(nx[7], 0);
}

}  // namespace
