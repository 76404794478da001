#include "auth/engine/bnd_ctx.h"

#include <gtest/gtest.h>

#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_msg_codec.h"
#include "core/heap.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"

namespace bnd_ctx_test {

TEST(BndCtxDisconnectTest, StatusAndReasonPairs) {
  struct Case {
    uint32_t status, reason, wantStatus, wantReason;
  };
  const Case cases[] = {
      // status alone: the reason follows from it
      {0x80070005, 0, 0x80070005, 45},   {0x80070006, 0, 0x80070006, 51},   {0x8007000A, 0, 0x8007000A, 107},
      {0x8007000E, 0, 0x8007000E, 44},   {0x80070010, 0, 0x80070010, 39},   {0x80070011, 0, 0x80070011, 60},
      {0x8007001A, 0, 0x8007001A, 106},  {0x8007001C, 0, 0x8007001C, 105},  {0x8007001D, 0, 0x8007001D, 92},
      {0x8007001E, 0, 0x8007001E, 101},  {0x8007001F, 0, 0x8007001F, 102},  {0x80070021, 0, 0x80070021, 104},
      {0x80000001, 0, 0x80000001, 15},
      // both or neither: as given
      {0x80070004, 99, 0x80070004, 99},  {0, 0, 0, 0},
      // reason alone: the status follows from it
      {0, 15, 0x80070004, 15},  {0, 45, 0x80070005, 45},  {0, 61, 0x80070001, 61},  {0, 121, 0x80070001, 121},
      {0, 122, 0x80070001, 122}, {0, 123, 0x80070001, 123}, {0, 124, 0x80070001, 124}, {0, 125, 0x80070001, 125},
      {0, 137, 0x80070001, 137}, {0, 140, 0x80070001, 140}, {0, 150, 0x80070001, 150}, {0, 126, 0x80070006, 126},
      {0, 129, 0x8007000A, 129}, {0, 136, 0x8007000A, 136}, {0, 138, 0x80000001, 138}, {0, 146, 0x80070001, 146},
      {0, 147, 0x80070001, 147}, {0, 37, 0x80070001, 37},   {0, 39, 0x80070010, 39},   {0, 127, 0x80070010, 127},
      {0, 44, 0x8007000E, 44},   {0, 51, 0x80070006, 51},   {0, 60, 0x80070011, 60},   {0, 92, 0x8007001D, 92},
      {0, 101, 0x8007001E, 101}, {0, 102, 0x8007001F, 102}, {0, 104, 0x80070021, 104}, {0, 152, 0x80070021, 152},
      {0, 105, 0x8007001C, 105}, {0, 106, 0x8007001A, 106}, {0, 107, 0x8007000A, 107}, {0, 12, 0x80070004, 12},
  };
  for (const Case& c : cases) {
    Status s;
    uint32_t r;
    BndCtx::disconnectPair(static_cast<Status>(c.status), c.reason, &s, &r);
    EXPECT_EQ(static_cast<uint32_t>(s), c.wantStatus) << std::hex << c.status << std::dec << " " << c.reason;
    EXPECT_EQ(r, c.wantReason) << std::hex << c.status << std::dec << " " << c.reason;
  }
}

class BndCtxTest : public auth_engine_fixture::AuthEngineTest {};

TEST_F(BndCtxTest, ReportDisconnectReachesTheTunnelUntilReleased) {
  krv::testing::EventCapture events;
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  EXPECT_TRUE(b->reportDisconnect(kStatusAuthUserDisconnect, 0));
  EXPECT_TRUE(events.reported(krv::auth::EV_SSI_DISCONNECTED_NOTIFY_HVX_DISCONNECT, id));
  EXPECT_TRUE(b->disconnectReported);
  b->ssiReleased = 1;
  EXPECT_FALSE(b->reportDisconnect(0, 129));
  const auto calls = engine_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "terminate 77 " + std::to_string(id) + " 80070006 51"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("terminate", 0) == 0; }),
            1);
}

