// KRVCertificate, KRVIdentity and KRVMacCertificate over the in-memory
// keychain, with certificates made by OpenSSL at test time: the user name
// rules, the PKCS#12 import statuses, the shared group's lists and the
// labelled identities offered for selection.
#include "app/certificates/certificates.h"

#include <gtest/gtest.h>

#include "platform/dispatch/dispatch.h"
#include "tests/fixtures/app_log_capture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/test_pki.h"
#include "config/shared_keychain_dictionary.h"

namespace certificates_test {

using namespace krv::app;
using krv::testing::CertSpec;
using krv::testing::makeCertificate;
using krv::testing::TestCert;

// A DNS name of exactly `length` characters (labels of up to 61 letters).
std::string dnsNameOfLength(size_t length) {
  std::string name;
  while (name.size() < length) {
    if (!name.empty() && name.size() % 62 == 61) {
      name.push_back('.');
    } else {
      name.push_back('a');
    }
  }
  if (name.back() == '.') name.back() = 'b';
  return name;
}

class CertificatesTest : public ::testing::Test {
 protected:
  CertificatesTest() { KRVEventLog::instance().setDebugLoggingEnabled(true); }
  std::string group() { return krv::sharedKeychainAccessGroup().value(); }
  PersistentRef addIdentity(const TestCert& cert, const std::string& inGroup) {
    PersistentRef ref;
    EXPECT_EQ(config_.keychain->addIdentity(inGroup, cert.identity(),
                                            krv::platform::KeychainAccessibility::AfterFirstUnlock, &ref),
              krv::platform::kKeychainSuccess);
    return ref;
  }

  krv::testing::ConfigTestEnv config_;
  krv::testing::AppLogCapture log_;
};

TEST_F(CertificatesTest, UserNames) {
  const std::string dns248 = dnsNameOfLength(248);
  const std::string dns249 = dnsNameOfLength(249);
  ASSERT_EQ(dns248.size(), 248u);
  ASSERT_EQ(dns249.size(), 249u);
  const struct {
    CertSpec spec;
    std::optional<std::string> user;
  } cases[] = {
      {CertSpec().cn("Jane Doe").email("jane@example.com").upn("jane@corp.example"), "jane@corp.example"},
      {CertSpec().cn("Jane Doe").email("jane@example.com"), "jane@example.com"},
      {CertSpec().dns("laptop.corp.example"), "host/laptop.corp.example"},
      {CertSpec().cn("device").dns(dns248), "host/" + dns248},
      {CertSpec().cn("device").dns(dns249), "device"},  // too long for the prefix: the common name rule
      {CertSpec().cn("jane@example.com"), "jane@example.com"},
      {CertSpec().cn("laptop.corp.example"), "host/laptop.corp.example"},
      {CertSpec().cn("Jane Doe"), "Jane Doe"},
      {CertSpec().org("No Names Inc"), std::nullopt},
  };
  for (const auto& c : cases) {
    const KRVCertificate certificate(makeCertificate(c.spec, nullptr).der);
    EXPECT_EQ(certificate.userName(), c.user) << c.spec.commonName;
  }
  EXPECT_FALSE(KRVCertificate().userName());
  EXPECT_FALSE(KRVCertificate().url());
}

TEST_F(CertificatesTest, FieldsAndTheDictionary) {
  const auto& pki = krv::testing::testPki();
  const KRVCertificate client(pki.client.der);
  EXPECT_EQ(client.issuedToCommonName(), "Jane Doe");
  EXPECT_EQ(client.issuerCommonName(), "Test Intermediate CA");
  EXPECT_EQ(client.url(), "cert://dummyURL");
  ASSERT_TRUE(client.expirationDate());
  const auto dictionary = client.asDictionary();
  EXPECT_EQ(dictionary.size(), 6u);
  EXPECT_EQ(dictionary.at("Issued To"), krv::platform::PlistValue("Jane Doe"));
  EXPECT_EQ(dictionary.at("Reference"), krv::platform::PlistValue("cert://dummyURL"));
  ASSERT_TRUE(dictionary.at("Expires").is<krv::platform::PlistDate>());
  EXPECT_EQ(dictionary.at("Expires").as<krv::platform::PlistDate>()->secondsSince2001,
            static_cast<double>(client.expirationDate()->time_since_epoch().count() - 978307200));
  EXPECT_TRUE(KRVCertificate().asDictionary().empty());
  EXPECT_TRUE(client.isEqual(KRVCertificate(pki.client.der)));
  EXPECT_FALSE(client.isEqual(KRVCertificate(pki.server.der)));
  EXPECT_FALSE(KRVCertificate().isEqual(KRVCertificate()));
}

TEST_F(CertificatesTest, IdentitiesOfTheSharedGroup) {
  const auto& pki = krv::testing::testPki();
  EXPECT_TRUE(KRVIdentity::identitiesFromKeychain().empty());
  const PersistentRef ref = addIdentity(pki.client, group());
  ASSERT_EQ(config_.keychain->addCertificate(group(), pki.root.der, krv::platform::KeychainAccessibility::WhenUnlocked,
                                             nullptr),
            krv::platform::kKeychainSuccess);
  const auto identities = KRVIdentity::identitiesFromKeychain();
  ASSERT_EQ(identities.size(), 1u);
  KRVIdentity identity(ref);
  EXPECT_EQ(identity.issuedToCommonName(), "Jane Doe");
  EXPECT_TRUE(identity.isEqual(identities[0]));
  EXPECT_TRUE(identity.isInTessaruKeychain());
  EXPECT_FALSE(identity.isEqual(KRVCertificate(pki.client.der)));  // a plain certificate is no identity
  // The group's certificates without the identity's own.
  const auto certificates = KRVCertificate::certificatesFromKeychain();
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates[0].issuedToCommonName(), "Test Root CA");

