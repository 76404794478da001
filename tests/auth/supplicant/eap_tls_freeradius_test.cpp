// EAP-TLS against FreeRADIUS: the peer (real layer, peer and module) talks
// through the test RADIUS client to a FreeRADIUS whose tls-common holds a
// chain made for this run (root, intermediate, leaf; the intermediate makes
// both directions fragment). The client identity sits in the file keychain.
// The MSK must be the Access-Accept's MS-MPPE-Recv-Key then its Send-Key.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include "testing/radius/radius_codec.h"
#include "tests/auth/supplicant/eap_shim_fixture.h"
#include "tests/auth/supplicant/eap_tls_pki.h"
#include "tests/fixtures/free_radius_fixture.h"

namespace eap_tls_freeradius_test {

using namespace eap_shim_fixture;
using eap_tls_pki::rsaPki;
using eap_tls_pki::tlsSetup;

class EapTlsFreeRadiusTest : public EapShimTest {
 protected:
  void SetUp() override {
    EapShimTest::SetUp();
    setTypes(u"13");
    gUser = u"alice";
    gDomain = u"";
    gPassword = u"cert://profile";
    keychain.useIdentity(rsaPki().client);
  }
  struct Outcome {
    uint8_t radiusCode = 0;
    krv::radius::RadiusAnswer last;
    std::vector<Posted> events;
    std::vector<Bytes> responses;
    const Posted* accepted = nullptr;
    const Posted* rejected = nullptr;
    int prompts = 0;
  };
  Outcome converse(krv::testing::FreeRadiusFixture& server) {
    Outcome o;
    krv::radius::RadiusClient radius(server.port(), server.secret());
    Bytes response = responseOf(send(eapRequest(1, 1, {})));
    for (int turn = 0; turn < 40 && !response.empty(); ++turn) {
      o.responses.push_back(response);
      auto answer = radius.exchange("alice", response);
      if (!answer) {
        ADD_FAILURE() << "no RADIUS answer; see " << server.logPath();
        return o;
      }
      o.radiusCode = answer->code;
      o.last = *answer;
      auto posted = send(answer->eapMessage);
      o.events.insert(o.events.end(), posted.begin(), posted.end());
      response = responseOf(posted);
      for (const auto& p : posted) {
        if (p.code != 84) continue;
        // A prompt: the host answers with the token text.
        ++o.prompts;
        Bytes record = p.payload;
        std::memcpy(record.data() + 36, promptAnswer.c_str(), 2 * promptAnswer.size());
        auto more = this->answer(record);
        o.events.insert(o.events.end(), more.begin(), more.end());
        response = responseOf(more);
      }
      if (answer->code != krv::radius::kAccessChallenge) break;
    }
    o.accepted = find(o.events, 75);
    o.rejected = find(o.events, 74);
    return o;
  }
  static uint32_t statusOf(const Posted* rejected) {
    uint32_t status = 0;
    std::memcpy(&status, rejected->payload.data() + 8, 4);
    return status;
  }

  eap_tls_pki::TlsKeychainEnv keychain{config};
  std::u16string promptAnswer;
};

TEST_F(EapTlsFreeRadiusTest, Tls12IsAcceptedAndTheMskMatches) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.2");
  krv::testing::EventCapture captured;
  Outcome o = converse(*server);
  ASSERT_EQ(o.radiusCode, krv::radius::kAccessAccept) << server->logPath();
  ASSERT_NE(o.accepted, nullptr);
  uint32_t keyLength = 0;
  std::memcpy(&keyLength, o.accepted->payload.data() + 4, 4);
  ASSERT_EQ(keyLength, 64u);
  const Bytes msk(o.accepted->payload.begin() + 8, o.accepted->payload.begin() + 72);
  Bytes expected = o.last.mppeRecvKey;
  expected.insert(expected.end(), o.last.mppeSendKey.begin(), o.last.mppeSendKey.end());
  EXPECT_EQ(msk, expected);
  // The client's flight was fragmented too (certificate and intermediate).
  bool fragmented = false;
  for (const Bytes& r : o.responses) fragmented = fragmented || (r.size() > 5 && r[4] == 13 && (r[5] & 0x40));
  EXPECT_TRUE(fragmented);
  for (const auto& e : captured.events())
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), msk.begin(), msk.begin() + 8), e.record.end());
}

