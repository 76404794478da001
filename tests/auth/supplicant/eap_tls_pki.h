// The certificates and keychain of the TLS-method tests: an RSA chain made
// once per process (root, intermediate, server leaf, an RSA client and an EC
// client), a file keychain that trusts the root, and helpers to name a
// client identity as the profile's certificate.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>

#include <memory>
#include <string>
#include <vector>

#include "auth/supplicant/eap_support.h"
#include "platform/keychain/keychain_impl.h"
#include "platform/keychain/trust.h"
#include "testing/eap/eap_tls_server.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/free_radius_fixture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_pki.h"
#include "config/config_store.h"
#include "util/keychain/keychain_certificates.h"

namespace eap_tls_pki {

using Bytes = std::vector<uint8_t>;
using krv::testing::CertSpec;
using krv::testing::TestCert;

struct RsaPki {
  TestCert root;
  TestCert intermediate;
  TestCert server;
  TestCert client;
  TestCert ecClient;
  TestCert strangerRoot;
  TestCert strangerClient;
};

inline const RsaPki& rsaPki() {
  static const RsaPki pki = [] {
    RsaPki p;
    p.root = krv::testing::makeCertificate(CertSpec().cn("EAP Test Root").asCa().rsa(2048), nullptr);
    p.intermediate = krv::testing::makeCertificate(CertSpec().cn("EAP Test Intermediate").asCa().rsa(2048), &p.root);
    p.server = krv::testing::makeCertificate(CertSpec().cn("radius.example.com").dns("radius.example.com").rsa(2048),
                                             &p.intermediate);
    p.client = krv::testing::makeCertificate(CertSpec().cn("Jane Doe").rsa(2048), &p.intermediate);
    p.ecClient = krv::testing::makeCertificate(CertSpec().cn("Jane EC"), &p.intermediate);
    p.strangerRoot = krv::testing::makeCertificate(CertSpec().cn("Stranger Root").asCa().rsa(2048), nullptr);
    p.strangerClient = krv::testing::makeCertificate(CertSpec().cn("Jane Elsewhere").rsa(2048), &p.strangerRoot);
    return p;
  }();
  return pki;
}

// A server configuration over that chain (leaf, intermediate, root sent).
inline krv::testing::EapTlsServerConfig serverConfig(int minVersion = 0x0303, int maxVersion = 0x0303) {
  krv::testing::EapTlsServerConfig c;
  c.certificate = rsaPki().server.der;
  c.key = rsaPki().server.key.get();
  c.chain = {rsaPki().intermediate.der, rsaPki().root.der};
  c.clientCas = {rsaPki().root.der, rsaPki().intermediate.der};
  c.minVersion = minVersion;
  c.maxVersion = maxVersion;
  return c;
}

// The module's debug lines (its events), collected while it lives.
class DebugLines {
 public:
  DebugLines() : previous_(eap_debug_level()) { eap_set_debug_level(kMsgExcessive); }
  ~DebugLines() { eap_set_debug_level(previous_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events())
      if (e.category == 169 && !e.arguments.empty()) out.push_back(e.arguments[0].text());
    return out;
  }
  bool has(const std::string& part) const { return count(part) > 0; }
  size_t count(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  const krv::testing::EventCapture& capture() const { return capture_; }

 private:
  int previous_;
  krv::testing::EventCapture capture_;
};

// PEM texts of the chain, for FreeRADIUS's files.
inline std::string pemOf(const krv::testing::TestCert& cert) {
  const unsigned char* p = cert.der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  return out;
}

inline std::string keyPemOf(const krv::testing::TestCert& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline krv::testing::FreeRadiusFixture::TlsSetup tlsSetup(const char* maxVersion, const char* defaultType = "tls") {
  krv::testing::FreeRadiusFixture::TlsSetup s;
  s.serverChainPem = pemOf(rsaPki().server) + pemOf(rsaPki().intermediate);
  s.serverKeyPem = keyPemOf(rsaPki().server);
  s.clientCaPem = pemOf(rsaPki().root) + pemOf(rsaPki().intermediate);
  s.maxVersion = maxVersion;
  s.defaultEapType = defaultType;
  return s;
}

// A file keychain trusting the test root, and the profile's settings.
class TlsKeychainEnv {
 public:
  explicit TlsKeychainEnv(krv::testing::ConfigTestEnv& env) {
    env.profile->set("corp");
    krv::platform::setProcessKeychain(std::make_shared<krv::platform::KeychainImpl>(
        dir.path(), krv::platform::TrustAnchorSource::fromCertificates({rsaPki().root.der})));
  }
  // The identity stored and named by "ProfileCertificateRef".
  void useIdentity(const TestCert& cert) {
    const krv::platform::KeychainIdentity identity = cert.identity();
    krv::keychainAddIdentity(&identity, nullptr);  // may be there already
    auto refs = krv::keychainCopyIdentityRefs(nullptr);
    ASSERT_TRUE(refs && !refs->empty());
    for (const krv::PersistentRef& ref : *refs) {
      auto der = krv::certCopyCertificateData(&ref, nullptr);
      if (!der || *der != cert.der) continue;
      krv::configSetBinary(ref.data(), static_cast<uint32_t>(ref.size()), "ProfileCertificateRef", nullptr,
                           krv::ConfigScope::ProfileSettings);
      return;
    }
    FAIL() << "identity not stored";
  }
  static void setHost(const std::u16string& host) {
    krv::configSetWideString(host.data(), static_cast<uint32_t>(host.size()), "HostToMatch", nullptr,
                             krv::ConfigScope::ProfileSettings);
  }
  static void setValidate(bool on) {
    krv::configSetDword(on ? 1 : 0, "ValidateCerts", nullptr, krv::ConfigScope::ProfileSettings);
  }

  krv::testing::TempDir dir;
};

}  // namespace eap_tls_pki

// Skips (or, under CI, fails) a test when the TLS-enabled server is not there.
#define KRV_REQUIRE_FREERADIUS_TLS(server, ...)                                                \
  auto* server = ::krv::testing::FreeRadiusFixture::sharedTls(::eap_tls_pki::tlsSetup(__VA_ARGS__)); \
  if (!server) {                                                                               \
    if (std::getenv("CI")) FAIL() << "FreeRADIUS: " << ::krv::testing::FreeRadiusFixture::why(); \
    GTEST_SKIP() << "FreeRADIUS: " << ::krv::testing::FreeRadiusFixture::why();                \
  }
