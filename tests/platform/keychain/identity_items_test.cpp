#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/keychain/certificate_items.h"
#include "platform/keychain/keychain_impl.h"
#include "platform/keychain/keychain_item_file.h"
#include "platform/keychain/memory_keychain.h"
#include "tests/platform/keychain/keychain_contract.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_pki.h"

namespace krv::platform {
namespace {

using krv::testing::testPki;

const std::string kGroup = "TEAM.com.korvalis.SharedKeychain";
constexpr auto kAfterFirstUnlock = KeychainAccessibility::AfterFirstUnlock;
constexpr auto kWhenUnlocked = KeychainAccessibility::WhenUnlocked;

TEST_P(KeychainContract, IdentityLifecycle) {
  const KeychainIdentity identity = testPki().client.identity();
  std::vector<PersistentRef> refs;
  EXPECT_EQ(keychain_->copyIdentityRefs(kGroup, &refs), kKeychainItemNotFound);
  PersistentRef ref;
  ASSERT_EQ(keychain_->addIdentity(kGroup, identity, kAfterFirstUnlock, &ref), kKeychainSuccess);
  EXPECT_EQ(keychain_->addIdentity(kGroup, identity, kAfterFirstUnlock, nullptr), kKeychainDuplicateItem);

  KeychainIdentity copy;
  ASSERT_EQ(keychain_->copyIdentity(ref, &copy), kKeychainSuccess);
  EXPECT_EQ(copy.certificate, identity.certificate);
  EXPECT_EQ(copy.privateKey, identity.privateKey);
  ASSERT_EQ(keychain_->copyIdentityRefs(kGroup, &refs), kKeychainSuccess);
  EXPECT_EQ(refs, std::vector<PersistentRef>{ref});
  std::vector<CertificateDer> certs;
  ASSERT_EQ(keychain_->copyCertificates(kGroup, &certs), kKeychainSuccess);
  EXPECT_EQ(certs, std::vector<CertificateDer>{identity.certificate});  // an identity's certificate is listed
  EXPECT_EQ(keychain_->copyIdentityRefs("TEAM.other", &refs), kKeychainItemNotFound);

  EXPECT_EQ(keychain_->updateIdentityAccessibility(kGroup, ref, kWhenUnlocked), kKeychainSuccess);
  EXPECT_EQ(keychain_->deleteItem("TEAM.other", ref), kKeychainItemNotFound);  // the query names the group
  ASSERT_EQ(keychain_->deleteItem(kGroup, ref), kKeychainSuccess);
  EXPECT_EQ(keychain_->copyIdentity(ref, &copy), kKeychainItemNotFound);
  EXPECT_EQ(keychain_->deleteItem(kGroup, ref), kKeychainItemNotFound);
  EXPECT_EQ(keychain_->copyCertificates(kGroup, &certs), kKeychainItemNotFound);
  EXPECT_EQ(keychain_->updateIdentityAccessibility(kGroup, ref, kWhenUnlocked), kKeychainItemNotFound);
}

TEST_P(KeychainContract, IdentitiesOfAllGroupsComeGroupByGroup) {
  const auto& pki = testPki();
  std::vector<PersistentRef> refs;
  EXPECT_EQ(keychain_->copyIdentityRefsOfAllGroups(&refs), kKeychainItemNotFound);
  PersistentRef inB, inA;
  ASSERT_EQ(keychain_->addIdentity("TEAM.b", pki.client.identity(), kAfterFirstUnlock, &inB), kKeychainSuccess);
  ASSERT_EQ(keychain_->addIdentity("TEAM.a", pki.server.identity(), kAfterFirstUnlock, &inA), kKeychainSuccess);
  ASSERT_EQ(keychain_->addCertificate("TEAM.a", pki.root.der, kWhenUnlocked, nullptr), kKeychainSuccess);
  ASSERT_EQ(keychain_->copyIdentityRefsOfAllGroups(&refs), kKeychainSuccess);
  EXPECT_EQ(refs, (std::vector<PersistentRef>{inA, inB}));  // a certificate alone is no identity
}

TEST_P(KeychainContract, CertificatesAloneAreNoIdentities) {
  const auto& pki = testPki();
  PersistentRef rootRef;
  ASSERT_EQ(keychain_->addCertificate(kGroup, pki.root.der, kWhenUnlocked, &rootRef), kKeychainSuccess);
  EXPECT_EQ(keychain_->addCertificate(kGroup, pki.root.der, kWhenUnlocked, nullptr), kKeychainDuplicateItem);
  ASSERT_EQ(keychain_->addCertificate(kGroup, pki.intermediate.der, kWhenUnlocked, nullptr), kKeychainSuccess);
  EXPECT_EQ(keychain_->copyIdentityRefs(kGroup, nullptr), kKeychainItemNotFound);
  EXPECT_EQ(keychain_->copyIdentity(rootRef, nullptr), kKeychainItemNotFound);  // a certificate's reference
  std::vector<CertificateDer> certs;
  ASSERT_EQ(keychain_->copyCertificates(kGroup, &certs), kKeychainSuccess);
  EXPECT_EQ(certs.size(), 2u);

  // A certificate already held becomes an identity when its key is added.
  ASSERT_EQ(keychain_->addCertificate(kGroup, pki.server.der, kWhenUnlocked, nullptr), kKeychainSuccess);
  PersistentRef serverRef;
  ASSERT_EQ(keychain_->addIdentity(kGroup, pki.server.identity(), kAfterFirstUnlock, &serverRef), kKeychainSuccess);
  EXPECT_EQ(keychain_->copyIdentity(serverRef, nullptr), kKeychainSuccess);

  ASSERT_EQ(keychain_->deleteItem(kGroup, rootRef), kKeychainSuccess);
  ASSERT_EQ(keychain_->deleteCertificate(kGroup, pki.intermediate.der), kKeychainSuccess);
  EXPECT_EQ(keychain_->deleteCertificate(kGroup, pki.intermediate.der), kKeychainItemNotFound);
  // Deleting an identity's certificate leaves no identity behind.
  ASSERT_EQ(keychain_->deleteCertificate(kGroup, pki.server.der), kKeychainSuccess);
  EXPECT_EQ(keychain_->copyIdentity(serverRef, nullptr), kKeychainItemNotFound);
  EXPECT_EQ(keychain_->copyCertificates(kGroup, &certs), kKeychainItemNotFound);
}

TEST_P(KeychainContract, RefusesWhatIsNotACertificateOrIdentity) {
  const auto& pki = testPki();
  KeychainIdentity mismatched{pki.server.der, pki.client.pkcs8()};
  EXPECT_EQ(keychain_->addIdentity(kGroup, mismatched, kAfterFirstUnlock, nullptr), kKeychainBadParameter);
  KeychainIdentity noKey{pki.server.der, SecretBytes()};
  EXPECT_EQ(keychain_->addIdentity(kGroup, noKey, kAfterFirstUnlock, nullptr), kKeychainBadParameter);
  auto trailing = pki.root.der;
  trailing.push_back(0);
  EXPECT_EQ(keychain_->addCertificate(kGroup, trailing, kWhenUnlocked, nullptr), kKeychainBadParameter);
  EXPECT_EQ(keychain_->addCertificate("../escape", pki.root.der, kWhenUnlocked, nullptr), kKeychainBadParameter);
  EXPECT_EQ(keychain_->copyCertificates("", nullptr), kKeychainBadParameter);
  const PersistentRef garbage{1, 2, 3};
  EXPECT_EQ(keychain_->copyIdentity(garbage, nullptr), kKeychainBadParameter);
  EXPECT_EQ(keychain_->deleteItem(kGroup, garbage), kKeychainBadParameter);
}

TEST(IdentityFilesTest, KeysArePrivateFilesOfTheGroup) {
  krv::testing::TempDir dir;
  KeychainImpl keychain(dir.path());
  ASSERT_EQ(keychain.addIdentity(kGroup, testPki().client.identity(), kAfterFirstUnlock, nullptr), kKeychainSuccess);
  int keys = 0, certs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.file(kGroup))) {
    const std::string name = e.path().filename();
    if (name.rfind("key-", 0) == 0) ++keys;
    if (name.rfind("cert-", 0) == 0) ++certs;
    if (e.path().extension() == ".item") {
      EXPECT_EQ(krv::testing::fileMode(e.path()), 0600) << name;
    }
  }
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(certs, 1);
  EXPECT_EQ(krv::testing::fileMode(dir.file(kGroup)), 0700);
}

