// The EAP device machine under a recording "device" parent, with a
// recording EAP layer: where it differs from the user machine (kind 2, the
// device entity blamed, prompts only while a response is pending and only
// with a user, 0x8013000C an ordinary rejection, the 0x80070012 rewrite
// after success, DEVICE_AUTHENTICATED, the device label).
#include <gtest/gtest.h>

#include "security/session/message_signing.h"
#include "tests/auth/eap/eap_machine_fixture.h"
#include "config/config_store.h"

namespace eap_da_fsm_test {

using namespace eap_machine_fixture;
using Types = std::vector<uint16_t>;
using Calls = std::vector<std::string>;

class EapDaTest : public EapMachineTest {
 protected:
  void walkTo(From from) { startAndWalkTo(true, from); }
};

TEST_F(EapDaTest, ScenarioTable) {
  auto rec = [](const AuthStatusRecord& r) {
    return Bytes(reinterpret_cast<const uint8_t*>(&r), reinterpret_cast<const uint8_t*>(&r) + sizeof r);
  };
  struct Case {
    const char* name;
    From from;
    Status deliverStatus;
    E event;
    Bytes payload;
    std::string state;
    std::string result;
    uint32_t reason;
    Calls calls;
    Types sent;
  };
  const Case cases[] = {
      {"first packet delivered as the device's", From::Init, 0, E::EAP_PACKET, serverMessage(), "WaitOnSendEapPacket",
       "", 0, {"deliver 2"}, {}},
      {"delivery refused in Init", From::Init, makeStatus(0x80070019), E::EAP_PACKET, serverMessage(), "ended",
       "CHILD_DISCONNECTED", 105, {"deliver 2"}, {}},
      {"no packet attribute later", From::WaitOnPacket, 0, E::EAP_PACKET, serverMessage(false), "ended",
       "CHILD_DISCONNECTED", 45, {"close"}, {}},
      {"response sent", From::WaitOnSend, 0, E::SEND_EAP_PACKET, peerResponse(), "WaitOnEapPacket", "", 0, {},
       {0x1003}},
      {"prompt while the next packet is awaited changes nothing", From::WaitOnPacket, 0, E::PASSTHRU_PROMPT_REQUEST,
       promptRecord(4, 600), "WaitOnEapPacket", "", 0, {}, {}},
      {"certificate wanted: NAK_CRED_TYPE", From::WaitOnSend, 0, E::CLNT_SIDE_REJECTED, rec(rejection(0x8013000B)),
       "ended", "NAK_CRED_TYPE", 0, {"close"}, {0x8015}},
      {"password wanted is an ordinary rejection", From::WaitOnSend, 0, E::CLNT_SIDE_REJECTED,
       rec(rejection(0x8013000C)), "ended", "ENTITY_REJECTED", 0, {"close"}, {0x8015}},
      {"rejection with a reason fails", From::WaitOnPacket, 0, E::CLNT_SIDE_REJECTED,
       rec(rejection(0x80120001, 130)), "ended", "CHILD_DISCONNECTED", 130, {"close"}, {0x8015}},
      {"success without keys", From::WaitOnPacket, 0, E::CLNT_SIDE_ACCEPTED, keyBlock({}), "ClntSideAccepted", "", 0,
       {}, {0x8014}},
      {"server rejects after success", From::Accepted, 0, E::ENTITY_REJECTED, rec(rejection(5)), "ended",
       "ENTITY_REJECTED", 0, {"close"}, {}},
      {"mode announcement is not this machine's", From::WaitOnPacket, 0, E::AUTH_MODE, serverMessage(),
       "WaitOnEapPacket", "", 0, {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    walkTo(k.from);
    layer().deliverStatus = k.deliverStatus;
    if (k.event == E::PASSTHRU_PROMPT_REQUEST)
      postPrompt(k.payload);
    else
      postBytes(k.event, k.payload);
    EXPECT_EQ(eapState(), k.state);
    EXPECT_EQ(result(), k.result);
    if (k.reason) {
      EXPECT_EQ(b().getErrorReason(), k.reason);
    }
    EXPECT_EQ(layer().calls, k.calls);
    EXPECT_EQ(sentTypes(), k.sent);
    EXPECT_TRUE(prompts().empty());
    TearDown();
    SetUp();
  }
}

TEST_F(EapDaTest, RejectionsBlameTheDeviceAndRewriteTheCodeOnlyAfterSuccess) {
  struct Case {
    const char* name;
    From from;
    AuthStatusRecord record;
    uint32_t status, value1;
  };
  const Case cases[] = {
      {"code 0x80070012 after success", From::Accepted, rejection(5, 0, 0xFFFFFFFFu, 0x80070012u), 0x8007002Bu,
       0x8007002Bu},
      {"status 1317 after success", From::Accepted, rejection(1317), 0x8007002Bu, 0x8007002Bu},
      {"code 0x80070012 before success", From::WaitOnPacket, rejection(5, 0, 0xFFFFFFFFu, 0x80070012u), 0x80070012u,
       5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    walkTo(k.from);
    postRecord(E::ENTITY_REJECTED, k.record);
    EXPECT_EQ(result(), "ENTITY_REJECTED");
    EXPECT_EQ(static_cast<uint32_t>(b().getErrorStatus()), k.status);
    EXPECT_EQ(b().getErrorValue1(), k.value1);
    EXPECT_EQ(b().getBlamedEntity(), user_);
    EXPECT_TRUE(entities_.called("marked " + std::to_string(user_) + " 1"));
    TearDown();
    SetUp();
  }
}

TEST_F(EapDaTest, PromptWithoutAUserStoresMultiFactorModeAndFails121) {
  walkTo(From::WaitOnSend);
  b().userEntity = 0xFFFFFFFFu;
  postPrompt(promptRecord(4, 600));
  EXPECT_EQ(result(), "CHILD_DISCONNECTED");
  EXPECT_EQ(b().getErrorReason(), 121u);
  uint32_t mode = 0;
  ASSERT_EQ(krv::configGetDword(&mode, "AuthenticationMode", nullptr, krv::ConfigScope::ProfileCurrentSubkey),
            kStatusSuccess);
  EXPECT_EQ(mode, 4u);
  EXPECT_TRUE(prompts().empty());
}

TEST_F(EapDaTest, PromptGoesToTheUserAndTheAnswerToTheMethodUnchanged) {
  walkTo(From::WaitOnSend);
  postPrompt(promptRecord(7, 2056, u"Password:"));
  ASSERT_EQ(eapState(), "WaitingForEapPromptResponse");
  auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(textAt(shown[0], 28 + 4), u"");  // no GTC rule fills the user name
  Bytes reply = shown[0];
  putWord(reply, 28, static_cast<uint32_t>(E::PASSTHRU_PROMPT_RESPONSE));
  putWord(reply, 32, 6);
  putText(reply, 36, u"S3cret");
  ASSERT_EQ(authPromptResponseDispatch(reply.data(), static_cast<uint32_t>(reply.size())), kStatusSuccess);
  drain();
  EXPECT_EQ(eapState(), "WaitOnSendEapPacket");
  ASSERT_EQ(layer().answers.size(), 1u);
  EXPECT_EQ(textAt(layer().answers[0], 36), u"S3cret");
  EXPECT_EQ(entities_.setSecretOf(user_), u"<none>");
}

TEST_F(EapDaTest, CancelledPromptResetsTheDeviceAndForwards) {
  for (const E event : {E::DLG_USER_CANCEL, E::USER_DISCONNECT}) {
    SCOPED_TRACE(authEventName(static_cast<uint32_t>(event)));
    walkTo(From::WaitOnSend);
    postPrompt(promptRecord(4, 600));
    ASSERT_EQ(eapState(), "WaitingForEapPromptResponse");
    b().bound = 1;
    b().authenticationMode = 8;  // no unattended rule on the device machine
    postBytes(event, prompts().back());
    EXPECT_EQ(result().substr(0, std::string(authEventName(static_cast<uint32_t>(event))).size()),
              authEventName(static_cast<uint32_t>(event)));
    EXPECT_TRUE(entities_.called("reset " + std::to_string(user_)));
    TearDown();
    SetUp();
  }
}

TEST_F(EapDaTest, KeyMaterialUsesTheDeviceLabelAndTheExchangeEndsWithDeviceAuthenticated) {
  const Bytes key(32, 0x5C);
  startMachine(true, 16);
  toWaitOnSend();
  postBytes(E::CLNT_SIDE_ACCEPTED, keyBlock(key));
  ASSERT_EQ(eapState(), "ClntSideAccepted");
  {
    c_CompoundMacSigning device, user;
    device.compound(krv::session_labels::kEapDeviceAuthCompletionLabel, key.data(), 32, 0);
    user.compound(krv::session_labels::kEapUserAuthCompletionLabel, key.data(), 32, 0);
    EXPECT_EQ(0, std::memcmp(b().compoundSigner.key(0), device.key(0), device.keyLength()));
    EXPECT_NE(0, std::memcmp(b().compoundSigner.key(0), user.key(0), user.keyLength()));
  }
  post(E::CONTINUITY_SIG);
  auto* exchange = dynamic_cast<binding_machine_fixture::RecordingChild*>(b().current);
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(std::string(exchange->label()), "keyx");
  b().exitWithEvent(static_cast<uint32_t>(E::KEYS_EXCHANGED));
  drain();
  EXPECT_EQ(result(), "DEVICE_AUTHENTICATED");
  EXPECT_EQ(layer().calls, (Calls{"deliver 2", "close"}));
}

TEST_F(EapDaTest, SmrVersionAlsoMarksTheBindingNegotiated) {
  walkTo(From::Init);
  const uint32_t version[2] = {5, 17};
  post(E::PEERS_SMR_VER, version, sizeof version);
  EXPECT_EQ(b().smrMinor, 17);
  EXPECT_EQ(b().authNegotiated, 1);
  EXPECT_EQ(eapState(), "InitEapDA");
}

}  // namespace eap_da_fsm_test
