// The EAP user machine under a recording parent, with a recording EAP layer:
// one scenario table over its states and events (next state, result,
// reason, layer calls, messages sent), then the EAP-GTC rules, the host's
// answers, cancels, and the key binding at both server versions.
#include <gtest/gtest.h>

#include <algorithm>

#include "security/session/message_signing.h"
#include "tests/fixtures/event_capture.h"
#include "tests/auth/eap/eap_machine_fixture.h"
#include "config/config_store.h"

namespace eap_ua_fsm_test {

using namespace eap_machine_fixture;
using Types = std::vector<uint16_t>;
using Calls = std::vector<std::string>;

class EapUaTest : public EapMachineTest {
 protected:
  void walkTo(From from) { startAndWalkTo(false, from); }
};

TEST_F(EapUaTest, ScenarioTable) {
  const Bytes garbage = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  struct Case {
    const char* name;
    From from;
    Status deliverStatus;
    E event;
    Bytes payload;
    std::string state;   // "ended" once the machine exited
    std::string result;  // the parent's event ("" when none)
    uint32_t reason;     // error reason recorded (0: none checked beyond 0)
    Calls calls;         // EAP layer calls (the close at exit included)
    Types sent;          // attribute types sent (SMR version left out)
  };
  auto rec = [](const AuthStatusRecord& r) {
    return Bytes(reinterpret_cast<const uint8_t*>(&r), reinterpret_cast<const uint8_t*>(&r) + sizeof r);
  };
  const Case cases[] = {
      {"first packet delivered", From::Init, 0, E::EAP_PACKET, serverMessage(), "WaitOnSendEapPacket", "", 0,
       {"deliver 1"}, {}},
      {"packet without payload", From::Init, 0, E::EAP_PACKET, {}, "ended", "CHILD_DISCONNECTED", 15, {}, {}},
      {"unparsable message", From::Init, 0, E::EAP_PACKET, garbage, "ended", "CHILD_DISCONNECTED", 15, {}, {}},
      {"no packet attribute in Init", From::Init, 0, E::EAP_PACKET, serverMessage(false), "ended",
       "CHILD_DISCONNECTED", 45, {}, {}},
      {"delivery refused in Init", From::Init, makeStatus(0x80070019), E::EAP_PACKET, serverMessage(), "ended",
       "CHILD_DISCONNECTED", 105, {"deliver 1"}, {}},
      {"delivery malformed in Init", From::Init, makeStatus(0x80070005), E::EAP_PACKET, serverMessage(), "ended",
       "CHILD_DISCONNECTED", 15, {"deliver 1"}, {}},
      {"response before any packet is ignored", From::Init, 0, E::SEND_EAP_PACKET, peerResponse(), "InitEapUA", "",
       0, {}, {}},
      {"response sent", From::WaitOnSend, 0, E::SEND_EAP_PACKET, peerResponse(), "WaitOnEapPacket", "", 0, {},
       {0x1003}},
      {"response without payload", From::WaitOnSend, 0, E::SEND_EAP_PACKET, {}, "ended", "CHILD_DISCONNECTED", 15,
       {"close"}, {}},
      {"next packet delivered", From::WaitOnPacket, 0, E::EAP_PACKET, serverMessage(), "WaitOnSendEapPacket", "", 0,
       {"deliver 1"}, {}},
      {"delivery refused later is 45", From::WaitOnPacket, makeStatus(0x80070019), E::EAP_PACKET, serverMessage(),
       "ended", "CHILD_DISCONNECTED", 45, {"deliver 1", "close"}, {}},
      {"no packet attribute later", From::WaitOnPacket, 0, E::EAP_PACKET, serverMessage(false), "ended",
       "CHILD_DISCONNECTED", 45, {"close"}, {}},
      {"password wanted: NAK_CRED_TYPE", From::WaitOnSend, 0, E::CLNT_SIDE_REJECTED, rec(rejection(0x8013000C)),
       "ended", "NAK_CRED_TYPE", 0, {"close"}, {0x8015}},
      {"certificate wanted: NAK_CRED_TYPE", From::WaitOnPacket, 0, E::CLNT_SIDE_REJECTED, rec(rejection(0x8013000B)),
       "ended", "NAK_CRED_TYPE", 0, {"close"}, {0x8015}},
      {"credential switch naming an entity is a rejection", From::WaitOnSend, 0, E::CLNT_SIDE_REJECTED,
       rec(rejection(0x8013000C, 0, 7)), "ended", "ENTITY_REJECTED", 0, {"close"}, {0x8015}},
      {"rejection with a reason fails", From::WaitOnSend, 0, E::CLNT_SIDE_REJECTED, rec(rejection(0x80120003, 132)),
       "ended", "CHILD_DISCONNECTED", 132, {"close"}, {0x8015}},
      {"facility 0x12 rejects", From::WaitOnPacket, 0, E::CLNT_SIDE_REJECTED, rec(rejection(0x80120007)), "ended",
       "ENTITY_REJECTED", 0, {"close"}, {0x8015}},
      {"credentials blamed", From::WaitOnSend, 0, E::CLNT_SIDE_REJECTED, rec(rejection(0x80130002)), "ended",
       "ENTITY_REJECTED", 0, {"close"}, {0x8015}},
      {"server rejects", From::WaitOnPacket, 0, E::ENTITY_REJECTED, rec(rejection(1326)), "ended", "ENTITY_REJECTED",
       0, {"close"}, {}},
      {"success without keys", From::WaitOnPacket, 0, E::CLNT_SIDE_ACCEPTED, keyBlock({}), "ClntSideAccepted", "", 0,
       {}, {0x8014}},
      {"success with a key block past its payload", From::WaitOnSend, 0, E::CLNT_SIDE_ACCEPTED,
       Bytes{8, 0, 0, 0, 32, 0, 0, 0, 1, 2, 3, 4}, "ended", "CHILD_DISCONNECTED", 15, {"close"}, {}},
      {"rejection after success", From::Accepted, 0, E::ENTITY_REJECTED, rec(rejection(5)), "ended",
       "ENTITY_REJECTED", 0, {"close"}, {}},
      {"packet after success is ignored", From::Accepted, 0, E::EAP_PACKET, serverMessage(), "ClntSideAccepted", "",
       0, {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    walkTo(k.from);
    layer().deliverStatus = k.deliverStatus;
    postBytes(k.event, k.payload);
    EXPECT_EQ(eapState(), k.state);
    EXPECT_EQ(result(), k.result);
    if (k.reason) {
      EXPECT_EQ(b().getErrorReason(), k.reason);
    }
    EXPECT_EQ(layer().calls, k.calls);
    EXPECT_EQ(sentTypes(), k.sent);
    TearDown();
    SetUp();
  }
}

TEST_F(EapUaTest, CredentialSwitchSetsBothTypesAndTheServerMethod) {
  struct Case {
    uint32_t status;
    uint32_t type;
  };
  for (const Case k : {Case{0x8013000C, 1}, Case{0x8013000B, 8}}) {
    SCOPED_TRACE(k.type);
    walkTo(From::WaitOnSend);
    b().userCredentialType = 32;
    postRecord(E::CLNT_SIDE_REJECTED, rejection(k.status));
    EXPECT_EQ(result(), "NAK_CRED_TYPE");
    EXPECT_EQ(b().userCredentialType, k.type);
    EXPECT_EQ(b().serverCredentialType, k.type);
    EXPECT_EQ(b().serverAuthType, 64u);
    EXPECT_EQ(b().getErrorStatus(), makeStatus(0x80070001));
    TearDown();
    SetUp();
  }
}

TEST_F(EapUaTest, BlamedCredentialsMarkTheUserAndClearThePasswordChangedMark) {
  walkTo(From::WaitOnPacket);
  entities_.authEntitySetFlag48(user_);
  postRecord(E::CLNT_SIDE_REJECTED, rejection(0x80130002));
  EXPECT_TRUE(entities_.called("marked " + std::to_string(user_) + " 1"));
  EXPECT_FALSE(entities_.authEntityIsFlag48Set(user_));
  EXPECT_EQ(b().getBlamedEntity(), user_);
  // A status that does not blame the credentials leaves the entity unmarked.
  TearDown();
  SetUp();
  walkTo(From::WaitOnPacket);
  postRecord(E::CLNT_SIDE_REJECTED, rejection(0x80130003));
  EXPECT_EQ(result(), "ENTITY_REJECTED");
  EXPECT_FALSE(entities_.called("marked " + std::to_string(user_) + " 1"));
}

TEST_F(EapUaTest, UserNameOnlyServerTurnsAPasswordUserIntoUserNameOnlyBeforeTheFirstResponse) {
  for (const bool beforeResponse : {true, false}) {
    SCOPED_TRACE(beforeResponse);
    walkTo(beforeResponse ? From::WaitOnSend : From::WaitOnPacket);
    b().serverCredentialType = 32;
    b().userCredentialType = 1;
    postRecord(E::ENTITY_REJECTED, rejection(1326));
    EXPECT_EQ(result(), "ENTITY_REJECTED");
    EXPECT_EQ(b().userCredentialType, beforeResponse ? 32u : 1u);
    TearDown();
    SetUp();
  }
}

TEST_F(EapUaTest, KeyMaterialGoesToTheSignerOfTheServersVersion) {
  const Bytes key(64, 0xA5);
  for (const uint16_t minor : {15, 16}) {
    SCOPED_TRACE(minor);
    startMachine(false, minor);
    toWaitOnSend();
    const Bytes block = keyBlock(key);
    AuthEventRecord* r = authMakeEventRecord(static_cast<uint32_t>(E::CLNT_SIDE_ACCEPTED), id_, block.data());
    ASSERT_NE(r, nullptr);
    b().current->dispatch(r, &b());
    // The key bytes of the event are zero once used.
    EXPECT_TRUE(std::all_of(r->payload() + 8, r->payload() + 8 + key.size(), [](uint8_t v) { return v == 0; }));
    authFreeEventRecord(r);
    drain();
    EXPECT_EQ(eapState(), "ClntSideAccepted");
    {
      // The signers a peer holding the same key material would have.
      c_CompoundMacSigning compound;
      c_LegacySigning legacy;
      if (minor == 16) {
        compound.compound(krv::session_labels::kEapUserAuthCompletionLabel, key.data(), 64, 0);
        EXPECT_EQ(0, std::memcmp(b().compoundSigner.key(0), compound.key(0), compound.keyLength()));
        EXPECT_EQ(0, std::memcmp(b().compoundSigner.key(1), compound.key(1), compound.keyLength()));
        EXPECT_TRUE(b().compoundSigner.isCompounded());
        EXPECT_EQ(b().legacySigner.origin(), c_LegacySigning::kOriginBuiltIn);
      } else {
        legacy.deriveFromEapKey(key.data(), 64);
        ASSERT_EQ(b().legacySigner.keyLength(), 64u);
        EXPECT_EQ(0, std::memcmp(b().legacySigner.key(0), legacy.key(0), 64));
        EXPECT_EQ(0, std::memcmp(b().legacySigner.key(1), legacy.key(1), 64));
        EXPECT_EQ(0, std::memcmp(b().compoundSigner.key(0), compound.key(0), compound.keyLength()));
      }
    }
    TearDown();
    SetUp();
  }
}

TEST_F(EapUaTest, SuccessWithoutKeysMixesOnlyTheLabelAboveVersion515) {
  for (const uint16_t minor : {15, 16}) {
    SCOPED_TRACE(minor);
    startMachine(false, minor);
    toWaitOnSend();
    postBytes(E::CLNT_SIDE_ACCEPTED, keyBlock({}));
    EXPECT_EQ(eapState(), "ClntSideAccepted");
    EXPECT_EQ(sentTypes(), Types{0x8014});
    {
      c_CompoundMacSigning expected;
      if (minor == 16) expected.update(krv::session_labels::kEapUserAuthCompletionLabel, nullptr, 0, 0);
      EXPECT_EQ(0, std::memcmp(b().compoundSigner.key(0), expected.key(0), expected.keyLength()));
      EXPECT_FALSE(b().compoundSigner.isCompounded());
    }
    TearDown();
    SetUp();
  }
}

TEST_F(EapUaTest, HandOverRunsKeyOrContinuityExchangeThenReportsTheUser) {
  for (const bool keysBefore : {false, true}) {
    SCOPED_TRACE(keysBefore);
    walkTo(From::Accepted);
    if (keysBefore) b().setKeyExchangeComplete();
    post(E::VERIFY_SIGNATURE);
    EXPECT_EQ(eapState(), "ended");  // the exchange child is current
    auto* exchange = dynamic_cast<binding_machine_fixture::RecordingChild*>(b().current);
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(std::string(exchange->label()), keysBefore ? "continuity" : "keyx");
    const Calls expected = {std::string(exchange->label()) + " INIT_ACTION",
                            std::string(exchange->label()) + " VERIFY_SIGNATURE"};
    EXPECT_EQ(binding_machine_fixture::childLog(), expected);
    ASSERT_EQ(b().current->parent, eap_);
    EXPECT_EQ(eap_->currentState->name(), std::string("KeyOrContinuityExchange"));
    b().exitWithEvent(static_cast<uint32_t>(keysBefore ? E::CONTINUITY_EXCHANGED : E::KEYS_EXCHANGED));
    drain();
    EXPECT_EQ(result(), "USER_AUTHENTICATED");
    EXPECT_EQ(layer().calls, Calls{"close"});
    EXPECT_EQ(b().eapInHello, 0);
    TearDown();
    SetUp();
  }
}

TEST_F(EapUaTest, MissingExchangeFailsWithReason15) {
  walkTo(From::Accepted);
  authSetMachineMakers({authMakeBindingTreeCtx, authMakeBoundTreeCtx, nullptr});
  post(E::VERIFY_SIGNATURE);
  EXPECT_EQ(result(), "CHILD_DISCONNECTED");
  EXPECT_EQ(b().getErrorReason(), 15u);
  EXPECT_EQ(b().getErrorStatus(), kStatusNoMemory);
}

// --- prompts and EAP-GTC ---

class EapUaPromptTest : public EapUaTest {
 protected:
  void SetUp() override {
    EapUaTest::SetUp();
    entities_.setCredentialsOf(kAuthDefaultEntity, u"device", u"");
  }
  // The host answers the prompt it was shown with `answer` (a type-2 reply
  // carries the new password at 1544).
  void hostAnswers(const Bytes& shown, const std::u16string& answer) {
    Bytes reply = shown;
    reply.resize(std::max<size_t>(reply.size(), 28 + 2056), 0);
    putWord(reply, 24, static_cast<uint32_t>(reply.size() - 28));
    putWord(reply, 28, static_cast<uint32_t>(E::PASSTHRU_PROMPT_RESPONSE));
    putWord(reply, 32, static_cast<uint32_t>(answer.size() + 1));
    if (word(shown.data()) == 2)
      putText(reply, 28 + 1544, answer);
    else
      putText(reply, 28 + 8, answer);
    ASSERT_EQ(authPromptResponseDispatch(reply.data(), static_cast<uint32_t>(reply.size())), kStatusSuccess);
    drain();
  }
  void gtcChallenge(const std::u16string& text) {
    postPrompt(promptRecord(7, 2056, text));
  }
};

TEST_F(EapUaPromptTest, FirstGtcChallengeIsAnsweredFromTheDeviceSecretThenTheSecondIsPrompted) {
  entities_.setPasswordOf(kAuthDefaultEntity, u"Dev1ce!");
  walkTo(From::WaitOnSend);
  krv::testing::EventCapture events;
  gtcChallenge(u"Password:");
  // The secret reached the method and no event.
  const std::u16string secret = u"Dev1ce!";
  const auto* secretBytes = reinterpret_cast<const uint8_t*>(secret.data());
  for (const auto& e : events.events())
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), secretBytes, secretBytes + secret.size() * 2),
              e.record.end())
        << e.describe();
  EXPECT_EQ(eapState(), "WaitOnSendEapPacket");
  EXPECT_TRUE(prompts().empty());
  ASSERT_EQ(layer().answers.size(), 1u);
  const Bytes& answer = layer().answers[0];
  ASSERT_EQ(answer.size(), 28u + 8 + 16);
  EXPECT_EQ(word(answer.data()), 7u);
  EXPECT_EQ(word(answer.data() + 24), 24u);  // 2 x (7 + 1) + 8
  EXPECT_EQ(word(answer.data() + 28), 85u);
  EXPECT_EQ(word(answer.data() + 32), 8u);
  EXPECT_EQ(textAt(answer, 36), u"Dev1ce!");
  EXPECT_EQ(b().getEapFlagC(), 0);
  EXPECT_TRUE(b().isEapGtc());
  // The peer answers; the next challenge goes to the user with the name filled in.
  postBytes(E::SEND_EAP_PACKET, peerResponse());
  postBytes(E::EAP_PACKET, serverMessage());
  gtcChallenge(u"Token code:");
  EXPECT_EQ(eapState(), "WaitingForEapPromptResponse");
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(textAt(shown[0], 28 + 4), u"jane");
  EXPECT_EQ(textAt(shown[0], 28 + 520), u"Token code:");
  EXPECT_TRUE(entities_.called("raise " + std::to_string(user_) + " 4"));
  // No secret byte reached the prompts.
  EXPECT_EQ(std::search(shown[0].begin(), shown[0].end(), answer.begin() + 36, answer.begin() + 50), shown[0].end());
}

