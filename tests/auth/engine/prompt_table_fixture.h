// Binding machine tests with a real entity table behind the prompt bridge:
// the user "alice" (1000, at the tray) is made in SetUp, and the bridge and
// the table are reset in TearDown. Subclasses install their child makers
// after this SetUp.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/prompt_bridge.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/fixtures/quiet_entity_outlet.h"

namespace prompt_table_fixture {

class PromptTableTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    ASSERT_EQ(table_.authEntityTableInit(), kStatusSuccess);
    authPromptBridgeSetTable(&table_);
    authPromptBridgeReset();
    user_ = table_.authEntityCreate(1000, u"alice", kAuthPresenceAtTray);
  }
  void TearDown() override {
    authPromptBridgeReset();
    authPromptBridgeSetTable(nullptr);
    table_.authEntityTableShutdown();
    BindingMachineTest::TearDown();
  }
  // The prompt records sent to the host so far.
  std::vector<std::vector<uint8_t>> prompts() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& [kind, data] : session_.notifications())
      if (kind == kAuthPromptNotifyKind) out.push_back(data);
    return out;
  }
  // The host's answer record of `type` (kind 16) for the binding's user,
  // naming the event; the engine's queue is drained after it.
  void hostAnswers(AuthEventCode event, uint32_t type) {
    std::vector<uint8_t> answer(sizeof(AuthPromptRecord) + 4, 0);
    const AuthPromptRecord head{type, 16, id_, user_, 0, 0, 4};
    std::memcpy(answer.data(), &head, sizeof head);
    const uint32_t word = static_cast<uint32_t>(event);
    std::memcpy(answer.data() + sizeof head, &word, 4);
    ASSERT_EQ(authPromptResponseDispatch(answer.data(), static_cast<uint32_t>(answer.size())), kStatusSuccess);
    drain();
  }

  krv::testing::QuietEntityOutlet outlet_;
  AuthEntityTable table_{&outlet_};
  uint32_t user_ = 0;
};

}  // namespace prompt_table_fixture
