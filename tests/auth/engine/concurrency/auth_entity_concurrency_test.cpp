// The entity table from the console-user watcher, the prompt path and the
// timer thread at once (lock order: prompt bridge, table, queue).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/prompt_bridge.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/timer_service_test.h"
#include "config/config_store.h"
#include "config/server_setting_table.h"

namespace auth_entity_concurrency_test {

class CountingOutlet final : public AuthEntityOutlet {
 public:
  void postEvent(uint32_t, uint32_t, uint32_t, const void*, bool) override { ++events; }
  void postConnectionState(bool, bool, uint32_t) override {}
  void schedulePolicyEvaluation() override {}
  void sendPromptRecord(const uint8_t* record, uint32_t length, uint32_t entity) override {
    if (length >= sizeof(AuthPromptRecord))
      authRequestPrompt(reinterpret_cast<const AuthPromptRecord*>(record), entity, nullptr);
  }
  void sendRawPrompt(uint16_t kind, uint64_t length, const uint8_t* data, uint32_t entity) override {
    authSendRawPrompt(kind, length, data, entity);
  }
  std::atomic<uint64_t> events{0};
};

class AuthEntityConcurrencyTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    config_.profile->set("corp");
    krv::configSetCurrentSubkey("current");
    ASSERT_EQ(table_.authEntityTableInit(), kStatusSuccess);
    authPromptBridgeSetTable(&table_);
  }
  void TearDown() override {
    authPromptBridgeSetTable(nullptr);
    authPromptBridgeReset();
    table_.authEntityTableShutdown();
    TimerServiceTest::TearDown();
  }
  krv::testing::ConfigTestEnv config_;
  CountingOutlet outlet_;
  AuthEntityTable table_{&outlet_};
};

TEST_F(AuthEntityConcurrencyTest, MonitorPromptsAndTimersAtOnce) {
  std::atomic<bool> done{false};
  // The console-user watcher: logins, trays, logoffs of a few users.
  std::thread monitor([&] {
    for (uint32_t round = 0; round < 300; ++round) {
      const uint32_t key = 1000 + round % 7;
      table_.authEntityOnUserAtDesktop(key, u"user");
      table_.authEntityOnUserAtTray(key);
      const uint32_t id = table_.authEntityFindByKey(key);
      if (id != kAuthEntityNone) table_.authEntityAttachBinding(id, 0x4031967 + round % 3, 1);
      if (round % 3 == 0) table_.authEntityOnDesktopUserLogoff(key);
      if (round % 5 == 0) table_.authEntityMarkLoggedOff(id);
    }
  });
  // The prompt path: prompts, withdrawals and answers for whoever exists.
  std::thread prompts([&] {
    for (uint32_t round = 0; round < 600; ++round) {
      const uint32_t id = round % 8;
      AuthPromptRecord r{12, (round % 2) ? 16u : 0xFFFFu, 0x4031967, id, 0, 0, 0};
      authRequestPrompt(&r, id, nullptr);
      const uint8_t text[] = {1, 0, 0, 0, 'x', 0, 0, 0};
      authSendRawPrompt(14, sizeof text, text, id);
      std::vector<uint8_t> answer(sizeof(AuthPromptRecord) + 4);
      const AuthPromptRecord head{24, 0, 0x4031967, id, 0, 0, 4};
      std::memcpy(answer.data(), &head, sizeof head);
      authPromptResponseDispatch(answer.data(), static_cast<uint32_t>(answer.size()));
      table_.authEntityPostNotice(0, round, u"status");
    }
  });
  // Credential expiry timers armed and fired on the timer thread.
  std::thread armer([&] {
    while (!done.load()) {
      for (uint32_t id = 0; id < 8; ++id) table_.authEntityArmCredentialExpiry(id);
      std::this_thread::yield();
    }
  });
  for (int step = 0; step < 40; ++step) advanceMs(kAuthEntityCredentialExpiryMs / 4);
  monitor.join();
  prompts.join();
  done = true;
  armer.join();
  advanceMs(kAuthEntityCredentialExpiryMs + 100);
  EXPECT_LE(table_.authEntityUserCount(), 7u);
  EXPECT_GT(outlet_.events.load(), 0u);
}

}  // namespace auth_entity_concurrency_test
