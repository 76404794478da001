#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace krv::testing {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void addAltNames(X509* cert, const CertSpec& spec) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto addString = [&](int type, const std::string& text) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    ASN1_STRING_set(value, text.data(), static_cast<int>(text.size()));
    GENERAL_NAME_set0_value(name, type, value);
    sk_GENERAL_NAME_push(names, name);
  };
  for (const auto& dns : spec.dnsNames) addString(GEN_DNS, dns);
  for (const auto& email : spec.emails) addString(GEN_EMAIL, email);
  for (const auto& ip : spec.ipAddresses) {
    ASN1_OCTET_STRING* value = a2i_IPADDRESS(ip.c_str());
    if (!value) continue;
    GENERAL_NAME* name = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(name, GEN_IPADD, value);
    sk_GENERAL_NAME_push(names, name);
  }
  for (const auto& upn : spec.userPrincipalNames) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_TYPE* value = ASN1_TYPE_new();
    ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
    ASN1_STRING_set(text, upn.data(), static_cast<int>(upn.size()));
    ASN1_TYPE_set(value, V_ASN1_UTF8STRING, text);
    GENERAL_NAME_set0_othername(name, OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1), value);
    sk_GENERAL_NAME_push(names, name);
  }
  if (sk_GENERAL_NAME_num(names) > 0) X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, 0);
  GENERAL_NAMES_free(names);
}

}  // namespace

std::shared_ptr<EVP_PKEY> makeKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

platform::SecretBytes TestCert::pkcs8() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  platform::SecretBytes out(std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

TestCert makeCertificate(const CertSpec& spec, const TestCert* issuer) {
  static long serial = 1000;
  TestCert out;
  out.key = spec.rsaBits > 0 ? std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(static_cast<unsigned>(spec.rsaBits)), EVP_PKEY_free)
                             : makeKey();
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, spec.notBefore, &now);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, spec.notAfter, &now);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!spec.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.organization.data()),
                               static_cast<int>(spec.organization.size()), -1, 0);
  }
  if (!spec.commonName.empty()) {
    // As a UTF8String without the length limits of the string table, so tests
    // can make names of any length.
    X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(spec.commonName.data()),
                               static_cast<int>(spec.commonName.size()), -1, 0);
  }
  X509* issuerCert = nullptr;
  std::unique_ptr<X509, X509Free> decodedIssuer;
  if (issuer) {
    const unsigned char* p = issuer->der.data();
    decodedIssuer.reset(d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size())));
    issuerCert = decodedIssuer.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509_set_pubkey(cert.get(), out.key.get());
  X509* extIssuer = issuerCert ? issuerCert : cert.get();
  if (spec.ca) {
    addExtension(cert.get(), extIssuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), extIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), extIssuer, NID_basic_constraints, "critical,CA:FALSE");
  }
  addExtension(cert.get(), extIssuer, NID_subject_key_identifier, "hash");
  if (issuerCert) addExtension(cert.get(), extIssuer, NID_authority_key_identifier, "keyid:always");
  addAltNames(cert.get(), spec);
  std::shared_ptr<EVP_PKEY> signer = issuer ? issuer->key : out.key;
  if (spec.wrongSignature) signer = makeKey();
  X509_sign(cert.get(), signer.get(), EVP_sha256());
  const int n = i2d_X509(cert.get(), nullptr);
  out.der.resize(static_cast<size_t>(n));
  unsigned char* p = out.der.data();
  i2d_X509(cert.get(), &p);
  return out;
}

std::vector<uint8_t> makePkcs12(const TestCert& cert, const std::vector<const TestCert*>& chain,
                                const char* passphrase, bool withKey, bool legacy, bool withMac) {
  const unsigned char* p = cert.der.data();
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
  STACK_OF(X509)* ca = sk_X509_new_null();
  for (const TestCert* c : chain) {
    const unsigned char* q = c->der.data();
    sk_X509_push(ca, d2i_X509(nullptr, &q, static_cast<long>(c->der.size())));
  }
  OSSL_LIB_CTX* context = nullptr;
  OSSL_PROVIDER* providers[2] = {nullptr, nullptr};
  int certNid = 0, keyNid = 0;
  if (legacy) {
    context = OSSL_LIB_CTX_new();
    providers[0] = OSSL_PROVIDER_load(context, "default");
    providers[1] = OSSL_PROVIDER_load(context, "legacy");
    certNid = NID_pbe_WithSHA1And40BitRC2_CBC;
    keyNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  }
  PKCS12* p12 = PKCS12_create_ex(passphrase, "test", withKey ? cert.key.get() : nullptr, x.get(), ca, keyNid,
                                 certNid, 0, withMac ? 0 : -1, 0, context, nullptr);
  sk_X509_pop_free(ca, X509_free);
  auto freeContext = [&] {
    for (OSSL_PROVIDER* provider : providers) {
      if (provider) OSSL_PROVIDER_unload(provider);
    }
    OSSL_LIB_CTX_free(context);
  };
  std::vector<uint8_t> out;
  if (!p12) {
    freeContext();
    return out;
  }
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  freeContext();
  out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

const TestPki& testPki() {
  static const TestPki pki = [] {
    TestPki k;
    k.root = makeCertificate(CertSpec().cn("Test Root CA").org("Korvalis Test").asCa(), nullptr);
    k.intermediate = makeCertificate(CertSpec().cn("Test Intermediate CA").asCa(), &k.root);
    k.server = makeCertificate(CertSpec().cn("vpn.example.com").dns("vpn.example.com"), &k.intermediate);
    k.client = makeCertificate(
        CertSpec().cn("Jane Doe").email("jane@example.com").upn("jane@corp.example.com"), &k.intermediate);
    return k;
  }();
  return pki;
}

}  // namespace krv::testing
