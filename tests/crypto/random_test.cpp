#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "crypto/crypto_provider.h"
#include "crypto/random.h"
#include "crypto/random_pool.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/fixtures/fake_system_info.h"

namespace {

using krv::crypto_test::DefaultProviderGuard;
using krv::crypto_test::toHex;

TEST(CryptoProviderTest, ResolutionTable) {
  DefaultProviderGuard restore;
  struct {
    uint32_t defaultCode, code, resolved;
    bool served;
  } const cases[] = {
      {0, 0, 4, true}, {0, 4, 4, true}, {0, 2, 0, false}, {0, 3, 3, false}, {0, 5, 0, false},
      {0, 7, 0, false}, {0, 9, 9, false}, {5, 0, 0, false}, {5, 4, 4, true}, {4, 0, 4, true},
  };
  for (const auto& c : cases) {
    cryptoProviderSetDefault(c.defaultCode);
    EXPECT_EQ(cryptoProviderResolve(c.code), c.resolved) << c.defaultCode << "/" << c.code;
    EXPECT_EQ(cryptoProviderServes(c.code), c.served) << c.defaultCode << "/" << c.code;
  }
  EXPECT_EQ(cryptoProviderSetDefault(5), 0u);
  EXPECT_EQ(cryptoProviderSetDefault(0), 4u);
  cryptoProviderStart();
  EXPECT_TRUE(cryptoProviderIsAvailable(0));
  EXPECT_FALSE(cryptoProviderIsAvailable(7));
}

// The version text goes on the wire in the key exchange's suite entries.
TEST(CryptoProviderTest, VersionTextIsMajorDotMinor) {
  auto info = std::make_shared<krv::testing::FakeSystemInfo>();
  info->version = krv::platform::OsVersion{13, 4, 1};
  krv::platform::setProcessSystemInfo(info);
  char text[16];
  EXPECT_EQ(cryptoProviderVersionText(text, sizeof text, 0), kStatusSuccess);
  EXPECT_STREQ(text, "13.4");
  EXPECT_EQ(cryptoProviderVersionText(text, 3, 0), kStatusSuccess);
  EXPECT_STREQ(text, "13");
  EXPECT_EQ(cryptoProviderVersionText(text, sizeof text, 5), kStatusFail);
  EXPECT_EQ(cryptoProviderVersionText(nullptr, 0, 0), kStatusInvalidArg);
  krv::platform::setProcessSystemInfo(nullptr);
}

bool allZero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

TEST(CryptoRandomTest, ScrubOverwritesAndZeroesWhenAskedOrWhenRefused) {
  DefaultProviderGuard restore;
  std::vector<uint8_t> secret(32, 0xA5);
  EXPECT_EQ(cryptoScrub(secret.data(), 32, true), kStatusSuccess);
  EXPECT_TRUE(allZero(secret));

  secret.assign(32, 0xA5);
  EXPECT_EQ(cryptoScrub(secret.data(), 32, false), kStatusSuccess);
  EXPECT_NE(secret, std::vector<uint8_t>(32, 0xA5));
  EXPECT_FALSE(allZero(secret));

  secret.assign(32, 0xA5);
  cryptoProviderSetDefault(2);
  EXPECT_EQ(cryptoScrub(secret.data(), 32, false), kStatusFail);
  EXPECT_TRUE(allZero(secret));
  EXPECT_EQ(cryptoScrub(nullptr, 0, false), kStatusFail);
}

struct RandomFailure {
  Status status;
  uint32_t length;
  bool critical;
};
std::vector<RandomFailure> g_randomFailures;

void recordRandomFailure(Status status, uint32_t length, bool critical) {
  g_randomFailures.push_back({status, length, critical});
}

TEST(CryptoRandomTest, FillGivesFreshBytesAndReportsAFailure) {
  DefaultProviderGuard restore;
  std::vector<uint8_t> a(32), b(32);
  ASSERT_EQ(cryptoRandomFill(a.data(), 32, true), kStatusSuccess);
  ASSERT_EQ(cryptoRandomFill(b.data(), 32, true), kStatusSuccess);
  EXPECT_NE(a, b);
  EXPECT_EQ(cryptoRandomFill(nullptr, 4, true), kStatusInvalidArg);
  EXPECT_EQ(cryptoRandomFill(nullptr, 0, false), kStatusSuccess);

  g_randomFailures.clear();
  cryptoSetRandomFailureReporter(recordRandomFailure);
  cryptoProviderSetDefault(5);
  std::vector<uint8_t> c(24, 0x77);
  EXPECT_EQ(cryptoRandomFill(c.data(), 24, false), kStatusFail);
  EXPECT_TRUE(allZero(c));  // never left looking random
  EXPECT_EQ(cryptoRandomFill(c.data(), 8, true), kStatusFail);
  cryptoSetRandomFailureReporter(nullptr);
  ASSERT_EQ(g_randomFailures.size(), 2u);
  EXPECT_EQ(g_randomFailures[0].status, kStatusFail);
  EXPECT_EQ(g_randomFailures[0].length, 24u);
  EXPECT_FALSE(g_randomFailures[0].critical);
  EXPECT_TRUE(g_randomFailures[1].critical);
}

class RandomPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { randomPoolReset(); }
  void TearDown() override { randomPoolReset(); }