TEST_F(EapUaPromptTest, FirstChallengeIsPromptedWithoutADeviceSecretAndTheAnswerBecomesThePassword) {
  // No secret stored for the device; the user holds none either.
  walkTo(From::WaitOnSend);
  gtcChallenge(u"Password:");
  EXPECT_EQ(eapState(), "WaitingForEapPromptResponse");
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  hostAnswers(shown[0], u"Typed1");
  EXPECT_EQ(eapState(), "WaitOnSendEapPacket");
  EXPECT_EQ(entities_.setSecretOf(user_), u"Typed1");
  EXPECT_EQ(b().getEapFlagC(), 0);
  ASSERT_EQ(layer().answers.size(), 1u);
  EXPECT_EQ(textAt(layer().answers[0], 28 + 8), u"Typed1");
}

TEST_F(EapUaPromptTest, ChangeTokensDecideWhetherASecondAnswerReplacesThePassword) {
  struct Case {
    const char* tokens;
    const char16_t* prompt;
    bool replaces;
  };
  const Case cases[] = {
      {"expired;new password", u"Enter your new password", true},
      {"expired;new password;", u"Enter your new password", true},
      {"expired;;", u"Enter next token code", false},
      {"", u"Enter your new password", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tokens);
    std::u16string tokens;
    for (const char* p = k.tokens; *p; ++p) tokens.push_back(static_cast<char16_t>(*p));
    if (!tokens.empty()) setSetting(1153, tokens);
    walkTo(From::WaitOnSend);
    b().setEapFlagC(0);  // the first answer was given
    gtcChallenge(k.prompt);
    ASSERT_EQ(eapState(), "WaitingForEapPromptResponse");
    EXPECT_EQ(b().getEapFlagD(), k.replaces ? 1 : 0);
    hostAnswers(prompts().back(), u"N3wPass");
    EXPECT_EQ(entities_.setSecretOf(user_), k.replaces ? u"N3wPass" : u"<none>");
    EXPECT_EQ(entities_.authEntityIsFlag48Set(user_), k.replaces);
    EXPECT_EQ(b().getEapFlagD(), 0);
    TearDown();
    SetUp();
  }
}

