#include "security/session/cipher_material.h"

#include <gtest/gtest.h>

#include <vector>

#include "security/session/crypto_events.h"
#include "security/session/message_signing.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/security/session/key_exchange_pair.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::crypto_test::KeyExchangePair;
using krv::crypto_test::runKeyExchange;
using krv::crypto_test::toHex;
using namespace krv::ssi;

class CipherMaterialTest : public krv::testing::EngineTest {};

std::vector<uint8_t> attributeBytes(uint16_t type, const std::vector<uint8_t>& value, int lengthAdjust = 0) {
  const uint32_t total = static_cast<uint32_t>(value.size() + 4 + lengthAdjust);
  std::vector<uint8_t> out = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                              static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Attribute 18 with the five parameter lengths (p, a, b, Gx, Gy) and that
// many bytes behind them; `adjust` spoils the total.
std::vector<uint8_t> domainParameters(uint16_t p, int adjust = 0) {
  std::vector<uint8_t> value = {static_cast<uint8_t>(p * 8), static_cast<uint8_t>((p * 8) >> 8)};
  const uint16_t lengths[5] = {p, 1, p, p, p};
  for (uint16_t l : lengths) {
    value.push_back(static_cast<uint8_t>(l));
    value.push_back(static_cast<uint8_t>(l >> 8));
  }
  value.resize(value.size() + 4u * p + 1, 0xAB);
  return attributeBytes(18, value, adjust);
}

std::vector<uint8_t> curveSelector(uint8_t id) { return attributeBytes(48, {id, 0, 0, 0}); }

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(CipherMaterialTest, KeyLengthTable) {
  const int32_t expected[4][5] = {{16, 16, 24, 32, 16}, {24, 24, 24, 32, 24}, {32, 32, 32, 32, 32},
                                  {16, 16, 24, 32, 16}};
  const uint32_t ids[4] = {5, 6, 7, 10};
  for (int i = 0; i < 4; ++i) {
    for (uint32_t choice = 0; choice <= 4; ++choice) {
      EXPECT_EQ(cipherMaterialKeyLength(ids[i], choice), expected[i][choice]) << ids[i] << "/" << choice;
    }
    EXPECT_EQ(cipherMaterialKeyLength(ids[i], 5), -1);
  }
  for (uint32_t id : {0u, 8u, 9u, 11u}) EXPECT_EQ(cipherMaterialKeyLength(id, 1), -1) << id;
}

TEST_F(CipherMaterialTest, LegacyPaddingFillsWholeBlocks) {
  struct {
    uint32_t secret, padding;
  } const cases[] = {{32, 60}, {28, 64}, {48, 44}, {66, 26}, {0, 28}};
  for (const auto& c : cases) {
    EXPECT_EQ(cipherMaterialLegacyPadding(c.secret), c.padding) << c.secret;
    EXPECT_EQ((c.secret + 36 + c.padding) % 64, 0u);
  }
}

TEST_F(CipherMaterialTest, CurveFromTheServersMessage) {
  struct {
    const char* what;
    std::vector<uint8_t> message;
    uint32_t curve;
  } const cases[] = {
      {"selector 6 beats parameters of another curve", joined({domainParameters(48), curveSelector(6)}), 1},
      {"selector 3", curveSelector(3), 1},
      {"selector 5", curveSelector(5), 3},
      {"selector 7", curveSelector(7), 2},
      {"selector 8", curveSelector(8), 3},
      {"selector 2 names no curve", joined({curveSelector(2), domainParameters(32)}), 0},
      {"a short selector is passed over", joined({attributeBytes(48, {6, 0}), domainParameters(48)}), 2},
      {"parameters of P-256", domainParameters(32), 1},
      {"parameters of P-521", domainParameters(66), 3},
      {"parameter lengths that do not add up", domainParameters(48, 1), 0},
      {"a prime length of no curve", domainParameters(40), 0},
      {"nothing", {}, 0},
      {"a list cut inside an attribute", std::vector<uint8_t>{48, 0, 8, 0, 6}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ecdhCurveFromMessage(AuthAttributeBytes{c.message.data(), static_cast<uint32_t>(c.message.size())}),
              c.curve)
        << c.what;
  }
}

TEST_F(CipherMaterialTest, ClientAndGatewayDeriveTheSameKeys) {
  for (uint32_t curve = 1; curve <= 3; ++curve) {
    for (uint32_t form : {kDerivationLabelled, kDerivationLegacy}) {
      SCOPED_TRACE(testing::Message() << "curve " << curve << " form " << form);
      KeyExchangePair pair;
      ASSERT_TRUE(runKeyExchange(pair, curve, 6, 3, form));
      EXPECT_TRUE(pair.client->isDerived());
      for (uint32_t k = 0; k < kSessionKeyCount; ++k) {
        const auto key = static_cast<SessionKey>(k);
        const auto& c2s = pair.serverKeys.clientToServer[k];
        const auto& s2c = pair.serverKeys.serverToClient[k];
        EXPECT_EQ(toHex(pair.client->clientToServer(key), c2s.size()), toHex(c2s)) << k;
        EXPECT_EQ(toHex(pair.client->serverToClient(key), s2c.size()), toHex(s2c)) << k;
      }
    }
  }
}

TEST_F(CipherMaterialTest, LabelledAndLegacyLayouts) {
  // Encryption id 5 with real-time AES 256: L = 32.
  KeyExchangePair labelled;
  ASSERT_TRUE(runKeyExchange(labelled, 1, 5, 3, kDerivationLabelled));
  EXPECT_EQ(labelled.client->keyLength(SessionKey::QOR_ENC), 32u);
  EXPECT_EQ(labelled.client->keyLength(SessionKey::QOR_IV), 16u);
  EXPECT_EQ(labelled.client->keyLength(SessionKey::SMR_MAC), 32u);
  size_t total = 0;
  for (uint32_t k = 0; k < kSessionKeyCount; ++k) total += 2 * labelled.serverKeys.clientToServer[k].size();
  EXPECT_EQ(total, 384u);

  KeyExchangePair legacy;
  ASSERT_TRUE(runKeyExchange(legacy, 1, 5, 3, kDerivationLegacy));
  total = 0;
  for (uint32_t k = 0; k < kSessionKeyCount; ++k) total += 2 * legacy.serverKeys.clientToServer[k].size();
  EXPECT_EQ(total, 288u);
  const std::vector<uint8_t> zeros(16, 0);
  for (const uint8_t* rt : {legacy.client->clientToServer(SessionKey::RTQOR_ENC),
                            legacy.client->serverToClient(SessionKey::RTQOR_ENC)}) {
    EXPECT_EQ(std::vector<uint8_t>(rt + 16, rt + 32), zeros);
    EXPECT_NE(std::vector<uint8_t>(rt, rt + 16), zeros);
  }
  const std::vector<uint8_t> zeros32(32, 0);
  const uint8_t* mac = legacy.client->clientToServer(SessionKey::SMR_MAC);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), zeros32);
}