TEST(IdentityFilesTest, DamagedKeyFileIsADecodeError) {
  krv::testing::TempDir dir;
  KeychainImpl keychain(dir.path());
  PersistentRef ref;
  ASSERT_EQ(keychain.addIdentity(kGroup, testPki().client.identity(), kAfterFirstUnlock, &ref), kKeychainSuccess);
  for (const auto& e : std::filesystem::directory_iterator(dir.file(kGroup))) {
    if (std::string(e.path().filename()).rfind("key-", 0) == 0) {
      krv::testing::writeTextFile(e.path(), "x");
    }
  }
  EXPECT_EQ(keychain.copyIdentity(ref, nullptr), kKeychainDecodeError);
}

TEST(PersistentRefTest, RoundTripAndRefusals) {
  const CertificateDigest digest = certificateDigest(testPki().root.der);
  const PersistentRef ref = encodePersistentRef(KeychainItemKind::Identity, kGroup, digest);
  DecodedRef out;
  ASSERT_TRUE(decodePersistentRef(ref, &out));
  EXPECT_EQ(out.kind, KeychainItemKind::Identity);
  EXPECT_EQ(out.accessGroup, kGroup);
  EXPECT_EQ(out.digest, digest);
  for (size_t cut = 0; cut < ref.size(); ++cut) EXPECT_FALSE(decodePersistentRef(std::span(ref).first(cut), &out));
  auto longer = ref;
  longer.push_back(0);
  EXPECT_FALSE(decodePersistentRef(longer, &out));
  EXPECT_FALSE(decodePersistentRef(encodePersistentRef(KeychainItemKind::Identity, "..", digest), &out));
  auto kind = ref;
  kind[5] = 1;
  EXPECT_FALSE(decodePersistentRef(kind, &out));
}

