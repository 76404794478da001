// The gateway's half of session security, pinned by hand-written vectors
// (computed apart from both the gateway and the client).
#include "testing/gateway/crypto/gateway_crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/crypto/crypto_test_util.h"

namespace {

using krv::crypto_test::hexBytes;
using krv::crypto_test::textBytes;
using krv::crypto_test::toHex;
using namespace krv::gateway;

Bytes counting(uint8_t first, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

TEST(GatewayCryptoTest, KdfKnownAnswers) {
  const Bytes secret = counting(0, 32);
  EXPECT_EQ(toHex(gwSskdf("SHA384", secret, textBytes("fixed info"), 100)),
            "b82db30a00ffcee04e7e8fdee8f74a50dc5186178c730dba6df33aef12289f15ddeee8d566278527e7ec4183a4f70cf5"
            "8f2358f1d0ef6f2767642572e1a9b11c71e86873c0f0f589cedeea23dca0d613be3995113e1e16473ab7e2a88e7ed92d"
            "2bf3dfa4");
  EXPECT_EQ(toHex(gwX963Kdf("SHA1", secret, textBytes("shared"), 50)),
            "3793f1741a8a857fa3f6db3bba8d9126321a11f71b5dd103fb0455c460c4a8f79f8d2fec0454d1fe6aa00784acb99578fc38");
}

TEST(GatewayCryptoTest, SessionKeysOfBothForms) {
  const Bytes secret = counting(0, 32), clientNonce = counting(0xc0, 32), serverNonce = counting(0x50, 32);
  auto labelled = gwDeriveSessionKeys(1, 3, secret, clientNonce, serverNonce, 5, 0);
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->cipherKeyLength, 16u);
  EXPECT_EQ(toHex(labelled->clientToServer[kGwQorEnc]), "debcc1537c00a2087451db5d1f5fd53b");
  EXPECT_EQ(toHex(labelled->serverToClient[kGwSmrMac]),
            "e70d04e00d705cde6860ce3c3f5df82136454b131eb8b55622460b02e4e4bbd4");
  auto legacy = gwDeriveSessionKeys(0, 0, secret, clientNonce, serverNonce, 5, 0);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(toHex(legacy->clientToServer[kGwQorEnc]), "a910003e040b4dfec3ffc640c2a3bdd6");
  EXPECT_EQ(toHex(legacy->serverToClient[kGwSmrIv]), "09237b5f83d64b17b82a37ee0bba10b6");
  EXPECT_EQ(legacy->clientToServer[kGwRtqorEnc].size(), 16u);
  EXPECT_TRUE(legacy->serverToClient[kGwSmrMac].empty());
  EXPECT_FALSE(gwDeriveSessionKeys(1, 3, secret, clientNonce, serverNonce, 8, 0));
}

GatewaySessionKeys handMadeKeys() {
  GatewaySessionKeys keys;
  keys.cipherKeyLength = 16;
  keys.serverToClient[kGwRtqorEnc] = counting(1, 16);
  keys.serverToClient[kGwRtqorMac] = counting(0x20, 32);
  keys.serverToClient[kGwQorEnc] = counting(0x40, 16);
  keys.serverToClient[kGwQorIv] = counting(0x60, 16);
  keys.serverToClient[kGwSmrEnc] = counting(0x70, 16);
  keys.serverToClient[kGwSmrIv] = counting(0x90, 16);
  for (uint32_t k = 0; k < kGwKeyCount; ++k) keys.clientToServer[k] = keys.serverToClient[k];
  return keys;
}

TEST(GatewayCryptoTest, RecordsAsTheServerSealsThem) {
  const auto keys = handMadeKeys();
  const Bytes header = textBytes("HDR4"), payload = textBytes("hello, gateway");
  struct {
    const char* what;
    uint32_t mode, realTimeCipher, tagLength;
    const char* record;
  } const cases[] = {
      {"GCM, 12-byte tag", 3, 1, 12, "48445234a105b0581bb23bcf80ccfd5074d303101bfa8198bec3b67254d6"},
      {"CTR + HMAC-SHA-1, 12 bytes", 2, 1, 12, "48445234471c4d08e4de5d2a77a9fd3d075bf51539022e7814c62948fe30"},
      {"GCM null cipher, SHA-256 tag of 14", 3, 0, 14,
       "4844523468656c6c6f2c2067617465776179ab476106ae0834dd3882d84ec66f"},
  };
  for (const auto& c : cases) {
    GatewayRecordProtection protection(c.mode, c.realTimeCipher, c.tagLength, keys);
    const Bytes record = protection.seal(header, payload, 0x01020304, 5);
    EXPECT_EQ(toHex(record), c.record) << c.what;
    // Its own keys are the same both ways here, so it opens what it sealed.
    auto opened = protection.open(record, 4, 0x01020304, 5);
    ASSERT_TRUE(opened) << c.what;
    EXPECT_EQ(*opened, payload) << c.what;
    Bytes tampered = record;
    tampered[5] ^= 1;
    EXPECT_FALSE(protection.open(tampered, 4, 0x01020304, 5)) << c.what;
  }
}

TEST(GatewayCryptoTest, FramesAndMessagesAsTheServerProtectsThem) {
  const auto keys = handMadeKeys();
  GatewayMessageSession cbc(1, 16, 0, keys);
  const Bytes frame = cbc.protectFrame(counting(0, 20), 0, {}, textBytes("CKSM"), 0x01);
  EXPECT_EQ(toHex(frame), "ce2cc2e57726f76a19b33a64c041be95a4156bb88d9e8fd42efe9496aeaa0338");

  GatewayMessageSession gcm(3, 16, 8, keys);
  EXPECT_EQ(toHex(gcm.protectMessage(textBytes("message body"), 7)), "d040f23be7aa20eea64d841eed39667a4f3106db");
  EXPECT_EQ(GatewayMessageSession(3, 16, 2, keys).tagLength(), 4u);
  EXPECT_EQ(GatewayMessageSession(3, 16, 40, keys).tagLength(), 16u);
}

TEST(GatewayCryptoTest, PublicValueAttributeLayout) {
  GatewayEcdh server(1);
  ASSERT_TRUE(server.valid());
  const Bytes attribute = server.publicValueAttribute();
  ASSERT_EQ(attribute.size(), 10u + 32 + 32 + 32);
  EXPECT_EQ(toHex(Bytes(attribute.begin(), attribute.begin() + 10)), "13006a00200020002000");
  GatewayEcdh other(1);
  EXPECT_TRUE(other.takeClientValue(attribute));
  Bytes shortNonce = attribute;
  shortNonce[8] = 31;
  EXPECT_FALSE(other.takeClientValue(shortNonce));
}

}  // namespace
