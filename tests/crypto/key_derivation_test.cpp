#include <gtest/gtest.h>

#include <vector>

#include "crypto/key_derivation.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/fixtures/engine_test.h"

namespace {

using krv::crypto_test::toHex;

class KeyDerivationTest : public krv::testing::EngineTest {};

TEST_F(KeyDerivationTest, OutputIsAPrefixOfTheBlockSequence) {
  const std::vector<uint8_t> secret(32, 0x42), nonce(16, 0x10);
  std::vector<uint8_t> one(48), three(130);
  for (uint32_t algorithm : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(algorithm);
    ASSERT_EQ(cryptoKdfDerive(algorithm, secret.data(), 32, "L", 1, nonce.data(), 16, nonce.data(), 16, nullptr, 0,
                              nullptr, 0, 7, one.data(), 48),
              kStatusSuccess);
    ASSERT_EQ(cryptoKdfDerive(algorithm, secret.data(), 32, "L", 1, nonce.data(), 16, nonce.data(), 16, nullptr, 0,
                              nullptr, 0, 7, three.data(), 130),
              kStatusSuccess);
    EXPECT_EQ(toHex(one), toHex(three.data(), 48));
  }
}

TEST_F(KeyDerivationTest, RefusesMissingFieldsAndLeavesTheOutput) {
  std::vector<uint8_t> out(32, 0xEE);
  const std::vector<uint8_t> untouched = out;
  const std::vector<uint8_t> longNonce(256, 1);
  EXPECT_EQ(cryptoKdfDerive(2, nullptr, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                            out.data(), 32),
            kStatusInvalidArg);
  EXPECT_EQ(cryptoKdfDerive(2, nullptr, 0, nullptr, 0, longNonce.data(), 256, nullptr, 0, nullptr, 0, nullptr, 0,
                            0, out.data(), 32),
            kStatusInvalidArg);
  EXPECT_EQ(cryptoKdfDerive(9, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                            out.data(), 32),
            kStatusNoMemory);
  EXPECT_EQ(out, untouched);
  // No secret at all is allowed (the compound signer's initial keys).
  EXPECT_EQ(cryptoKdfDerive(3, nullptr, 0, "x", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, out.data(),
                            32),
            kStatusSuccess);
  EXPECT_NE(out, untouched);
}

TEST(KeyUseLimitTest, Table) {
  struct {
    uint64_t packets, blocks;
    uint32_t blockSize;
    bool reached;
  } const cases[] = {
      {0, 0, 16, false},
      {(1ull << 31) - 1, 0, 16, false},
      {1ull << 31, 0, 16, true},
      {1, (1ull << 32) - 1, 16, false},
      {1, 1ull << 32, 16, true},
      {1, 125000000, 8, false},  // 10^9 bytes exactly
      {1, 125000001, 8, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cryptoKeyUseLimitReached(c.packets, c.blocks, c.blockSize), c.reached)
        << c.packets << " " << c.blocks << " " << c.blockSize;
  }
}

}  // namespace