TEST_F(BndCtxTest, ErrorRecordLogsTheFirstAndKeepsTheLast) {
  krv::testing::EventCapture events;
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  b->setErrorCode(45, 1);
  b->setErrorCode(45, 2);
  EXPECT_EQ(events.count(krv::auth::EV_SSI_SECURITY_MESSAGE_ALTERED), 1u);
  EXPECT_EQ(b->getErrorOrigin(), 2u);
  b->setErrorIfNone(60);
  EXPECT_EQ(b->getErrorReason(), 45u);
  b->userEntity = 3;
  b->setErrorCode(15, 0);
  EXPECT_EQ(b->getBlamedEntity(), 3u);
}

TEST_F(BndCtxTest, KeyUpdateAndModes) {
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  b->keyExchangeVersion = 1;
  b->requestKeyUpdate(1);
  b->requestKeyUpdate(2);
  EXPECT_EQ(b->negotiationFlags, 4u | 8u | 1u);
  b->setAuthenticationMode(32);
  EXPECT_EQ(b->authenticationMode, 4u);
  EXPECT_EQ(b->authenticationBehavior, 4u);
  b->setAuthenticationMode(8);
  EXPECT_EQ(b->authenticationMode, 8u);
  EXPECT_STREQ(AuthValues::authModeName(16), "Device Authentication Only Mode");
  EXPECT_STREQ(AuthValues::authModeName(3), "Invalid Auth Mode");
  b->attachEntity(kAuthDefaultEntity);
  b->attachEntity(2);
  b->attachEntity(2);
  EXPECT_EQ(b->attachedEntities.size(), 2u);
  EXPECT_EQ(b->attachedUserCount, 1u);
  b->smrMajor = 5;
  b->smrMinor = 15;
  EXPECT_FALSE(b->serverSmrAtLeast5_16());
  b->smrMinor = 16;
  EXPECT_TRUE(b->serverSmrAtLeast5_16());
  b->smrMajor = 6;
  b->smrMinor = 0;
  EXPECT_TRUE(b->serverSmrAtLeast5_16());
}

TEST_F(BndCtxTest, UserEntityAndAttempt) {
  BndCtx* b = binding(newBinding());
  entities_.setCredentialType(4, 8);  // last used a certificate; this binding asks for a password
  EXPECT_FALSE(b->setUserEntity(50));
  EXPECT_TRUE(b->setUserEntity(4));
  EXPECT_EQ(b->userEntity, 4u);
  EXPECT_TRUE(entities_.called("end-hold 4"));
  EXPECT_TRUE(b->setUserEntity(5));  // not the first: no hold ends
  EXPECT_FALSE(entities_.called("end-hold 5"));
  EXPECT_EQ(b->setContinuityName(""), kStatusNoMemory);
  EXPECT_EQ(b->getContinuityName(), nullptr);
  EXPECT_EQ(b->setContinuityName("alice"), kStatusSuccess);
  EXPECT_STREQ(b->getContinuityName(), "alice");
  const uint8_t message[12] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7};
  EXPECT_TRUE(b->saveChallenge(message));
  EXPECT_EQ(b->savedChallenge.size(), 12u);
  b->helloMask = 9;
  b->beginAttempt(kAuthDefaultEntity);
  EXPECT_EQ(b->credentialEntity, kAuthDefaultEntity);
  EXPECT_EQ(b->helloMask, 0u);
  EXPECT_EQ(b->getContinuityName(), nullptr);
  b->collectCredentials = 0;
  b->resetAttempt();
  EXPECT_EQ(b->collectCredentials, 1u);
  EXPECT_TRUE(b->savedChallenge.empty());
}

TEST_F(BndCtxTest, ReportsThroughTheConnection) {
  const uint32_t id = newBinding();
  BndCtx* b = binding(id);
  b->credentialEntity = 3;
  EXPECT_TRUE(b->postCredentialEntity());
  EXPECT_TRUE(b->notifyConnection(2));
  b->notifyConnection13();
  b->negotiationFlags = 8;
  EXPECT_TRUE(b->reportNegotiation());
  b->ssiReleased = 1;
  EXPECT_FALSE(b->postCredentialEntity());
  EXPECT_FALSE(b->reportNegotiation());
  const std::string n = std::to_string(id);
  EXPECT_EQ(engine_.calls(), (std::vector<std::string>{"hold 77", "text 77 " + n + " 3", "state 77 " + n + " 2",
                                                        "indication 77 13 0",
                                                        "parameters 77 " + n + " 8 4 7 1"}));
}

