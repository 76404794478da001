#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "auth/supplicant/eap_layer.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "tests/fixtures/config_test_env.h"

namespace eap_r3_thread_test {

std::atomic<int> gReleased{0};
void countedRelease(void* data) {
  gReleased.fetch_add(1, std::memory_order_relaxed);
  std::free(data);
}

std::vector<uint8_t> threadTestConfig() {
  // {format 1, total, user 2 units, domain 0, password 1, "j", ""}
  std::vector<uint8_t> b(26, 0);
  const uint32_t head[5] = {1, 26, 2, 0, 1};
  std::memcpy(b.data(), head, sizeof head);
  b[20] = 'j';
  return b;
}

bool threadTestSend(uint32_t, const uint8_t*) { return true; }
Status threadTestComplete(uint32_t, Status, const EapKeyMaterial*) { return kStatusSuccess; }
Status threadTestPrompt(uint32_t, uint8_t*) { return kStatusSuccess; }
const EapPeerOutbound kThreadTestOutbound{threadTestSend, threadTestComplete, threadTestPrompt};

class EapR3ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gReleased = 0;
    eapPeerSetOutbound(&kThreadTestOutbound);
    ASSERT_EQ(eapPeerInitialize(), kStatusSuccess);
    ASSERT_EQ(eapR3Start(), kStatusSuccess);
  }
  void TearDown() override {
    eapR3Shutdown();
    eapR3Cleanup();
    eapPeerSetOutbound(nullptr);
  }
  krv::testing::ConfigTestEnv config;
};

// Posters racing the drain: every event's data is released exactly once,
// whether its event ran, found no session, or was refused after the stop.
TEST_F(EapR3ThreadTest, PostsRacingTheDrainAndTheStop) {
  const std::vector<uint8_t> config = threadTestConfig();
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (uint32_t t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (uint32_t i = 0; i < 250; ++i) {
        const uint32_t handle = 1 + t * 1000 + i;
        EAPPeerStateMachine::OpenSession(handle, 1, config.data(), config.size());
        auto* data = static_cast<uint8_t*>(std::malloc(8));
        const uint8_t request[8] = {1, 1, 0, 5, 1, 0, 0, 0};
        std::memcpy(data, request, 8);
        if (succeeded(EAPPeerStateMachine::PostEvent(kEapPeerRequestIn, handle, data, countedRelease))) {
          accepted.fetch_add(1);
        } else {
          refused.fetch_add(1);
          std::free(data);  // a refused post leaves the data with its owner
        }
        EAPPeerStateMachine::CloseSession(handle);
      }
    });
  }
  std::thread stopper([&] {
    while (accepted.load() + refused.load() < 500) std::this_thread::yield();
    eapR3Shutdown();
  });
  for (auto& p : posters) p.join();
  stopper.join();
  eapR3Cleanup();
  EXPECT_EQ(accepted.load() + refused.load(), 1000);
  EXPECT_EQ(gReleased.load(), accepted.load());
  EXPECT_EQ(EAPPeerStateMachine::SessionCount(), 0u);
}

TEST_F(EapR3ThreadTest, ThousandSessionsOpenedAndClosed) {
  const std::vector<uint8_t> config = threadTestConfig();
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (uint32_t i = 0; i < 250; ++i) {
        const uint32_t handle = 0x100000 + t * 1000 + i;
        ASSERT_EQ(EAPPeerStateMachine::OpenSession(handle, 1, config.data(), config.size()), kStatusSuccess);
        const uint8_t identity[5] = {1, 1, 0, 5, 1};
        ASSERT_EQ(EAPPeerStateMachine::PacketIn(handle, identity, sizeof identity), kStatusSuccess);
        ASSERT_EQ(EAPPeerStateMachine::CloseSession(handle), kStatusSuccess);
      }
    });
  }
  for (auto& w : workers) w.join();
  eapR3Shutdown();  // runs what is queued
  EXPECT_EQ(EAPPeerStateMachine::SessionCount(), 0u);
  EXPECT_EQ(EAPPeerStateMachine::CloseSession(1), kStatusFail);  // stopped: refused
}

}  // namespace eap_r3_thread_test