TEST_F(CipherMaterialTest, LegacyDerivationReportsItsPadding) {
  krv::testing::EventCapture events;
  KeyExchangePair pair;
  ASSERT_TRUE(runKeyExchange(pair, 1, 5, 0, kDerivationLegacy));
  EXPECT_TRUE(events.reported(EV_SSI_MODULO, 60u, 68u, 128u, 7u)) << events.dump();
  EXPECT_TRUE(events.reported(EV_SSI_NIST_DERIVE_KEY, kStatusSuccess, 7u)) << events.dump();
}

TEST_F(CipherMaterialTest, RefusesMalformedServerValues) {
  std::unique_ptr<c_Cipher_Material> material(c_Cipher_Material_ECDH::create(1));
  ASSERT_EQ(material->getStatus(), kStatusSuccess);
  EXPECT_EQ(material->getNonceLength(), 32u);
  krv::gateway::GatewayEcdh server(1);
  const auto good = server.publicValueAttribute();
  auto shortNonce = good;  // a 31-byte nonce, lengths consistent
  shortNonce.pop_back();
  shortNonce[2] = static_cast<uint8_t>(shortNonce.size());
  shortNonce[8] = 31;
  auto badTotal = good;
  badTotal[2] += 1;
  auto offCurve = good;
  offCurve[10 + 63] ^= 1;
  struct {
    const char* what;
    std::vector<uint8_t> message;
    Status expected;
  } const cases[] = {
      {"no attribute 19", curveSelector(6), kStatusSecUnusable},
      {"a nonce of 31 bytes", shortNonce, kStatusSecUnusable},
      {"a total length that is not the sum", badTotal, kStatusSecUnusable},
      {"a head cut short", attributeBytes(19, {32, 0, 32}), kStatusSecUnusable},
      {"a point off the curve", offCurve, kStatusFail},
  };
  CipherMaterialBinding binding;
  for (const auto& c : cases) {
    EXPECT_EQ(material->takePeerPublicValue(
                  binding, AuthAttributeBytes{c.message.data(), static_cast<uint32_t>(c.message.size())}),
              c.expected)
        << c.what;
    EXPECT_FALSE(material->peerValueTaken()) << c.what;
  }
  binding.encryptionId = 5;
  EXPECT_EQ(material->deriveKeys(binding, 3, kDerivationLabelled), kStatusSecUnusable);
  EXPECT_FALSE(material->isDerived());
}

