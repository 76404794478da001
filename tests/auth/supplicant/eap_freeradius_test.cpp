// The supplicant module against FreeRADIUS: the peer (real layer and peer,
// queues run by the test) talks EAP through the test RADIUS client to a
// FreeRADIUS on the loopback. MSCHAPv2 outer with and without a domain, a
// wrong password, and GTC outer (it always prompts). The MSCHAPv2 MSK must be
// the Access-Accept's MS-MPPE-Recv-Key followed by its MS-MPPE-Send-Key.
#include <gtest/gtest.h>

#include "testing/radius/radius_codec.h"
#include "tests/auth/supplicant/eap_shim_fixture.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/free_radius_fixture.h"

namespace eap_freeradius_test {

using namespace eap_shim_fixture;

std::u16string widen(const char* s) { return std::u16string(s, s + std::strlen(s)); }

class EapFreeRadiusTest : public EapShimTest {
 protected:
  struct Outcome {
    uint8_t radiusCode = 0;
    krv::radius::RadiusAnswer last;
    const Posted* accepted = nullptr;
    const Posted* rejected = nullptr;
    std::vector<Posted> events;
    int prompts = 0;
  };
  // Runs the conversation: the peer's Identity response to the server, each
  // server request to the peer; a prompt is answered with `answer`.
  Outcome converse(krv::testing::FreeRadiusFixture& server, const std::string& userName,
                   const std::u16string& answerText) {
    Outcome o;
    krv::radius::RadiusClient radius(server.port(), server.secret());
    Bytes response = responseOf(send(eapRequest(1, 1, {})));
    for (int turn = 0; turn < 12 && !response.empty(); ++turn) {
      auto answer = radius.exchange(userName, response);
      if (!answer) {
        ADD_FAILURE() << "no RADIUS answer; see " << server.logPath();
        return o;
      }
      o.radiusCode = answer->code;
      o.last = *answer;
      auto posted = send(answer->eapMessage);
      response = responseOf(posted);
      for (auto& p : posted) {
        if (p.code == 84) {
          ++o.prompts;
          Bytes record = p.payload;
          std::memcpy(record.data() + 36, answerText.c_str(), 2 * answerText.size());
          auto more = this->answer(record);
          response = responseOf(more);
          for (auto& m : more) o.events.push_back(m);
        }
        o.events.push_back(p);
      }
      if (answer->code != krv::radius::kAccessChallenge) break;
    }
    for (const auto& p : o.events) {
      if (p.code == 75) o.accepted = &p;
      if (p.code == 74) o.rejected = &p;
    }
    return o;
  }
};

TEST_F(EapFreeRadiusTest, MschapV2IsAcceptedWithAndWithoutADomainAndTheMskMatches) {
  KRV_REQUIRE_FREERADIUS(server);
  for (const char* domain : {"", "CORP"}) {
    SCOPED_TRACE(domain);
    setTypes(u"26");
    gUser = widen(krv::testing::kRadiusUser);
    gDomain = widen(domain);
    gPassword = widen(krv::testing::kRadiusPassword);
    const std::string name = std::string(domain) + (*domain ? "\\" : "") + krv::testing::kRadiusUser;
    krv::testing::EventCapture captured;
    Outcome o = converse(*server, name, u"");
    ASSERT_EQ(o.radiusCode, krv::radius::kAccessAccept) << server->logPath();
    ASSERT_NE(o.accepted, nullptr);
    uint32_t keyLength = 0;
    std::memcpy(&keyLength, o.accepted->payload.data() + 4, 4);
    ASSERT_EQ(keyLength, 32u);
    Bytes msk(o.accepted->payload.begin() + 8, o.accepted->payload.begin() + 40);
    Bytes expected = o.last.mppeRecvKey;
    expected.insert(expected.end(), o.last.mppeSendKey.begin(), o.last.mppeSendKey.end());
    EXPECT_EQ(msk, expected);
    const std::string password = krv::testing::kRadiusPassword;
    for (const auto& e : captured.events()) {
      EXPECT_EQ(std::search(e.record.begin(), e.record.end(), password.begin(), password.end()), e.record.end());
      EXPECT_EQ(std::search(e.record.begin(), e.record.end(), msk.begin(), msk.begin() + 8), e.record.end());
    }
    TearDown();
    SetUp();
  }
}

TEST_F(EapFreeRadiusTest, MschapV2WrongPasswordEndsWith0x80130002) {
  KRV_REQUIRE_FREERADIUS(server);
  setTypes(u"26");
  gUser = widen(krv::testing::kRadiusUser);
  gDomain = u"";
  gPassword = u"not-the-password";
  Outcome o = converse(*server, krv::testing::kRadiusUser, u"");
  // The server's last word is its MS-CHAPv2 failure request (E=691); the
  // peer answers none and ends the session.
  EXPECT_EQ(o.radiusCode, krv::radius::kAccessChallenge);
  const std::string failure(o.last.eapMessage.begin(), o.last.eapMessage.end());
  EXPECT_NE(failure.find("E=691"), std::string::npos);
  ASSERT_NE(o.rejected, nullptr);
  uint32_t status = 0;
  std::memcpy(&status, o.rejected->payload.data() + 8, 4);
  EXPECT_EQ(status, 0x80130002u);
  EXPECT_EQ(o.accepted, nullptr);
}

TEST_F(EapFreeRadiusTest, GtcPromptsAndTheAnswerDecides) {
  KRV_REQUIRE_FREERADIUS(server);
  struct Case {
    const char16_t* answer;
    uint8_t code;
  };
  for (const Case k : {Case{u"Wonder!and1", krv::radius::kAccessAccept}, Case{u"wrong", krv::radius::kAccessReject}}) {
    setTypes(u"6");
    gUser = widen(krv::testing::kRadiusUser);
    gDomain = u"";
    gPassword = u"";
    Outcome o = converse(*server, krv::testing::kRadiusUser, k.answer);
    EXPECT_EQ(o.radiusCode, k.code) << server->logPath();
    EXPECT_EQ(o.prompts, 1);
    if (k.code == krv::radius::kAccessAccept) {
      EXPECT_NE(o.accepted, nullptr);
    } else {
      EXPECT_NE(o.rejected, nullptr);
    }
    TearDown();
    SetUp();
  }
}

}  // namespace eap_freeradius_test
