#include "auth/engine/auth_events.h"

#include <gtest/gtest.h>

#include <cstring>

#include "auth/engine/auth_engine_events.h"
#include "auth/engine/frame_records.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"

namespace auth_events_test {

TEST(AuthEventNamesTest, NamesOfBothTables) {
  struct Case {
    uint32_t code;
    const char* name;
  };
  const Case events[] = {{0, "UNKNOWN"},           {1, "CHILD_DISCONNECTED"},
                         {23, "RX_FRAME"},         {46, "TESSARU_DIALOG_CREDS"},
                         {99, "ZANSERV_STARTED"},  {109, "RETURN_VALIDATE_USER_MASTER_KEY"},
                         {110, "UNKNOWN"},         {5000, "UNKNOWN"},
                         {0xFFFFFFFFu, "UNKNOWN"}};
  for (const Case& c : events) EXPECT_STREQ(authEventName(c.code), c.name) << c.code;
  const Case entity[] = {{1000, "UNKNOWN"},     {1002, "DESKTOP_USER_LOGOFF"}, {1011, "USER_CONNECTED"},
                         {1031, "WTS_SESSION_REMOTE_CONTROL"}, {1032, "UNKNOWN"}, {0, "UNKNOWN"}};
  for (const Case& c : entity) EXPECT_STREQ(authEntityEventName(c.code), c.name) << c.code;
}

TEST(AuthEventNamesTest, EveryCodeHasItsOwnName) {
  for (uint32_t a = 1; a < kAuthEventCodeCount; ++a)
    for (uint32_t b = a + 1; b < kAuthEventCodeCount; ++b)
      EXPECT_STRNE(authEventName(a), authEventName(b)) << a << " " << b;
}

TEST(AuthEventPayloadTest, SizesFromTheTableAndThePayload) {
  uint8_t message[16] = {};
  const uint32_t body = 200;
  std::memcpy(message, &body, 4);
  uint8_t prompt[28] = {};
  const uint32_t data = 12;
  std::memcpy(prompt + 24, &data, 4);
  uint8_t reply[12] = {};
  const uint32_t total = 64;
  std::memcpy(reply + 4, &total, 4);
  uint8_t eap[4] = {2, 1, 0x30, 0};
  uint8_t sign[8] = {};
  const uint32_t signLength = 32;
  std::memcpy(sign + 4, &signLength, 4);
  uint8_t verify[12] = {};
  const uint32_t a = 64, b = 100;
  std::memcpy(verify + 4, &a, 4);
  std::memcpy(verify + 8, &b, 4);
  uint8_t key[4] = {16, 0, 0, 0};
  struct Case {
    AuthEventCode code;
    const void* payload;
    uint32_t size;
  };
  const Case cases[] = {
      {AuthEventCode::UNKNOWN, message, 0},
      {AuthEventCode::CHILD_DISCONNECTED, message, 0},
      {AuthEventCode::INIT_ACTION, nullptr, 0},
      {AuthEventCode::INIT_ACTION, message, 4},
      {AuthEventCode::ENTITY_REJECTED, nullptr, 0},
      {AuthEventCode::ENTITY_REJECTED, message, 28},
      {AuthEventCode::ERROR, nullptr, 28},
      {AuthEventCode::BINDING, nullptr, 8},
      {AuthEventCode::RX_MESSAGE, message, 210},
      {AuthEventCode::RX_MESSAGE, nullptr, 0},
      {AuthEventCode::NTLM_CHALLENGE, message, 210},
      {AuthEventCode::OTP_DIALOG_CREDS, prompt, 40},
      {AuthEventCode::ZANSERV_READY, reply, 64},
      {AuthEventCode::SEND_EAP_PACKET, eap, 0x30},
      {AuthEventCode::MAKE_SIGNATURE, sign, 40},
      {AuthEventCode::VERIFY_SIGNATURE, verify, 176},
      {AuthEventCode::CLNT_SIDE_ACCEPTED, key, 20},
      {AuthEventCode::MSG_DELIVERY_STATUS, nullptr, 24},
      {AuthEventCode::USER_AT_DESKTOP, nullptr, 4},
      {AuthEventCode::RX_FRAME, nullptr, sizeof(AuthRxFrameDescriptor)},
      {AuthEventCode::TX_FRAME, nullptr, sizeof(AuthTxFrameDescriptor)},
      {AuthEventCode::SECURID_PAP_CHALLENGE, message, 0},
      {AuthEventCode::MAX, message, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(authEventPayloadSize(static_cast<uint32_t>(c.code), c.payload), c.size)
        << authEventName(static_cast<uint32_t>(c.code)) << (c.payload ? "" : " without payload");
  EXPECT_EQ(authEventPayloadSize(500, message), 0u);
  EXPECT_EQ(authEntityEventPayloadSize(1002), 4u);
  EXPECT_EQ(authEntityEventPayloadSize(1005), 8u);
  EXPECT_EQ(authEntityEventPayloadSize(1011), 8u);
  EXPECT_EQ(authEntityEventPayloadSize(1012), 0u);
}

class AuthEventRecordTest : public krv::testing::EngineTest {};

TEST_F(AuthEventRecordTest, RecordsCarryTheirPayloadAndCopiesAreOwned) {
  uint8_t message[14] = {4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 9, 9, 9, 9};
  AuthEventRecord* r = authMakeEventRecord(static_cast<uint32_t>(AuthEventCode::RX_MESSAGE), 7, message);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, kAuthRecordEvent);
  EXPECT_EQ(r->flags, 0u);
  EXPECT_EQ(r->payloadLength, 14u);
  EXPECT_EQ(std::memcmp(r->payload(), message, 14), 0);
  r->flags = kAuthRecordForeign;
  AuthEventRecord* copy = authCopyEventRecord(r);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->flags, 0u);
  EXPECT_EQ(copy->code, r->code);
  EXPECT_EQ(copy->id, 7u);
  EXPECT_EQ(std::memcmp(copy->payload(), message, 14), 0);
  authFreeEventRecord(copy);
  authFreeEventRecord(r);
  const uint32_t uid = 1000;
  AuthEventRecord* e = authMakeEntityEventRecord(1002, 0xFFFFFFFFu, &uid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, kAuthRecordEntityEvent);
  EXPECT_EQ(e->payloadLength, 4u);
  authFreeEventRecord(e);
}

TEST(AuthEngineEventTableTest, WellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::auth::kAuthEngineEvents));
}

}  // namespace auth_events_test