  std::string message;
  EXPECT_TRUE(identity.deleteFromKeychainWithError(&message));
  EXPECT_FALSE(KRVIdentity(ref).certificateRef());
  EXPECT_TRUE(KRVIdentity(ref).asDictionary().empty());  // its reference no longer names an item
  EXPECT_FALSE(identity.isInTessaruKeychain());
  EXPECT_FALSE(KRVIdentity(std::nullopt).deleteFromKeychainWithError(&message));
}

TEST_F(CertificatesTest, ImportStatuses) {
  const TestCert cert = makeCertificate(CertSpec().cn("Imported"), nullptr);
  const auto p12 = krv::testing::makePkcs12(cert, {}, "right");
  std::string message;

  std::optional<std::string> password = "wrong";
  EXPECT_EQ(KRVIdentity::importIdentityFromData(p12, &password, &message), kImportWrongPassword);
  EXPECT_EQ(static_cast<uint32_t>(kImportWrongPassword), 0x8000000Cu);
  EXPECT_EQ(message, "Access denied");
  EXPECT_EQ(password, "");  // emptied

  password = "right";
  message.clear();
  EXPECT_EQ(KRVIdentity::importIdentityFromData(p12, &password, &message), kStatusSuccess);
  EXPECT_EQ(message, "");
  EXPECT_EQ(KRVIdentity::identitiesFromKeychain().size(), 1u);
  password = "right";
  EXPECT_EQ(KRVIdentity::importIdentityFromData(p12, &password, &message), kImportAlreadyInstalled);
  EXPECT_EQ(static_cast<uint32_t>(kImportAlreadyInstalled), 0x80000003u);
  EXPECT_EQ(message, "The certificate is already installed");

  std::optional<std::string> none;
  EXPECT_EQ(KRVIdentity::importIdentityFromData(p12, &none, &message), kImportNoInput);
  EXPECT_EQ(static_cast<uint32_t>(kImportNoInput), 0x80000006u);
  EXPECT_FALSE(none);
  password = "right";
  EXPECT_EQ(KRVIdentity::importIdentityFromData(std::nullopt, &password, &message), kImportNoInput);
  EXPECT_EQ(password, "");

  password = "x";
  message.clear();
  EXPECT_EQ(KRVIdentity::importIdentityFromData(std::vector<uint8_t>{1, 2, 3}, &password, &message), kStatusFail);
  EXPECT_EQ(message, "Certificate import failed");
  const auto keyless = krv::testing::makePkcs12(cert, {}, "x", /*withKey=*/false);
  password = "x";
  EXPECT_EQ(KRVIdentity::importIdentityFromData(keyless, &password, nullptr), kStatusFail);
  EXPECT_EQ(log_.count("Identity not found in certificate"), 1u);  // without an out-argument: the log
}

TEST_F(CertificatesTest, LabelledIdentitiesOfEveryGroupSortedByLabel) {
  krv::testing::ManualDispatch dispatch;
  EXPECT_TRUE(KRVMacCertificate::certificates().empty());
  EXPECT_EQ(log_.count("There was an error reading the user certificates: -25300"), 1u);

  const PersistentRef b = addIdentity(makeCertificate(CertSpec().cn("b"), nullptr), group());
  const PersistentRef a = addIdentity(makeCertificate(CertSpec().cn("A"), nullptr), "OTHER.group");
  addIdentity(makeCertificate(CertSpec().org("Unlabelled"), nullptr), group());
  const auto entries = KRVMacCertificate::certificates();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label(), "A");
  EXPECT_EQ(entries[0].persistentRef(), a);
  EXPECT_EQ(entries[1].label(), "b");
  EXPECT_EQ(entries[1].persistentRef(), b);

  std::optional<size_t> found;
  KRVMacCertificate::certificatesWithCompletionHandler(
      [&found](std::vector<KRVMacCertificate> list) { found = list.size(); });
  dispatch.pump();
  EXPECT_EQ(found, 2u);

  EXPECT_FALSE(KRVMacCertificate::labelForCertificate(std::nullopt));
  EXPECT_FALSE(KRVMacCertificate::labelForCertificate(PersistentRef{1, 2, 3}));
  EXPECT_EQ(log_.count("Could not get certificate attributes from keychain. Return code = -50."), 1u);
}

}  // namespace certificates_test
