// What the certificate helpers report to the event log.
#include <gtest/gtest.h>

#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/test_pki.h"
#include "util/keychain/keychain_certificates.h"
#include "util/diag/diag_events.h"
#include "util/keychain/keychain_events.h"

namespace krv {
namespace {

using namespace keychain_events;
using krv::testing::CertSpec;
using krv::testing::makeCertificate;
using krv::testing::testPki;

class KeychainEventsTest : public ::testing::Test {
 protected:
  static std::vector<uint8_t> chainOf(const CertificateDer& leaf) {
    std::vector<uint8_t> out = leaf;
    out.insert(out.end(), testPki().intermediate.der.begin(), testPki().intermediate.der.end());
    return out;
  }
  Status validate(const CertificateDer& leaf, bool validateTrust, const char* host) {
    const auto data = chainOf(leaf);
    bool valid = false;
    return certValidateServerChain(&data, validateTrust, host, &valid);
  }
  krv::testing::ConfigTestEnv env_;
};

TEST_F(KeychainEventsTest, TableIsWellFormedAndInTheCatalogue) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kKeychainCertEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kKeychainCertEvents));
}

TEST_F(KeychainEventsTest, HostCheckAndTrustResult) {
  env_.keychain->setSystemAnchors({testPki().root.der});
  krv::testing::EventCapture events;
  ASSERT_EQ(validate(testPki().server.der, true, "example.com"), kStatusSuccess);
  EXPECT_TRUE(events.reportedIn(kCertEventCategory, krv::diag::kDebugText, "Validating certificate"))
      << events.dump();
  EXPECT_TRUE(events.reportedIn(kCertEventCategory, krv::diag::kDebugText, "Dumping certificate"));
  EXPECT_EQ(events.count(krv::diag::kDebugText), 3u);  // validating, then one line per certificate
  EXPECT_TRUE(events.reported(EV_SSI_CERT_VALIDATION_FOUND_DNS_NAME, "vpn.example.com"));
  EXPECT_TRUE(events.reported(EV_SSI_CERT_VALIDATION_DNS_NAME_SUFFIX_MATCHES, "vpn.example.com", "example.com"));
  EXPECT_EQ(events.count(EV_SSI_CERT_VALIDATION_FOUND_CN), 0u);
  ASSERT_TRUE(events.reported(EV_SSI_CERT_VALIDATE_RESULT, "success"));
  EXPECT_EQ(events.withId(4409).front().level, kEvtLevelDebug);
  EXPECT_GT(events.count(EV_SSI_CERT_DUMP_OID), 10u);  // the properties of both certificates
  EXPECT_EQ(events.count(EV_SSI_CERT_CUSTOM_ANCHORS), 0u);
  EXPECT_EQ(events.count(EV_SSI_CERT_VALIDATION_DISABLED), 0u);

  events.clear();
  env_.keychain->setSystemAnchors({});
  EXPECT_EQ(validate(testPki().server.der, true, "example.com"), kStatusCertNotTrusted);
  const auto result = events.withId(4409);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.front().level, kEvtLevelInfo);
  EXPECT_NE(result.front().arguments.front().text().find("unable to get"), std::string::npos)
      << result.front().describe();
}

TEST_F(KeychainEventsTest, CommonNameFallback) {
  const auto cnOnly = makeCertificate(CertSpec().cn("gw.example.com"), &testPki().intermediate);
  krv::testing::EventCapture events;
  EXPECT_EQ(validate(cnOnly.der, false, "other.org"), kStatusCertHostMismatch);
  EXPECT_TRUE(events.reported(EV_SSI_CERT_VALIDATION_FOUND_CN, "gw.example.com")) << events.dump();
  EXPECT_EQ(events.count(EV_SSI_CERT_VALIDATION_CN_SUFFIX_MATCHES), 0u);
  events.clear();
  EXPECT_EQ(validate(cnOnly.der, false, "example.com"), kStatusSuccess);
  EXPECT_TRUE(events.reported(EV_SSI_CERT_VALIDATION_CN_SUFFIX_MATCHES, "gw.example.com", "example.com"));
}

TEST_F(KeychainEventsTest, CustomAnchorsAreLogged) {
  ASSERT_EQ(keychainAddCertificate(&testPki().root.der, nullptr), kStatusSuccess);
  krv::testing::EventCapture events;
  ASSERT_EQ(validate(testPki().server.der, true, nullptr), kStatusSuccess);
  EXPECT_TRUE(events.reported(EV_SSI_ADD_CERT_TO_TRUST, "Test Root CA")) << events.dump();
  ASSERT_TRUE(events.reported(EV_SSI_CERT_CUSTOM_ANCHORS, 1u));
  EXPECT_EQ(events.withId(4410).front().level, kEvtLevelInfo);
}

TEST_F(KeychainEventsTest, ValidationTurnedOffIsAWarning) {
  krv::testing::EventCapture events;
  EXPECT_EQ(validate(testPki().server.der, false, nullptr), kStatusSuccess);
  ASSERT_EQ(events.count(EV_SSI_CERT_VALIDATION_DISABLED), 1u) << events.dump();
  EXPECT_EQ(events.withId(4411).front().level, kEvtLevelWarning);
  EXPECT_EQ(events.count(krv::diag::kDebugText), 0u);  // nothing else is checked
  events.clear();
  EXPECT_EQ(validate(testPki().server.der, false, "example.com"), kStatusSuccess);
  EXPECT_EQ(events.count(EV_SSI_CERT_VALIDATION_DISABLED), 1u);
  EXPECT_EQ(events.count(EV_SSI_CERT_VALIDATE_RESULT), 0u);  // no trust evaluation
}

TEST_F(KeychainEventsTest, PropertiesOnlyWithDebugEnabled) {
  {
    krv::testing::EventCapture events;
    certLogProperties(testPki().server.der);
    EXPECT_GT(events.count(EV_SSI_CERT_DUMP_OID), 5u);
    bool sawSubject = false;
    for (const auto& e : events.withId(4408)) {
      ASSERT_EQ(e.arguments.size(), 3u);
      if (e.arguments[0].text() == "SubjectName") {
        sawSubject = true;
        EXPECT_EQ(e.arguments[1].text(), "Subject Name");
        EXPECT_NE(e.arguments[2].text().find("vpn.example.com"), std::string::npos);
      }
    }
    EXPECT_TRUE(sawSubject) << events.dump();
  }
  krv::testing::EventCapture withoutDebug(kEvtLevelError | kEvtLevelWarning | kEvtLevelInfo);
  certLogProperties(testPki().server.der);
  EXPECT_EQ(withoutDebug.count(EV_SSI_CERT_DUMP_OID), 0u);
}

}  // namespace
}  // namespace krv
