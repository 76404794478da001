// The SecurID PAP machine against the test gateway's SecurID server: the
// passcode, the prompt loop (kinds 6, 5 and 4) answered by the scripted
// host, the accept into the key exchange and BOUND at SMR 5.15 and 5.19,
// the prompt records byte by byte, and the ways out of a prompt.
#include "auth/engine/securid_pap_machine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "auth/engine/bnd_ctx.h"
#include "auth/engine/keyx_events.h"
#include "auth/engine/keyx_machine.h"
#include "auth/engine/leap_core.h"
#include "crypto/session_labels.h"
#include "tests/auth/engine/user_method_fixture.h"
#include "tests/fixtures/event_capture.h"
#include "config/config_store.h"

namespace securid_pap_machine_test {

using namespace user_method_fixture;
using krv::gateway::GatewaySecurIdServer;
using krv::gateway::GwSecurIdAccount;

const Bytes kNewPinInfo = {4, 8, 1, 0, '1', '2', '3', '4', '5', '6', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

GwSecurIdAccount scriptedAccount() {
  return {"alice123456", {{6, kNewPinInfo, "8642"}, {5, {}, "8642009911"}, {4, {}, "220011"}}};
}

class SecurIdTest : public UserMethodTest {
 protected:
  // The passcode sent and taken by the gateway.
  void toPasscode(GatewaySecurIdServer& gw, uint32_t smrMinor) {
    toHello(kAuthMethodSecurIdPap, 2, smrMinor, u"alice123456");
    post(E::SECURID_PAP_CHALLENGE);
    ASSERT_EQ(methodState(), "WaitOnPromptChallenge");
    auto response = sentWith(0x804);
    ASSERT_TRUE(response);
    EXPECT_TRUE(gw.takeResponse(*response));
    delivered();
  }
  std::optional<Bytes> prompt() { return Host::lastPrompt(notifications(), {4, 5, 6}); }
  int promptCount() {
    int n = 0;
    for (const auto& [kind, data] : notifications())
      if (kind == kAuthPromptNotifyKind && data.size() == kSecurIdPromptSize) ++n;
    return n;
  }
  bool withdrawn() { return Host::lastPrompt(notifications(), {17}).has_value(); }
};

// SecurID PAP replaces no signer key: at SMR 5.15 the server's key message
// is checked with the built-in keys alone and refused, unless
// "AllowUnprotectedSessions" is 1; above, a pinned server keyed the binding
// first (the implicit authentication).
struct SecurIdCase {
  const char* name;
  uint32_t minor;
  bool allowUnprotected;
  bool bound;
};

class SecurIdGatewayTest : public SecurIdTest, public ::testing::WithParamInterface<SecurIdCase> {};

TEST_P(SecurIdGatewayTest, PromptLoopThenKeyExchangeToBound) {
  const uint32_t minor = GetParam().minor;
  if (GetParam().allowUnprotected) {
    ASSERT_EQ(krv::configSetDword(1, kAllowUnprotectedSessionsValue, nullptr, krv::ConfigScope::Global),
              kStatusSuccess);
  }
  GatewaySecurIdServer gw(scriptedAccount());
  krv::testing::EventCapture events;
  toPasscode(gw, minor);
  int prompts = 0;
  while (auto challenge = gw.nextPrompt()) {
    postMessage(E::SECURID_PROMPT_CHALLENGE, *challenge);
    ASSERT_EQ(methodState(), "WaitingForSecurIdPromptResponse") << b().getErrorReason() << "/" << b().getErrorOrigin();
    const auto record = prompt();
    ASSERT_TRUE(record);
    ++prompts;
    const uint32_t kind = word(*record, 0);
    EXPECT_EQ(word(*record, 4), 16u);
    EXPECT_EQ(word(*record, 8), id_);
    EXPECT_EQ(word(*record, 12), user_);
    EXPECT_EQ(word(*record, 24), 540u);
    // The new-PIN information only for kind 6, byte for byte.
    const Bytes pin(record->begin() + 544, record->begin() + 566);
    EXPECT_EQ(pin, kind == 6 ? kNewPinInfo : Bytes(22, 0)) << kind;
    const std::string answer = kind == 6 ? "8642" : kind == 5 ? "8642009911" : "220011";
    ASSERT_EQ(Host::answer(Host::securIdAnswer(*record, std::u16string(answer.begin(), answer.end()))),
              kStatusSuccess);
    drain();
    ASSERT_EQ(methodState(), "WaitOnPromptChallenge");
    auto sentAnswer = sentWith(0x81B);
    ASSERT_TRUE(sentAnswer);
    EXPECT_TRUE(gw.takeAnswer(*sentAnswer)) << kind;
    delivered();
  }
  EXPECT_EQ(prompts, 3);
  EXPECT_EQ(promptCount(), 3);
  // The accept: at 5.19 the last text sent is mixed into the compound keys
  // (as an update, not a compounding) on both ends; at 5.15 nothing is.
  krv::gateway::GwKeyxConfig cfg;
  cfg.smrMinor = minor;
  krv::gateway::GatewayKeyExchange keyx(cfg);
  if (minor > 15) {
    const char* label = krv::session_labels::kSecurIdUserAuthSigningLabel;
    const Bytes text(gw.lastText().begin(), gw.lastText().end());
    keyx.setSignerKeys(krv::gateway::gwCompoundUpdate(initialCompoundKey(0), 0, label, text),
                       krv::gateway::gwCompoundUpdate(initialCompoundKey(1), 0, label, text));
  } else {
    keyx.setSignerKeys(legacyKey(0), legacyKey(1));
  }
  if (!GetParam().bound) {
    // Refused at the signature check: nothing more is sent, the user is
    // not bound.
    postServerKeySignature(keyx);
    EXPECT_EQ(events.count(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED), 1u) << events.dump();
    EXPECT_EQ(b().getErrorReason(), 49u);
    EXPECT_EQ(b().getErrorOrigin(), kKeyxOriginBuiltInSigner);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(bound());
    EXPECT_FALSE(b().isKeyExchangeComplete());
    return;
  }
  ASSERT_TRUE(keyExchange(keyx)) << b().getErrorReason() << "/" << b().getErrorOrigin();
  EXPECT_EQ(events.count(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED), 0u);
  EXPECT_TRUE(bound());
  EXPECT_FALSE(b().compoundSigner.isCompounded());
  EXPECT_EQ(b().methodValues->hasSecurIdText, minor <= 15);  // kept until replaced at 5.15
  EXPECT_EQ(b().configuredUserAuthType, 32u);
  // No event carries the passcode, the PIN or a token code.
  for (const auto& e : events.events())
    for (const auto& a : e.arguments)
      for (const char* secret : {"alice123456", "8642", "220011"})
        EXPECT_EQ(a.text().find(secret), std::string::npos) << e.eventId;
  // The session core heard that the conversation ended.
  const auto codes = session_.notifyCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), std::make_pair(15u, 0u)), codes.end());
}