TEST_F(BndCtxTest, FastReconnectToken) {
  BndCtx* b = binding(newBinding());
  const auto* token = reinterpret_cast<const uint8_t*>("token");
  EXPECT_FALSE(b->storeFastReconnectToken(token, 5));  // no user entity yet
  b->userEntity = 4;
  EXPECT_FALSE(b->hasFastReconnectToken());
  EXPECT_EQ(b->buildFastReconnectTokenAttr(), nullptr);
  EXPECT_TRUE(b->storeFastReconnectToken(token, 5));
  EXPECT_TRUE(b->hasFastReconnectToken());
  uint8_t buffer[8] = {};
  uint32_t length = sizeof buffer;
  EXPECT_TRUE(b->readFastReconnectToken(buffer, &length));
  EXPECT_EQ(length, 5u);
  uint8_t* attribute = b->buildFastReconnectTokenAttr();
  ASSERT_NE(attribute, nullptr);
  const uint8_t head[6] = {64, 0, 11, 0, 5, 0};
  EXPECT_EQ(std::memcmp(attribute, head, 6), 0);
  EXPECT_EQ(std::memcmp(attribute + 6, "token", 5), 0);
  heapFree(attribute);
}

TEST(BndCtxEapStatusTest, ServerSideFailuresAreNotFatal) {
  for (uint32_t v : {0x80130000u, 0x80130001u, 0x80130004u, 0x80130005u, 0x80130003u, 0x80130006u, 0x80130007u,
                     0x80070003u, 0x80000000u, 1311u, 1359u, 1460u, 1792u, 7040u, 7054u, 7056u, 0x80090311u})
    EXPECT_FALSE(BndCtx::isFatalEapStatus(v)) << std::hex << v;
  for (uint32_t v : {0u, 0x80130002u, 0x80130008u, 0x80070005u, 1312u})
    EXPECT_TRUE(BndCtx::isFatalEapStatus(v)) << std::hex << v;
}

}  // namespace bnd_ctx_test

namespace bnd_ctx_settings_test {

class BndCtxSettingsTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
  }
  void store(const char* name, uint32_t value) {
    ASSERT_EQ(krv::configSetDword(value, name, nullptr, krv::ConfigScope::ProfileCurrentSubkey), kStatusSuccess);
  }
  krv::testing::ConfigTestEnv config_;
};

TEST_F(BndCtxSettingsTest, ModeBehaviourAndVersionFromTheStore) {
  BndCtx* b = binding(newBinding());
  EXPECT_EQ(b->authenticationMode, 1u);  // unreadable
  EXPECT_EQ(b->configuredUserAuthType, 1u);
  store("AuthenticationMode", 3);
  store("AuthenticationBehavior", 2);
  store("ServerSMRVersionMajor", 5);
  store("ServerSMRVersionMinor", 16);
  store("DeviceAuthenticationType", 64);
  b = binding(newBinding());
  EXPECT_EQ(b->authenticationMode, 4u);
  EXPECT_EQ(b->authenticationBehavior, 2u);  // used once...
  EXPECT_TRUE(b->serverSmrAtLeast5_16());
  EXPECT_EQ(b->configuredDeviceAuthType, 64u);
  b = binding(newBinding());
  EXPECT_EQ(b->authenticationBehavior, 4u);  // ...and deleted
}

TEST_F(BndCtxSettingsTest, ClearCredentialsAlwaysDropsTheTokenAndFlushesTheBrowser) {
  store("FRToken", 7);
  entities_.setRegularCount(2);
  EXPECT_EQ(authClearCredentials(), kStatusAuthNoSingleEntity);
  uint32_t v = 0;
  EXPECT_NE(krv::configGetDword(&v, "FRToken", nullptr, krv::ConfigScope::ProfileCurrentSubkey), kStatusSuccess);
  ASSERT_EQ(krv::configGetDword(&v, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState), kStatusSuccess);
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(entities_.called("reset-sole"));
}

