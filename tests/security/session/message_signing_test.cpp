#include "security/session/message_signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "security/session/crypto_events.h"
#include "crypto/session_labels.h"
#include "testing/gateway/crypto/gateway_crypto.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::crypto_test::textBytes;
using krv::crypto_test::toHex;
namespace labels = krv::session_labels;
using Bytes = std::vector<uint8_t>;

class MessageSigningTest : public krv::testing::EngineTest {};

Bytes keyOf(const uint8_t* key, uint32_t length) { return key ? Bytes(key, key + length) : Bytes{}; }

Bytes md5Of(const Bytes& data) {
  uint8_t out[16];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_md5(), nullptr);
  return Bytes(out, out + 16);
}

void appendText(Bytes& out, const char* text, size_t length) { out.insert(out.end(), text, text + length); }

void signingAppendBe32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

TEST_F(MessageSigningTest, LegacyKeysFromTheBuiltInTexts) {
  c_LegacySigning signer;
  EXPECT_EQ(signer.origin(), c_LegacySigning::kOriginBuiltIn);
  EXPECT_EQ(signer.keyLength(), 16u);
  Bytes c2s, s2c;
  appendText(c2s, labels::kLegacySeedText, labels::kLegacySeedTextLength);
  s2c = c2s;
  appendText(c2s, labels::kLegacyClientToServerText, labels::kLegacyDirectionTextLength);
  appendText(s2c, labels::kLegacyServerToClientText, labels::kLegacyDirectionTextLength);
  EXPECT_EQ(keyOf(signer.key(0), 16), md5Of(c2s));
  EXPECT_EQ(keyOf(signer.key(1), 16), md5Of(s2c));
  EXPECT_EQ(keyOf(signer.key(7), 16), md5Of(s2c));
}

TEST_F(MessageSigningTest, LegacySeedReset) {
  krv::testing::EventCapture events;
  c_LegacySigning signer;
  const Bytes builtIn = keyOf(signer.key(0), 16);
  const Bytes seed15(15, 0x33);
  EXPECT_EQ(signer.resetFromSeed(seed15.data(), 15), kStatusFail);
  EXPECT_EQ(keyOf(signer.key(0), 16), builtIn);
  EXPECT_EQ(signer.origin(), c_LegacySigning::kOriginBuiltIn);

  Bytes seed20(20, 0x44);
  ASSERT_EQ(signer.resetFromSeed(seed20.data(), 20), kStatusSuccess);
  const Bytes fromTwenty = keyOf(signer.key(0), 16);
  seed20[17] = 0x99;  // bytes beyond the first 16 do not count
  ASSERT_EQ(signer.resetFromSeed(seed20.data(), 16), kStatusSuccess);
  EXPECT_EQ(keyOf(signer.key(0), 16), fromTwenty);
  Bytes expected(seed20.begin(), seed20.begin() + 16);
  appendText(expected, labels::kLegacyClientToServerText, labels::kLegacyDirectionTextLength);
  EXPECT_EQ(fromTwenty, md5Of(expected));
  EXPECT_EQ(signer.origin(), c_LegacySigning::kOriginSeed);
  EXPECT_EQ(events.count(krv::ssi::EV_SSI_LEAP_SIGN_KEY), 2u);
}

TEST_F(MessageSigningTest, LegacyKeysFromEapMaterial) {
  krv::testing::EventCapture events;
  c_LegacySigning signer;
  EXPECT_EQ(signer.deriveFromEapKey(nullptr, 64), kStatusNoMemory);
  EXPECT_EQ(signer.keyLength(), 16u);
  const Bytes material(64, 0x5A);
  ASSERT_EQ(signer.deriveFromEapKey(material.data(), 64), kStatusSuccess);
  EXPECT_EQ(signer.keyLength(), 64u);
  EXPECT_EQ(signer.origin(), c_LegacySigning::kOriginEap);
  // X9.63 with SHA-1: the direction's label, then the context text.
  for (uint32_t direction : {0u, 1u}) {
    Bytes info;
    appendText(info, direction == 0 ? labels::kEapClientToServerLabel : labels::kEapServerToClientLabel,
               labels::kEapSigningLabelLength);
    appendText(info, labels::kLegacyEapContextText, labels::kLegacyEapContextTextLength);
    EXPECT_EQ(toHex(keyOf(signer.key(direction), 64)), toHex(krv::gateway::gwX963Kdf("SHA1", material, info, 64)));
  }
  EXPECT_TRUE(events.reported(krv::ssi::EV_SSI_EAP_SIGN_KEY)) << events.dump();
}

