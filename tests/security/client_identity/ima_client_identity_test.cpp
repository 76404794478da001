#include "security/client_identity/ima_client_identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/ima_test_keys.h"
#include "tests/fixtures/virtual_clock.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"

namespace ima_client_identity_test {

using Bytes = std::vector<uint8_t>;
using krv::ConfigScope;

Bytes digestOf(const char* md, const std::string& text) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_get_digestbyname(md), nullptr);
  return Bytes(out, out + n);
}

// A signature or check with OpenSSL directly (the reference).
bool rawVerify(EVP_PKEY* key, const char* md, int padding, const Bytes& digest, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md)) > 0 &&
            (padding != RSA_PKCS1_PSS_PADDING || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0) &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}
Bytes rawSign(EVP_PKEY* key, const char* md, int padding, const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t n = 0;
  Bytes sig;
  if (EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) > 0 &&
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md)) > 0 &&
      (padding != RSA_PKCS1_PSS_PADDING || EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0) &&
      EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size()) > 0) {
    sig.resize(n);
    if (EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size()) <= 0) sig.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

TEST(ImaClientIdentity, AGeneratedIdentityIsTheClientCertificate) {
  ImaClientIdentity id;
  ASSERT_EQ(imaCreateIdentity(id, kImaKeyBits, kImaValidityDays, "Client"), kStatusSuccess);
  X509* cert = id.certificate();
  EXPECT_EQ(EVP_PKEY_get_bits(id.key()), 3072);
  EXPECT_TRUE(EVP_PKEY_is_a(id.key(), "RSA"));
  EXPECT_EQ(X509_get_version(cert), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(id.subjectCommonName(), "Client");
  EXPECT_TRUE(id.isSelfSigned());
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha384WithRSAEncryption);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, pub), 1);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 1825);
  EXPECT_EQ(seconds, 0);
  EXPECT_NE(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE, 0u);
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  const int at = X509_get_ext_by_NID(cert, NID_ext_key_usage, -1);
  ASSERT_GE(at, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert, at)), 1);
  EXPECT_TRUE(id.keyMatchesCertificate());
}

class ImaSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    imaSetTestKeySource(krv::testing::imaTestKey);
    ASSERT_EQ(imaCreateIdentity(id_, 2048, 30, "Client"), kStatusSuccess);
  }
  void TearDown() override { imaSetTestKeySource(nullptr); }
  ImaClientIdentity id_;
};

TEST_F(ImaSignTest, SignaturesAgreeWithOpenSsl) {
  struct Case {
    uint32_t algorithm;
    const char* md;
    uint32_t padding;
    int rawPadding;
  };
  for (const Case& k : {Case{kImaDigestSha384, "SHA384", kImaPaddingPkcs1, RSA_PKCS1_PADDING},
                        Case{kImaDigestSha384, "SHA384", kImaPaddingPss, RSA_PKCS1_PSS_PADDING},
                        Case{kImaDigestSha512, "SHA512", kImaPaddingPkcs1, RSA_PKCS1_PADDING},
                        Case{kImaDigestSha512, "SHA512", kImaPaddingPss, RSA_PKCS1_PSS_PADDING}}) {
    SCOPED_TRACE(std::string(k.md) + " padding " + std::to_string(k.padding));
    const Bytes digest = digestOf(k.md, "transcript");
    Bytes ours;
    ASSERT_EQ(id_.sign(digest.data(), static_cast<uint32_t>(digest.size()), k.algorithm, k.padding, ours),
              kStatusSuccess);
    EXPECT_TRUE(rawVerify(id_.key(), k.md, k.rawPadding, digest, ours));
    const Bytes theirs = rawSign(id_.key(), k.md, k.rawPadding, digest);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(id_.verify(digest.data(), static_cast<uint32_t>(digest.size()), k.algorithm, k.padding,
                         theirs.data(), static_cast<uint32_t>(theirs.size())),
              kStatusSuccess);
    Bytes tampered = theirs;
    tampered[10] ^= 1;
    EXPECT_EQ(id_.verify(digest.data(), static_cast<uint32_t>(digest.size()), k.algorithm, k.padding,
                         tampered.data(), static_cast<uint32_t>(tampered.size())),
              kImaStatusFail);
  }
}

