// Certificate-key signing over a file keychain in a temporary folder, with
// identities of the test PKI: the PKCS #1 v1.5 block of a digest, the bare
// RSA operation, and the refusals with their error texts and trace.
#include "util/signing/cert_signature.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/keychain/keychain_impl.h"
#include "platform/keychain/keychain_item_file.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_pki.h"
#include "util/diag/diag_events.h"

namespace krv {
namespace cert_signature_test {

using krv::testing::CertSpec;
using krv::testing::TestCert;

// One 2048-bit RSA client identity for the whole program.
const TestCert& rsaClient() {
  static const TestCert cert =
      krv::testing::makeCertificate(CertSpec().cn("RSA Client").rsa(2048), &krv::testing::testPki().intermediate);
  return cert;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The public or private RSA operation of `key` on `in` with the padding.
std::vector<uint8_t> rsaOperation(EVP_PKEY* key, bool sign, int padding, const std::vector<uint8_t>& in) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::vector<uint8_t> out(512);
  size_t length = out.size();
  const bool ok = sign ? EVP_PKEY_sign_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0 &&
                             EVP_PKEY_sign(ctx.get(), out.data(), &length, in.data(), in.size()) > 0
                       : EVP_PKEY_verify_recover_init(ctx.get()) > 0 &&
                             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0 &&
                             EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, in.data(), in.size()) > 0;
  EXPECT_TRUE(ok);
  out.resize(ok ? length : 0);
  return out;
}

class CertSignatureTest : public ::testing::Test {
 protected:
  CertSignatureTest() { platform::setProcessKeychain(std::make_shared<platform::KeychainImpl>(root_.path())); }

  // Adds the identity to the shared group; its persistent reference.
  PersistentRef add(const TestCert& cert) {
    const KeychainIdentity identity = cert.identity();
    EXPECT_EQ(keychainAddIdentity(&identity, nullptr), kStatusSuccess);
    auto refs = keychainCopyIdentityRefs(nullptr);
    EXPECT_TRUE(refs && refs->size() == 1);
    return refs && !refs->empty() ? refs->front() : PersistentRef{};
  }

  // Replaces the stored private key of every identity with bytes that are no
  // PKCS#8 key.
  void corruptStoredKeys() {
    const std::string group = root_.path() + "/" + *sharedKeychainAccessGroup();
    DIR* dir = opendir(group.c_str());
    ASSERT_NE(dir, nullptr) << group;
    int replaced = 0;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("key-", 0) != 0) continue;
      const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x00, 0xFF};
      const auto bytes = platform::encodeBlobItem(platform::BlobClass::PrivateKey,
                                                  platform::KeychainAccessibility::AfterFirstUnlock, garbage);
      std::ofstream(group + "/" + name, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      ++replaced;
    }
    closedir(dir);
    EXPECT_EQ(replaced, 1);
  }

  krv::testing::ConfigTestEnv env_;
  krv::testing::TempDir root_;
};

TEST_F(CertSignatureTest, DigestSignatureIsThePkcs1BlockWithoutDigestIdentifier) {
  const PersistentRef ref = add(rsaClient());
  std::vector<uint8_t> digest(32);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
  KeychainErrorText error;
  const auto signature = zevuvCertCreateSignature(&ref, &digest, true, &error);
  ASSERT_TRUE(signature) << error.value_or("");
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(signature->size(), 256u);
  EVP_PKEY* key = rsaClient().key.get();
  EXPECT_EQ(*signature, rsaOperation(key, true, RSA_PKCS1_PADDING, digest)) << "PKCS #1 v1.5 is deterministic";
  EXPECT_EQ(rsaOperation(key, false, RSA_PKCS1_PADDING, *signature), digest);
}

TEST_F(CertSignatureTest, RawSignatureIsTheBareRsaOperation) {
  const PersistentRef ref = add(rsaClient());
  std::vector<uint8_t> input(256);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 1);
  input[0] = 0x00;  // below the modulus
  KeychainErrorText error;
  const auto signature = zevuvCertCreateSignature(&ref, &input, false, &error);
  ASSERT_TRUE(signature) << error.value_or("");
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_EQ(rsaOperation(rsaClient().key.get(), false, RSA_NO_PADDING, *signature), input);
}

