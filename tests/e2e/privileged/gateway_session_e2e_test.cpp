// The session core against the gateway over UDP when the gateway does not
// behave: it goes silent under a connected session (the session becomes
// unreachable, state 4, and comes back on the same connection when the
// gateway answers again); it has not answered the open yet (the session
// stays connecting, and connects once the gateway answers); it drops the
// session again and again with reasons that reconnect later (the delays
// double under the back-off flag up to the cap, and start again without
// it); or it still has not answered the open when the tunnel is stopped
// (every connection is released with the switch-off's reason, nothing
// leaks).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/timer.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace gateway_session_e2e_test {

// The session core's records: a tunnel connection opened (its handle in
// decimal), the connection state reported, a session dropped (flags and
// reason); the transport's: a connection unreachable or reachable again, and
// a connection released (its handle in hexadecimal, with the reason).
constexpr const char* kEventConnectionOpened = "10920";
constexpr const char* kEventStateChanged = "10910";
constexpr const char* kEventSessionDropped = "10923";
constexpr const char* kEventUnreachable = "22409";
constexpr const char* kEventReachable = "22410";
constexpr const char* kEventConnectionReleased = "22008";

class GatewaySessionE2eTest : public TunnelBedE2eTest {
 protected:
  // The gateway's clock at each new connection ("accepts") and each abort.
  nlohmann::json gatewayTimes() {
    const nlohmann::json times = nlohmann::json::parse(gatewayControl("times"), nullptr, false);
    return times.is_object() ? times : nlohmann::json{{"accepts", nlohmann::json::array()}, {"aborts", nlohmann::json::array()}};
  }
  int gatewaySyncs() {
    const nlohmann::json stats = nlohmann::json::parse(gatewayControl("stats"), nullptr, false);
    return stats.is_object() && stats.contains("syncs") ? stats["syncs"].get<int>() : -1;
  }
  // The handles of the tunnel connections the session core opened, as the
  // transport's events write them ("0x0758b5d0").
  static std::vector<std::string> openedHandles(const std::string& events) {
    std::vector<std::string> out;
    for (const std::string& line : eventLines(events, kEventConnectionOpened)) {
      const size_t at = line.find("(handle ");
      if (at == std::string::npos) continue;
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lx", std::strtoul(line.c_str() + at + 8, nullptr, 10));
      out.push_back(hex);
    }
    return out;
  }
};

// Connected, the gateway stops answering while nothing is sent: once a
// heartbeat period times its multiple has passed without a frame from the
// gateway, the transport marks the connection unreachable and the session
// reports state 4 (to the application and the system alike). When the
// gateway answers again the same connection is reachable and the state is 3
// again: no drop, no new connection.
TEST_F(GatewaySessionE2eTest, ASilentGatewayMakesTheSessionUnreachableUntilItAnswersAgain) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs));
  // Heartbeat every second, unreachable after two silent periods (instead
  // of 30 s times 3).
  ASSERT_EQ(gatewayControl("settings 0x1002=1,0x1001=2"), "ok");
  const size_t acceptsBefore = gatewayTimes()["accepts"].size();
  ASSERT_GT(acceptsBefore, 0u);

  ASSERT_EQ(gatewayControl("silence on"), "ok");
  std::string status;
  EXPECT_TRUE(waitUntil([&] { return ipcConnectionState() == 4; }, std::chrono::seconds(60)))
      << ipcConnectionState() << "\n" << eventLogText();
  EXPECT_EQ(controlConnectionState(&status), 4) << status;

  ASSERT_EQ(gatewayControl("silence off"), "ok");
  EXPECT_TRUE(waitUntil([&] { return ipcConnectionState() == 3; }, std::chrono::seconds(60)))
      << ipcConnectionState() << "\n" << eventLogText();
  EXPECT_EQ(gatewayTimes()["accepts"].size(), acceptsBefore) << "the same connection came back";

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
  const std::string events = eventLogText();
  // The session's connection timed out by its heartbeat, the state went to
  // 4, then the same connection was reachable again and the state went back
  // to 3.
  const size_t unreachable = findEvent(events, kEventUnreachable, {"Heartbeat timeout"});
  ASSERT_NE(unreachable, std::string::npos) << events;
  const size_t named = events.find("connection 0x", unreachable);
  ASSERT_NE(named, std::string::npos);
  const std::string handle = events.substr(named + 11, 10);
  const std::vector<std::string> handles = openedHandles(events);
  EXPECT_NE(std::find(handles.begin(), handles.end(), handle), handles.end()) << handle << "\n" << events;
  const size_t four = findEvent(events, kEventStateChanged, {"not answering"}, unreachable);
  ASSERT_NE(four, std::string::npos) << events;
  const size_t reachable = findEvent(events, kEventReachable, {"connection " + handle + " "}, four);
  ASSERT_NE(reachable, std::string::npos) << events;
  EXPECT_NE(findEvent(events, kEventStateChanged, {"is now connected\n"}, reachable), std::string::npos) << events;
  EXPECT_TRUE(eventLines(events, kEventSessionDropped).empty()) << events;
}

