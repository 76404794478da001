// A test PKI made at run time with OpenSSL: keys, certificates with common,
// DNS, e-mail and user-principal names, chains and PKCS#12 files. One shared
// set (root, intermediate, server leaf, client) is built once per process.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace krv::testing {

// What a test certificate holds; set with the chained setters:
//   CertSpec().cn("vpn.example.com").dns("vpn.example.com")
struct CertSpec {
  CertSpec& cn(std::string v) { commonName = std::move(v); return *this; }
  CertSpec& org(std::string v) { organization = std::move(v); return *this; }
  CertSpec& dns(std::string v) { dnsNames.push_back(std::move(v)); return *this; }
  CertSpec& email(std::string v) { emails.push_back(std::move(v)); return *this; }
  CertSpec& ip(std::string v) { ipAddresses.push_back(std::move(v)); return *this; }
  CertSpec& upn(std::string v) { userPrincipalNames.push_back(std::move(v)); return *this; }
  CertSpec& asCa() { ca = true; return *this; }
  CertSpec& valid(int64_t from, int64_t to) { notBefore = from; notAfter = to; return *this; }
  CertSpec& badSignature() { wrongSignature = true; return *this; }
  // Certificate-key signing: an RSA key of this many bits instead of P-256.
  CertSpec& rsa(int bits) { rsaBits = bits; return *this; }

  std::string commonName;  // empty: no common name
  std::string organization;
  std::vector<std::string> dnsNames;
  std::vector<std::string> emails;
  std::vector<std::string> ipAddresses;  // address texts
  std::vector<std::string> userPrincipalNames;
  bool ca = false;
  // Validity relative to now, in seconds.
  int64_t notBefore = -3600;
  int64_t notAfter = 365 * 86400;
  // Sign with this key instead of the issuer's (a certificate whose signature
  // does not verify).
  bool wrongSignature = false;
  // Certificate-key signing: the key's size when it is RSA; 0 for P-256.
  int rsaBits = 0;
};

class TestCert {
 public:
  platform::CertificateDer der;
  std::shared_ptr<EVP_PKEY> key;

  // The private key as PKCS#8 DER.
  platform::SecretBytes pkcs8() const;
  platform::KeychainIdentity identity() const { return {der, pkcs8()}; }
};

// A new P-256 key.
std::shared_ptr<EVP_PKEY> makeKey();
// A certificate for `spec`, issued by `issuer` (self-signed when null).
TestCert makeCertificate(const CertSpec& spec, const TestCert* issuer);
// A PKCS#12 file of the certificate, its key (when `withKey`) and `chain`;
// with `legacy`, certificates are protected with 40-bit RC2 and the key with
// triple DES, as older tools make them; without `withMac` the file has no
// MAC (its protected parts alone hold the passphrase).
std::vector<uint8_t> makePkcs12(const TestCert& cert, const std::vector<const TestCert*>& chain,
                                const char* passphrase, bool withKey = true, bool legacy = false,
                                bool withMac = true);

struct TestPki {
  TestCert root;          // CN "Test Root CA", self-signed
  TestCert intermediate;  // CN "Test Intermediate CA", issued by root
  TestCert server;        // CN "vpn.example.com", DNS vpn.example.com, issued by intermediate
  TestCert client;        // CN "Jane Doe", e-mail and user principal name, issued by intermediate
};
const TestPki& testPki();

}  // namespace krv::testing