TEST_F(EapTlsFreeRadiusTest, Tls13IsAcceptedAndTheMskMatches) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.3");
  ASSERT_EQ(krv::configSetWideString(u"tls_disable_tlsv1_3=0", 21, "WPA_EAP_phase1", nullptr,
                                     krv::ConfigScope::Global),
            kStatusSuccess);
  Outcome o = converse(*server);
  ASSERT_EQ(o.radiusCode, krv::radius::kAccessAccept) << server->logPath();
  ASSERT_NE(o.accepted, nullptr);
  const Bytes msk(o.accepted->payload.begin() + 8, o.accepted->payload.begin() + 72);
  Bytes expected = o.last.mppeRecvKey;
  expected.insert(expected.end(), o.last.mppeSendKey.begin(), o.last.mppeSendKey.end());
  EXPECT_EQ(msk, expected);
}

TEST_F(EapTlsFreeRadiusTest, AClientCertificateFromAnUnknownCaIsRefused) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.2");
  keychain.useIdentity(rsaPki().strangerClient);
  Outcome o = converse(*server);
  EXPECT_EQ(o.radiusCode, krv::radius::kAccessReject) << server->logPath();
  EXPECT_EQ(o.accepted, nullptr);
  EXPECT_NE(o.rejected, nullptr);
}

TEST_F(EapTlsFreeRadiusTest, ServerChainChecks) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.2");
  struct Case {
    const char* name;
    const char16_t* host;
    bool validate;
    bool trustRoot;
    uint32_t status;  // 0: accepted
  };
  for (const Case& k : {Case{"host mismatch", u"other.example.com", true, true, 0x80120004},
                        Case{"untrusted root", nullptr, true, false, 0x80120001},
                        Case{"validation off", nullptr, false, false, 0}}) {
    SCOPED_TRACE(k.name);
    krv::configDeleteValue("HostToMatch", nullptr, krv::ConfigScope::ProfileSettings);
    eap_tls_pki::TlsKeychainEnv::setValidate(k.validate);
    if (k.host) eap_tls_pki::TlsKeychainEnv::setHost(k.host);
    // The keychain trusts the run's root, or another one.
    krv::platform::setProcessKeychain(std::make_shared<krv::platform::KeychainImpl>(
        keychain.dir.path(), krv::platform::TrustAnchorSource::fromCertificates(
                                 {k.trustRoot ? rsaPki().root.der : rsaPki().strangerRoot.der})));
    Outcome o = converse(*server);
    if (k.status == 0) {
      EXPECT_EQ(o.radiusCode, krv::radius::kAccessAccept) << server->logPath();
      EXPECT_NE(o.accepted, nullptr);
    } else {
      ASSERT_NE(o.rejected, nullptr);
      EXPECT_EQ(statusOf(o.rejected), k.status);
      // Identity, then the ClientHello: the flight after the server's never left.
      for (size_t i = 2; i < o.responses.size(); ++i)
        EXPECT_TRUE(o.responses[i].size() <= 6) << "response " << i << " carried TLS data";
    }
    TearDown();
    SetUp();
  }
}


// PEAP: the inner conversation runs in FreeRADIUS's inner-tunnel server.
class EapPeapFreeRadiusTest : public EapTlsFreeRadiusTest {
 protected:
  void SetUp() override {
    EapTlsFreeRadiusTest::SetUp();
    setTypes(u"25");
    gPassword = widenPeap(krv::testing::kRadiusPassword);
  }
  static std::u16string widenPeap(const std::string& s) { return std::u16string(s.begin(), s.end()); }
  static void setPhase2(const std::u16string& text) {
    ASSERT_EQ(krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), "WPA_EAP_phase2", nullptr,
                                       krv::ConfigScope::Global),
              kStatusSuccess);
  }
};