TEST_F(CipherMaterialTest, DerivationNeedsKnownIdsAndAForm) {
  KeyExchangePair pair;
  ASSERT_TRUE(runKeyExchange(pair, 2, 7, 1));
  // A second exchange on the same material: take the value again, then fail.
  const auto value = pair.server->publicValueAttribute();
  const AuthAttributeBytes message{value.data(), static_cast<uint32_t>(value.size())};
  ASSERT_EQ(pair.client->takePeerPublicValue(pair.binding, message), kStatusSuccess);
  EXPECT_EQ(pair.client->deriveKeys(pair.binding, 3, 2), kStatusInvalidArg);
  // The shared secret went with that attempt.
  EXPECT_EQ(pair.client->deriveKeys(pair.binding, 3, kDerivationLabelled), kStatusSecUnusable);
  ASSERT_EQ(pair.client->takePeerPublicValue(pair.binding, message), kStatusSuccess);
  pair.binding.encryptionId = 8;
  EXPECT_EQ(pair.client->deriveKeys(pair.binding, 3, kDerivationLabelled), kStatusSecUnusable);

  uint8_t small[20];
  uint32_t written = 1;
  EXPECT_EQ(pair.client->addPublicValueAttribute(small, sizeof small, &written), kStatusBufferTooSmall);
  EXPECT_EQ(written, 0u);
}

TEST_F(CipherMaterialTest, ScrubAndSigningKeys) {
  KeyExchangePair pair;
  ASSERT_TRUE(runKeyExchange(pair, 1, 5, 1));
  c_CompoundMacSigning signer;
  const std::vector<uint8_t> before(signer.key(0), signer.key(0) + 32);
  const std::vector<uint8_t> beforeServer(signer.key(1), signer.key(1) + 32);
  ASSERT_EQ(pair.client->installSigningKeys(signer), kStatusSuccess);
  EXPECT_NE(std::vector<uint8_t>(signer.key(0), signer.key(0) + 32), before);
  EXPECT_NE(std::vector<uint8_t>(signer.key(1), signer.key(1) + 32), beforeServer);
  EXPECT_FALSE(signer.isCompounded());  // the session keys are not a method's material

  const std::vector<uint8_t> key(pair.client->clientToServer(SessionKey::QOR_ENC),
                                 pair.client->clientToServer(SessionKey::QOR_ENC) + 16);
  pair.client->scrubKeys();
  EXPECT_FALSE(pair.client->isDerived());
  EXPECT_NE(std::vector<uint8_t>(pair.client->clientToServer(SessionKey::QOR_ENC),
                                 pair.client->clientToServer(SessionKey::QOR_ENC) + 16),
            key);
}

}  // namespace
