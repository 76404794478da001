// Roam signals from the roaming table's thread racing the release of their
// connections, and sleep and wake from other threads, while the engine's
// work loop and ticks run: every request completes once, nothing is left
// behind and no connection is touched after its release.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_peer_address.h"
#include "transport/engine/hvx_reachability.h"
#include "transport/engine/hvx_roaming.h"
#include "net/roam/roam_table.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_roaming_concurrency_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

class HvxRoamingConcurrencyTest : public HvxEngineTest {
 protected:
  // An established connection that roams, to a documentation address that
  // never answers.
  uint32_t openRoaming(void** registration) {
    HvxConnection* c = nullptr;
    const uint32_t handle = newConnection(&c);
    onEngine([&] {
      c->usNCState = kHvxStateEstablished;
      c->sPeerAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
      inet_pton(AF_INET, "192.0.2.78", &c->sPeerAddress.m_address.ipv4.addr);
      c->sPeerAddress.m_address.ipv4.port = htons(5008);
      hvxTrackConnection(handle);
      hvxSetAddressList(c, &c->sPeerAddress, 1, false);
      c->usOptions |= kHvxOptionRoaming;
      hvxSetRoaming(c, true);
      *registration = c->pInterfaceRegistration;
    });
    return handle;
  }
  krv::testing::RecordingCompletion keep_{krv::testing::RecordingCompletion::Then::kKeep};
};

TEST_F(HvxRoamingConcurrencyTest, RoamSignalsRaceReleasesAndSleepAndWake) {
  constexpr int kConnections = 4;
  std::vector<uint32_t> handles(kConnections);
  std::vector<void*> registrations(kConnections);
  for (int i = 0; i < kConnections; ++i) handles[i] = openRoaming(&registrations[i]);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // The roaming table's notifier: every event kind, for every connection.
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 400; ++i) {
      const int k = i % kConnections;
      hvxRoamChangeCallback(1 + i % 5, reinterpret_cast<void*>(static_cast<uintptr_t>(handles[k])),
                            static_cast<RoamChangeCallback*>(registrations[k]));
    }
  });
  // Sleep and wake.
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) {
      krv::hvx::hvxSuspendCallback();
      std::this_thread::yield();
      krv::hvx::hvxResumeCallback();
    }
  });
  // Closes, midway.
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int k = 0; k < kConnections; k += 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
      const uint32_t words[4] = {handles[k], kHvxCloseAbort, 9, 0};
      std::memcpy(close->data, words, sizeof words);
      if (krv::hvx::hvxDispatchRequest(close) < 0) pktComplete(close, kStatusHvxBadRequest);
    }
  });
  go = true;
  for (auto& t : threads) t.join();
  settleEngine();
  settleEngine();
  for (int k = 1; k < kConnections; k += 2) {
    RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
    const uint32_t words[4] = {handles[k], kHvxCloseAbort, 9, 0};
    std::memcpy(close->data, words, sizeof words);
    if (krv::hvx::hvxDispatchRequest(close) < 0) pktComplete(close, kStatusHvxBadRequest);
  }
  for (uint32_t h : handles) EXPECT_TRUE(settleRelease(h)) << std::hex << h;
  EXPECT_TRUE(recorder_.eachCompletedOnce());
  EXPECT_EQ(hvxRoamingRegistrations(), 0u) << "every registration ended with its connection";
  session_->pump();
}

}  // namespace hvx_roaming_concurrency_test
