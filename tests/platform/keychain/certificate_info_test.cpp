#include "platform/keychain/certificate_info.h"

#include <gtest/gtest.h>

#include "tests/fixtures/test_pki.h"

namespace krv::platform {
namespace {

using krv::testing::CertSpec;
using krv::testing::makeCertificate;
using krv::testing::testPki;

std::optional<std::string> summaryOf(const CertSpec& spec) {
  return certificateSubjectSummary(makeCertificate(spec, &testPki().intermediate).der);
}

TEST(CertificateInfoTest, SubjectSummary) {
  EXPECT_EQ(certificateSubjectSummary(testPki().client.der), "Jane Doe");
  EXPECT_EQ(summaryOf(CertSpec().org("Corp").email("e@example.com").dns("h.example.com")), "e@example.com");
  EXPECT_EQ(summaryOf(CertSpec().org("Corp").dns("h.example.com")), "h.example.com");
  EXPECT_EQ(summaryOf(CertSpec().org("Corp")), "Corp");
  EXPECT_EQ(certificateSubjectSummary(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}), std::nullopt);
}

TEST(CertificateInfoTest, PropertiesNameFieldsAndExtensions) {
  const auto properties = certificateProperties(testPki().server.der);
  ASSERT_TRUE(properties);
  auto find = [&](const std::string& key) -> const CertificateProperty* {
    for (const auto& p : *properties) {
      if (p.key == key) return &p;
    }
    return nullptr;
  };
  ASSERT_TRUE(find("SubjectName"));
  EXPECT_NE(find("SubjectName")->value.find("vpn.example.com"), std::string::npos);
  EXPECT_NE(find("IssuerName")->value.find("Test Intermediate CA"), std::string::npos);
  const auto* san = find("2.5.29.17");
  ASSERT_TRUE(san);
  EXPECT_EQ(san->label, "X509v3 Subject Alternative Name");
  EXPECT_NE(san->value.find("DNS:vpn.example.com"), std::string::npos);
  EXPECT_EQ(certificateProperties(std::vector<uint8_t>{1, 2, 3}), std::nullopt);
}

TEST(CertificateInfoTest, SelfSignedMeansItsOwnKeySigned) {
  EXPECT_TRUE(certificateIsSelfSigned(testPki().root.der));
  EXPECT_FALSE(certificateIsSelfSigned(testPki().intermediate.der));
  // Issuer and subject alike, but another key signed it.
  const auto lookalike = makeCertificate(CertSpec().cn("Test Root CA").asCa().badSignature(), nullptr);
  EXPECT_FALSE(certificateIsSelfSigned(lookalike.der));
  EXPECT_FALSE(certificateIsSelfSigned(std::vector<uint8_t>{}));
}

}  // namespace
}  // namespace krv::platform