TEST(BlobItemTest, MalformedItemsAreRefused) {
  const std::vector<uint8_t> data{1, 2, 3};
  const auto good = encodeBlobItem(BlobClass::PrivateKey, kAfterFirstUnlock, data);
  KeychainAccessibility access = kWhenUnlocked;
  std::vector<uint8_t> out;
  ASSERT_EQ(decodeBlobItem(good, BlobClass::PrivateKey, &access, &out), kKeychainSuccess);
  EXPECT_EQ(out, data);
  EXPECT_EQ(access, kAfterFirstUnlock);
  EXPECT_EQ(decodeBlobItem(good, BlobClass::Certificate, &access, &out), kKeychainDecodeError);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_EQ(decodeBlobItem(std::span(good).first(cut), BlobClass::PrivateKey, &access, &out),
              kKeychainDecodeError);
  }
}

TEST(MemoryKeychainTest, InjectedFailuresReachCertificateOperations) {
  MemoryKeychain keychain;
  keychain.failWrites(kKeychainIoError);
  EXPECT_EQ(keychain.addCertificate(kGroup, testPki().root.der, kWhenUnlocked, nullptr), kKeychainIoError);
  keychain.failWrites(kKeychainSuccess);
  ASSERT_EQ(keychain.addCertificate(kGroup, testPki().root.der, kWhenUnlocked, nullptr), kKeychainSuccess);
  KeychainAccessibility access = kAfterFirstUnlock;
  ASSERT_TRUE(keychain.certificateAccessibility(kGroup, testPki().root.der, &access));
  EXPECT_EQ(access, kWhenUnlocked);
  keychain.failReads(kKeychainIoError, 1);
  EXPECT_EQ(keychain.copyCertificates(kGroup, nullptr), kKeychainIoError);
  EXPECT_EQ(keychain.copyCertificates(kGroup, nullptr), kKeychainSuccess);
}

}  // namespace
}  // namespace krv::platform