TEST_F(EapPeapFreeRadiusTest, PeapV0MschapV2IsAcceptedAndTheMskMatches) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.2");
  krv::testing::EventCapture captured;
  Outcome o = converse(*server);
  ASSERT_EQ(o.radiusCode, krv::radius::kAccessAccept) << server->logPath();
  ASSERT_NE(o.accepted, nullptr);
  uint32_t keyLength = 0;
  std::memcpy(&keyLength, o.accepted->payload.data() + 4, 4);
  ASSERT_EQ(keyLength, 64u);
  const Bytes msk(o.accepted->payload.begin() + 8, o.accepted->payload.begin() + 72);
  Bytes expected = o.last.mppeRecvKey;
  expected.insert(expected.end(), o.last.mppeSendKey.begin(), o.last.mppeSendKey.end());
  EXPECT_EQ(msk, expected);
  // FreeRADIUS answers version 0; the client offered 1 and dropped to it.
  bool v0 = false;
  for (const Bytes& r : o.responses) v0 = v0 || (r.size() > 5 && r[4] == 25 && (r[5] & 7) == 0);
  EXPECT_TRUE(v0);
  const std::string password = krv::testing::kRadiusPassword;
  for (const auto& e : captured.events()) {
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), password.begin(), password.end()), e.record.end());
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), msk.begin(), msk.begin() + 8), e.record.end());
  }
}

TEST_F(EapPeapFreeRadiusTest, PeapV0MschapV2WrongPasswordFails) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.2");
  gPassword = u"not the password";
  Outcome o = converse(*server);
  EXPECT_NE(o.radiusCode, krv::radius::kAccessAccept) << server->logPath();
  EXPECT_EQ(o.accepted, nullptr);
  ASSERT_NE(o.rejected, nullptr);
  EXPECT_EQ(statusOf(o.rejected), 0x80130002u);
}

TEST_F(EapPeapFreeRadiusTest, PeapV0GtcThroughTheNakWithATokenPrompt) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.2");
  setPhase2(u"auth=GTC");
  // The GTC challenge inside the tunnel becomes the token prompt; the
  // host's answer replays the kept inner request.
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right token" : "wrong token");
    promptAnswer = right ? widenPeap(krv::testing::kRadiusPassword) : u"wrong";
    Outcome o = converse(*server);
    EXPECT_EQ(o.prompts, 1);
    EXPECT_EQ(o.radiusCode, right ? krv::radius::kAccessAccept : krv::radius::kAccessReject) << server->logPath();
    EXPECT_EQ(o.accepted != nullptr, right);
    TearDown();
    SetUp();
    setPhase2(u"auth=GTC");
  }
}

TEST_F(EapPeapFreeRadiusTest, AnUntrustedServerGetsNoInnerAnswer) {
  KRV_REQUIRE_FREERADIUS_TLS(server, "1.2");
  eap_tls_pki::TlsKeychainEnv::setHost(u"other.example.com");
  krv::testing::EventCapture captured;
  Outcome o = converse(*server);
  EXPECT_NE(o.radiusCode, krv::radius::kAccessAccept);
  ASSERT_NE(o.rejected, nullptr);
  EXPECT_EQ(statusOf(o.rejected), 0x80120004u);
  // Identity, ClientHello, ACKs of the server's fragments: nothing after.
  for (size_t i = 1; i < o.responses.size(); ++i)
    EXPECT_FALSE(o.responses[i].size() > 6 && o.responses[i][5] == 0 && o.responses[i][6] == 23)
        << "application data left in response " << i;
  EXPECT_LE(o.responses.size(), 4u);
}

}  // namespace eap_tls_freeradius_test
