#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/aes_cipher.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

using Crypto::AESCipher;
using krv::crypto_test::hexBytes;
using krv::crypto_test::toHex;

std::unique_ptr<AESCipher> makeGcm(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                   uint32_t direction) {
  AESCipher::Config config;
  std::memset(&config, 0, sizeof config);
  config.setKey(key.data(), key.size()).setIV(iv.data(), iv.size());
  config.mode = AESCipher::kModeGcm;
  return std::unique_ptr<AESCipher>(AESCipher::create(config, direction));
}

// The published GCM test cases (1 to 5 and 13 to 16).
struct GcmCase {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  const char* aad;
  const char* cipher;
  const char* tag;
};

constexpr char kGcmPlain[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr char kGcmPlain60[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
constexpr char kGcmAad[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr char kGcmKey[] = "feffe9928665731c6d6a8f9467308308";
constexpr char kGcmKey256[] = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";

const GcmCase kGcmCases[] = {
    {"1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"3", kGcmKey, "cafebabefacedbaddecaf888", kGcmPlain, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"4", kGcmKey, "cafebabefacedbaddecaf888", kGcmPlain60, kGcmAad,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"5 (8-byte IV)", kGcmKey, "cafebabefacedbad", kGcmPlain60, kGcmAad,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c7423"
     "73806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {"13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", kGcmKey256, "cafebabefacedbaddecaf888", kGcmPlain, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16", kGcmKey256, "cafebabefacedbaddecaf888", kGcmPlain60, kGcmAad,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AESGcmTest, PublishedTestCasesEncryptAndDecryptInPlace) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(c.name);
    const auto key = hexBytes(c.key), iv = hexBytes(c.iv), aad = hexBytes(c.aad);
    const auto plain = hexBytes(c.plain);
    auto enc = makeGcm(key, iv, AESCipher::kEncrypt);
    ASSERT_TRUE(enc);
    EXPECT_TRUE(enc->isAuthenticated());
    enc->setAad(aad.data(), static_cast<uint32_t>(aad.size()));
    auto buffer = plain;
    ASSERT_EQ(enc->process(buffer.data(), static_cast<uint32_t>(buffer.size())), kStatusSuccess);
    EXPECT_EQ(toHex(buffer), c.cipher);
    uint32_t tagLength = 0;
    const uint8_t* tag = enc->tag(16, &tagLength);
    EXPECT_EQ(toHex(tag, tagLength), c.tag);

    auto dec = makeGcm(key, iv, AESCipher::kDecrypt);
    dec->setAad(aad.data(), static_cast<uint32_t>(aad.size()));
    const auto expectedTag = hexBytes(c.tag);
    dec->setTag(expectedTag.data(), 16);
    ASSERT_EQ(dec->process(buffer.data(), static_cast<uint32_t>(buffer.size())), kStatusSuccess);
    EXPECT_EQ(buffer, plain);
  }
}

TEST(AESGcmTest, ATruncatedTagIsAcceptedExactlyWhenItIsAPrefixOfTheFullTag) {
  const auto& c = kGcmCases[3];
  const auto key = hexBytes(c.key), iv = hexBytes(c.iv), aad = hexBytes(c.aad);
  const auto cipherText = hexBytes(c.cipher), fullTag = hexBytes(c.tag), plain = hexBytes(c.plain);

  auto enc = makeGcm(key, iv, AESCipher::kEncrypt);
  enc->setAad(aad.data(), static_cast<uint32_t>(aad.size()));
  auto sealed = plain;
  ASSERT_EQ(enc->process(sealed.data(), static_cast<uint32_t>(sealed.size())), kStatusSuccess);
  uint32_t length = 0;
  const uint8_t* tag12 = enc->tag(12, &length);
  EXPECT_EQ(toHex(tag12, length), toHex(fullTag.data(), 12));

  struct TagCase {
    const char* what;
    std::vector<uint8_t> tag;
    Status expected;
  };
  std::vector<uint8_t> flipped12(fullTag.begin(), fullTag.begin() + 12);
  flipped12[11] ^= 0x01;
  const TagCase cases[] = {
      {"12-byte prefix", std::vector<uint8_t>(fullTag.begin(), fullTag.begin() + 12), kStatusSuccess},
      {"4-byte prefix", std::vector<uint8_t>(fullTag.begin(), fullTag.begin() + 4), kStatusSuccess},
      {"15-byte prefix", std::vector<uint8_t>(fullTag.begin(), fullTag.begin() + 15), kStatusSuccess},
      {"12 bytes from the middle", std::vector<uint8_t>(fullTag.begin() + 4, fullTag.end()), kStatusTagMismatch},
      {"12-byte prefix with its last bit flipped", flipped12, kStatusTagMismatch},
      {"3-byte prefix", std::vector<uint8_t>(fullTag.begin(), fullTag.begin() + 3), kStatusTagMismatch},
      {"no tag", {}, kStatusTagMismatch},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    auto dec = makeGcm(key, iv, AESCipher::kDecrypt);
    dec->setAad(aad.data(), static_cast<uint32_t>(aad.size()));
    dec->setTag(t.tag.data(), static_cast<uint32_t>(t.tag.size()));
    auto buffer = cipherText;
    EXPECT_EQ(dec->process(buffer.data(), static_cast<uint32_t>(buffer.size())), t.expected);
    // A refused record is left as it arrived.
    EXPECT_EQ(buffer, t.expected == kStatusSuccess ? plain : cipherText);
  }
}

TEST(AESGcmTest, WrongAssociatedDataIsRefusedAndTheRecordRestored) {
  const auto& c = kGcmCases[3];
  const auto key = hexBytes(c.key), iv = hexBytes(c.iv), cipherText = hexBytes(c.cipher), tag = hexBytes(c.tag);
  auto dec = makeGcm(key, iv, AESCipher::kDecrypt);
  const uint8_t otherAad[4] = {1, 2, 3, 4};
  dec->setAad(otherAad, 4).setTag(tag.data(), 16);
  auto buffer = cipherText;
  EXPECT_EQ(dec->process(buffer.data(), static_cast<uint32_t>(buffer.size())), kStatusTagMismatch);
  EXPECT_EQ(buffer, cipherText);
}

TEST(AESGcmTest, ANewKeyOfTheSameLengthTakesEffectAtTheNextRecord) {
  const auto iv = hexBytes("cafebabefacedbaddecaf888");
  const std::vector<uint8_t> first(16, 0x11), second = hexBytes(kGcmKey);
  auto enc = makeGcm(first, iv, AESCipher::kEncrypt);
  auto buffer = hexBytes(kGcmPlain);
  ASSERT_EQ(enc->process(buffer.data(), static_cast<uint32_t>(buffer.size())), kStatusSuccess);
  enc->setKey(second.data(), 16);
  ASSERT_EQ(enc->init(), kStatusSuccess);
  buffer = hexBytes(kGcmPlain);
  ASSERT_EQ(enc->process(buffer.data(), static_cast<uint32_t>(buffer.size())), kStatusSuccess);
  EXPECT_EQ(toHex(buffer), kGcmCases[2].cipher);
}

TEST(AESGcmTest, SegmentsHandedOverBetweenBeginAndFinishFormOneMessage) {
  const auto& c = kGcmCases[3];
  const auto key = hexBytes(c.key), iv = hexBytes(c.iv), aad = hexBytes(c.aad), plain = hexBytes(c.plain);
  const auto cipherText = hexBytes(c.cipher), tag = hexBytes(c.tag);
  auto enc = makeGcm(key, iv, AESCipher::kEncrypt);
  enc->setAad(aad.data(), static_cast<uint32_t>(aad.size()));
  // Pieces of odd sizes, in separate buffers.
  std::vector<std::vector<uint8_t>> pieces = {{plain.begin(), plain.begin() + 7},
                                              {plain.begin() + 7, plain.begin() + 40},
                                              {plain.begin() + 40, plain.end()}};
  ASSERT_EQ(enc->begin(), kStatusSuccess);
  for (auto& p : pieces) ASSERT_EQ(enc->process(p.data(), static_cast<uint32_t>(p.size())), kStatusSuccess);
  ASSERT_EQ(enc->finish(), kStatusSuccess);
  std::vector<uint8_t> joined;
  for (auto& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_EQ(joined, cipherText);
  uint32_t length = 0;
  EXPECT_EQ(toHex(enc->tag(16, &length), 16), c.tag);

  // A refused multi-part decryption restores every segment.
  auto dec = makeGcm(key, iv, AESCipher::kDecrypt);
  auto badTag = tag;
  badTag[0] ^= 0x80;
  dec->setAad(aad.data(), static_cast<uint32_t>(aad.size())).setTag(badTag.data(), 16);
  ASSERT_EQ(dec->begin(), kStatusSuccess);
  for (auto& p : pieces) ASSERT_EQ(dec->process(p.data(), static_cast<uint32_t>(p.size())), kStatusSuccess);
  EXPECT_EQ(dec->finish(), kStatusTagMismatch);
  joined.clear();
  for (auto& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_EQ(joined, cipherText);
}

TEST(AESGcmTest, NeedsAnIvBeforeItWorks) {
  std::unique_ptr<AESCipher> gcm(AESCipher::createUnkeyed(1, AESCipher::kModeGcm, AESCipher::kEncrypt, 0));
  ASSERT_TRUE(gcm);
  const std::vector<uint8_t> key(16, 3);
  gcm->setKey(key.data(), 16);
  EXPECT_EQ(gcm->init(), kStatusSuccess);
  uint8_t data[8] = {};
  EXPECT_EQ(gcm->process(data, sizeof data), kStatusInvalidArg);
  EXPECT_EQ(gcm->begin(), kStatusInvalidArg);
}

}  // namespace
