// An answer from the host application (prompt record head and data) through
// the prompt bridge's dispatch, with one prompt pending for entity 0 so that
// answers get past the matching. Byte 0 of the input picks the binding the
// prompt waits for.
#include <cstdint>
#include <vector>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/prompt_bridge.h"
#include "tests/fixtures/quiet_entity_outlet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static krv::testing::QuietEntityOutlet outlet;
  static AuthEntityTable table(&outlet);
  static bool ready = [] {
    table.authEntityTableInit();
    authPromptBridgeSetTable(&table);
    table.authEntityCreate(1000, u"user", kAuthPresenceAtTray);
    return true;
  }();
  (void)ready;
  authPromptBridgeReset();
  table.authEntityRestorePendingPrompts(0, 0);
  const AuthPromptRecord prompt{12, 16, data[0] % 2 ? 0x4031966u : 0x4031967u, 0, 0, 0, 0};
  authRequestPrompt(&prompt, 0, nullptr);  // no session core: not shown, so the prompt is not pending
  std::vector<uint8_t> answer(data + 1, data + size);
  authPromptResponseDispatch(answer.data(), static_cast<uint32_t>(answer.size()));
  return 0;
}