INSTANTIATE_TEST_SUITE_P(Smr, SecurIdGatewayTest,
                         ::testing::Values(SecurIdCase{"Smr5_15", 15, false, false},
                                           SecurIdCase{"Smr5_15Allowed", 15, true, true},
                                           SecurIdCase{"Smr5_16Pinned", 16, false, true},
                                           SecurIdCase{"Smr5_19Pinned", 19, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecurIdTest, WrongPasscodeIsRejectedByTheServer) {
  GatewaySecurIdServer gw({"other", {}});
  toHello(kAuthMethodSecurIdPap, 2, 15, u"alice123456");
  post(E::SECURID_PAP_CHALLENGE);
  EXPECT_FALSE(gw.takeResponse(*sentWith(0x804)));
  postStatus(E::ENTITY_REJECTED, 1326, 0x80070005u);
  EXPECT_EQ(b().getErrorReason(), 1326u);
  EXPECT_NE(methodState(), "WaitOnPromptChallenge");
}

TEST_F(SecurIdTest, UnknownPromptKindEndsWithoutPrompting) {
  GatewaySecurIdServer gw({"alice123456", {{7, {}, ""}}});
  toPasscode(gw, 15);
  postMessage(E::SECURID_PROMPT_CHALLENGE, *gw.nextPrompt());
  EXPECT_EQ(b().getErrorReason(), 45u);
  EXPECT_EQ(b().getErrorOrigin(), static_cast<uint32_t>(kSecurIdOriginBadPrompt));
  EXPECT_EQ(promptCount(), 0);
}

TEST_F(SecurIdTest, SuppressedPromptsStillSendThePasscodeThenDisconnect) {
  ASSERT_EQ(krv::configSetDword(1, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  GatewaySecurIdServer gw(scriptedAccount());
  toPasscode(gw, 15);
  postMessage(E::SECURID_PROMPT_CHALLENGE, *gw.nextPrompt());
  EXPECT_EQ(promptCount(), 0);
  EXPECT_NE(methodState(), "WaitingForSecurIdPromptResponse");
  EXPECT_NE(methodState(), "WaitOnPromptChallenge");
}

TEST_F(SecurIdTest, PromptChallengeRefusals) {
  struct Case {
    const char* name;
    bool payload;
    std::vector<krv::gateway::GwAuthAttribute> attributes;
    uint32_t reason, origin;
  };
  const Case cases[] = {
      {"no payload", false, {}, 15, kSecurIdOriginNoPayload},
      {"no attribute 0x81A", true, {{22, Bytes(8, 0)}}, 45, kSecurIdOriginNoPromptAttr},
      // The codec itself refuses an attribute below its minimum length.
      {"attribute too short", true, {{0x81A, Bytes(26, 0)}}, 15, kSecurIdOriginUnparsable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewaySecurIdServer gw({"alice123456", {}});
    toPasscode(gw, 15);
    if (c.payload) {
      GwAuthMessage m;
      m.attributes = c.attributes;
      postMessage(E::SECURID_PROMPT_CHALLENGE, m);
    } else {
      post(E::SECURID_PROMPT_CHALLENGE);
    }
    EXPECT_EQ(b().getErrorReason(), c.reason);
    EXPECT_EQ(b().getErrorOrigin(), c.origin);
    authBindingTeardown(&b());
  }
}

// Leaving the prompt: a dialog event releases the prompt's pending bit, a
// user event withdraws it; cancel and disconnect drop the credentials,
// bypass keeps them; each is forwarded to the parent.
TEST_F(SecurIdTest, WaysOutOfThePrompt) {
  struct Case {
    const char* name;
    E event;
    bool fromHost;
    bool withdrawn;
    bool reset;
  };
  const Case cases[] = {
      {"host cancel", E::DLG_USER_CANCEL, true, false, true},
      {"host bypass", E::DLG_USER_BYPASS, true, false, false},
      {"host disconnect", E::DLG_USER_DISCONNECT, true, false, true},
      {"user cancel", E::USER_CANCEL, false, true, true},
      {"user bypass", E::USER_BYPASS, false, true, false},
      {"user disconnect", E::USER_DISCONNECT, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewaySecurIdServer gw(scriptedAccount());
    toPasscode(gw, 15);
    postMessage(E::SECURID_PROMPT_CHALLENGE, *gw.nextPrompt());
    ASSERT_EQ(methodState(), "WaitingForSecurIdPromptResponse");
    const size_t before = entities_.calls().size();
    const size_t notesBefore = notifications().size();
    if (c.fromHost) {
      ASSERT_EQ(Host::answer(Host::userLeaves(*prompt(), c.event)), kStatusSuccess);
      drain();
    } else {
      post(c.event);
    }
    const auto calls = entities_.calls();
    const bool reset = std::find(calls.begin() + before, calls.end(), "reset " + std::to_string(user_)) != calls.end();
    EXPECT_EQ(reset, c.reset);
    const auto notes = notifications();
    const bool closed = std::any_of(notes.begin() + notesBefore, notes.end(), [](const auto& n) {
      return n.first == kAuthPromptNotifyKind && n.second.size() >= 4 && word(n.second, 0) == 17;
    });
    EXPECT_EQ(closed, c.withdrawn);
    EXPECT_NE(methodState(), "WaitingForSecurIdPromptResponse");
    EXPECT_FALSE(sentWith(0x81B));
    if (binding(id_)) authBindingTeardown(&b());
  }
}

TEST_F(SecurIdTest, ReplyStatusDecidesWhatIsSent) {
  GatewaySecurIdServer gw(scriptedAccount());
  toPasscode(gw, 15);
  postMessage(E::SECURID_PROMPT_CHALLENGE, *gw.nextPrompt());
  // Another failure status: nothing is sent, the machine waits for the server.
  ASSERT_EQ(Host::answer(Host::securIdAnswer(*prompt(), u"8642", 0x80000005u)), kStatusSuccess);
  drain();
  EXPECT_EQ(methodState(), "WaitOnPromptChallenge");
  EXPECT_FALSE(sentWith(0x81B));
  // The prompt path's cancellation status: credentials dropped, DLG_USER_CANCEL.
  postMessage(E::SECURID_PROMPT_CHALLENGE, *gw.nextPrompt());
  const size_t before = entities_.calls().size();
  ASSERT_EQ(Host::answer(Host::securIdAnswer(*prompt(), u"8642", 0x80000002u)), kStatusSuccess);
  drain();
  const auto calls = entities_.calls();
  EXPECT_NE(std::find(calls.begin() + before, calls.end(), "reset " + std::to_string(user_)), calls.end());
  EXPECT_FALSE(sentWith(0x81B));
  EXPECT_NE(methodState(), "WaitOnPromptChallenge");
}

TEST(SecurIdRecord, NewPinInformationOnlyForKindSix) {
  for (uint32_t kind : {4u, 5u, 6u}) {
    const Bytes r = securIdPromptRecord(kind, 9, 3, kNewPinInfo.data());
    ASSERT_EQ(r.size(), 568u);
    EXPECT_EQ(word(r, 0), kind);
    EXPECT_EQ(word(r, 16), 0u);
    EXPECT_EQ(word(r, 28), 0u);
    EXPECT_EQ(Bytes(r.begin() + 544, r.begin() + 566), kind == 6 ? kNewPinInfo : Bytes(22, 0));
    EXPECT_EQ(Bytes(r.begin() + 32, r.begin() + 544), Bytes(512, 0));
  }
}

}  // namespace securid_pap_machine_test