TEST_F(EapUaPromptTest, ChangePasswordAnswerStoresTheNewPassword) {
  walkTo(From::WaitOnSend);
  postPrompt(promptRecord(2, 2056, u"Change your password"));
  ASSERT_EQ(eapState(), "WaitingForEapPromptResponse");
  hostAnswers(prompts().back(), u"Fresh#1");
  EXPECT_EQ(entities_.setSecretOf(user_), u"Fresh#1");
  EXPECT_TRUE(entities_.authEntityIsFlag48Set(user_));
  EXPECT_EQ(b().eapFlagE, 1);
  EXPECT_EQ(layer().calls, Calls{"input"});
}

TEST_F(EapUaPromptTest, UserNameOnlyGtcPromptsWithTheQualifiedNameAndItsCancelRejects) {
  walkTo(From::WaitOnSend);
  b().eapFlagB = 0;
  gtcChallenge(u"Passcode:");
  ASSERT_EQ(eapState(), "WaitingForEapPromptResponse");
  EXPECT_EQ(b().userCredentialType, 32u);
  EXPECT_EQ(textAt(prompts().back(), 28 + 4), u"CORP\\jane");
  Bytes cancel = prompts().back();
  putWord(cancel, 28, static_cast<uint32_t>(E::DLG_USER_CANCEL));
  postBytes(E::DLG_USER_CANCEL, cancel);
  EXPECT_EQ(result(), "ENTITY_REJECTED");
  EXPECT_EQ(b().getErrorValue1(), 1326u);
  EXPECT_EQ(b().getErrorStatus(), makeStatus(0x80070001));
  EXPECT_EQ(b().collectCredentials, 1);
  EXPECT_EQ(sentTypes(), Types{0x8015});
}