  static std::string draw(uint32_t n) {
    std::vector<uint8_t> out(n, 0);
    randomPoolGetBytes(out.data(), n);
    return toHex(out);
  }
};

TEST_F(RandomPoolTest, FillAndPositionArithmetic) {
  std::vector<uint8_t> thousand(1000), hundred(100);
  for (size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(i);
  randomPoolAddEntropy(thousand.data(), 1000);
  EXPECT_EQ(randomPoolLevels().fill, 1000u);
  EXPECT_EQ(randomPoolLevels().position, 1000u);
  randomPoolAddEntropy(hundred.data(), 100);
  EXPECT_EQ(randomPoolLevels().fill, 1023u);
  EXPECT_EQ(randomPoolLevels().position, 77u);
  // The mixing is deterministic: these bytes pin the whole algorithm.
  EXPECT_EQ(draw(20), "0731e3c47d42e5312c970ce1aa9c3fa323cdae88");
  EXPECT_EQ(randomPoolLevels().position, 97u);
}

TEST_F(RandomPoolTest, SmallFillWrapsTheDrawPosition) {
  const uint8_t tick[4] = {1, 2, 3, 4};
  randomPoolAddEntropy(tick, 4);
  EXPECT_EQ(randomPoolLevels().fill, 4u);
  EXPECT_EQ(randomPoolLevels().position, 4u);
  EXPECT_EQ(draw(4), "62f12375");
  EXPECT_EQ(randomPoolLevels().position, 0u);  // 8 is above the fill: 8 mod 4
  EXPECT_NE(draw(4), "62f12375");              // the state moved on
}

TEST_F(RandomPoolTest, AdditionAfterADrawThatEndsTheRing) {
  std::vector<uint8_t> full(1023, 0x11);
  randomPoolAddEntropy(full.data(), 1023);
  EXPECT_EQ(randomPoolLevels().position, 0u);
  draw(1023);
  EXPECT_EQ(randomPoolLevels().position, 1023u);
  randomPoolAddEntropy(full.data(), 10);  // starts over at index 0
  EXPECT_EQ(randomPoolLevels().position, 10u);
}

TEST_F(RandomPoolTest, DrawsBeforeAnyEntropyStayAtTheStart) {
  EXPECT_EQ(draw(16), "98c9e6c232a3fe0a32f997fcf2dfe814");
  EXPECT_EQ(randomPoolLevels().fill, 0u);
  EXPECT_EQ(randomPoolLevels().position, 0u);
  draw(1000);  // would run past the ring if the position grew
  EXPECT_EQ(randomPoolLevels().position, 0u);
  randomPoolInit();
  randomPoolInit();
}

TEST(Md5DigestTest, CallerBufferOrTheThreadsOwn) {
  uint8_t out[16];
  EXPECT_EQ(md5Digest("abc", 3, out), out);
  EXPECT_EQ(toHex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  uint8_t* first = md5Digest("abc", 3, nullptr);
  EXPECT_EQ(toHex(first, 16), "900150983cd24fb0d6963f7d28e17f72");
  uint8_t* second = md5Digest("", 0, nullptr);
  EXPECT_EQ(first, second);  // the same buffer, overwritten
  EXPECT_EQ(toHex(first, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
