// The server refusing the user while a user method waits for its verdict
// (NTLMv2, LEAP, SecurID PAP): the finished attempt is marked on the user's
// entity with the user's credential type before UserAuth asks again, the
// logon failure names the entity's user, and the server's record becomes the
// binding's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "auth/engine/binding_events.h"
#include "auth/engine/ntlm_machine.h"
#include "testing/gateway/auth/gateway_ntlm_conversation.h"
#include "tests/auth/engine/user_method_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace user_method_rejection_test {

using namespace user_method_fixture;

class UserMethodRejectionTest : public UserMethodTest {
 protected:
  void SetUp() override {
    UserMethodTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.ntlm = authMakeNtlmV2TreeCtx;
    authSetBindingChildMakers(m);
  }
  // Index of the first entity-table call equal to `line` from `from` on, -1 when none.
  long callIndex(const std::string& line, size_t from) {
    const auto calls = entities_.calls();
    const auto it = std::find(calls.begin() + static_cast<long>(std::min(from, calls.size())), calls.end(), line);
    return it == calls.end() ? -1 : static_cast<long>(it - calls.begin());
  }

 public:
  // Each method brought to the state that waits for the server's verdict.
  void toNtlmVerdict() {
    GatewayNtlmServerNames names;
    krv::gateway::GatewayNtlmConversation gw({{u"alice", u"CORP", u"Pa55word"}}, names);
    toHello(kAuthMethodNtlm, 1, 15, u"guess");
    postMessage(E::NTLM_CHALLENGE, gw.challenge());
  }
  void toLeapVerdict() {
    krv::gateway::GatewayLeapServer gw({u"clientPass"});
    toHello(kAuthMethodLeap | kAuthMethodNtlm, 1, 19, u"otherPass");
    postMessage(E::LEAP_CHALLENGE, gw.challengeMessage());
  }
  void toSecurIdVerdict() {
    toHello(kAuthMethodSecurIdPap, 2, 15, u"alice123456");
    post(E::SECURID_PAP_CHALLENGE);
  }
};

TEST_F(UserMethodRejectionTest, RefusedUserIsMarkedOnTheEntityThenAskedAgain) {
  struct Case {
    const char* name;
    void (UserMethodRejectionTest::*reach)();
    const char* waiting;
    uint32_t credentialType;
  };
  const Case cases[] = {
      {"NTLMv2", &UserMethodRejectionTest::toNtlmVerdict, "WaitOnAcceptReject", 1},
      {"LEAP", &UserMethodRejectionTest::toLeapVerdict, "WaitOnLeapAcceptSuccessCode", 1},
      {"SecurID PAP", &UserMethodRejectionTest::toSecurIdVerdict, "WaitOnPromptChallenge", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (this->*c.reach)();
    ASSERT_EQ(methodState(), c.waiting);
    const size_t before = entities_.calls().size();
    krv::testing::EventCapture events;
    // The server's status record names no entity.
    const AuthStatusRecord refused{0x80070005u, 0, 0xC000006Du, 0, 0, 558, 0xFFFFFFFFu};
    post(E::ENTITY_REJECTED, &refused, sizeof refused);

    const std::string user = std::to_string(user_);
    const long marked = callIndex("marked " + user + " " + std::to_string(c.credentialType), before);
    ASSERT_GE(marked, 0) << ::testing::PrintToString(entities_.calls());
    // The mark is the method's: UserAuth ends the hold only after the method has ended.
    const long endHold = callIndex("end-hold " + user, before);
    ASSERT_GE(endHold, 0);
    EXPECT_LT(marked, endHold);
    EXPECT_TRUE(events.reported(krv::auth::EV_SSI_LOGON_FAILED, u"alice", u"CORP", 0xC000006Du, id_))
        << events.dump();
    EXPECT_EQ(b().getBlamedEntity(), user_);
    EXPECT_EQ(b().getErrorValue1(), 0xC000006Du);
    EXPECT_EQ(b().getErrorOrigin(), 558u);
    // No reason recorded: the user is asked again.
    EXPECT_EQ(child(), kCredsLabel);
    authBindingTeardown(&b());
    authPromptBridgeReset();
  }
}

}  // namespace user_method_rejection_test