TEST_F(MessageSigningTest, CompoundUpdateFollowsTheLabelledDerivation) {
  c_CompoundMacSigning signer;
  EXPECT_EQ(signer.keyLength(), 32u);
  EXPECT_EQ(signer.digestAlgorithm(), 3u);
  EXPECT_FALSE(signer.isCompounded());
  const Bytes before = keyOf(signer.key(0), 32);
  const Bytes beforeServer = keyOf(signer.key(1), 32);
  const Bytes data = textBytes("server nonce");
  ASSERT_EQ(signer.update("continuity", data.data(), static_cast<uint32_t>(data.size()), 1), kStatusSuccess);
  EXPECT_EQ(keyOf(signer.key(1), 32), beforeServer);  // selector 1: only the client-to-server key

  Bytes info;
  const size_t schemeLength = std::strlen(labels::kCompoundSchemeSha384);
  signingAppendBe32(info, static_cast<uint32_t>(schemeLength));
  appendText(info, labels::kCompoundSchemeSha384, schemeLength);
  signingAppendBe32(info, 4);
  signingAppendBe32(info, 0);  // the update count, 0 for the first update
  signingAppendBe32(info, 0);  // no server nonce
  signingAppendBe32(info, 10);
  appendText(info, "continuity", 10);
  signingAppendBe32(info, static_cast<uint32_t>(data.size()));
  info.insert(info.end(), data.begin(), data.end());
  EXPECT_EQ(toHex(keyOf(signer.key(0), 32)), toHex(krv::gateway::gwSskdf("SHA384", before, info, 32)));
  EXPECT_FALSE(signer.isCompounded());
}

TEST_F(MessageSigningTest, CompoundRules) {
  c_CompoundMacSigning a, b;
  const Bytes data(16, 0x21);
  // The count differs between two updates with the same data.
  ASSERT_EQ(a.update("x", data.data(), 16, 0), kStatusSuccess);
  const Bytes first = keyOf(a.key(0), 32);
  ASSERT_EQ(a.update("x", data.data(), 16, 0), kStatusSuccess);
  EXPECT_NE(keyOf(a.key(0), 32), first);

  const Bytes untouched0 = keyOf(b.key(0), 32), untouched1 = keyOf(b.key(1), 32);
  EXPECT_EQ(b.compound("EAP user", data.data(), 0, 0), kStatusInvalidArg);
  EXPECT_EQ(b.compound("EAP user", data.data(), 16, 3), kStatusSuccess);
  EXPECT_EQ(keyOf(b.key(0), 32), untouched0);
  EXPECT_EQ(keyOf(b.key(1), 32), untouched1);
  EXPECT_FALSE(b.isCompounded());
  ASSERT_EQ(b.compound("EAP user", data.data(), 16, 0), kStatusSuccess);
  EXPECT_TRUE(b.isCompounded());
  EXPECT_NE(keyOf(b.key(0), 32), untouched0);
  EXPECT_NE(keyOf(b.key(1), 32), untouched1);

  // A fresh init clears the compounded mark; a failed one leaves no keys.
  ASSERT_EQ(b.init(2, 32), kStatusSuccess);
  EXPECT_FALSE(b.isCompounded());
  EXPECT_EQ(b.init(0, 32), kStatusInvalidArg);
  EXPECT_EQ(b.init(9, 32), kStatusNoMemory);
  EXPECT_EQ(b.keyLength(), 0u);
  EXPECT_EQ(b.update("x", data.data(), 16, 0), kStatusInvalidState);
}

}  // namespace
