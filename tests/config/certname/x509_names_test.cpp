#include "config/certname/x509_names.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/test_pki.h"

namespace {

using krv::testing::CertSpec;
using krv::testing::makeCertificate;
using krv::testing::testPki;

X509Holder holderOf(const CertSpec& spec) { return X509Holder(makeCertificate(spec, &testPki().intermediate).der); }

std::string principal(const X509Holder& holder, uint32_t capacity = 255) {
  std::string buffer(capacity, '\xAA');
  uint32_t size = capacity;
  if (x509CopyPrincipalName(holder, buffer.data(), &size) != kStatusSuccess) return "<failed>";
  EXPECT_EQ(buffer[size - 1], '\0');
  return std::string(buffer.data(), size - 1);
}

TEST(X509NamesTest, HolderRefusesWhatIsNotOneCertificate) {
  const auto& der = testPki().server.der;
  EXPECT_FALSE(X509Holder(der).empty());
  EXPECT_TRUE(X509Holder().empty());
  auto trailing = der;
  trailing.push_back(0);
  EXPECT_TRUE(X509Holder(trailing).empty());
  EXPECT_TRUE(X509Holder(std::span(der).first(der.size() - 1)).empty());
  char buffer[64];
  uint32_t size = sizeof buffer;
  EXPECT_EQ(x509CopySubjectCN(X509Holder(), buffer, &size), kStatusFail);
  EXPECT_EQ(x509CopyNotAfter(X509Holder(), buffer, &size), kStatusFail);
  EXPECT_EQ(x509CopyPrincipalName(X509Holder(), buffer, &size), kStatusFail);
}

TEST(X509NamesTest, CommonNameNeedsRoomBeyondItsTerminator) {
  const X509Holder holder = holderOf(CertSpec().cn("0123456789"));  // 10 bytes
  char buffer[16] = {};
  uint32_t size = 11;
  EXPECT_EQ(x509CopySubjectCN(holder, buffer, &size), kStatusMoreData);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(buffer[0], '\0');
  size = 12;
  ASSERT_EQ(x509CopySubjectCN(holder, buffer, &size), kStatusSuccess);
  EXPECT_EQ(size, 11u);
  EXPECT_STREQ(buffer, "0123456789");
  size = 0;
  EXPECT_EQ(x509CopySubjectCN(holder, nullptr, &size), kStatusMoreData);  // size query
  EXPECT_EQ(size, 11u);
}

TEST(X509NamesTest, IssuerAndSubjectNames) {
  char buffer[64];
  uint32_t size = sizeof buffer;
  ASSERT_EQ(x509CopyIssuerCN(X509Holder(testPki().server.der), buffer, &size), kStatusSuccess);
  EXPECT_STREQ(buffer, "Test Intermediate CA");
  size = sizeof buffer;
  EXPECT_EQ(x509CopySubjectCN(holderOf(CertSpec().org("No Name Inc")), buffer, &size), kStatusFail);
}

TEST(X509NamesTest, NotAfterAsGeneralizedTime) {
  const X509Holder holder(testPki().server.der);
  char buffer[32];
  uint32_t size = 15;  // L = 15: one byte short
  EXPECT_EQ(x509CopyNotAfter(holder, buffer, &size), kStatusMoreData);
  EXPECT_EQ(size, 16u);
  size = 16;
  ASSERT_EQ(x509CopyNotAfter(holder, buffer, &size), kStatusSuccess);
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(buffer[14], 'Z');
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(buffer[i] >= '0' && buffer[i] <= '9') << buffer;
}

TEST(X509NamesTest, AltNamesByType) {
  const X509Holder holder(testPki().client.der);
  char buffer[64];
  uint32_t size = sizeof buffer;
  ASSERT_EQ(x509CopyAltName(holder, kAltNameUserPrincipal, buffer, &size), kStatusSuccess);
  EXPECT_STREQ(buffer, "jane@corp.example.com");
  size = sizeof buffer;
  ASSERT_EQ(x509CopyAltName(holder, kAltNameEmail, buffer, &size), kStatusSuccess);
  EXPECT_STREQ(buffer, "jane@example.com");
  size = sizeof buffer;
  EXPECT_EQ(x509CopyAltName(holder, kAltNameDns, buffer, &size), kStatusFail);
  size = sizeof buffer;
  EXPECT_EQ(x509CopyAltName(holder, 7, buffer, &size), kStatusFail);
  size = sizeof buffer;
  EXPECT_EQ(x509CopyAltName(X509Holder(testPki().root.der), kAltNameDns, buffer, &size), kStatusFail);
}

TEST(X509NamesTest, AltNameTakesTheFirstEntryThatFits) {
  const X509Holder holder = holderOf(CertSpec().dns("a-rather-long-name.example.com").dns("short.example"));
  EXPECT_EQ(x509AltNames(holder, kAltNameDns),
            (std::vector<std::string>{"a-rather-long-name.example.com", "short.example"}));
  EXPECT_TRUE(x509AltNames(holder, kAltNameEmail).empty());
  char buffer[16];
  uint32_t size = sizeof buffer;
  ASSERT_EQ(x509CopyAltName(holder, kAltNameDns, buffer, &size), kStatusSuccess);
  EXPECT_STREQ(buffer, "short.example");
  size = 4;
  EXPECT_EQ(x509CopyAltName(holder, kAltNameDns, buffer, &size), kStatusMoreData);
  EXPECT_EQ(size, 31u);  // what the first entry needs
}

TEST(X509NamesTest, PrincipalNameRules) {
  struct Case {
    const char* what;
    CertSpec spec;
    const char* expected;
  };
  const Case cases[] = {
      {"user principal first", CertSpec().cn("x.y").email("e@example.com").upn("u@corp"),
       "u@corp"},
      {"e-mail before DNS", CertSpec().cn("x.y").dns("vpn1.example.org").email("e@example.com"),
       "e@example.com"},
      {"DNS name as host", CertSpec().cn("Machine").dns("vpn1.example.org"), "host/vpn1.example.org"},
      {"dotted common name as host", CertSpec().cn("server.example.org"), "host/server.example.org"},
      {"common name with @", CertSpec().cn("user@example.org"), "user@example.org"},
      {"common name without dot", CertSpec().cn("WORKSTATION"), "WORKSTATION"},
  };
  for (const auto& c : cases) EXPECT_EQ(principal(holderOf(c.spec)), c.expected) << c.what;
  EXPECT_EQ(principal(X509Holder(testPki().client.der)), "jane@corp.example.com");
}

TEST(X509NamesTest, PrincipalPrefixOnlyWhenItFits) {
  // "vpn1.example.org" needs 17 bytes, 22 with the prefix: the buffer must be larger.
  const X509Holder dns = holderOf(CertSpec().cn("cn.example").dns("vpn1.example.org"));
  EXPECT_EQ(principal(dns, 23), "host/vpn1.example.org");
  EXPECT_EQ(principal(dns, 22), "host/cn.example");  // the DNS name is passed over
  const X509Holder cn = holderOf(CertSpec().cn("server.example.org"));  // 19 bytes
  EXPECT_EQ(principal(cn, 24), "server.example.org");
  EXPECT_EQ(principal(cn, 25), "host/server.example.org");
  char buffer[8];
  uint32_t size = sizeof buffer;
  EXPECT_EQ(x509CopyPrincipalName(cn, buffer, &size), kStatusMoreData);
  EXPECT_EQ(size, 19u);
  size = sizeof buffer;
  EXPECT_EQ(x509CopyPrincipalName(holderOf(CertSpec().org("Only O")), buffer, &size), kStatusFail);
}

TEST(X509NamesTest, NamesWithNulBytesDoNotExist) {
  const X509Holder holder = holderOf(
      CertSpec().cn(std::string("example.com\0.evil.org", 21)).dns(std::string("vpn.example.com\0.evil", 21)));
  char buffer[64];
  uint32_t size = sizeof buffer;
  EXPECT_EQ(x509CopySubjectCN(holder, buffer, &size), kStatusFail);
  size = sizeof buffer;
  EXPECT_EQ(x509CopyAltName(holder, kAltNameDns, buffer, &size), kStatusFail);
  EXPECT_TRUE(x509AltNames(holder, kAltNameDns).empty());
}

}  // namespace
