// Two threads complete the two disconnects of one flow at the same time:
// exactly one of them is told to finish it, however they interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proxy/local/paired_socket_state.h"

namespace paired_socket_race_test {

using namespace vpn::proxy::local;

TEST(PairedSocketRace, TheTwoDisconnectCompletionsFinishTheFlowExactlyOnce) {
  constexpr int kIterations = 4000;
  for (int i = 0; i < kIterations; ++i) {
    PairedSocketState pair;
    pair.recvState = Disconnecting;
    pair.sendState = Disconnecting;
    std::atomic<int> ready{0};
    bool localFinish = false, remoteFinish = false;
    auto complete = [&](uint32_t event, bool* finish) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      EXPECT_NE(handlePairedEvent(pair, 1, event, finish), 0u);
    };
    std::thread a(complete, PairedLocalDisconnectComplete, &localFinish);
    std::thread b(complete, PairedRemoteDisconnectComplete, &remoteFinish);
    a.join();
    b.join();
    ASSERT_EQ(int(localFinish) + int(remoteFinish), 1) << "iteration " << i;
    ASSERT_EQ(pair.recvState.load(), Disconnected);
    ASSERT_EQ(pair.sendState.load(), Disconnected);
  }
}

TEST(PairedSocketRace, ResetsRacingADisconnectCompletionFinishTheFlowExactlyOnce) {
  constexpr int kIterations = 4000;
  for (int i = 0; i < kIterations; ++i) {
    PairedSocketState pair;
    pair.recvState = Established;
    pair.sendState = Disconnecting;
    std::atomic<int> ready{0};
    bool f1 = false, f2 = false, f3 = false;
    auto fire = [&](uint32_t event, bool* finish) {
      ready.fetch_add(1);
      while (ready.load() < 3) {
      }
      handlePairedEvent(pair, 1, event, finish);
    };
    std::thread a(fire, PairedLocalDisconnectComplete, &f1);
    std::thread b(fire, PairedRemoteReset, &f2);
    std::thread c(fire, PairedShutdown, &f3);
    a.join();
    b.join();
    c.join();
    ASSERT_EQ(int(f1) + int(f2) + int(f3), 1) << "iteration " << i;
  }
}

}  // namespace paired_socket_race_test
