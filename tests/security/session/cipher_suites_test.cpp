#include "security/session/cipher_suites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crypto/crypto_provider.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "security/session/crypto_events.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::crypto_test::DefaultProviderGuard;
using namespace krv::ssi;

TEST(CipherSuitesTest, SuiteColumns) {
  struct {
    uint32_t suite, keyAgreementClass, implementation, mode;
  } const cases[] = {
      {0, 0, 0, 0},  {29, 0, 0, 0},  {1, 1, 1, 1},  {4, 2, 2, 3},  {7, 1, 4, 1},  {8, 2, 4, 3},  {9, 2, 4, 2},
      {10, 1, 4, 1}, {11, 2, 4, 3}, {12, 2, 4, 2}, {16, 1, 2, 3}, {17, 1, 4, 3}, {18, 1, 4, 3}, {23, 2, 7, 2},
      {27, 2, 8, 2}, {28, 2, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authSuiteKeyAgreementClass(c.suite), c.keyAgreementClass) << c.suite;
    EXPECT_EQ(authSuiteCipherId(c.suite), c.implementation) << c.suite;
    EXPECT_EQ(authSuiteCipherModeId(c.suite), c.mode) << c.suite;
  }
  // The suites this client can use: implementation 4 only.
  std::vector<uint32_t> usable[3];
  for (uint32_t suite = 1; suite <= 28; ++suite) {
    if (authSuiteCipherId(suite) == 4) usable[authSuiteKeyAgreementClass(suite)].push_back(suite);
  }
  EXPECT_EQ(usable[1], (std::vector<uint32_t>{7, 10, 17, 18}));
  EXPECT_EQ(usable[2], (std::vector<uint32_t>{8, 9, 11, 12}));
}

TEST(CipherSuitesTest, TraceIdsAndNames) {
  EXPECT_EQ(authKeyAgreementClassMsgId(1), 3121u);
  EXPECT_EQ(authKeyAgreementClassMsgId(2), 3122u);
  EXPECT_EQ(authKeyAgreementClassMsgId(3), 3120u);
  const uint32_t implementationIds[10] = {3151, 3152, 3153, 3154, 3156, 3155, 3157, 3158, 3159, 3150};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(authCipherMsgId(i), implementationIds[i]) << i;
  EXPECT_EQ(authCipherMsgId(1000), 3150u);
  EXPECT_EQ(authCipherModeMsgId(3), 3113u);
  EXPECT_EQ(authCipherModeMsgId(0), 3110u);
  EXPECT_EQ(authCipherModeMsgId(4), 3110u);

  EXPECT_STREQ(authCipherName(4), "CoreCrypto");
  EXPECT_STREQ(authCipherName(5), "OpenSSL");
  EXPECT_STREQ(authCipherName(6), "Not Changed");
  EXPECT_STREQ(authCipherName(99), "Not Changed");
  EXPECT_STREQ(authSuiteBModeName(2), "Prefer CNSA/Suite B");
  EXPECT_STREQ(authSuiteBModeName(7), "Invalid");
  EXPECT_STREQ(authDataEncryptionName(4), "Same as QOR");
  EXPECT_STREQ(authDataEncryptionName(5), "Unknown");
  EXPECT_STREQ(authKeyAgreementName(2), "Modp Diffie-Hellman (deprecated)");
  EXPECT_STREQ(authKeyAgreementName(6), "ECDH P256");
  EXPECT_STREQ(authKeyAgreementName(9), "Invalid");
  EXPECT_STREQ(authKeyAgreementName(1), "Invalid");

  const uint32_t codes[9] = {0, 0, 2, 0, 4, 5, 0, 7, 0};
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(cryptoProviderCode(i), codes[i]) << i;
}

TEST(CipherSuitesTest, OnlyThePlatformImplementationIsSelected) {
  DefaultProviderGuard restore;
  krv::testing::EventCapture events;
  EXPECT_EQ(cryptoSelectImplementation(5), kStatusFail);
  EXPECT_TRUE(events.reported(EV_SSI_SECURITY_RAND_LIBRARY, 5u, "OpenSSL")) << events.dump();
  // The refused code was not kept: the default provider still serves.
  uint8_t digest[32];
  EXPECT_EQ(Crypto::Digest::compute(Crypto::Digest::kSha256, "abc", 3, digest, sizeof digest, nullptr, 0),
            kStatusSuccess);
  EXPECT_EQ(cryptoSelectImplementation(2), kStatusFail);
  EXPECT_EQ(cryptoSelectImplementation(3), kStatusFail);
  EXPECT_EQ(cryptoSelectImplementation(4), kStatusSuccess);
  EXPECT_EQ(cryptoProviderGetDefault(), 4u);
  EXPECT_EQ(cryptoSelectImplementation(7), kStatusFail);
  EXPECT_EQ(cryptoProviderGetDefault(), 4u);
}

// A failing random source is reported with its status and length; the
// buffer's bytes never reach the log.
TEST(CipherSuitesTest, StartReportsRandomFailuresWithoutTheBuffer) {
  DefaultProviderGuard restore;
  krv::testing::EventCapture events;
  ASSERT_EQ(cryptoStart(), kStatusSuccess);
  cryptoProviderSetDefault(5);
  std::vector<uint8_t> key(32, 0x5C);
  EXPECT_EQ(cryptoRandomFill(key.data(), 32, true), kStatusFail);
  EXPECT_EQ(cryptoRandomFill(key.data(), 12, false), kStatusFail);
  cryptoSetRandomFailureReporter(nullptr);
  EXPECT_TRUE(events.reported(EV_SSI_SECURITY_RAND_ERR, kStatusFail, 32u)) << events.dump();
  EXPECT_TRUE(events.reported(EV_SSI_SECURITY_RAND_BYTES, kStatusFail, 12u)) << events.dump();
  for (const auto& e : events.events()) {
    EXPECT_EQ(e.arguments.size(), 2u) << e.describe();
    const std::vector<uint8_t> filled(8, 0x5C);
    const auto& record = e.record;
    EXPECT_EQ(std::search(record.begin(), record.end(), filled.begin(), filled.end()), record.end())
        << e.describe();
  }
  EXPECT_EQ(events.withId(4168)[0].level, kEvtLevelError);
  EXPECT_EQ(events.withId(4167)[0].level, kEvtLevelWarning);
}

TEST(CipherSuitesTest, EventTable) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kSsiCryptoEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kSsiCryptoEvents));
}

}  // namespace