// With the server's A_ZAN_IgnoreFatalDisconnect on, reason 6 (hard) drops
// the session softly with the back-off flag, and with A_ReconnectRetryTimeout
// pushed as 0 the delay base is its lower clamp, 10 ms, so each drop waits
// exactly 10 ms times the multiplier: 1, 2, 4 ... 1024, and 1024 again at
// the cap. A soft reason without the flag (4) waits the base alone and sets
// the multiplier back to 1. The delays are read on the gateway's clock, from
// each abort to the next new connection: never shorter than the delay, and
// never as long as the next step would be.
TEST_F(GatewaySessionE2eTest, SoftDropsReconnectAfterDelaysThatDoubleToTheCapAndStartAgainWithoutTheFlag) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs, {"--push-setting", "1202=1", "--push-setting", "1054=0"}));

  struct Drop {
    uint32_t reason;
    uint64_t delayMs;  // what the session waits before it opens again
  };
  std::vector<Drop> drops;
  for (uint64_t multiplier = 1; multiplier <= 1024; multiplier *= 2) drops.push_back({6, 10 * multiplier});
  drops.push_back({6, 10 * 1024});  // at the cap
  drops.push_back({4, 10});         // no back-off flag: the base; the multiplier starts again
  drops.push_back({6, 10});

  std::vector<uint64_t> waited;
  for (const Drop& drop : drops) {
    ASSERT_EQ(gatewayControl("abort " + std::to_string(drop.reason)), "ok");
    const uint64_t abortedAt = gatewayTimes()["aborts"].back().get<uint64_t>();
    uint64_t acceptedAt = 0;
    const bool back = waitUntil(
        [&] {
          EXPECT_FALSE(credentialsDialogShown());
          const nlohmann::json accepts = gatewayTimes()["accepts"];
          if (accepts.empty() || accepts.back().get<uint64_t>() <= abortedAt) return false;
          for (const auto& at : accepts) {
            if (at.get<uint64_t>() > abortedAt) {
              acceptedAt = at.get<uint64_t>();
              break;
            }
          }
          return ipcConnectionState() == 3;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(back) << "after abort " << drop.reason << " (drop " << waited.size() + 1 << ")\n" << eventLogText();
    waited.push_back(acceptedAt - abortedAt);
  }

  std::printf("waited (ms):");
  for (const uint64_t ms : waited) std::printf(" %llu", static_cast<unsigned long long>(ms));
  std::printf("\n");
  // Never shorter than the delay, less what the engine's timers allow: they
  // run in cycles and count a delay from the tick of the last cycle, so one
  // fires up to a cycle before the delay has passed since it was armed (and
  // 1 ms for the two processes' rounding to whole milliseconds).
  for (size_t k = 0; k < drops.size(); ++k) {
    EXPECT_GE(waited[k] + kTimerCycleMs + 1, drops[k].delayMs)
        << "drop " << k + 1 << " (reason " << drops[k].reason << ")";
  }
  // At the cap the delay stays: a doubling past it would wait 20 480 ms.
  EXPECT_LT(waited[11], 2 * 10 * 1024u);
  // Reason 4 waits the base, and reason 6 after it starts again at 1: a
  // multiplier kept would have waited 10 240 ms.
  EXPECT_LT(waited[12], 10 * 1024u);
  EXPECT_LT(waited[13], 10 * 1024u);

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
  const std::string events = eventLogText();
  size_t backoff = 0, plain = 0;
  for (const std::string& line : eventLines(events, kEventSessionDropped)) {
    if (line.find("flags 0x00000100, reason 6 ") != std::string::npos) ++backoff;
    if (line.find("flags 0x00000000, reason 4 ") != std::string::npos) ++plain;
  }
  EXPECT_EQ(backoff, 13u) << events;
  EXPECT_EQ(plain, 1u) << events;
}

// The gateway is silent from the start: the session stays connecting
// (state 2) while its open goes unanswered, and once the gateway answers a
// resent open the session connects (state 3) with its settings applied,
// without a credentials dialog.
TEST_F(GatewaySessionE2eTest, ASessionWhoseOpenWentUnansweredConnectsOnceTheGatewayAnswers) {
  std::unique_ptr<ChildProgram> gateway = startGateway({"--silence-after", "0"});
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + testing::kBedServiceAddress + " --user alice --password-stdin",
                   &text, "Secret-42"),
            0)
      << text;
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;
  ASSERT_TRUE(waitUntil([&] { return gatewaySyncs() >= 1 && ipcConnectionState() == 2; }, std::chrono::seconds(30)))
      << gatewaySyncs() << " " << ipcConnectionState();

  ASSERT_EQ(gatewayControl("silence off"), "ok");
  EXPECT_TRUE(waitUntil(
      [&] {
        EXPECT_FALSE(credentialsDialogShown());
        return ipcConnectionState() == 3;
      },
      std::chrono::seconds(60)))
      << ipcConnectionState() << "\n" << eventLogText();
  EXPECT_TRUE(waitForTunnelSettings(&text)) << text;
  stopAndCheckPrograms(*daemon, *gateway);
}

