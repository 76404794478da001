#include "security/eap_tls/eap_tls_keychain.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/keychain_impl.h"
#include "platform/keychain/trust.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_pki.h"
#include "config/config_store.h"
#include "util/keychain/keychain_certificates.h"

namespace eap_tls_keychain_test {

using Bytes = std::vector<uint8_t>;
using krv::ConfigScope;
using krv::testing::CertSpec;
using krv::testing::testPki;

// The helpers over a file keychain in a temporary root that trusts the test PKI's root.
class EapTlsKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.profile->set("corp");
    krv::platform::setProcessKeychain(std::make_shared<krv::platform::KeychainImpl>(
        dir_.path(), krv::platform::TrustAnchorSource::fromCertificates({testPki().root.der})));
  }
  static Bytes chainOf(std::initializer_list<const krv::testing::TestCert*> certs) {
    Bytes chain;
    for (const auto* c : certs) chain.insert(chain.end(), c->der.begin(), c->der.end());
    return chain;
  }
  static void setHost(const std::u16string& host) {
    krv::configSetWideString(host.data(), static_cast<uint32_t>(host.size()), "HostToMatch", nullptr,
                             ConfigScope::ProfileSettings);
  }
  // A client identity in the keychain, named by the profile's reference.
  void storeProfileIdentity(const krv::testing::TestCert& cert) {
    const krv::platform::KeychainIdentity identity = cert.identity();
    ASSERT_EQ(krv::keychainAddIdentity(&identity, nullptr), kStatusSuccess);
    auto refs = krv::keychainCopyIdentityRefs(nullptr);
    ASSERT_TRUE(refs && !refs->empty());
    ref_ = refs->back();
    krv::configSetBinary(ref_.data(), static_cast<uint32_t>(ref_.size()), "ProfileCertificateRef", nullptr,
                         ConfigScope::ProfileSettings);
  }
  static const krv::testing::TestCert& rsaClient() {
    static const krv::testing::TestCert cert =
        krv::testing::makeCertificate(CertSpec().cn("Device 7").rsa(2048), &testPki().intermediate);
    return cert;
  }
  static bool traced(const krv::testing::EventCapture& events, uint32_t category, const std::string& text) {
    for (const auto& e : events.events())
      if (e.category == category && !e.arguments.empty() && e.arguments[0].text() == text) return true;
    return false;
  }

  krv::testing::ConfigTestEnv env_;
  krv::testing::TempDir dir_;
  krv::PersistentRef ref_;
};

TEST_F(EapTlsKeychainTest, ServerChainTable) {
  const Bytes good = chainOf({&testPki().server, &testPki().intermediate});
  const auto untrusted = krv::testing::makeCertificate(CertSpec().cn("vpn.example.com").dns("vpn.example.com"), nullptr);
  const Bytes selfSigned = chainOf({&untrusted});
  const Bytes garbage = {0x30, 0x03, 1, 2, 3};
  struct Case {
    const char* name;
    const Bytes* chain;
    int validate;  // -1: not stored
    const char16_t* host;  // null: not stored
    bool trusted;
    bool statusZero;
  };
  for (const Case& k : {Case{"validation off, no host: not even parsed", &garbage, 0, nullptr, true, true},
                        Case{"empty host is no host", &good, 1, u"", true, true},
                        Case{"host matches", &good, -1, u"vpn.example.com", true, true},
                        Case{"host differs", &good, 1, u"other.example.com", false, false},
                        Case{"validation off still checks the host", &good, 0, u"other.example.com", false, false},
                        Case{"untrusted chain", &selfSigned, 1, nullptr, false, false},
                        Case{"untrusted chain with validation off", &selfSigned, 0, u"vpn.example.com", true, true}}) {
    SCOPED_TRACE(k.name);
    krv::configDeleteValue("ValidateCerts", nullptr, ConfigScope::ProfileSettings);
    krv::configDeleteValue("HostToMatch", nullptr, ConfigScope::ProfileSettings);
    if (k.validate >= 0) krv::configSetDword(static_cast<uint32_t>(k.validate), "ValidateCerts", nullptr, ConfigScope::ProfileSettings);
    if (k.host) setHost(k.host);
    Status status = 12345;
    EXPECT_EQ(eapValidateServerCertPlatform(k.chain->data(), static_cast<uint32_t>(k.chain->size()), nullptr, &status),
              k.trusted);
    EXPECT_EQ(status == kStatusSuccess, k.statusZero) << std::hex << status;
  }
  Status status = 0;
  EXPECT_FALSE(eapValidateServerCertPlatform(nullptr, 10, nullptr, &status));
  EXPECT_EQ(status, kEapTlsBadArgument);
  EXPECT_FALSE(eapValidateServerCertPlatform(good.data(), 0, nullptr, nullptr));
}

