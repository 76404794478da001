#include "util/keychain/keychain_certificates.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/test_pki.h"

namespace krv {
namespace {

using krv::testing::CertSpec;
using krv::testing::makeCertificate;
using krv::testing::makePkcs12;
using krv::testing::testPki;
using platform::KeychainAccessibility;

const std::string kGroup = std::string(kDefaultAppIdentifierPrefix) + kSharedKeychainGroupName;

class KeychainCertificatesTest : public ::testing::Test {
 protected:
  platform::MemoryKeychain& keychain() { return *env_.keychain; }
  PersistentRef onlyIdentityRef() {
    auto refs = keychainCopyIdentityRefs(nullptr);
    EXPECT_TRUE(refs && refs->size() == 1);
    return refs && !refs->empty() ? refs->front() : PersistentRef{};
  }
  krv::testing::ConfigTestEnv env_;
};

TEST_F(KeychainCertificatesTest, IdentityByPersistentReference) {
  KeychainErrorText error;
  KeychainIdentity identity;
  EXPECT_EQ(certCopyIdentity(nullptr, nullptr, &error), kStatusFail);
  EXPECT_EQ(error, "Missing required parameters");

  const KeychainIdentity client = testPki().client.identity();
  ASSERT_EQ(keychainAddIdentity(&client, nullptr), kStatusSuccess);
  const PersistentRef ref = onlyIdentityRef();
  error.reset();
  ASSERT_EQ(certCopyIdentity(&identity, &ref, &error), kStatusSuccess);
  EXPECT_EQ(identity.certificate, client.certificate);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(certCopyCertificateFromIdentity(&ref, nullptr), client.certificate);
  EXPECT_EQ(certCopyCertificateData(&ref, nullptr), client.certificate);

  ASSERT_EQ(keychainDeleteByPersistentRef(&ref, &error), kStatusSuccess);
  EXPECT_EQ(certCopyIdentity(&identity, &ref, &error), kStatusNotFound);
  EXPECT_EQ(error, "Certificate identity not found: -25300");
  error.reset();
  EXPECT_EQ(certCopyCertificateFromIdentity(&ref, &error), std::nullopt);
  EXPECT_EQ(error, "Certificate identity not found: -25300");
  const PersistentRef garbage{1, 2, 3};
  EXPECT_EQ(certCopyIdentity(&identity, &garbage, &error), kStatusFail);
  EXPECT_EQ(error, "Certificate identity not found: -50");
  EXPECT_EQ(keychainDeleteByPersistentRef(&ref, &error), kStatusFail);
  EXPECT_EQ(error, "Could not remove certificate from keychain (error -25300)");
}

TEST_F(KeychainCertificatesTest, AddingTwiceAndFailingWrites) {
  const KeychainIdentity client = testPki().client.identity();
  KeychainErrorText error;
  ASSERT_EQ(keychainAddIdentity(&client, &error), kStatusSuccess);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(keychainAddIdentity(&client, &error), kStatusAlreadyExists);
  EXPECT_EQ(error, "The certificate is already installed");
  keychain().failWrites(platform::kKeychainIoError);
  EXPECT_EQ(keychainAddCertificate(&testPki().root.der, &error), kStatusFail);
  EXPECT_EQ(error, "Could not add certificate to keychain (error -36)");
  keychain().failWrites(platform::kKeychainSuccess);
  ASSERT_EQ(keychainAddCertificate(&testPki().root.der, nullptr), kStatusSuccess);
  KeychainAccessibility access = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
  ASSERT_TRUE(keychain().certificateAccessibility(kGroup, testPki().root.der, &access));
  EXPECT_EQ(access, KeychainAccessibility::WhenUnlocked);  // the keychain's default
  ASSERT_TRUE(keychain().certificateAccessibility(kGroup, client.certificate, &access));
  EXPECT_EQ(access, KeychainAccessibility::AfterFirstUnlock);
  EXPECT_EQ(keychainDeleteCertificate(&testPki().root.der, &error), kStatusSuccess);
  EXPECT_EQ(keychainDeleteCertificate(&testPki().root.der, &error), kStatusFail);
  EXPECT_EQ(error, "Could not remove certificate from keychain (error -25300)");
}

TEST_F(KeychainCertificatesTest, Fields) {
  const auto& pki = testPki();
  EXPECT_EQ(certCopySubjectCN(&pki.client.der), "Jane Doe");
  EXPECT_EQ(certCopyIssuerCN(&pki.client.der), "Test Intermediate CA");
  EXPECT_EQ(certCopyHostName(&pki.client.der), "jane@corp.example.com");
  EXPECT_EQ(certCopyHostName(&pki.server.der), "host/vpn.example.com");
  EXPECT_EQ(certCopySubjectSummary(&pki.server.der), "vpn.example.com");
  EXPECT_EQ(certCopySubjectSummary(nullptr), std::nullopt);
  const auto expiry = certCopyField(&pki.server.der, CertField::Expiry);
  ASSERT_TRUE(expiry);
  EXPECT_EQ(expiry->size(), 15u);
  const auto date = certCopyExpiryDate(&pki.server.der);
  ASSERT_TRUE(date);
  const int64_t inAYear = std::time(nullptr) + 365 * 86400;
  EXPECT_NEAR(static_cast<double>(date->time_since_epoch().count()), static_cast<double>(inAYear), 600);
  const auto longName = makeCertificate(CertSpec().cn(std::string(255, 'n')), &pki.intermediate);
  EXPECT_EQ(certCopySubjectCN(&longName.der), std::nullopt);  // does not fit the 255-byte field
  const auto fits = makeCertificate(CertSpec().cn(std::string(253, 'n')), &pki.intermediate);
  EXPECT_EQ(certCopySubjectCN(&fits.der), std::string(253, 'n'));
  const CertificateDer junk{0x30, 0x01, 0x00};
  EXPECT_EQ(certCopyField(&junk, CertField::SubjectCommonName), std::nullopt);
  EXPECT_EQ(certCopyExpiryDate(&junk), std::nullopt);
  EXPECT_EQ(certCopyField(nullptr, CertField::Expiry), std::nullopt);
  EXPECT_EQ(certPlaceholderUrl().rfind("cert://", 0), 0u);
}

TEST_F(KeychainCertificatesTest, ListingsOfTheGroup) {
  const auto& pki = testPki();
  KeychainErrorText error;
  EXPECT_EQ(keychainCopyCertificates(&error), std::nullopt);
  EXPECT_EQ(keychainCopyIdentityRefs(&error), std::nullopt);
  EXPECT_EQ(certCopySelfSignedCertificates(&error), std::nullopt);
  EXPECT_EQ(error, std::nullopt);  // nothing there is no error

  const KeychainIdentity client = pki.client.identity();
  ASSERT_EQ(keychainAddIdentity(&client, nullptr), kStatusSuccess);
  ASSERT_EQ(keychainAddCertificate(&pki.root.der, nullptr), kStatusSuccess);
  ASSERT_EQ(keychainAddCertificate(&pki.intermediate.der, nullptr), kStatusSuccess);
  const auto all = keychainCopyCertificates(&error);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  std::vector<CertificateDer> expected;
  for (const auto& c : *all) {
    if (c != client.certificate) expected.push_back(c);
  }
  EXPECT_EQ(keychainCopyCertificatesWithoutIdentity(&error), expected);  // listed order kept
  EXPECT_EQ(certCopySelfSignedCertificates(&error), std::vector<CertificateDer>{pki.root.der});

  keychain().failReads(platform::kKeychainIoError, 1);
  EXPECT_EQ(keychainCopyCertificates(&error), std::nullopt);
  EXPECT_EQ(error, "Could not read certificates from keychain (error -36)");
}

TEST_F(KeychainCertificatesTest, WithoutAccessGroup) {
  env_.bundle.writeStrings("Info.plist", {{"CFBundleIdentifier", "com.korvalis.TessaruOSX"}});
  KeychainErrorText error;
  EXPECT_EQ(keychainCopyCertificates(&error), std::nullopt);
  EXPECT_EQ(error, "Access group not found");
  error.reset();
  EXPECT_EQ(keychainAddCertificate(&testPki().root.der, &error), kStatusFail);
  EXPECT_EQ(error, "Access group not found");
  error.reset();
  keychainUpdateIdentityAccessibility(&error);
  EXPECT_EQ(error, "Access group not found");
}

TEST_F(KeychainCertificatesTest, UpdateIdentityAccessibility) {
  const auto& pki = testPki();
  ASSERT_EQ(keychain().addIdentity(kGroup, pki.client.identity(), KeychainAccessibility::WhenUnlocked, nullptr),
            platform::kKeychainSuccess);
  KeychainErrorText error;
  keychainUpdateIdentityAccessibility(&error);
  EXPECT_EQ(error, std::nullopt);
  KeychainAccessibility access = KeychainAccessibility::WhenUnlocked;
  ASSERT_TRUE(keychain().certificateAccessibility(kGroup, pki.client.der, &access));
  EXPECT_EQ(access, KeychainAccessibility::AfterFirstUnlock);
  keychain().failWrites(platform::kKeychainIoError);
  keychainUpdateIdentityAccessibility(&error);
  EXPECT_EQ(error, "Could not update properties of keychain certificates (error -36)");
}

TEST_F(KeychainCertificatesTest, Pkcs12Import) {
  const auto& pki = testPki();
  const auto file = makePkcs12(pki.client, {&pki.intermediate}, "s3cret");
  KeychainIdentity identity;
  KeychainErrorText error;
  const std::string right = "s3cret", wrong = "guess";
  ASSERT_EQ(certImportPkcs12(&identity, &file, &right, &error), kStatusSuccess);
  EXPECT_EQ(identity.certificate, pki.client.der);
  EXPECT_EQ(error, std::nullopt);

  EXPECT_EQ(certImportPkcs12(&identity, &file, &wrong, &error), kStatusAccessDenied);
  EXPECT_EQ(error, "Access denied");
  EXPECT_EQ(certImportPkcs12(&identity, &file, nullptr, &error), kStatusAccessDenied);  // the empty passphrase
  const auto withoutMac = makePkcs12(pki.client, {}, "s3cret", true, false, false);
  error.reset();
  EXPECT_EQ(certImportPkcs12(&identity, &withoutMac, &wrong, &error), kStatusAccessDenied);
  EXPECT_EQ(error, "Access denied");
  EXPECT_EQ(keychainCopyCertificates(nullptr), std::nullopt);  // importing stores nothing

  const auto open = makePkcs12(pki.server, {}, "");
  EXPECT_EQ(certImportPkcs12(&identity, &open, nullptr, &error), kStatusSuccess);
  const auto noKey = makePkcs12(pki.server, {}, "pw", false);
  const std::string pw = "pw";
  EXPECT_EQ(certImportPkcs12(&identity, &noKey, &pw, &error), kStatusFail);
  EXPECT_EQ(error, "Identity not found in certificate");
  const std::vector<uint8_t> junk{1, 2, 3};
  EXPECT_EQ(certImportPkcs12(&identity, &junk, &pw, &error), kStatusFail);
  EXPECT_EQ(error, "Certificate import failed");
  EXPECT_EQ(certImportPkcs12(&identity, nullptr, &pw, &error), kStatusFail);
  EXPECT_EQ(error, "Missing required parameters");
}

TEST(CertNameMatchesHostTest, WholeLabelsOnly) {
  struct Case {
    const char* name;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"vpn.example.com", "example.com", true},   {"vpn.example.com", "EXAMPLE.COM", true},
      {"VPN.Example.com", "vpn.example.COM", true}, {"vpn.example.com", "corp.example.com", false},
      {"evilexample.com", "example.com", false},  {"example.com", "example.com", true},
      {"example.com", "vpn.example.com", false},  {".example.com", "example.com", true},
      {"vpn.example.com", "", false},             {"", "example.com", false},
      {"vpn.example.com", ".example.com", true},  {"VPN.example.com", ".Example.COM", true},
      {"evilexample.com", ".example.com", false}, {"example.com", ".example.com", false},
      {".example.com", ".example.com", true},     {"example.com.", ".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(certNameMatchesHost(c.name, c.host), c.matches) << c.name << " / " << c.host;
}

// Server chains against the group's anchors or the system's.
class ServerChainTest : public KeychainCertificatesTest {
 protected:
  static std::vector<uint8_t> joined(std::initializer_list<const CertificateDer*> certs) {
    std::vector<uint8_t> out;
    for (const auto* c : certs) out.insert(out.end(), c->begin(), c->end());
    return out;
  }
  Status check(const std::vector<uint8_t>& data, bool validate, const char* host, bool* valid) {
    *valid = !*valid;  // must be written whatever the outcome
    return certValidateServerChain(&data, validate, host, valid);
  }
  const krv::testing::TestPki& pki = testPki();
  const std::vector<uint8_t> chain = joined({&pki.server.der, &pki.intermediate.der});
};

TEST_F(ServerChainTest, TrustAndHostsAgainstTheSystemAnchors) {
  keychain().setSystemAnchors({pki.root.der});
  bool valid = false;
  EXPECT_EQ(check(chain, true, "example.com", &valid), kStatusSuccess);
  EXPECT_TRUE(valid);
  EXPECT_EQ(check(chain, true, "EXAMPLE.COM", &valid), kStatusSuccess);
  EXPECT_TRUE(valid);
  EXPECT_EQ(check(chain, true, nullptr, &valid), kStatusSuccess);
  EXPECT_TRUE(valid);
  EXPECT_EQ(check(chain, true, "corp.example.com", &valid), kStatusCertHostMismatch);
  EXPECT_FALSE(valid);

  const auto evil = makeCertificate(CertSpec().cn("evilexample.com").dns("evilexample.com"), &pki.intermediate);
  EXPECT_EQ(check(joined({&evil.der, &pki.intermediate.der}), true, "example.com", &valid), kStatusCertHostMismatch);
  EXPECT_FALSE(valid);
  // Without alternative names the common name decides.
  const auto cnOnly = makeCertificate(CertSpec().cn("gw.example.com"), &pki.intermediate);
  EXPECT_EQ(check(joined({&cnOnly.der, &pki.intermediate.der}), true, "example.com", &valid), kStatusSuccess);
  EXPECT_TRUE(valid);
  const auto noNames = makeCertificate(CertSpec().org("Corp"), &pki.intermediate);
  EXPECT_EQ(check(joined({&noNames.der, &pki.intermediate.der}), true, "example.com", &valid),
            kStatusCertHostMismatch);

  const auto expired = makeCertificate(CertSpec().cn("vpn.example.com").dns("vpn.example.com").valid(-7200, -60),
                                       &pki.intermediate);
  EXPECT_EQ(check(joined({&expired.der, &pki.intermediate.der}), true, "example.com", &valid), kStatusCertNotTrusted);
  EXPECT_FALSE(valid);
  keychain().setSystemAnchors({});
  EXPECT_EQ(check(chain, true, "example.com", &valid), kStatusCertNotTrusted);  // unknown root
  EXPECT_FALSE(valid);
}

TEST_F(ServerChainTest, WithoutValidationOnlyNamesCount) {
  bool valid = false;
  EXPECT_EQ(check(chain, false, nullptr, &valid), kStatusSuccess);  // nothing to check
  EXPECT_TRUE(valid);
  EXPECT_EQ(check(chain, false, "example.com", &valid), kStatusSuccess);  // untrusted root, but not asked
  EXPECT_TRUE(valid);
  EXPECT_EQ(check(chain, false, "other.org", &valid), kStatusCertHostMismatch);
  EXPECT_FALSE(valid);
  EXPECT_EQ(check({}, false, nullptr, &valid), kStatusSuccess);
}

TEST_F(ServerChainTest, ChainData) {
  keychain().setSystemAnchors({pki.root.der});
  bool valid = true;
  EXPECT_EQ(certValidateServerChain(nullptr, true, "example.com", &valid), kStatusCertNoInput);
  EXPECT_FALSE(valid);
  EXPECT_EQ(check({}, true, "example.com", &valid), kStatusCertNoInput);
  EXPECT_EQ(check({0x01, 0x02}, true, nullptr, &valid), kStatusCertNoInput);
  auto stray = chain;
  stray.insert(stray.end(), {0x30, 0x82, 0xFF});  // two certificates and stray bytes
  EXPECT_EQ(check(stray, true, "example.com", &valid), kStatusSuccess);
  EXPECT_TRUE(valid);
  auto leafOnly = joined({&pki.server.der});
  EXPECT_EQ(check(leafOnly, true, "example.com", &valid), kStatusCertNotTrusted);  // intermediate missing
  EXPECT_EQ(certValidateServerChain(&chain, true, "example.com", nullptr), kStatusSuccess);
}

TEST_F(ServerChainTest, SelfSignedCertificatesOfTheGroupReplaceTheSystemAnchors) {
  bool valid = false;
  ASSERT_EQ(keychainAddCertificate(&pki.root.der, nullptr), kStatusSuccess);
  EXPECT_EQ(check(chain, true, "example.com", &valid), kStatusSuccess);  // the group's root, no system anchors
  EXPECT_TRUE(valid);

  ASSERT_EQ(keychainDeleteCertificate(&pki.root.der, nullptr), kStatusSuccess);
  keychain().setSystemAnchors({pki.root.der});
  const auto unrelated = makeCertificate(CertSpec().cn("Other Root").asCa(), nullptr);
  ASSERT_EQ(keychainAddCertificate(&unrelated.der, nullptr), kStatusSuccess);
  EXPECT_EQ(check(chain, true, "example.com", &valid), kStatusCertNotTrusted);  // only the group's anchors count
  EXPECT_FALSE(valid);

  // A certificate whose names look self-signed but that another key signed is no anchor.
  ASSERT_EQ(keychainDeleteCertificate(&unrelated.der, nullptr), kStatusSuccess);
  const auto lookalike = makeCertificate(CertSpec().cn("Fake Root").asCa().badSignature(), nullptr);
  ASSERT_EQ(keychainAddCertificate(&lookalike.der, nullptr), kStatusSuccess);
  ASSERT_EQ(certCopySelfSignedCertificates(nullptr), std::vector<CertificateDer>{lookalike.der});
  EXPECT_EQ(check(chain, true, "example.com", &valid), kStatusSuccess);  // the system's anchors apply
  EXPECT_TRUE(valid);
}

}  // namespace
}  // namespace krv
