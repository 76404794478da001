// Two or three threads run events of one flow at the same time: exactly one
// of them is told to finish it, however they interleave.
#include <gtest/gtest.h>

#include "proxy/local/paired_socket_state.h"
#include "tests/fixtures/race_rounds.h"

namespace paired_socket_race_test {

using namespace vpn::proxy::local;
using krv::testing::runRaceRounds;

constexpr int kRounds = 4000;

TEST(PairedSocketRace, TheTwoDisconnectCompletionsFinishTheFlowExactlyOnce) {
  PairedSocketState pair;
  bool localFinish = false, remoteFinish = false;
  uint32_t localDone = 0, remoteDone = 0;
  runRaceRounds(
      kRounds,
      [&](int) {
        pair.recvState = Disconnecting;
        pair.sendState = Disconnecting;
        pair.finishClaimed = 0;
      },
      {[&](int) { localDone = handlePairedEvent(pair, 1, PairedLocalDisconnectComplete, &localFinish); },
       [&](int) { remoteDone = handlePairedEvent(pair, 1, PairedRemoteDisconnectComplete, &remoteFinish); }},
      [&](int round) {
        EXPECT_NE(localDone, 0u) << "round " << round;
        EXPECT_NE(remoteDone, 0u) << "round " << round;
        EXPECT_EQ(int(localFinish) + int(remoteFinish), 1) << "round " << round;
        EXPECT_EQ(pair.recvState.load(), Disconnected) << "round " << round;
        EXPECT_EQ(pair.sendState.load(), Disconnected) << "round " << round;
        return !::testing::Test::HasFailure();
      });
}

TEST(PairedSocketRace, ResetsRacingADisconnectCompletionFinishTheFlowExactlyOnce) {
  PairedSocketState pair;
  bool f1 = false, f2 = false, f3 = false;
  runRaceRounds(
      kRounds,
      [&](int) {
        pair.recvState = Established;
        pair.sendState = Disconnecting;
        pair.finishClaimed = 0;
      },
      {[&](int) { handlePairedEvent(pair, 1, PairedLocalDisconnectComplete, &f1); },
       [&](int) { handlePairedEvent(pair, 1, PairedRemoteReset, &f2); },
       [&](int) { handlePairedEvent(pair, 1, PairedShutdown, &f3); }},
      [&](int round) {
        EXPECT_EQ(int(f1) + int(f2) + int(f3), 1) << "round " << round;
        return !::testing::Test::HasFailure();
      });
}

}  // namespace paired_socket_race_test
