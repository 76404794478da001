// Prompts arrive on engine threads while the application's answers and
// cancels arrive on the service queue: every answer reaches the engine at most
// once per request, and nothing pending survives the last answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/engine/prompt_bridge.h"
#include "extension/prompts/auth_prompt_bridge.h"
#include "session/extension_state/vpn_extension_info.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_extension_services.h"

namespace prompt_bridge_concurrency_test {

using Bytes = std::vector<uint8_t>;

Bytes userNamePrompt(uint32_t entity) {
  Bytes r(556, 0);
  const AuthPromptRecord head{30, 16, 0x4031967, entity, 0, 0, 528};
  std::memcpy(r.data(), &head, sizeof head);
  return r;
}

TEST(PromptBridgeConcurrency, RequestsRaceAnswersAndCancels) {
  krv::testing::ConfigTestEnv env;
  krv::testing::FakeExtensionServices services;
  VpnExtensionInfo::resetForTesting();
  std::atomic<uint32_t> requests{0}, dispatched{0};
  krv::setAuthPromptDispatcher([&](const uint8_t* record, uint32_t length) {
    EXPECT_GE(length, sizeof(AuthPromptRecord));
    uint32_t entity;
    std::memcpy(&entity, record + 12, 4);
    EXPECT_LT(entity, 400u);
    dispatched.fetch_add(1);
    return kStatusSuccess;
  });
  std::thread engine([&] {
    for (uint32_t i = 0; i < 400; ++i) {
      const Bytes r = userNamePrompt(i);
      if (krv::handleAuthPromptRequest(reinterpret_cast<const AuthPromptRecord*>(r.data())) == kStatusSuccess)
        requests.fetch_add(1);
    }
  });
  std::thread app([&] {
    for (int i = 0; i < 400; ++i) {
      void* pending = VpnExtensionInfo::getPendingAuthRequest();
      if (i % 3 == 0)
        krv::handleAuthPromptCancel(pending);
      else
        (void)krv::handleAuthPromptResponse(pending, {{"AuthName", "x"}});
    }
  });
  engine.join();
  app.join();
  krv::handleAuthPromptCancel(VpnExtensionInfo::getPendingAuthRequest());
  EXPECT_EQ(requests.load(), 400u);
  EXPECT_LE(dispatched.load(), 400u) << "at most one answer per request";
  EXPECT_GE(dispatched.load(), 1u);
  EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), nullptr);
  krv::setAuthPromptDispatcher(nullptr);
  VpnExtensionInfo::resetForTesting();
}

}  // namespace prompt_bridge_concurrency_test
