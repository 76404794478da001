#include "auth/engine/prompt_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/prompt_events.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"

namespace prompt_bridge_test {

using Bytes = std::vector<uint8_t>;

// Drops the table's own events: the bridge is under test.
class QuietOutlet final : public AuthEntityOutlet {
 public:
  void postEvent(uint32_t, uint32_t, uint32_t, const void*, bool) override {}
  void postConnectionState(bool, bool, uint32_t) override {}
  void schedulePolicyEvaluation() override {}
  void sendPromptRecord(const uint8_t* record, uint32_t length, uint32_t entity) override {
    if (length >= sizeof(AuthPromptRecord))
      authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record), entity, nullptr);
  }
  void sendRawPrompt(uint16_t kind, uint64_t length, const uint8_t* data, uint32_t entity) override {
    authSendRawPrompt(kind, length, data, entity);
  }
};

Bytes record(uint32_t type, uint32_t pendingKind, uint32_t binding, uint32_t entity, Bytes data = {}) {
  Bytes r(sizeof(AuthPromptRecord));
  const AuthPromptRecord head{type, pendingKind, binding, entity, 7, 0, static_cast<uint32_t>(data.size())};
  std::memcpy(r.data(), &head, sizeof head);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}
const AuthPromptRecord* asRecord(const Bytes& b) { return reinterpret_cast<const AuthPromptRecord*>(b.data()); }
Bytes word(uint32_t w) { return Bytes{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), 0, 0}; }

class PromptBridgeTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void SetUp() override {
    AuthEngineTest::SetUp();
    config_.profile->set("corp");
    ASSERT_EQ(table_.authEntityTableInit(), kStatusSuccess);
    authPromptBridgeSetTable(&table_);
    authPromptBridgeReset();
    entity_ = table_.authEntityCreate(1000, u"alice", kAuthPresenceAtTray);
  }
  void TearDown() override {
    authPromptBridgeReset();
    authPromptBridgeSetTable(nullptr);
    table_.authEntityTableShutdown();
    AuthEngineTest::TearDown();
  }
  Status send(uint32_t type, uint32_t kind, uint32_t binding = kAuthEntityAllBindings) {
    const Bytes r = record(type, kind, binding, entity_);
    return authRequestPrompt(asRecord(r), entity_, nullptr);
  }
  size_t shown() { return session_.notifications().size(); }
  bool logged(uint32_t binding, const std::string& event) {
    for (const auto& l : auth_engine_fixture::machineLog())
      if (l == "binding " + std::to_string(binding) + " " + event) return true;
    return false;
  }

  krv::testing::ConfigTestEnv config_;
  krv::testing::FakeSessionCore session_;
  QuietOutlet outlet_;
  AuthEntityTable table_{&outlet_};
  uint32_t entity_ = 0;
};

TEST_F(PromptBridgeTest, OnePendingPromptPerEntity) {
  ASSERT_EQ(send(12, 16), kStatusSuccess);
  ASSERT_EQ(shown(), 1u);
  EXPECT_EQ(session_.notifications()[0].first, kAuthPromptNotifyKind);
  EXPECT_EQ(session_.notifications()[0].second.size(), sizeof(AuthPromptRecord));
  EXPECT_EQ(asRecord(session_.notifications()[0].second)->reserved0, 0u);  // cleared on the way out
  EXPECT_EQ(table_.authEntityGetPendingPrompts(entity_), 16u);
  EXPECT_EQ(send(12, 16), kAuthPromptBusy);
  EXPECT_EQ(send(12, 1), kAuthPromptBusy);  // a lower kind waits too
  EXPECT_EQ(send(12, 64), kStatusSuccess);  // a higher one replaces it
  EXPECT_EQ(send(17, 128), kStatusSuccess);  // its withdrawal
  EXPECT_EQ(table_.authEntityGetPendingPrompts(entity_), 0u);
  EXPECT_EQ(send(17, 128), kStatusSuccess);  // nothing pending: nothing sent
  EXPECT_EQ(shown(), 3u);
  EXPECT_EQ(send(3, 0), kStatusSuccess);     // no bookkeeping
  EXPECT_EQ(table_.authEntityGetPendingPrompts(entity_), 0u);
}

TEST_F(PromptBridgeTest, UnroutedOrRefusedPromptUndoesTheMask) {
  // Logging off: no session to show the prompt in.
  ASSERT_EQ(table_.authEntitySetPresence(entity_, kAuthPresenceLoggingOff), kStatusSuccess);
  EXPECT_EQ(send(12, 16), kAuthPromptNoSession);
  EXPECT_EQ(table_.authEntityGetPendingPrompts(entity_), 0u);
  ASSERT_EQ(table_.authEntitySetPresence(entity_, kAuthPresenceAtTray), kStatusSuccess);
  EXPECT_EQ(send(12, 16), kStatusSuccess);  // not refused as busy
  // The notifier refuses: the previous mask comes back.
  session_.onNotify = [](uint32_t, uint32_t, const void*) { return kStatusFail; };
  EXPECT_EQ(send(12, 64), kStatusFail);
  EXPECT_EQ(table_.authEntityGetPendingPrompts(entity_), 16u);
}