enum class Identity { Rsa, Ec, CorruptKey, Deleted, Missing };

struct Refusal {
  const char* name;
  Identity identity;
  size_t dataSize;
  bool isDigest;
  const char* error;  // null: none set
  bool traced;        // the Error trace of category 169
};

class CertSignatureRefusals : public CertSignatureTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CertSignatureRefusals, GiveNothingWithTheirText) {
  const Refusal& c = GetParam();
  PersistentRef ref;
  switch (c.identity) {
    case Identity::Rsa:
      ref = add(rsaClient());
      break;
    case Identity::Ec:
      ref = add(krv::testing::testPki().client);
      break;
    case Identity::CorruptKey:
      ref = add(rsaClient());
      corruptStoredKeys();
      break;
    case Identity::Deleted:
      ref = add(rsaClient());
      ASSERT_EQ(keychainDeleteByPersistentRef(&ref, nullptr), kStatusSuccess);
      break;
    case Identity::Missing:
      break;
  }
  const std::vector<uint8_t> data(c.dataSize, 0x5A);
  krv::testing::EventCapture events;
  KeychainErrorText error;
  const auto signature =
      zevuvCertCreateSignature(c.identity == Identity::Missing ? nullptr : &ref, &data, c.isDigest, &error);
  EXPECT_EQ(signature, std::nullopt);
  if (c.error) {
    EXPECT_EQ(error, std::string(c.error));
  } else {
    EXPECT_EQ(error, std::nullopt);
  }
  const std::string trace = std::string("zevuvCertCreateSignature - SecKeyCreateSignature returned null: ") +
                            (c.traced ? std::string(c.error).substr(std::string(c.error).find(": ") + 2) : "");
  EXPECT_EQ(events.count(krv::diag::kDebugText), c.traced ? 1u : 0u) << events.dump();
  if (c.traced) {
    const auto recorded = events.withId(krv::diag::kDebugText.info().id);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].category, 169u);
    EXPECT_EQ(recorded[0].level, kEvtLevelError);
    ASSERT_EQ(recorded[0].arguments.size(), 1u);
    EXPECT_EQ(recorded[0].arguments[0].text(), trace);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertSignatureRefusals,
    ::testing::Values(
        Refusal{"DigestOverModulusMinus11", Identity::Rsa, 246, true,
                "System error using certificate key from keychain: data too large for key size", true},
        Refusal{"RawShorterThanModulus", Identity::Rsa, 255, false,
                "System error using certificate key from keychain: data too small for key size", true},
        Refusal{"RawLongerThanModulus", Identity::Rsa, 257, false,
                "System error using certificate key from keychain: data too large for key size", true},
        Refusal{"EcIdentity", Identity::Ec, 32, true,
                "System error using certificate key from keychain: operation not supported for this keytype", true},
        Refusal{"CorruptKeyFile", Identity::CorruptKey, 32, true,
                "System error retrieving certificate key from keychain: -26275", false},
        Refusal{"DeletedIdentity", Identity::Deleted, 32, true, "Certificate identity not found: -25300", false},
        Refusal{"MissingReference", Identity::Missing, 32, true, nullptr, false},
        Refusal{"EmptyData", Identity::Rsa, 0, true, nullptr, false}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(CertSignatureTest, LimitsOfTheInputSign) {
  const PersistentRef ref = add(rsaClient());
  const std::vector<uint8_t> longestDigest(245, 0x5A);
  EXPECT_EQ(zevuvCertCreateSignature(&ref, &longestDigest, true, nullptr).value_or(std::vector<uint8_t>{}).size(),
            256u);
  // The raw input must be below the modulus: all ones is not.
  const std::vector<uint8_t> allOnes(256, 0xFF);
  KeychainErrorText error;
  EXPECT_EQ(zevuvCertCreateSignature(&ref, &allOnes, false, &error), std::nullopt);
  EXPECT_EQ(error, "System error using certificate key from keychain: data too large for modulus");
  const PersistentRef empty;
  EXPECT_EQ(zevuvCertCreateSignature(&empty, &longestDigest, true, &error), std::nullopt);
  EXPECT_EQ(zevuvCertCreateSignature(&ref, nullptr, true, nullptr), std::nullopt);
}

}  // namespace cert_signature_test
}  // namespace krv