// The gateway is silent from the start: the session opens its connections
// and stays connecting (state 2), with a connect diagnostic. The tunnel is
// stopped while the gateway still has not answered: every connection the
// session opened is released with the switch-off's reason (50), the session
// core is not ready (0), and the daemon ends cleanly with nothing leaked.
TEST_F(GatewaySessionE2eTest, AStopWhileTheOpenIsUnansweredReleasesEveryConnectionWithTheSwitchOffsReason) {
  std::unique_ptr<ChildProgram> gateway = startGateway({"--silence-after", "0"});
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + testing::kBedServiceAddress + " --user alice --password-stdin",
                   &text, "Secret-42"),
            0)
      << text;
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;

  // The open reached the gateway, which does not answer.
  ASSERT_TRUE(waitUntil([&] { return gatewaySyncs() >= 1 && ipcConnectionState() == 2; }, std::chrono::seconds(30)))
      << gatewaySyncs() << " " << ipcConnectionState();
  const Value details = ipc(Value{{"MessageType", 10}});
  EXPECT_TRUE(details.contains("ConnectDiagnostic") && details["ConnectDiagnostic"] != 0) << details.dump();

  ASSERT_EQ(vpnctl("stop", &text), 0) << text;
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text;
  EXPECT_EQ(ipcConnectionState(), 0);
  EXPECT_EQ(controlConnectionState(&text), 0) << text;

  const int daemonStatus = daemon->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(daemonStatus) && WEXITSTATUS(daemonStatus) == 0)
      << daemonStatus << "\n" << daemon->output() << daemon->errors();
  EXPECT_FALSE(holdsSanitizerReport(daemon->errors())) << daemon->errors();
  const std::string events = eventLogText();
  const std::vector<std::string> handles = openedHandles(events);
  ASSERT_FALSE(handles.empty()) << events;
  for (const std::string& handle : handles) {
    EXPECT_NE(findEvent(events, kEventConnectionReleased, {"connection " + handle + " ", "reason 50,"}), std::string::npos)
        << handle << "\n" << events;
  }
  // Switching off is not a drop: nothing is reported to reconnect.
  EXPECT_TRUE(eventLines(events, kEventSessionDropped).empty()) << events;

  const int gatewayStatus = gateway->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(gatewayStatus) && WEXITSTATUS(gatewayStatus) == 0) << gateway->errors();
  EXPECT_FALSE(holdsSanitizerReport(gateway->errors())) << gateway->errors();
}

}  // namespace gateway_session_e2e_test
}  // namespace krv::e2e
