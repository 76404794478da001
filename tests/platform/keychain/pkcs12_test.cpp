#include "platform/keychain/pkcs12.h"

#include <gtest/gtest.h>

#include "tests/fixtures/test_pki.h"

namespace krv::platform {
namespace {

using krv::testing::makePkcs12;
using krv::testing::testPki;

TEST(Pkcs12Test, ImportsIdentityAndChain) {
  const auto& pki = testPki();
  const auto file = makePkcs12(pki.client, {&pki.intermediate, &pki.root}, "s3cret");
  std::vector<Pkcs12Item> items;
  ASSERT_EQ(importPkcs12(file, "s3cret", &items), kKeychainSuccess);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].identity);
  EXPECT_EQ(items[0].identity->certificate, pki.client.der);
  EXPECT_EQ(items[0].identity->privateKey, pki.client.pkcs8());
  EXPECT_EQ(items[0].chain.size(), 2u);
}

TEST(Pkcs12Test, FilesOfOlderToolsWithLegacyCiphers) {
  const auto& pki = testPki();
  const auto file = makePkcs12(pki.client, {&pki.intermediate}, "s3cret", true, true);
  ASSERT_FALSE(file.empty());
  std::vector<Pkcs12Item> items;
  ASSERT_EQ(importPkcs12(file, "s3cret", &items), kKeychainSuccess);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].identity);
  EXPECT_EQ(items[0].identity->certificate, pki.client.der);
  EXPECT_EQ(importPkcs12(file, "wrong", &items), kKeychainAuthFailed);
}

TEST(Pkcs12Test, WrongPassphraseAndDamagedFiles) {
  const auto& pki = testPki();
  const auto file = makePkcs12(pki.client, {}, "s3cret");
  std::vector<Pkcs12Item> items(3);
  EXPECT_EQ(importPkcs12(file, "wrong", &items), kKeychainAuthFailed);
  EXPECT_EQ(importPkcs12(file, "", &items), kKeychainAuthFailed);
  // Without a MAC the protected parts refuse the passphrase.
  const auto withoutMac = makePkcs12(pki.client, {}, "s3cret", true, false, false);
  EXPECT_EQ(importPkcs12(withoutMac, "wrong", &items), kKeychainAuthFailed);
  EXPECT_EQ(importPkcs12(withoutMac, "", &items), kKeychainAuthFailed);
  EXPECT_EQ(items.size(), 3u);  // untouched
  ASSERT_EQ(importPkcs12(withoutMac, "s3cret", &items), kKeychainSuccess);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].identity);
  auto damagedWithoutMac = withoutMac;
  damagedWithoutMac.resize(damagedWithoutMac.size() - 20);
  EXPECT_EQ(importPkcs12(damagedWithoutMac, "s3cret", &items), kKeychainDecodeError);
  EXPECT_EQ(importPkcs12({}, "s3cret", &items), kKeychainDecodeError);
  EXPECT_EQ(importPkcs12(pki.client.der, "s3cret", &items), kKeychainDecodeError);
  auto cut = file;
  cut.resize(cut.size() / 2);
  EXPECT_EQ(importPkcs12(cut, "s3cret", &items), kKeychainDecodeError);
}

TEST(Pkcs12Test, EmptyPassphraseAndFilesWithoutKey) {
  const auto& pki = testPki();
  std::vector<Pkcs12Item> items;
  ASSERT_EQ(importPkcs12(makePkcs12(pki.server, {}, ""), "", &items), kKeychainSuccess);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].identity);
  ASSERT_EQ(importPkcs12(makePkcs12(pki.server, {}, "", true, false, false), "", &items), kKeychainSuccess);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].identity);
  ASSERT_EQ(importPkcs12(makePkcs12(pki.server, {}, "pw", false), "pw", &items), kKeychainSuccess);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].identity);
  EXPECT_EQ(items[0].chain, std::vector<CertificateDer>{pki.server.der});
}

}  // namespace
}  // namespace krv::platform