TEST_F(PromptBridgeTest, PromptsWaitForTheTrayInOrder) {
  const uint32_t late = table_.authEntityCreate(2000, u"bob", kAuthPresenceAtDesktop);
  for (uint32_t i = 0; i < 10; ++i) {
    const Bytes r = record(30 + (i % 2), 0, kAuthEntityAllBindings, late, word(i));
    ASSERT_EQ(authRequestPrompt(asRecord(r), late, nullptr), kStatusSuccess);
  }
  EXPECT_EQ(shown(), 0u);
  // The eleventh finds the queue full and goes out at once (route 2).
  const Bytes eleventh = record(30, 0, kAuthEntityAllBindings, late, word(10));
  EXPECT_EQ(authRequestPrompt(asRecord(eleventh), late, nullptr), kStatusSuccess);
  EXPECT_EQ(shown(), 1u);
  table_.authEntityOnUserAtTray(2000);
  const auto n = session_.notifications();
  ASSERT_EQ(n.size(), 11u);
  for (uint32_t i = 0; i < 10; ++i) {
    uint32_t w = 0;
    std::memcpy(&w, n[1 + i].second.data() + sizeof(AuthPromptRecord), 4);
    EXPECT_EQ(w, i);
  }
}

TEST_F(PromptBridgeTest, AnswersBecomeEventsOfTheWaitingBinding) {
  const uint32_t b = newBinding();
  ASSERT_EQ(send(12, 16, b), kStatusSuccess);
  const Bytes answer = record(12, 16, b, entity_, word(static_cast<uint32_t>(AuthEventCode::TESSARU_DIALOG_CREDS)));
  EXPECT_EQ(authPromptResponseDispatch(answer.data(), static_cast<uint32_t>(answer.size())), kStatusSuccess);
  drain();
  EXPECT_TRUE(logged(b, "TESSARU_DIALOG_CREDS"));
  // Answered once: the same answer again is dropped.
  EXPECT_EQ(authPromptResponseDispatch(answer.data(), static_cast<uint32_t>(answer.size())), kStatusFail);
  // Type 24: the user disconnected from the pending prompt.
  ASSERT_EQ(send(23, 64, b), kStatusSuccess);
  const Bytes disconnect = record(24, 0, b, entity_);
  EXPECT_EQ(authPromptResponseDispatch(disconnect.data(), static_cast<uint32_t>(disconnect.size())), kStatusSuccess);
  drain();
  EXPECT_TRUE(logged(b, "DLG_USER_DISCONNECT"));
}

TEST_F(PromptBridgeTest, InvalidAnswersAreDroppedWithAWarning) {
  const uint32_t b = newBinding();
  ASSERT_EQ(send(12, 16, b), kStatusSuccess);
  const uint32_t creds = static_cast<uint32_t>(AuthEventCode::TESSARU_DIALOG_CREDS);
  struct Case {
    const char* name;
    Bytes answer;
  };
  Bytes truncated = record(12, 16, b, entity_, word(creds));
  truncated.resize(truncated.size() - 2);  // data length says 4, 2 bytes given
  const Case cases[] = {
      {"event not allowed for the type", record(12, 16, b, entity_, word(static_cast<uint32_t>(AuthEventCode::UNBIND)))},
      {"no data word", record(12, 16, b, entity_)},
      {"other binding", record(12, 16, b + 1, entity_, word(creds))},
      {"other entity", record(12, 16, b, entity_ + 1, word(creds))},
      {"unknown type", record(99, 16, b, entity_, word(creds))},
      {"truncated", truncated},
      {"shorter than a head", Bytes(10, 0)},
  };
  krv::testing::EventCapture events;
  for (const auto& c : cases)
    EXPECT_EQ(authPromptResponseDispatch(c.answer.data(), static_cast<uint32_t>(c.answer.size())), kStatusFail)
        << c.name;
  EXPECT_EQ(events.count(krv::auth::EV_SSI_PROMPT_ANSWER_DROPPED), std::size(cases));
  drain();
  EXPECT_FALSE(logged(b, "UNBIND"));
  // The real answer still goes through.
  const Bytes good = record(12, 16, b, entity_, word(creds));
  EXPECT_EQ(authPromptResponseDispatch(good.data(), static_cast<uint32_t>(good.size())), kStatusSuccess);
}

}  // namespace prompt_bridge_test
