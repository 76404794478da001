// An entity table's outlet that drops everything: for tests that need a real
// entity table but none of its events, connection states or queued prompts.
#pragma once

#include <cstdint>

#include "client/security/auth_new/engine/auth_entity_table.h"

namespace krv::testing {

class QuietEntityOutlet final : public AuthEntityOutlet {
 public:
  void postEvent(uint32_t, uint32_t, uint32_t, const void*, bool) override {}
  void postConnectionState(bool, bool, uint32_t) override {}
  void schedulePolicyEvaluation() override {}
  void sendPromptRecord(const uint8_t*, uint32_t, uint32_t) override {}
  void sendRawPrompt(uint16_t, uint64_t, const uint8_t*, uint32_t) override {}
};

}  // namespace krv::testing
