#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/aes_cipher.h"
#include "crypto/crypto_provider.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

using Crypto::AESCipher;
using krv::crypto_test::DefaultProviderGuard;
using krv::crypto_test::hexBytes;
using krv::crypto_test::toHex;

std::unique_ptr<AESCipher> makeAes(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv, uint32_t mode,
                                   uint32_t direction, uint32_t provider = 0) {
  AESCipher::Config config;
  std::memset(&config, 0, sizeof config);
  config.setKey(key.data(), key.size()).setIV(iv.data(), iv.size());
  config.mode = mode;
  config.provider = provider;
  return std::unique_ptr<AESCipher>(AESCipher::create(config, direction));
}

// SP 800-38A F.2 (CBC) and F.5 (CTR), all four blocks.
struct Sp80038aCase {
  const char* name;
  uint32_t mode;
  const char* key;
  const char* iv;
  const char* cipher;
};

constexpr char kSp80038aPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kCtrIv[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
constexpr char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr char kKey192[] = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
constexpr char kKey256[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

const Sp80038aCase kSp80038aCases[] = {
    {"CBC-AES128", AESCipher::kModeCbc, kKey128, kCbcIv,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES192", AESCipher::kModeCbc, kKey192, kCbcIv,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"CBC-AES256", AESCipher::kModeCbc, kKey256, kCbcIv,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"CTR-AES128", AESCipher::kModeCtr, kKey128, kCtrIv,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"CTR-AES192", AESCipher::kModeCtr, kKey192, kCtrIv,
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"CTR-AES256", AESCipher::kModeCtr, kKey256, kCtrIv,
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

// Runs the buffer through the cipher in pieces of the given sizes.
Status processInPieces(AESCipher& cipher, std::vector<uint8_t>& buffer, const std::vector<uint32_t>& pieces) {
  uint32_t at = 0;
  for (uint32_t n : pieces) {
    const Status s = cipher.process(buffer.data() + at, n);
    if (failed(s)) return s;
    at += n;
  }
  return at == buffer.size() ? kStatusSuccess : kStatusFail;
}

TEST(AESCipherTest, Sp80038aKnownAnswersOneShotAndAcrossProcessCalls) {
  for (const auto& c : kSp80038aCases) {
    SCOPED_TRACE(c.name);
    const auto key = hexBytes(c.key), iv = hexBytes(c.iv);
    const auto plain = hexBytes(kSp80038aPlain), cipherText = hexBytes(c.cipher);
    std::vector<std::vector<uint32_t>> splits = {{64}, {16, 48}, {32, 16, 16}, {16, 16, 16, 16}};
    // The counter stream carries over inside a block as well.
    if (c.mode == AESCipher::kModeCtr) splits.push_back({5, 27, 1, 31});
    for (const auto& split : splits) {
      auto enc = makeAes(key, iv, c.mode, AESCipher::kEncrypt);
      auto dec = makeAes(key, iv, c.mode, AESCipher::kDecrypt);
      ASSERT_TRUE(enc && dec);
      ASSERT_EQ(enc->status(), kStatusSuccess);
      auto buffer = plain;
      ASSERT_EQ(processInPieces(*enc, buffer, split), kStatusSuccess);
      EXPECT_EQ(toHex(buffer), toHex(cipherText));
      ASSERT_EQ(processInPieces(*dec, buffer, split), kStatusSuccess);
      EXPECT_EQ(buffer, plain);
    }
  }
}

TEST(AESCipherTest, CbcChainContinuesAcrossMessagesUntilTheIvIsSetAgain) {
  const auto key = hexBytes(kKey128), iv = hexBytes(kCbcIv), plain = hexBytes(kSp80038aPlain);
  const auto expected = hexBytes(kSp80038aCases[0].cipher);
  auto enc = makeAes(key, iv, AESCipher::kModeCbc, AESCipher::kEncrypt);
  // Two messages through one cipher form one chain: the second message's
  // first block is chained to the first message's last block.
  std::vector<uint8_t> first(plain.begin(), plain.begin() + 32), second(plain.begin() + 32, plain.end());
  ASSERT_EQ(enc->process(first.data(), 32), kStatusSuccess);
  ASSERT_EQ(enc->process(second.data(), 32), kStatusSuccess);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, expected);

  // setIv + init restarts from the IV with the same key.
  auto again = plain;
  enc->setIv(iv.data(), 16);
  ASSERT_EQ(enc->init(), kStatusSuccess);
  ASSERT_EQ(enc->process(again.data(), 64), kStatusSuccess);
  EXPECT_EQ(again, expected);

  // A new key takes effect at the next init.
  const auto key256 = hexBytes(kKey256);
  auto rekeyed = makeAes(key256, iv, AESCipher::kModeCbc, AESCipher::kEncrypt);
  enc->setKey(key256.data(), 32);  // keyLength() is 16: the first 16 bytes are taken
  enc->setIv(iv.data(), 16);
  ASSERT_EQ(enc->init(), kStatusSuccess);
  auto withNewKey = plain;
  ASSERT_EQ(enc->process(withNewKey.data(), 64), kStatusSuccess);
  auto with16 = makeAes(std::vector<uint8_t>(key256.begin(), key256.begin() + 16), iv, AESCipher::kModeCbc,
                        AESCipher::kEncrypt);
  auto reference = plain;
  ASSERT_EQ(with16->process(reference.data(), 64), kStatusSuccess);
  EXPECT_EQ(withNewKey, reference);
}

TEST(AESCipherTest, ConfigRules) {
  const std::vector<uint8_t> key(32, 7);
  AESCipher::Config config;
  std::memset(&config, 0, sizeof config);
  struct {
    uint64_t length;
    uint32_t code;
  } const lengths[] = {{16, 1}, {24, 2}, {32, 3}, {20, 0}, {0, 0}, {33, 0}};
  for (const auto& l : lengths) {
    std::memset(&config, 0, sizeof config);
    config.setKey(key.data(), l.length);
    config.mode = AESCipher::kModeCtr;
    EXPECT_EQ(config.keySizeCode, l.code) << l.length;
    EXPECT_EQ(config.isValid(), l.code != 0) << l.length;
    if (l.code == 0) {
      EXPECT_EQ(config.key, nullptr);  // nothing else is stored
      EXPECT_EQ(AESCipher::create(config, AESCipher::kEncrypt), nullptr);
    }
  }
  EXPECT_FALSE(makeAes(key, std::vector<uint8_t>(16), 0, AESCipher::kEncrypt)) << "mode 0";
}

TEST(AESCipherTest, ProviderCodesDecideWhetherACipherIsMade) {
  DefaultProviderGuard restore;
  const std::vector<uint8_t> key(16, 1), iv(16, 2);
  EXPECT_FALSE(makeAes(key, iv, AESCipher::kModeCtr, AESCipher::kEncrypt, 5));
  EXPECT_TRUE(makeAes(key, iv, AESCipher::kModeCtr, AESCipher::kEncrypt, 4));
  cryptoProviderSetDefault(5);
  EXPECT_FALSE(makeAes(key, iv, AESCipher::kModeCtr, AESCipher::kEncrypt, 0));
  EXPECT_FALSE(AESCipher::createUnkeyed(1, AESCipher::kModeGcm, AESCipher::kEncrypt, 0));
  cryptoProviderSetDefault(4);
  auto ctr = makeAes(key, iv, AESCipher::kModeCtr, AESCipher::kEncrypt, 0);
  ASSERT_TRUE(ctr);
  EXPECT_EQ(ctr->mode(), AESCipher::kModeCtr);
  EXPECT_EQ(ctr->status(), kStatusSuccess);
}

TEST(AESCipherTest, RefusesWhatItCannotProcess) {
  const std::vector<uint8_t> key(32, 1), iv(16, 2);
  auto cbc = makeAes(key, iv, AESCipher::kModeCbc, AESCipher::kEncrypt);
  uint8_t twenty[20] = {};
  const std::vector<uint8_t> untouched(twenty, twenty + 20);
  EXPECT_EQ(cbc->process(twenty, sizeof twenty), kStatusFail);
  EXPECT_EQ(std::vector<uint8_t>(twenty, twenty + 20), untouched);

  // A new cipher has not been initialised.
  std::unique_ptr<AESCipher> bare(AESCipher::createUnkeyed(3, AESCipher::kModeCtr, AESCipher::kEncrypt, 0));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status(), kStatusNotInitialized);
  uint8_t block[16] = {};
  EXPECT_EQ(bare->process(block, 16), kStatusNotInitialized);
  // Without an IV it cannot start; with one it can.
  bare->setKey(key.data(), 32);
  EXPECT_EQ(bare->init(), kStatusInvalidArg);
  bare->setIv(iv.data(), 16);
  EXPECT_EQ(bare->init(), kStatusSuccess);

  // CBC and CTR run from a whole 16-byte block: a shorter IV is refused
  // instead of being padded with stale bytes.
  auto shortIv = makeAes(key, std::vector<uint8_t>(8, 3), AESCipher::kModeCbc, AESCipher::kEncrypt);
  ASSERT_TRUE(shortIv);
  EXPECT_EQ(shortIv->status(), kStatusInvalidArg);
  EXPECT_EQ(shortIv->process(block, 16), kStatusInvalidArg);

  // A mode the provider does not know gives an object that cannot work.
  auto unknownMode = makeAes(key, iv, 7, AESCipher::kEncrypt);
  ASSERT_TRUE(unknownMode);
  EXPECT_EQ(unknownMode->status(), kStatusFail);
  EXPECT_EQ(unknownMode->process(block, 16), kStatusFail);
}

TEST(AESCipherTest, SettersIgnoreValuesLongerThanTheirField) {
  const std::vector<uint8_t> key(16, 9), iv(16, 4), otherIv(17, 5);
  auto reference = makeAes(key, iv, AESCipher::kModeCbc, AESCipher::kEncrypt);
  auto cipher = makeAes(key, iv, AESCipher::kModeCbc, AESCipher::kEncrypt);
  cipher->setIv(otherIv.data(), 17);  // ignored: the old IV stays
  ASSERT_EQ(cipher->init(), kStatusSuccess);
  std::vector<uint8_t> a(32, 1), b(32, 1);
  ASSERT_EQ(reference->process(a.data(), 32), kStatusSuccess);
  ASSERT_EQ(cipher->process(b.data(), 32), kStatusSuccess);
  EXPECT_EQ(a, b);
  EXPECT_EQ(cipher->ivLength(), 16u);

  const std::vector<uint8_t> tag = hexBytes("000102030405060708090a0b0c0d0e0f");
  cipher->setTag(tag.data(), 16);
  cipher->setTag(tag.data(), 17);  // ignored
  EXPECT_EQ(cipher->tagLength(), 16u);
  uint32_t length = 0;
  cipher->tag(20, &length);
  EXPECT_EQ(length, 16u);
  cipher->setTagLength(12);
  cipher->setTagLength(16);
  const uint8_t* stored = cipher->tag(16, &length);
  EXPECT_EQ(toHex(stored, length), "000102030405060708090a0b00000000");
  cipher->setTagLength(40);  // ignored
  EXPECT_EQ(cipher->tagLength(), 16u);
}

}  // namespace
