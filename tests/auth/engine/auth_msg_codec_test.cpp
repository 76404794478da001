// The message codec: parsing limits, building, the outgoing queue, the
// reception rules and the parameter-block grammar.
#include "auth/engine/auth_msg_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/heap.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/auth/engine/frame_test_support.h"
#include "tests/fixtures/engine_test.h"

namespace auth_msg_codec_test {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t code(AuthEventCode c) { return static_cast<uint32_t>(c); }

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
// An attribute of `length` bytes (value zero unless given).
Bytes attr(uint16_t type, uint16_t length, Bytes value = {}) {
  Bytes a;
  put16(a, type);
  put16(a, length);
  value.resize(length >= 4 ? length - 4 : 0);
  a.insert(a.end(), value.begin(), value.end());
  return a;
}
// A body: the 4-byte head and the attributes.
Bytes body(const std::vector<Bytes>& attributes, Bytes trailing = {}) {
  Bytes b(4, 0);
  for (const Bytes& a : attributes) b.insert(b.end(), a.begin(), a.end());
  b.insert(b.end(), trailing.begin(), trailing.end());
  return b;
}
// A whole incoming message: body length, delivery value, delivery byte, 0, body.
Bytes incoming(const Bytes& bodyBytes) {
  Bytes m;
  put32(m, static_cast<uint32_t>(bodyBytes.size()));
  put32(m, 1);
  m.push_back(0);
  m.push_back(0);
  m.insert(m.end(), bodyBytes.begin(), bodyBytes.end());
  return m;
}
Bytes status(uint16_t value, uint32_t serverCode = 0) {
  Bytes v;
  put16(v, value);
  put32(v, serverCode);
  put32(v, 0);
  return attr(8, 14, v);
}

class AuthMsgParseTest : public krv::testing::EngineTest {};

TEST_F(AuthMsgParseTest, BodyLimits) {
  struct Case {
    const char* what;
    Bytes bytes;
    Status result;
    int attributes;
  };
  std::vector<Bytes> eighteen(18, attr(42, 4)), nineteen(19, attr(42, 4));
  const Case cases[] = {
      {"head only", body({}), kStatusAuthBadMessage, 0},
      {"five bytes", body({}, {1}), kStatusSuccess, 0},
      {"seven bytes", body({}, {1, 2, 3}), kStatusSuccess, 0},
      {"18 attributes", body(eighteen), kStatusSuccess, 18},
      {"19 attributes", body(nineteen), kStatusAuthBadMessage, 18},
      {"type 19 shorter than its minimum", body({attr(19, 8)}), kStatusAuthBadMessage, 0},
      {"type 19 at its minimum", body({attr(19, 10)}), kStatusSuccess, 1},
      {"three trailing bytes", body({attr(42, 4)}, {9, 9, 9}), kStatusSuccess, 1},
      {"length past the end", body({attr(42, 4)}, {42, 0, 9, 0, 1}), kStatusAuthBadMessage, 1},
      {"length below 4", body({attr(42, 4)}, {42, 0, 2, 0}), kStatusAuthBadMessage, 1},
      {"end marker stops the walk", body({attr(42, 4), attr(0, 4), attr(19, 2)}), kStatusSuccess, 1},
      {"short type 19 after a good one", body({attr(16, 8), attr(19, 9)}), kStatusAuthBadMessage, 1},
  };
  for (const Case& c : cases) {
    Bytes b = c.bytes;
    AuthMsgAttrTable table;
    EXPECT_EQ(authMsgParseBody(1, b.data(), static_cast<uint32_t>(b.size()), table, false), c.result) << c.what;
    int n = 0;
    while (n < 18 && table.slots[n]) ++n;
    EXPECT_EQ(n, c.attributes) << c.what;
  }
  // A message whose length field claims more than the buffer holds.
  Bytes m = incoming(body({attr(42, 4)}));
  m[0] = 200;
  AuthMsgAttrTable table;
  EXPECT_EQ(authMsgParse(1, m.data(), static_cast<uint32_t>(m.size()), table, true), kStatusAuthBadMessage);
}

TEST(AuthMsgTablesTest, MinimumLengthsAndTraceIds) {
  const std::pair<uint32_t, uint32_t> minima[] = {{2, 6},     {8, 14},      {16, 8},   {19, 10},   {39, 9},
                                                   {53, 32},   {0x303, 13},  {0x402, 18}, {0x81A, 32}, {0x5004, 8},
                                                   {0x3003, 4}, {7, 4},      {1234, 4}};
  for (auto [type, minimum] : minima) EXPECT_EQ(authAttrMinLength(type), minimum) << type;
  const std::pair<uint32_t, uint32_t> traces[] = {{1, 2901},      {19, 2919},     {22, 2935},   {27, 2949},
                                                  {34, 2958},     {44, 2969},     {60, 2986},   {64, 2996},
                                                  {69, 3002},     {0x304, 3005},  {0x415, 2934}, {0x81B, 2944},
                                                  {0x8015, 2953}, {0x6002, 2997}, {5, 2900}};
  for (auto [type, id] : traces) EXPECT_EQ(authAttrTraceId(type), id) << type;
  const std::pair<uint32_t, uint32_t> masks[] = {{0, 3300}, {3, 3302}, {5, 3301}, {1, 3303},    {2, 3305},
                                                 {8, 3304}, {32, 3306}, {64, 3307}, {128, 3311}, {256, 3313},
                                                 {4096, 3310}, {16, 3309}};
  for (auto [mask, id] : masks) EXPECT_EQ(authUserAuthTypeTraceId(mask), id) << mask;
}

TEST(AuthMsgRulesTest, OneEventByRuleOrder) {
  using P = AuthMsgVerdict::Payload;
  struct Case {
    const char* what;
    std::vector<Bytes> attributes;
    uint32_t behaviour;
    AuthEventCode event;
    P payload;
  };
  const Case cases[] = {
      {"EAP packet before a status", {status(3), attr(0x1003, 14)}, 1, AuthEventCode::EAP_PACKET, P::Message},
      {"status before a challenge", {attr(3, 6), status(2)}, 1, AuthEventCode::ERROR, P::Status},
      {"hello refused before a challenge", {attr(3, 6), attr(34, 16)}, 1, AuthEventCode::HELLO_NAK, P::Message},
      {"challenge NTLM", {attr(3, 6)}, 1, AuthEventCode::NTLM_CHALLENGE, P::Message},
      {"challenge SAML", {attr(0x5003, 14)}, 1, AuthEventCode::SAML_CHALLENGE, P::Message},
      {"challenge implicit", {attr(0x3003, 4)}, 1, AuthEventCode::IMA_CHALLENGE, P::Message},
      {"challenge SecurID prompt", {attr(0x81A, 32)}, 1, AuthEventCode::SECURID_PROMPT_CHALLENGE, P::Message},
      {"challenge SecurID", {attr(0x803, 6)}, 1, AuthEventCode::SECURID_PAP_CHALLENGE, P::None},
      {"challenge LEAP", {attr(0x403, 18)}, 1, AuthEventCode::LEAP_CHALLENGE, P::Message},
      {"challenge OIDC", {attr(0x303, 13)}, 1, AuthEventCode::OIDC_CHALLENGE, P::Message},
      {"challenge other", {attr(0x703, 4)}, 1, AuthEventCode::UNKNOWN_CHALLENGE, P::None},
      {"accept LEAP", {attr(0x414, 6)}, 1, AuthEventCode::LEAP_ACCEPT, P::Message},
      {"accept implicit", {attr(0x3014, 4)}, 1, AuthEventCode::IMA_ACCEPT, P::Message},
      {"accept other", {attr(0x714, 4)}, 1, AuthEventCode::UNKNOWN_ACCEPT, P::None},
      {"pending certificate before parameters", {attr(1, 10), attr(62, 4)}, 1, AuthEventCode::PENDING_CERT_REQUEST,
       P::Message},
      {"server parameters", {attr(1, 10)}, 1, AuthEventCode::HANDLE_SVR_PARAMS, P::Message},
      {"continuity", {attr(35, 6)}, 1, AuthEventCode::CONTINUITY_SIG, P::Message},
      {"continuity ack", {attr(36, 4)}, 1, AuthEventCode::CONTINUITY_ACK, P::None},
      {"finished signature", {attr(60, 6)}, 1, AuthEventCode::KEYX_FINISHED_SIG, P::Message},
      {"mode", {attr(33, 8)}, 1, AuthEventCode::AUTH_MODE, P::Message},
      {"re-authentication", {attr(39, 9)}, 1, AuthEventCode::REAUTH_REQUEST, P::Message},
      {"in range", {attr(42, 4)}, 1, AuthEventCode::IN_RANGE_TEST, P::None},
      {"block", {attr(41, 4)}, 1, AuthEventCode::BLOCK_IO, P::None},
      {"refresh", {attr(66, 6)}, 1, AuthEventCode::FAST_RECONNECT_REFRESH, P::Message},
      {"nothing known", {attr(43, 4)}, 1, AuthEventCode::UNKNOWN, P::None},
      {"status 1", {status(1)}, 1, AuthEventCode::UNKNOWN, P::None},
      {"status 3, behaviour 2", {status(3)}, 2, AuthEventCode::ENTITY_REJECTED, P::Status},
      {"status 3, behaviour 1", {status(3)}, 1, AuthEventCode::ERROR, P::Status},
      {"status 4", {status(4)}, 1, AuthEventCode::NTLM_PASS_EXPIRED_CHANGE_USER, P::None},
      {"status 6", {status(6)}, 1, AuthEventCode::NTLM_PASS_EXPIRED_CHANGE_ALLOWED, P::None},
      {"status 7", {status(7)}, 1, AuthEventCode::NTLM_PASS_CHANGE_SUCCESSFUL, P::None},
      {"status 8", {status(8)}, 1, AuthEventCode::NTLM_PASS_CHANGE_RESTRICTION, P::None},
      {"status 9", {status(9)}, 1, AuthEventCode::NTLM_PASS_WRONG_PASSWORD, P::None},
      {"status 0, genuine rejection", {status(0, 5)}, 1, AuthEventCode::ENTITY_REJECTED, P::Status},
      {"status 0, server failure", {status(0, 1311)}, 1, AuthEventCode::ERROR, P::Status},
  };
  for (const Case& c : cases) {
    Bytes b = body(c.attributes);
    AuthMsgAttrTable table;
    ASSERT_EQ(authMsgParseBody(1, b.data(), static_cast<uint32_t>(b.size()), table, false), kStatusSuccess) << c.what;
    const AuthMsgVerdict v = authMsgSelectEvent(table, c.behaviour, 1);
    EXPECT_EQ(v.event, code(c.event)) << c.what;
    if (v.event) {
      EXPECT_EQ(v.payload, c.payload) << c.what;
    }
  }
}

TEST(AuthMsgRulesTest, StatusTable) {
  struct Case {
    uint16_t value;
    uint32_t serverCode, behaviour, event, status, reason, flag;
  };
  const Case cases[] = {
      {0, 1311, 1, code(AuthEventCode::ERROR), 0x80070006, 51, 0},
      {0, 1311, 2, code(AuthEventCode::ENTITY_REJECTED), 0x80070001, 0, 0},
      {2, 0, 1, code(AuthEventCode::ERROR), 0x80070003, 0, 0},
      {3, 0, 2, code(AuthEventCode::ENTITY_REJECTED), 0x80070004, 0, 0},
      {5, 0, 1, code(AuthEventCode::ERROR), 0x80070001, 51, 1},
      {5, 0, 2, code(AuthEventCode::ENTITY_REJECTED), 0x80070001, 0, 1},
      {10, 0, 1, code(AuthEventCode::ERROR), 0x80070001, 51, 1},
  };
  for (const Case& c : cases) {
    Bytes b = body({status(c.value, c.serverCode)});
    AuthMsgAttrTable table;
    ASSERT_EQ(authMsgParseBody(1, b.data(), static_cast<uint32_t>(b.size()), table, false), kStatusSuccess);
    const AuthMsgVerdict v = authMsgSelectEvent(table, c.behaviour, 1);
    EXPECT_EQ(v.event, c.event) << c.value << "/" << c.behaviour;
    EXPECT_EQ(v.status.status, c.status) << c.value << "/" << c.behaviour;
    EXPECT_EQ(v.status.reason, c.reason) << c.value << "/" << c.behaviour;
    EXPECT_EQ(v.status.flag, c.flag) << c.value << "/" << c.behaviour;
    EXPECT_EQ(v.status.origin, 558u);
    EXPECT_EQ(v.status.value1, c.serverCode);
    EXPECT_EQ(v.status.entity, 0xFFFFFFFFu);
  }
}

TEST(AuthParamBlockTest, Grammar) {
  // Entry: {u32 type, u16 unchecked, u16 value count, u16 data length, data}.
  auto entry = [](uint32_t type, uint16_t count, Bytes data) {
    Bytes e;
    put32(e, type);
    put16(e, 0);
    put16(e, count);
    put16(e, static_cast<uint16_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
  };
  auto value = [](uint32_t kind, Bytes data) {
    Bytes v;
    put32(v, kind);
    put16(v, static_cast<uint16_t>(data.size()));
    v.insert(v.end(), data.begin(), data.end());
    return v;
  };
  auto block = [](uint16_t version, uint16_t entries, std::vector<Bytes> parts, Bytes trailing = {}) {
    Bytes v;
    put16(v, version);
    put16(v, entries);
    for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
    v.insert(v.end(), trailing.begin(), trailing.end());
    return attr(1, static_cast<uint16_t>(4 + v.size()), v);
  };
  const Bytes text{'a', 0, 0, 0};
  struct Case {
    const char* what;
    Bytes attribute;
    Status result;
  };
  const Case cases[] = {
      {"empty block", block(1, 0, {}), kStatusSuccess},
      {"version 2", block(2, 0, {}), kStatusCheckFailed},
      {"raw entry", block(1, 1, {entry(7, 0, {1, 2, 3})}), kStatusSuccess},
      {"typed values", block(1, 1, {entry(7, 3, [&] {
                                     Bytes d = value(0, {});
                                     Bytes t = value(1, text), n = value(2, {1, 0, 0, 0});
                                     d.insert(d.end(), t.begin(), t.end());
                                     d.insert(d.end(), n.begin(), n.end());
                                     return d;
                                   }())}),
       kStatusSuccess},
      {"kind 0 with data", block(1, 1, {entry(7, 1, value(0, {1, 2}))}), kStatusCheckFailed},
      {"odd text", block(1, 1, {entry(7, 1, value(1, {'a', 0, 0}))}), kStatusCheckFailed},
      {"unterminated text", block(1, 1, {entry(7, 1, value(1, {'a', 0}))}), kStatusCheckFailed},
      {"number of 3 bytes", block(1, 1, {entry(7, 1, value(2, {1, 2, 3}))}), kStatusCheckFailed},
      {"unknown kind unchecked", block(1, 1, {entry(7, 1, value(9, {1}))}), kStatusSuccess},
      {"values short of the data", block(1, 1, {entry(7, 1, [&] {
                                                 Bytes d = value(2, {1, 0, 0, 0});
                                                 d.push_back(0);
                                                 return d;
                                               }())}),
       kStatusCheckFailed},
      {"data past the end", block(1, 1, {[&] {
                                   Bytes e = entry(7, 0, {1, 2, 3});
                                   e[8] = 9;
                                   return e;
                                 }()}),
       kStatusCheckFailed},
      {"entry missing", block(1, 2, {entry(7, 0, {})}), kStatusCheckFailed},
      {"leftover bytes", block(1, 1, {entry(7, 0, {})}, {0, 0}), kStatusCheckFailed},
      {"leftover matching types 5 and 13", block(1, 2, {entry(5, 0, {1}), entry(13, 0, {1, 2, 3})}, {0, 0, 0, 0}),
       kStatusSuccess},
      {"leftover not matching", block(1, 2, {entry(5, 0, {1}), entry(13, 0, {1, 2, 3})}, {0, 0}),
       kStatusCheckFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(authParseParamBlock(c.attribute.data()), c.result) << c.what;
  EXPECT_EQ(authParseParamBlock(nullptr), kStatusInvalidArg);
  const Bytes tooShort = attr(1, 6, {1, 0});
  EXPECT_EQ(authParseParamBlock(tooShort.data()), kStatusCheckFailed);
}

// --- building, sending and receiving on a binding -----------------------------------------

class AuthMsgBindingTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  BndCtx* freshBinding() { return binding(newBinding()); }
  std::vector<uint32_t> queuedCodes() {
    std::vector<uint32_t> codes;
    std::vector<AuthEventRecord*> all;
    AuthEventQueue* q = authQueueCurrent();
    while (AuthEventRecord* r = authQueuePopFront(q)) all.push_back(r);
    for (AuthEventRecord* r : all) {
      codes.push_back(r->code);
      authQueuePushTail(q, r);
    }
    return codes;
  }
};

TEST_F(AuthMsgBindingTest, BuildPadsEncryptedMessagesAndMarksTheKeyAttribute) {
  BndCtx* b = freshBinding();
  Bytes nine = attr(42, 9);
  AuthMsgAttrTable table;
  authMsgAddAttribute(table, nine.data(), 0);
  b->connection->installNewestSession(new frame_test_support::XorSession(1, 0, 16));
  b->connection->activateTxSession();
  b->sessionEncrypted = 1;
  uint8_t* m = nullptr;
  ASSERT_EQ(authMsgBuild(*b, table, &m, 0), kStatusSuccess);
  uint32_t bodyLength;
  std::memcpy(&bodyLength, m, 4);
  EXPECT_EQ(bodyLength, 20u);  // head 4 + 9 + end marker 4 + padding 3
  EXPECT_EQ(m[4], 1u);
  EXPECT_EQ(m[12 + 9], 0u);
  EXPECT_EQ(m[12 + 9 + 2], 4u);  // the end attribute {0, 4}
  heapFree(m);

  b->sessionEncrypted = 0;
  Bytes key = attr(19, 10), other = attr(49, 8);
  for (const auto& [minor, both, head] :
       std::vector<std::tuple<uint16_t, bool, uint32_t>>{{15, false, 19}, {16, false, 0}, {15, true, 49}}) {
    b->setServerSmrVersion(5, minor);
    AuthMsgAttrTable t;
    authMsgAddAttribute(t, key.data(), 0);
    if (both) authMsgAddAttribute(t, other.data(), 0);
    ASSERT_EQ(authMsgBuild(*b, t, &m, 0), kStatusSuccess);
    uint32_t marker;
    std::memcpy(&marker, m + 8, 4);
    EXPECT_EQ(marker, head) << minor << both;
    heapFree(m);
  }
}

TEST_F(AuthMsgBindingTest, SmrVersionGoesOnceUnlessForced) {
  BndCtx* b = freshBinding();
  uint8_t first[8], second[8], forced[8];
  AuthMsgAttrTable t1, t2, t3;
  EXPECT_TRUE(authMsgAddSmrVersion(*b, first, t1));
  EXPECT_EQ(first[0], 16u);
  EXPECT_EQ(first[4], 5u);
  EXPECT_EQ(first[6], 19u);
  EXPECT_FALSE(authMsgAddSmrVersion(*b, second, t2));
  EXPECT_EQ(t2.slots[0], nullptr);
  authMsgAddSmrVersionAlways(*b, forced, t3);
  EXPECT_EQ(t3.slots[0], forced);
}

TEST_F(AuthMsgBindingTest, FifthWaitingMessageIsDroppedWithAnError) {
  BndCtx* b = freshBinding();
  Bytes a = attr(42, 4);
  for (uint32_t id = 1; id <= 6; ++id) {
    AuthMsgAttrTable t;
    authMsgAddAttribute(t, a.data(), 0);
    uint8_t* m = nullptr;
    ASSERT_EQ(authMsgBuild(*b, t, &m, 0), kStatusSuccess);
    const Status s = authMsgSend(*b, m, 40 + id);
    EXPECT_EQ(s, id == 6 ? kStatusSecUnusable : kStatusSuccess) << id;
  }
  for (uint32_t id = 41; id <= 45; ++id) EXPECT_TRUE(authMsgIsPending(*b, id)) << id;
  EXPECT_FALSE(authMsgIsPending(*b, 46));
  // ERROR {0x80070004, 15, origin 524} went to the binding.
  AuthEventQueue* q = authQueueCurrent();
  AuthEventRecord* error = nullptr;
  std::vector<AuthEventRecord*> others;
  while (AuthEventRecord* r = authQueuePopFront(q)) {
    if (r->code == code(AuthEventCode::ERROR)) {
      error = r;
    } else {
      others.push_back(r);
    }
  }
  for (AuthEventRecord* r : others) authQueuePushTail(q, r);
  ASSERT_NE(error, nullptr);
  AuthStatusRecord s;
  std::memcpy(&s, error->payload(), sizeof s);
  EXPECT_EQ(s.status, 0x80070004u);
  EXPECT_EQ(s.reason, 15u);
  EXPECT_EQ(s.origin, 524u);
  authFreeEventRecord(error);
  // The message in flight is the tunnel's until its frame takes it.
  b->connection->bufferHeld = 1;
}

TEST_F(AuthMsgBindingTest, RefusedHandOverPostsErrorAndDropsTheMessage) {
  BndCtx* b = freshBinding();
  tunnel_.sendStatus = kStatusHvxBadRequest;
  Bytes a = attr(42, 4);
  AuthMsgAttrTable t;
  authMsgAddAttribute(t, a.data(), 0);
  uint8_t* m = nullptr;
  ASSERT_EQ(authMsgBuild(*b, t, &m, 0), kStatusSuccess);
  EXPECT_EQ(authMsgSend(*b, m, 43), kStatusHvxBadRequest);
  EXPECT_FALSE(authMsgIsPending(*b, 43));
  EXPECT_EQ(queuedCodes(), std::vector<uint32_t>{code(AuthEventCode::ERROR)});
}

TEST_F(AuthMsgBindingTest, ContinuityPayloadMessage) {
  BndCtx* b = freshBinding();
  const uint8_t data[3] = {1, 2, 3}, second[2] = {9, 9};
  ASSERT_EQ(authMsgSendWithPayload(*b, data, 3, second, 2), kStatusSuccess);
  const auto sent = tunnel_.sentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(authMsgIsPending(*b, 35));
  const uint8_t* m = sent[0].buffer;
  // SMR version (first message of the binding), then {35, 9, 3, data}, then {54, 8, 2, second}.
  EXPECT_EQ(m[12], 16u);
  EXPECT_EQ(m[20], 35u);
  EXPECT_EQ(m[22], 9u);
  EXPECT_EQ(m[24], 3u);
  EXPECT_EQ(m[26], 1u);
  EXPECT_EQ(m[29], 54u);
  EXPECT_EQ(m[31], 8u);
  b->connection->bufferHeld = 1;  // the tunnel's until its frame takes it
}

TEST_F(AuthMsgBindingTest, ReceptionPostsVersionThenTheSelectedEvent) {
  BndCtx* b = freshBinding();
  Bytes m = incoming(body({attr(16, 8), attr(0x3003, 4)}));
  AuthEventRecord* r = authMakeEventRecord(code(AuthEventCode::RX_MESSAGE), b->bindingIdValue, m.data());
  ASSERT_NE(r, nullptr);
  authMsgReceive(*b, *r);
  authFreeEventRecord(r);
  EXPECT_EQ(queuedCodes(),
            (std::vector<uint32_t>{code(AuthEventCode::PEERS_SMR_VER), code(AuthEventCode::IMA_CHALLENGE)}));
}

TEST_F(AuthMsgBindingTest, UnusableMessagesEndTheMachine) {
  struct Case {
    const char* what;
    Bytes message;
    bool encrypted;
    uint32_t reason, origin;
  };
  const Case cases[] = {
      {"no payload", {}, false, 15, 384},
      {"malformed", incoming(body({attr(19, 8)})), false, 45, 428},
      {"encrypted, head only", incoming(body({})), true, 45, 401},
      {"encrypted, shorter than the tag", incoming(body({}, {1, 2})), true, 45, 412},
      {"encrypted, bad tag", incoming(body({attr(42, 4)}, {0, 0, 0, 0})), true, 45, 412},
  };
  for (const Case& c : cases) {
    BndCtx* b = freshBinding();
    if (c.encrypted) {
      b->connection->installNewestSession(new frame_test_support::XorSession(7, 4));
      b->connection->activateRxSession();
      b->sessionEncrypted = 1;
    }
    AuthEventRecord* r = c.message.empty()
                             ? authMakeEventRecord(code(AuthEventCode::RX_MESSAGE), b->bindingIdValue, nullptr)
                             : authMakeEventRecord(code(AuthEventCode::RX_MESSAGE), b->bindingIdValue,
                                                   c.message.data());
    ASSERT_NE(r, nullptr);
    authMsgReceive(*b, *r);
    authFreeEventRecord(r);
    EXPECT_EQ(b->getErrorReason(), c.reason) << c.what;
    EXPECT_EQ(b->getErrorOrigin(), c.origin) << c.what;
    drain();
  }
}

TEST_F(AuthMsgBindingTest, EncryptedMessageIsOpenedBeforeParsing) {
  BndCtx* b = freshBinding();
  b->connection->installNewestSession(new frame_test_support::XorSession(7, 4));
  b->connection->activateRxSession();
  b->sessionEncrypted = 1;
  Bytes area = attr(42, 4);
  for (auto& x : area) x ^= 7;
  area.insert(area.end(), 4, 7);  // the tag
  Bytes m = incoming(body({}, area));
  AuthEventRecord* r = authMakeEventRecord(code(AuthEventCode::RX_MESSAGE), b->bindingIdValue, m.data());
  authMsgReceive(*b, *r);
  authFreeEventRecord(r);
  EXPECT_EQ(queuedCodes(), std::vector<uint32_t>{code(AuthEventCode::IN_RANGE_TEST)});
}

}  // namespace auth_msg_codec_test
