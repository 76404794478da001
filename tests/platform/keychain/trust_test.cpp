#include "platform/keychain/trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "platform/keychain/keychain_impl.h"
#include "platform/keychain/memory_keychain.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_pki.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::platform {
namespace {

using krv::testing::CertSpec;
using krv::testing::makeCertificate;
using krv::testing::testPki;

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

KeychainStatus verify(const std::vector<CertificateDer>& chain, const std::vector<CertificateDer>& system,
                      const std::vector<CertificateDer>* anchors = nullptr, std::string* error = nullptr,
                      int64_t at = now()) {
  return verifyCertificateChain(chain, anchors, TrustAnchorSource::fromCertificates(system), at, error);
}

TEST(TrustTest, ChainsAgainstTheSystemAnchors) {
  const auto& pki = testPki();
  const std::vector<CertificateDer> chain{pki.server.der, pki.intermediate.der};
  EXPECT_EQ(verify(chain, {pki.root.der}), kKeychainSuccess);
  std::string error;
  EXPECT_EQ(verify(chain, {}, nullptr, &error), kKeychainNotTrusted);  // unknown root
  EXPECT_NE(error.find("unable to get"), std::string::npos) << error;
  EXPECT_EQ(verify({pki.server.der}, {pki.root.der}), kKeychainNotTrusted);  // intermediate missing
  // The server's own name plays no part here.
  EXPECT_EQ(verify({pki.client.der, pki.intermediate.der}, {pki.root.der}), kKeychainSuccess);
}

TEST(TrustTest, ExpiredAndNotYetValid) {
  const auto& pki = testPki();
  const auto expired = makeCertificate(CertSpec().cn("old.example.com").valid(-7200, -3600), &pki.intermediate);
  std::string error;
  EXPECT_EQ(verify({expired.der, pki.intermediate.der}, {pki.root.der}, nullptr, &error), kKeychainNotTrusted);
  EXPECT_NE(error.find("expired"), std::string::npos) << error;
  const std::vector<CertificateDer> chain{pki.server.der, pki.intermediate.der};
  EXPECT_EQ(verify(chain, {pki.root.der}, nullptr, nullptr, now() + 2 * 365 * 86400), kKeychainNotTrusted);
  EXPECT_EQ(verify(chain, {pki.root.der}, nullptr, nullptr, now() - 86400), kKeychainNotTrusted);
}

TEST(TrustTest, CustomAnchorsReplaceTheSystemOnes) {
  const auto& pki = testPki();
  const std::vector<CertificateDer> chain{pki.server.der, pki.intermediate.der};
  const auto other = makeCertificate(CertSpec().cn("Unrelated Root").asCa(), nullptr);
  const std::vector<CertificateDer> unrelated{other.der}, root{pki.root.der};
  EXPECT_EQ(verify(chain, {pki.root.der}, &unrelated), kKeychainNotTrusted);
  EXPECT_EQ(verify(chain, {}, &root), kKeychainSuccess);
}

TEST(TrustTest, BadInput) {
  const auto& pki = testPki();
  EXPECT_EQ(verify({}, {pki.root.der}), kKeychainBadParameter);
  EXPECT_EQ(verify({{0x30, 0x00}}, {pki.root.der}), kKeychainDecodeError);
  EXPECT_EQ(verify({pki.server.der, {1, 2}}, {pki.root.der}), kKeychainDecodeError);
  const auto forged = makeCertificate(CertSpec().cn("vpn.example.com").badSignature(), &pki.intermediate);
  EXPECT_EQ(verify({forged.der, pki.intermediate.der}, {pki.root.der}), kKeychainNotTrusted);
}

TEST(TrustTest, FileKeychainReadsAnchorFileAndUsesTheProcessClock) {
  const auto& pki = testPki();
  krv::testing::TempDir dir;
  const std::string pem = dir.file("anchors.pem");
  {
    const unsigned char* p = pki.root.der.data();
    X509* root = d2i_X509(nullptr, &p, static_cast<long>(pki.root.der.size()));
    FILE* f = std::fopen(pem.c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_X509(f, root);
    std::fclose(f);
    X509_free(root);
  }
  TrustAnchorSource source;
  source.location = pem;
  KeychainImpl keychain(dir.file("keychain"), source);
  const std::vector<CertificateDer> chain{pki.server.der, pki.intermediate.der};
  EXPECT_EQ(keychain.evaluateTrust(chain, nullptr, nullptr), kKeychainSuccess);
  // A day ago the certificates were not yet valid.
  krv::testing::VirtualClock clock(1'000'000'000'000ull, (now() - 86400) * 1'000'000'000ll);
  krv::testing::VirtualClock::Scope scope(clock);
  EXPECT_EQ(keychain.evaluateTrust(chain, nullptr, nullptr), kKeychainNotTrusted);

  source.location = dir.file("missing.pem");
  EXPECT_EQ(KeychainImpl(dir.file("keychain"), source).evaluateTrust(chain, nullptr, nullptr), kKeychainNotTrusted);
}

TEST(TrustTest, MemoryKeychainSystemAnchors) {
  const auto& pki = testPki();
  MemoryKeychain keychain;
  const std::vector<CertificateDer> chain{pki.server.der, pki.intermediate.der};
  EXPECT_EQ(keychain.evaluateTrust(chain, nullptr, nullptr), kKeychainNotTrusted);
  keychain.setSystemAnchors({pki.root.der});
  EXPECT_EQ(keychain.evaluateTrust(chain, nullptr, nullptr), kKeychainSuccess);
}

}  // namespace
}  // namespace krv::platform