TEST_F(EapTlsKeychainTest, ProfileCertificate) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
  uint32_t length = 7;
  EXPECT_EQ(eapGetProfileCertificatePlatform("any", nullptr, &length), kEapTlsBadArgument);
  EXPECT_EQ(eapGetProfileCertificatePlatform("any", &bytes, &length), kEapTlsNoCertificate);
  EXPECT_EQ(bytes, nullptr);
  storeProfileIdentity(rsaClient());
  ASSERT_EQ(eapGetProfileCertificatePlatform("ignored", &bytes, &length), kStatusSuccess);
  EXPECT_EQ(Bytes(bytes, bytes + length), rsaClient().der);
  std::free(bytes);
  // A reference whose identity is gone: the keychain's text is reported.
  krv::KeychainErrorText error;
  ASSERT_EQ(krv::keychainDeleteByPersistentRef(&ref_, &error), kStatusSuccess);
  krv::testing::EventCapture events;
  EXPECT_EQ(eapGetProfileCertificatePlatform("ignored", &bytes, &length), kEapTlsFail);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_TRUE(traced(events, 169, "Certificate identity not found: -25300"));
}

TEST_F(EapTlsKeychainTest, SigningWithTheProfileKey) {
  krv::testing::EventCapture events;
  uint8_t signature[256];
  const Bytes digest(32, 0x5A);
  EXPECT_EQ(eapSignHashPlatform(nullptr, digest.data(), 32, signature, sizeof signature, 1), kEapTlsNoCertificate);
  EXPECT_TRUE(traced(events, 187, "eapSignHashPlatform - Certificate not found"));
  storeProfileIdentity(rsaClient());
  ASSERT_EQ(eapSignHashPlatform(nullptr, digest.data(), 32, signature, sizeof signature, 1), kStatusSuccess);
  // PKCS#1 v1.5 over the bytes as given, checked with the certificate's key.
  EVP_PKEY* key = rsaClient().key.get();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_GT(EVP_PKEY_verify_init(ctx), 0);
  ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 0);
  EXPECT_EQ(EVP_PKEY_verify(ctx, signature, sizeof signature, digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  uint8_t small[128];
  EXPECT_EQ(eapSignHashPlatform(nullptr, digest.data(), 32, small, sizeof small, 1), kEapTlsMoreData);
  EXPECT_TRUE(traced(events, 169, "eapSignHashPlatform - Insufficient buffer"));
  EXPECT_TRUE(traced(events, 169, "eapSignHashPlatform - Data signed successfully"));
  // The raw operation takes exactly one block of the modulus length.
  Bytes block(256, 0x11);
  block[0] = 0;
  EXPECT_EQ(eapSignHashPlatform(nullptr, block.data(), 256, signature, sizeof signature, 0), kStatusSuccess);
  EXPECT_EQ(eapSignHashPlatform(nullptr, block.data(), 255, signature, sizeof signature, 0), kEapTlsBadArgument);
  EXPECT_EQ(eapSignHashPlatform(nullptr, digest.data(), 32, signature, sizeof signature, 0), kEapTlsBadArgument);
  // The padded form only takes what a digest or DigestInfo can be.
  EXPECT_EQ(eapSignHashPlatform(nullptr, block.data(), 33, signature, sizeof signature, 1), kEapTlsBadArgument);
  EXPECT_EQ(eapSignHashPlatform(nullptr, block.data(), 51, signature, sizeof signature, 1), kStatusSuccess);
}

}  // namespace eap_tls_keychain_test