TEST_F(EapUaPromptTest, CancelOfOtherPromptsResetsCredentialsAndForwards) {
  struct Case {
    E event;
    bool bound;
    uint32_t mode;
    std::string result;
  };
  const Case cases[] = {
      {E::DLG_USER_CANCEL, false, 1, "DLG_USER_CANCEL"},
      {E::USER_CANCEL, false, 1, "USER_CANCEL"},
      {E::USER_CANCEL, true, 8, "CHILD_DISCONNECTED"},
      {E::DLG_USER_DISCONNECT, true, 8, "DLG_USER_DISCONNECT"},
      {E::DLG_USER_BYPASS, false, 1, "DLG_USER_BYPASS"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(authEventName(static_cast<uint32_t>(k.event)));
    walkTo(From::WaitOnSend);
    postPrompt(promptRecord(4, 600));
    ASSERT_EQ(eapState(), "WaitingForEapPromptResponse");
    b().bound = k.bound;
    b().authenticationMode = k.mode;
    postBytes(k.event, prompts().back());
    EXPECT_EQ(result().substr(0, k.result.size()), k.result);
    if (k.result == "CHILD_DISCONNECTED") {
      EXPECT_EQ(b().getErrorReason(), 126u);
    }
    EXPECT_EQ(entities_.called("reset " + std::to_string(user_)), k.event != E::DLG_USER_BYPASS);
    TearDown();
    SetUp();
  }
}

TEST_F(EapUaPromptTest, PromptRefusalsByReason) {
  // Prompting switched off: a GTC challenge needing the user fails with 146.
  ASSERT_EQ(krv::configSetDword(1, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  walkTo(From::WaitOnSend);
  gtcChallenge(u"Password:");
  EXPECT_EQ(result(), "CHILD_DISCONNECTED");
  EXPECT_EQ(b().getErrorReason(), 146u);
  TearDown();
  SetUp();
  // A method prompt while the next packet is awaited, prompting off: 146.
  ASSERT_EQ(krv::configSetDword(1, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  walkTo(From::WaitOnPacket);
  postPrompt(promptRecord(4, 600));
  EXPECT_EQ(b().getErrorReason(), 146u);
  TearDown();
  SetUp();
  // A GTC record too short for the user-name field fails with 15.
  ASSERT_EQ(krv::configSetDword(0, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  walkTo(From::WaitOnSend);
  postPrompt(promptRecord(7, 100));
  EXPECT_EQ(result(), "CHILD_DISCONNECTED");
  EXPECT_EQ(b().getErrorReason(), 15u);
  TearDown();
  SetUp();
  // An answer record whose data length runs past its payload fails with 15.
  walkTo(From::WaitOnSend);
  postPrompt(promptRecord(4, 600));
  Bytes answer = prompts().back();
  putWord(answer, 28, static_cast<uint32_t>(E::PASSTHRU_PROMPT_RESPONSE));
  b().current->currentState = b().current->currentState;  // still waiting
  AuthEventRecord* r = authMakeEventRecord(static_cast<uint32_t>(E::PASSTHRU_PROMPT_RESPONSE), id_, answer.data());
  ASSERT_NE(r, nullptr);
  r->payloadLength = 40;  // shorter than its record says
  b().current->dispatch(r, &b());
  authFreeEventRecord(r);
  drain();
  EXPECT_EQ(b().getErrorReason(), 15u);
  EXPECT_TRUE(layer().answers.empty());
}

}  // namespace eap_ua_fsm_test