TEST_F(ImaSignTest, RefusedParameters) {
  const Bytes d48 = digestOf("SHA384", "x"), d32 = digestOf("SHA256", "x");
  Bytes sig;
  struct Case {
    const char* name;
    const Bytes* digest;
    uint32_t algorithm, padding;
  };
  for (const Case& k : {Case{"SHA-384 with 32 bytes", &d32, kImaDigestSha384, kImaPaddingPss},
                        Case{"SHA-512 with 48 bytes", &d48, kImaDigestSha512, kImaPaddingPss},
                        Case{"unknown digest", &d48, 3, kImaPaddingPss},
                        Case{"unknown padding", &d48, kImaDigestSha384, 3}}) {
    EXPECT_EQ(id_.sign(k.digest->data(), static_cast<uint32_t>(k.digest->size()), k.algorithm, k.padding, sig),
              kImaStatusBadArgument)
        << k.name;
    EXPECT_TRUE(sig.empty()) << k.name;
  }
  ImaClientIdentity empty;
  EXPECT_EQ(empty.sign(d48.data(), 48, kImaDigestSha384, kImaPaddingPss, sig), kImaStatusMissing);
  EXPECT_EQ(empty.verify(d48.data(), 48, kImaDigestSha384, kImaPaddingPss, d48.data(), 48), kImaStatusMissing);
  Bytes der;
  EXPECT_EQ(empty.certificateDer(der), kImaStatusMissing);
  EXPECT_EQ(empty.loadCertificateDer(nullptr, 0), kImaStatusBadArgument);
  const uint8_t junk[4] = {0x30, 0x03, 1, 2};
  EXPECT_EQ(empty.loadCertificateDer(junk, sizeof junk), kImaStatusFail);
  EXPECT_EQ(empty.loadCertificatePem("x", 0), kImaStatusBadArgument);
  EXPECT_EQ(empty.loadPrivateKeyPem("not a key", 9), kImaStatusFail);
}

TEST_F(ImaSignTest, DerAndPemRoundTrip) {
  Bytes der;
  ASSERT_EQ(id_.certificateDer(der), kStatusSuccess);
  ImaClientIdentity copy;
  ASSERT_EQ(copy.loadCertificateDer(der.data(), static_cast<uint32_t>(der.size())), kStatusSuccess);
  EXPECT_EQ(copy.subjectCommonName(), "Client");
  Bytes longer = der;
  longer.push_back(0);
  EXPECT_EQ(copy.loadCertificateDer(longer.data(), static_cast<uint32_t>(longer.size())), kImaStatusFail);
  std::string cert, key;
  ASSERT_EQ(id_.certificatePem(cert), kStatusSuccess);
  ASSERT_EQ(id_.privateKeyPem(key), kStatusSuccess);
  EXPECT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  const std::string text = cert + key;
  ImaClientIdentity parsed;
  ASSERT_EQ(imaParseStoredText(text.data(), static_cast<uint32_t>(text.size()), parsed), kStatusSuccess);
  EXPECT_TRUE(parsed.keyMatchesCertificate());
}

// --- stored identities -----------------------------------------------------------------

class ImaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    imaSetTestKeySource(krv::testing::imaTestKey);
    env_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
    ASSERT_EQ(krv::configEnsureEncryptionKey(1, 0), kStatusSuccess);
    setName(u"ima.gateway.test");
  }
  void TearDown() override { imaSetTestKeySource(nullptr); }
  static void setName(const std::u16string& name) {
    krv::configSetWideString(name.data(), static_cast<uint32_t>(name.size()), kImaServerCertCnValue, nullptr,
                             ConfigScope::ProfileCurrentSubkey);
  }
  static void setSetting(uint32_t id, const std::u16string& text) {
    krv::configSetWideString(u"14.56", 5, "LastVersion", "Settings", ConfigScope::ProfileCurrentSubkey);
    char name[9];
    ASSERT_EQ(krv::settingValueName(id, name, sizeof name), kStatusSuccess);
    krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, "Settings",
                             ConfigScope::ProfileCurrentSubkey);
  }
  std::string pool() {
    char p[kImaPoolPathSize];
    EXPECT_EQ(imaPoolPath(p), kStatusSuccess);
    return p;
  }
  static bool has(const std::string& key, const char* value) {
    uint32_t size = 0;
    return krv::configGetBinary(nullptr, &size, value, key.c_str(), ConfigScope::Global) == kStatusSuccess ||
           krv::configGetEncryptedBinary(nullptr, &size, value, key.c_str(), ConfigScope::Global, 2) ==
               kStatusMoreData;
  }
  int64_t stamp() {
    int64_t t = 0;
    uint32_t size = 8;
    krv::configGetBinary(&t, &size, kImaClientCertTimestampValue, pool().c_str(), ConfigScope::Global);
    return t;
  }
  static Bytes der(const ImaClientIdentity& id) {
    Bytes d;
    id.certificateDer(d);
    return d;
  }
  static constexpr int64_t kDay = 86400;

  krv::testing::ConfigTestEnv env_;
  krv::testing::VirtualClock clock_;
  krv::testing::VirtualClock::Scope scope_{clock_};
};

