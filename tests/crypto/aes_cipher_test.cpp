#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/aes_cipher.h"
#include "crypto/random.h"

namespace {

std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::unique_ptr<Crypto::AESCipher> make(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                        uint32_t direction, uint32_t mode = 1) {
  Crypto::AESCipher::Config config;
  std::memset(&config, 0, sizeof config);
  Crypto::AESCipher::Config::setKey(config, key.data(), static_cast<uint32_t>(key.size()));
  Crypto::AESCipher::Config::setIV(config, iv.data(), static_cast<uint32_t>(iv.size()));
  config.mode = mode;
  return std::unique_ptr<Crypto::AESCipher>(Crypto::AESCipher::create(config, direction));
}

// Known-answer vector of AES-256 in CBC mode (two blocks).
TEST(AESCipherTest, Aes256CbcKnownAnswer) {
  const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto iv = hex("000102030405060708090a0b0c0d0e0f");
  auto plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const auto expected = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  auto enc = make(key, iv, Crypto::AESCipher::kEncrypt);
  ASSERT_TRUE(enc);
  auto buffer = plain;
  ASSERT_EQ(enc->process(buffer.data(), static_cast<uint32_t>(buffer.size())), kStatusSuccess);
  EXPECT_EQ(buffer, expected);
  auto dec = make(key, iv, Crypto::AESCipher::kDecrypt);
  ASSERT_EQ(dec->process(buffer.data(), static_cast<uint32_t>(buffer.size())), kStatusSuccess);
  EXPECT_EQ(buffer, plain);
}

TEST(AESCipherTest, RefusesWhatItCannotDo) {
  const std::vector<uint8_t> key(32, 1), iv(16, 2), shortKey(20, 1);
  EXPECT_FALSE(make(shortKey, iv, 1));      // key-size code 0
  EXPECT_FALSE(make(key, iv, 1, 0));        // mode 0
  EXPECT_FALSE(make(key, iv, 1, 7));        // a mode the provider does not make
  EXPECT_FALSE(make(key, std::vector<uint8_t>(8, 0), 1));
  auto enc = make(key, iv, 1);
  uint8_t odd[15] = {};
  EXPECT_EQ(enc->process(odd, sizeof odd), kStatusFail);
  Crypto::AESCipher::Config config;
  std::memset(&config, 0, sizeof config);
  EXPECT_EQ(Crypto::AESCipher::Config::setKey(config, key.data(), 24).keySize, 2u);
  EXPECT_EQ(Crypto::AESCipher::Config::setKey(config, key.data(), 16).keySize, 1u);
}

TEST(CryptoRandomFillTest, FillsFreshBytes) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_EQ(cryptoRandomFill(a, sizeof a, true), kStatusSuccess);
  ASSERT_EQ(cryptoRandomFill(b, sizeof b, true), kStatusSuccess);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(cryptoRandomFill(nullptr, 4, true), kStatusInvalidArg);
  EXPECT_EQ(cryptoRandomFill(nullptr, 0, false), kStatusSuccess);
}

}  // namespace
