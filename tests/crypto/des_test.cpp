#include <gtest/gtest.h>

#include <vector>

#include "crypto/des.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/fixtures/engine_test.h"

namespace {

using krv::crypto_test::hexBytes;
using krv::crypto_test::toHex;

class DesTest : public krv::testing::EngineTest {};

// Drops the parity bit (the lowest) of each byte of a conventional 8-byte key.
std::vector<uint8_t> packDesKey(const std::vector<uint8_t>& key8) {
  uint64_t bits = 0;
  for (uint8_t b : key8) bits = bits << 7 | (b >> 1);
  std::vector<uint8_t> key7(7);
  for (int i = 6; i >= 0; --i, bits >>= 8) key7[i] = static_cast<uint8_t>(bits);
  return key7;
}

std::string desEncrypt(const std::vector<uint8_t>& key7, const std::vector<uint8_t>& plain) {
  DesContext* context = desCreate(0);
  EXPECT_NE(context, nullptr);
  if (!context) return {};
  EXPECT_EQ(desSetKey(context, key7.data()), 0);
  std::vector<uint8_t> block = plain;
  EXPECT_EQ(desEncryptBlock(context, block.data()), 0);
  desDestroy(context);
  return toHex(block);
}

TEST_F(DesTest, PublishedVectorsWithPackedKeys) {
  EXPECT_EQ(toHex(packDesKey(hexBytes("0123456789ABCDEF"))), "00451338957377");
  struct {
    const char* key8;
    const char* plain;
    const char* cipher;
  } const cases[] = {
      {"0123456789ABCDEF", "4e6f772069732074", "3fa40e8a984d4815"},  // "Now is t"
      {"133457799BBCDFF1", "0123456789ABCDEF", "85e813540f0ab405"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desEncrypt(packDesKey(hexBytes(c.key8)), hexBytes(c.plain)), c.cipher) << c.key8;
  }
  EXPECT_EQ(desEncrypt(hexBytes("00451338957377"), krv::crypto_test::textBytes("Now is t")), "3fa40e8a984d4815");
}

TEST_F(DesTest, KeysThatDifferOnlyInParityGiveTheSameResult) {
  const auto a = packDesKey(hexBytes("0123456789ABCDEF"));
  const auto b = packDesKey(hexBytes("0022446688AACCEE"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(desEncrypt(a, hexBytes("4e6f772069732074")), desEncrypt(b, hexBytes("4e6f772069732074")));
}

TEST_F(DesTest, NullArgumentsAreRefused) {
  uint8_t block[8] = {};
  const uint8_t key[7] = {};
  EXPECT_EQ(desSetKey(nullptr, key), -1);
  EXPECT_EQ(desEncryptBlock(nullptr, block), -1);
  DesContext* context = desCreate(0);
  EXPECT_EQ(desEncryptBlock(context, nullptr), -1);
  desDestroy(context);
  desDestroy(nullptr);
}

}  // namespace