TEST_F(ImaStoreTest, FirstRequestMakesAndTimestampsAnIdentity) {
  ImaClientIdentity id;
  ASSERT_EQ(imaGetClientIdentity(id), kStatusSuccess);
  EXPECT_TRUE(id.keyMatchesCertificate());
  EXPECT_EQ(id.subjectCommonName(), "Client");
  EXPECT_TRUE(has(pool(), kImaClientCertValue));
  EXPECT_EQ(stamp(), imaNowSeconds());
  // The stored value is encrypted: the raw setting holds no PEM.
  auto raw = krv::configCopyBinary(kImaClientCertValue, pool().c_str(), ConfigScope::Global);
  if (raw) {
    EXPECT_EQ(std::string(raw->begin(), raw->end()).find("BEGIN"), std::string::npos);
  }
  // The next request loads the same identity.
  ImaClientIdentity again;
  clock_.stepWallNs(5 * kDay * 1'000'000'000ll);
  ASSERT_EQ(imaGetClientIdentity(again), kStatusSuccess);
  EXPECT_EQ(der(again), der(id));
  EXPECT_EQ(stamp(), imaNowSeconds() - 5 * kDay);
}

TEST_F(ImaStoreTest, ThePendingIdentityIsTakenFirst) {
  ASSERT_EQ(imaPreparePendingIdentity(), kStatusSuccess);
  ImaClientIdentity pending;
  ASSERT_EQ(imaLoadStoredIdentity(kImaPendingKey, kImaClientCertValue, pending), kStatusSuccess);
  EXPECT_EQ(imaPreparePendingIdentity(), kStatusSuccess);  // already there: kept
  ImaClientIdentity id;
  ASSERT_EQ(imaGetClientIdentity(id), kStatusSuccess);
  EXPECT_EQ(der(id), der(pending));
  EXPECT_FALSE(has(kImaPendingKey, kImaClientCertValue));
}

TEST_F(ImaStoreTest, RotationComesDueAtTheInterval) {
  ImaClientIdentity id, repl;
  ASSERT_EQ(imaGetClientIdentity(id), kStatusSuccess);
  setSetting(1220, u"30");
  clock_.stepWallNs(29 * kDay * 1'000'000'000ll);
  EXPECT_EQ(imaGetReplacementIdentity(repl, false), kImaStatusNotFound);
  EXPECT_FALSE(has(pool(), kImaClientCertPendingValue));
  clock_.stepWallNs(kDay * 1'000'000'000ll);
  ASSERT_EQ(imaGetReplacementIdentity(repl, false), kStatusSuccess);
  EXPECT_NE(der(repl), der(id));
  EXPECT_TRUE(has(pool(), kImaClientCertPendingValue));
  // Offered again unchanged until committed.
  ImaClientIdentity same;
  ASSERT_EQ(imaGetReplacementIdentity(same, false), kStatusSuccess);
  EXPECT_EQ(der(same), der(repl));
  clock_.stepWallNs(kDay * 1'000'000'000ll);
  ASSERT_EQ(imaCommitReplacementIdentity(), kStatusSuccess);
  EXPECT_FALSE(has(pool(), kImaClientCertPendingValue));
  EXPECT_EQ(stamp(), imaNowSeconds());
  ImaClientIdentity now;
  ASSERT_EQ(imaGetClientIdentity(now), kStatusSuccess);
  EXPECT_EQ(der(now), der(repl));
  EXPECT_EQ(imaCommitReplacementIdentity(), kImaStatusNotFound);
}

TEST_F(ImaStoreTest, AForcedReplacementIgnoresTheInterval) {
  ImaClientIdentity id, repl;
  ASSERT_EQ(imaGetClientIdentity(id), kStatusSuccess);
  setSetting(1220, u"0");
  EXPECT_EQ(imaGetReplacementIdentity(repl, false), kImaStatusNotFound);
  ASSERT_EQ(imaGetReplacementIdentity(repl, true), kStatusSuccess);
  EXPECT_NE(der(repl), der(id));
}

TEST_F(ImaStoreTest, DamagedStoredIdentitiesAreDeleted) {
  ImaClientIdentity fresh;
  ASSERT_EQ(imaCreateIdentity(fresh, 2048, 30, "Client"), kStatusSuccess);
  ImaClientIdentity other;
  ASSERT_EQ(imaCreateIdentity(other, 2048, 30, "Client"), kStatusSuccess);
  std::string cert, key, otherKey;
  fresh.certificatePem(cert);
  fresh.privateKeyPem(key);
  other.privateKeyPem(otherKey);
  struct Case {
    const char* name;
    std::string text;
    Status status;
  };
  const std::string encryptedMarker = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n";
  for (const Case& k : {Case{"no key marker", cert, kImaStatusNoKeyMarker},
                        Case{"another key", cert + otherKey, kImaStatusFail},
                        Case{"no certificate", key, kImaStatusFail},
                        Case{"an encrypted key", cert + encryptedMarker, kImaStatusNoKeyMarker}}) {
    const std::u16string wide(k.text.begin(), k.text.end());
    ASSERT_EQ(krv::configSetSecret(wide.data(), static_cast<uint32_t>(wide.size()), kImaClientCertValue,
                                   pool().c_str(), ConfigScope::Global, 2),
              kStatusSuccess);
    ImaClientIdentity id;
    EXPECT_EQ(imaLoadStoredIdentity(pool().c_str(), kImaClientCertValue, id), k.status) << k.name;
    EXPECT_FALSE(id.hasKey() || id.hasCertificate()) << k.name;
    EXPECT_FALSE(has(pool(), kImaClientCertValue)) << k.name << ": deleted";
  }
  // The next request makes a fresh one.
  ImaClientIdentity next;
  EXPECT_EQ(imaGetClientIdentity(next), kStatusSuccess);
}

TEST_F(ImaStoreTest, WithoutAServerNameNothingIsStored) {
  krv::configDeleteValue(kImaServerCertCnValue, nullptr, ConfigScope::ProfileCurrentSubkey);
  char p[kImaPoolPathSize];
  EXPECT_EQ(imaPoolPath(p), kImaStatusPathTooLong);
  ImaClientIdentity id;
  EXPECT_EQ(imaGetClientIdentity(id), kImaStatusNotFound);
  EXPECT_EQ(imaGetReplacementIdentity(id, true), kImaStatusNotFound);
  EXPECT_EQ(imaCommitReplacementIdentity(), kImaStatusNotFound);
  EXPECT_TRUE(krv::configListKeysUnder(krv::configBuildKeyPath(kImaStateKey, ConfigScope::Global)).empty());
}

TEST_F(ImaStoreTest, ServerNamesMapToDistinctFittingPools) {
  std::set<std::string> pools;
  const std::u16string names[] = {u"ima.gateway.test", u"..\\..\\Pending", u"a\\b", u"a/b", u"..",
                                  std::u16string(300, u'x'), std::u16string(301, u'x'), u"\u00e9t\u00e9"};
  for (const auto& n : names) {
    setName(n);
    char p[kImaPoolPathSize];
    ASSERT_EQ(imaPoolPath(p), kStatusSuccess);
    const std::string path = p;
    EXPECT_LT(path.size(), kImaPoolPathSize);
    ASSERT_EQ(path.rfind("IMA Sec State\\Pool-", 0), 0u);
    const std::string tail = path.substr(19);
    EXPECT_EQ(tail.size(), 64u);
    EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos);
    pools.insert(path);
  }
  EXPECT_EQ(pools.size(), std::size(names));
}

}  // namespace ima_client_identity_test