TEST_F(BndCtxSettingsTest, AlwaysPromptModeDecidesCredentialReuse) {
  krv::testing::EventCapture events;
  auto setSetting = [](uint32_t id, const std::u16string& text) {
    char name[9];
    ASSERT_EQ(krv::settingValueName(id, name, sizeof name), kStatusSuccess);
    ASSERT_FALSE(krv::settingIsEncrypted(id));
    ASSERT_EQ(krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, "Settings",
                                       krv::ConfigScope::ProfileCurrentSubkey),
              kStatusSuccess);
  };
  ASSERT_EQ(krv::configSetWideString(u"14.56", 5, "LastVersion", "Settings", krv::ConfigScope::ProfileCurrentSubkey),
            kStatusSuccess);
  setSetting(1142, u"1");
  setSetting(1145, u"1");
  BndCtx* b = binding(newBinding());
  EXPECT_EQ(b->alwaysPromptMode, 1u);
  EXPECT_TRUE(b->reAuthenticateOnResume);
  EXPECT_TRUE(events.reported(krv::auth::EV_SSI_LOGON_ALWAYS_PROMPT, "always", b->bindingIdValue));
  EXPECT_FALSE(b->mayReuseCredentials());
  setSetting(1142, u"2");  // re-read on every query
  EXPECT_TRUE(b->mayReuseCredentials());
  b->promptModeCheck = 0;
  EXPECT_FALSE(b->mayReuseCredentials());
  const AuthStatusRecord failure{0x80070001u, 121, 1, 2, 1, 9, 3};
  b->setCredentialSelection(&failure);
  EXPECT_EQ(b->lastError.reason, 121u);
  EXPECT_EQ(b->lastError.entity, 3u);
  b->setCredentialSelection(nullptr);
  EXPECT_EQ(b->lastError.reason, 0u);
  EXPECT_EQ(b->lastError.entity, 0xFFFFFFFFu);
}

}  // namespace bnd_ctx_settings_test

namespace bnd_ctx_credential_type_test {

class CredentialTypeCheckTest : public bnd_ctx_settings_test::BndCtxSettingsTest {};

TEST_F(CredentialTypeCheckTest, ServerWantsAPasswordFromAUsernameOnlyUser) {
  BndCtx* b = binding(newBinding());
  b->userCredentialType = 32;
  b->awaitingServerCredType = 1;
  ASSERT_EQ(krv::configSetDword(1, "DisableAutoResponseEapGtc", nullptr, krv::ConfigScope::ProfileState), 0);
  // EAP packet, credential type 1, SMR version 5.18.
  std::vector<uint8_t> body{0, 0, 0, 0, 0x03, 0x10, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            50, 0, 8, 0, 1, 0, 0, 0, 16, 0, 8, 0, 5, 0, 18, 0};
  std::vector<uint8_t> message{static_cast<uint8_t>(body.size()), 0, 0, 0, 1, 0, 0, 0, 0, 0};
  message.insert(message.end(), body.begin(), body.end());
  AuthEventRecord* r = authMakeEventRecord(static_cast<uint32_t>(AuthEventCode::RX_MESSAGE), b->bindingIdValue,
                                           message.data());
  ASSERT_NE(r, nullptr);
  authMsgReceive(*b, *r);
  authFreeEventRecord(r);
  EXPECT_EQ(b->getErrorReason(), 121u);
  EXPECT_EQ(b->serverCredentialType, 1u);
  uint32_t v = 0;
  ASSERT_EQ(krv::configGetDword(&v, "UserCredentialType", nullptr, krv::ConfigScope::ProfileCurrentSubkey), 0);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(krv::configGetDword(&v, "ServerSMRVersionMinor", nullptr, krv::ConfigScope::ProfileCurrentSubkey), 0);
  EXPECT_EQ(v, 18u);
  drain();
}

}  // namespace bnd_ctx_credential_type_test
