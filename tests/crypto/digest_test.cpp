#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/legacy_digest.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/fixtures/engine_test.h"

namespace {

using Crypto::Digest;
using Crypto::HMAC;
using krv::crypto_test::DefaultProviderGuard;
using krv::crypto_test::textBytes;
using krv::crypto_test::toHex;

class DigestTest : public krv::testing::EngineTest {};

TEST_F(DigestTest, ShaKnownAnswersAndObjectReuse) {
  struct {
    uint32_t algorithm;
    const char* abc;
  } const cases[] = {
      {Digest::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Digest::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Digest::kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {Digest::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    std::unique_ptr<Digest> digest(Digest::create(c.algorithm, 0));
    ASSERT_TRUE(digest);
    uint8_t out[64];
    uint64_t length = 0;
    for (int round = 0; round < 2; ++round) {  // every init starts afresh
      ASSERT_EQ(digest->init(), kStatusSuccess);
      ASSERT_EQ(digest->update("ab", 2), kStatusSuccess);
      ASSERT_EQ(digest->update("c", 1), kStatusSuccess);
      ASSERT_EQ(digest->final(out, sizeof out, &length), kStatusSuccess);
      EXPECT_EQ(toHex(out, length), c.abc);
    }
  }
}

TEST_F(DigestTest, SizesAndOneShotCapacity) {
  struct {
    uint32_t algorithm, output, block;
  } const sizes[] = {{0, 0, 0}, {1, 20, 64}, {2, 32, 64}, {3, 48, 128}, {4, 64, 128}, {5, 0, 0}};
  for (const auto& s : sizes) {
    EXPECT_EQ(Digest::outputSize(s.algorithm), s.output) << s.algorithm;
    EXPECT_EQ(Digest::blockSize(s.algorithm), s.block) << s.algorithm;
  }
  EXPECT_EQ(Digest::create(5, 0), nullptr);
  uint8_t out[32];
  uint64_t length = 0;
  EXPECT_EQ(Digest::compute(Digest::kSha256, "abc", 3, out, 20, &length, 0), kStatusBufferTooSmall);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Digest::compute(Digest::kSha256, "abc", 3, out, 32, &length, 0), kStatusSuccess);
  EXPECT_EQ(length, 32u);
  DefaultProviderGuard restore;
  cryptoProviderSetDefault(7);
  EXPECT_EQ(Digest::compute(Digest::kSha256, "abc", 3, out, 32, &length, 0), kStatusFail);
  EXPECT_EQ(HMAC::create(Digest::kSha256, 0), nullptr);
}

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256, SHA-384, SHA-512). Algorithm
// 0 stands for HMAC-MD5.
struct HmacCase {
  const char* name;
  uint32_t algorithm;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* mac;
};

std::vector<HmacCase> hmacCases() {
  const auto hiThere = textBytes("Hi There");
  const auto jefeKey = textBytes("Jefe");
  const auto jefeData = textBytes("what do ya want for nothing?");
  const auto largeKeyData = textBytes("Test Using Larger Than Block-Size Key - Hash Key First");
  const auto largeKeyLargeData = textBytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  std::vector<uint8_t> key25;
  for (uint8_t i = 1; i <= 25; ++i) key25.push_back(i);
  const auto v = [](size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); };
  return {
      {"2202 MD5 1", 0, v(16, 0x0b), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
      {"2202 MD5 2", 0, jefeKey, jefeData, "750c783e6ab0b503eaa86e310a5db738"},
      {"2202 MD5 3", 0, v(16, 0xaa), v(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"2202 MD5 4", 0, key25, v(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"2202 MD5 5", 0, v(16, 0x0c), textBytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
      {"2202 MD5 6", 0, v(80, 0xaa), largeKeyData, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"2202 MD5 7", 0, v(80, 0xaa), largeKeyLargeData, "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"2202 SHA-1 1", 1, v(20, 0x0b), hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2202 SHA-1 2", 1, jefeKey, jefeData, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"2202 SHA-1 3", 1, v(20, 0xaa), v(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"2202 SHA-1 4", 1, key25, v(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"2202 SHA-1 5", 1, v(20, 0x0c), textBytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"2202 SHA-1 6", 1, v(80, 0xaa), largeKeyData, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"2202 SHA-1 7", 1, v(80, 0xaa), largeKeyLargeData, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"4231 SHA-256 1", 2, v(20, 0x0b), hiThere, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4231 SHA-384 1", 3, v(20, 0x0b), hiThere,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {"4231 SHA-512 1", 4, v(20, 0x0b), hiThere,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {"4231 SHA-256 2", 2, jefeKey, jefeData, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4231 SHA-384 2", 3, jefeKey, jefeData,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {"4231 SHA-512 2", 4, jefeKey, jefeData,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {"4231 SHA-256 6", 2, v(131, 0xaa), largeKeyData,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"4231 SHA-384 6", 3, v(131, 0xaa), largeKeyData,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
      {"4231 SHA-512 6", 4, v(131, 0xaa), largeKeyData,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
  };
}

TEST_F(DigestTest, HmacKnownAnswers) {
  for (const auto& c : hmacCases()) {
    SCOPED_TRACE(c.name);
    uint8_t out[64] = {};
    if (c.algorithm == 0) {
      ASSERT_EQ(hmacMd5(c.key.data(), static_cast<uint32_t>(c.key.size()), c.data.data(),
                        static_cast<uint32_t>(c.data.size()), out),
                kStatusSuccess);
      EXPECT_EQ(toHex(out, 16), c.mac);
      continue;
    }
    uint64_t length = 0;
    ASSERT_EQ(HMAC::compute(c.algorithm, c.key.data(), static_cast<uint32_t>(c.key.size()), c.data.data(),
                            static_cast<uint32_t>(c.data.size()), out, sizeof out, &length, 0),
              kStatusSuccess);
    EXPECT_EQ(toHex(out, length), c.mac);
  }
}

TEST_F(DigestTest, HmacObjectKeepsItsKeyAcrossInitsAndTakesANewOne) {
  const auto cases = hmacCases();
  const HmacCase& jefe = cases[18];        // SHA-384, key "Jefe"
  const HmacCase& largeKey = cases[21];    // SHA-384, 131-byte key (held in a heap block)
  std::unique_ptr<HMAC> hmac(HMAC::create(Digest::kSha384, 0));
  ASSERT_TRUE(hmac);
  uint8_t out[48];
  const auto run = [&](const HmacCase& c) {
    EXPECT_EQ(hmac->init(), kStatusSuccess);
    EXPECT_EQ(hmac->update(c.data.data(), static_cast<uint32_t>(c.data.size())), kStatusSuccess);
    EXPECT_EQ(hmac->final(out, sizeof out, nullptr), kStatusSuccess);
    return toHex(out, sizeof out);
  };
  hmac->setKey(jefe.key.data(), static_cast<uint32_t>(jefe.key.size()));
  EXPECT_EQ(run(jefe), jefe.mac);
  EXPECT_EQ(run(jefe), jefe.mac);
  hmac->setKey(nullptr, 5);  // ignored
  hmac->setKey(largeKey.key.data(), 0);  // ignored
  EXPECT_EQ(run(jefe), jefe.mac);
  hmac->setKey(largeKey.key.data(), static_cast<uint32_t>(largeKey.key.size()));
  EXPECT_EQ(run(largeKey), largeKey.mac);
  EXPECT_EQ(hmac->final(out, 47, nullptr), kStatusBufferTooSmall);
}

}  // namespace
