// The gateway ends a connected session with an Abort: the daemon acts on the
// reason's flags. A reason without the hard flag (68, "reconnect soon")
// brings the session back to state 3 on a new connection, with the stored
// credentials and no dialog; a hard reason ends the session unconnected and
// nothing reconnects.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

// The session core's records of a dropped session: its flags and reason, and
// the connection's end with the reason it carried.
constexpr const char* kEventSessionDropped = "10923";
constexpr const char* kEventConnectionEnded = "10406";

class GatewayAbortE2eTest : public TunnelBedE2eTest {
 protected:
  // The number of Syncs the gateway has answered (a new connection each).
  int gatewaySyncs() {
    const std::string answer = gatewayControl("stats");
    const nlohmann::json stats = nlohmann::json::parse(answer, nullptr, false);
    if (!stats.is_object() || !stats.contains("syncs")) return -1;
    return stats["syncs"].get<int>();
  }
  // The connection ends the event log holds with `reason` (the identifier
  // unit's own connection ends with 161 besides).
  size_t endsWithReason(uint32_t reason) {
    size_t n = 0;
    for (const std::string& line : eventLines(eventLogText(), kEventConnectionEnded)) {
      if (line.find("reason " + std::to_string(reason) + " ") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(GatewayAbortE2eTest, ASoftAbortReconnectsToStateThreeWithoutADialog) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs));
  std::unique_ptr<ChildProgram>& gateway = programs.gateway;
  std::unique_ptr<ChildProgram>& daemon = programs.daemon;

  const int syncsBefore = gatewaySyncs();
  ASSERT_GT(syncsBefore, 0);
  ASSERT_EQ(gatewayControl("abort 68"), "ok");


  // The session drops with reason 68, a new connection is opened and the
  // session is connected again, from the stored credentials alone.
  std::string events;
  ASSERT_TRUE(waitForEvents(kEventSessionDropped, 1, &events)) << events;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool again = false;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (gatewaySyncs() > syncsBefore && ipcConnectionState() == 3) {
      again = true;
      break;
    }
    ASSERT_FALSE(credentialsDialogShown()) << eventLogText();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(again) << "syncs " << gatewaySyncs() << " state " << ipcConnectionState() << "\n" << eventLogText();
  EXPECT_EQ(endsWithReason(68), 1u) << eventLogText();

  stopAndCheckPrograms(*daemon, *gateway);
}

TEST_F(GatewayAbortE2eTest, AHardAbortEndsTheSessionAndNothingReconnects) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs));
  std::unique_ptr<ChildProgram>& gateway = programs.gateway;
  std::unique_ptr<ChildProgram>& daemon = programs.daemon;

  const int syncsBefore = gatewaySyncs();
  ASSERT_GT(syncsBefore, 0);
  // 13 carries the hard flag only.
  ASSERT_EQ(gatewayControl("abort 13"), "ok");

  std::string events;
  ASSERT_TRUE(waitForEvents(kEventSessionDropped, 1, &events)) << events;
  // Long enough for any reconnect the soft reasons would make.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(gatewaySyncs(), syncsBefore) << eventLogText();
  EXPECT_NE(ipcConnectionState(), 3) << eventLogText();
  EXPECT_EQ(eventLines(eventLogText(), kEventSessionDropped).size(), 1u) << eventLogText();
  EXPECT_EQ(endsWithReason(13), 1u) << eventLogText();

  stopAndCheckPrograms(*daemon, *gateway);
}

}  // namespace
}  // namespace krv::e2e
