// The gateway's process ends under a connected session (SIGKILL, as a crash
// would end it) and the daemon must find its way back or say why it cannot:
// - started again five seconds later, the gateway answers the old
//   connection's frames with an Abort of reason 69 (it does not know the
//   connection); the connection ends with that reason, the session
//   reconnects after its soft delay, authenticates again from the stored
//   password and is back in state 3 with pages coming through;
// - not started again, the connection stops answering (state 4) and ends
//   when its frames have gone unanswered for the total retransmission time
//   (reason 6); the session then reconnects on its back-off schedule, and a
//   start of the running tunnel makes a pending reconnect at once;
// - started again without the user's account, the reconnect's
//   authentication is refused and the session ends with that failure.
// Every step is in the event log, in order; the timers are the server's
// settings, shortened so that the cases take seconds, not minutes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/fixtures/dns_beds.h"

namespace krv::e2e {
namespace gateway_restart_e2e_test {

// The session core's records: a tunnel connection open, the connection
// ended (with its reason), the session dropped, a reconnect scheduled (with
// its delay, reason, multiplier and attempt), a reconnect attempt, a start
// that makes the reconnect now, the session connected again, the connection
// not answering, the tunnel up; the transport's connection unreachable; the
// authentication's logon refused.
constexpr const char* kEventConnectionOpen = "10920";
constexpr const char* kEventConnectionEnded = "10406";
constexpr const char* kEventSessionDropped = "10923";
constexpr const char* kEventReconnectScheduled = "10930";
constexpr const char* kEventReconnectAttempt = "10931";
constexpr const char* kEventReconnectNow = "10932";
constexpr const char* kEventReconnected = "10933";
constexpr const char* kEventNotAnswering = "10934";
constexpr const char* kEventTunnelUp = "10927";
constexpr const char* kEventUnreachable = "22409";
constexpr const char* kEventLogonRefused = "4027";

constexpr uint16_t kPagePort = 8080;

// How long the gateway stays away, and who resolves names on dev (see
// namesResolveOnceConnectedAfterARestart).
enum class Outage { kShort, kUntilTheConnectionEnded };
enum class Resolver { kResolvConf, kSystemdResolved };

class GatewayRestartE2eTest : public TunnelBedE2eTest {
 protected:
  // The number after `label` in the line at `at`.
  static uint64_t numberAfter(const std::string& events, size_t at, const std::string& label) {
    const size_t found = events.find(label, at);
    return found == std::string::npos ? 0 : std::strtoull(events.c_str() + found + label.size(), nullptr, 10);
  }
  int gatewayStat(const char* name) {
    const nlohmann::json stats = nlohmann::json::parse(gatewayControl("stats"), nullptr, false);
    return stats.is_object() && stats.contains(name) ? stats[name].get<int>() : -1;
  }
  // Sends the gateway's tunnel-protocol settings (a heartbeat of a few
  // seconds among them) to the session and waits until they are in force:
  // the gateway hears two heartbeats more.
  void pushHeartbeatSettings(const std::string& settings) {
    const int before = gatewayStat("heartbeats_in");
    ASSERT_EQ(gatewayControl("settings " + settings), "ok");
    ASSERT_TRUE(waitUntil([&] { return gatewayStat("heartbeats_in") >= before + 2; }, std::chrono::seconds(30)))
        << gatewayControl("stats");
  }
  // curl in dev fetches a page from corp through the tunnel: true when it
  // came whole.
  bool fetchPage() {
    int listener = -1;
    const std::string page = "<html><body>corp, again</body></html>";
    std::thread server = servePage(kPagePort, page, &listener);
    std::string fetched;
    const int status = testing::runCommand("ip netns exec " + bed_.dev().name() + " curl -sS -m 20 http://" +
                                               testing::kBedCorpAddress + ":" + std::to_string(kPagePort) + "/ 2>&1",
                                           &fetched);
    if (listener >= 0) shutdown(listener, SHUT_RDWR);
    server.join();
    if (listener >= 0) close(listener);
    return status == 0 && fetched == page;
  }
  // The gateway killed, and `pause` later started again (with the options
  // it was started with).
  void restartGateway(ConnectedPrograms* p, const std::vector<std::string>& options, std::chrono::seconds pause) {
    p->gateway->stop(SIGKILL);
    std::this_thread::sleep_for(pause);
    p->gateway = startGateway(options);
    ASSERT_TRUE(p->gateway->running()) << p->gateway->errors();
  }
  void namesResolveOnceConnectedAfterARestart(Outage outage, Resolver resolver = Resolver::kResolvConf);
};

// Restarted after 5 s: the restarted gateway answers the old connection's
// next frame (a heartbeat at the latest, every 2 s here) with an Abort of
// reason 69; the connection ends with it, the session waits its soft delay
// (A_ReconnectRetryTimeout, 2 s here: 2000 to 2199 ms), opens a new
// connection, authenticates from the stored password (the new gateway does
// not know the old session's token) and is connected again.
TEST_F(GatewayRestartE2eTest, ARestartedGatewayEndsTheOldConnectionAndTheSessionComesBack) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const std::vector<std::string> options{"--push-setting", "1054=2"};
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs, options));
  ASSERT_NO_FATAL_FAILURE(pushHeartbeatSettings("0x1002=2,0x1001=3"));
  ASSERT_TRUE(fetchPage());

  ASSERT_NO_FATAL_FAILURE(restartGateway(&programs, options, std::chrono::seconds(5)));
  std::string events;
  const bool back = waitUntil(
      [&] {
        EXPECT_FALSE(credentialsDialogShown());
        events = eventLogText();
        return !eventLines(events, kEventReconnected).empty() && ipcConnectionState() == 3;
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(back) << "state " << ipcConnectionState() << "\n" << events;
  EXPECT_TRUE(fetchPage());
  EXPECT_GE(gatewayStat("unknown_connection_aborts"), 1);
  EXPECT_GE(gatewayStat("syncs"), 1);

  // In order: the connection ended with reason 69 from the gateway's
  // address, the reconnect was scheduled with the soft delay, the first
  // attempt opened a connection, the tunnel was up again and the session
  // connected after one attempt.
  const size_t ended = findEvent(events, kEventConnectionEnded,
                                 {"reason 69 ", std::string("peer ") + testing::kBedServiceAddress + ":5008"});
  ASSERT_NE(ended, std::string::npos) << events;
  const size_t scheduled =
      findEvent(events, kEventReconnectScheduled, {"(reason 69, back-off multiplier 1, attempt 1)"}, ended);
  ASSERT_NE(scheduled, std::string::npos) << events;
  const uint64_t delay = numberAfter(events, scheduled, "reconnects in ");
  EXPECT_GE(delay, 2000u);
  EXPECT_LT(delay, 2200u);
  EXPECT_NE(findEvent(events, kEventSessionDropped, {"reason 69 "}, ended), std::string::npos) << events;
  const size_t attempt = findEvent(events, kEventReconnectAttempt, {"attempt 1:"}, scheduled);
  ASSERT_NE(attempt, std::string::npos) << events;
  const size_t opened = findEvent(events, kEventConnectionOpen, {}, attempt);
  ASSERT_NE(opened, std::string::npos) << events;
  const size_t up = findEvent(events, kEventTunnelUp, {}, opened);
  ASSERT_NE(up, std::string::npos) << events;
  EXPECT_NE(findEvent(events, kEventReconnected, {"after 1 reconnect attempts"}, up), std::string::npos) << events;

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

// Restarts with names: dnsmasq in corp answers for a corp name and the
// gateway pushes its search domain. Once the session reads state 3 again,
// the first fetch by name through the tunnel resolves and comes whole: the
// reconnect gives the tunnel's name service back before it reports the
// connection. `outage`: the gateway comes back within seconds (the old
// connection is aborted), or only once the connection has ended unanswered
// and a reconnect waits (a start then makes it at once). `resolver`: the
// daemon writes dev's resolv.conf, or dev is a desktop with
// systemd-resolved, which the daemon gives the tunnel's DNS on utun0.
void GatewayRestartE2eTest::namesResolveOnceConnectedAfterARestart(Outage outage, Resolver resolver) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ASSERT_EQ(access("/usr/sbin/dnsmasq", X_OK), 0) << "dnsmasq is not installed";
  const std::string name = "www.corp.test";
  std::unique_ptr<testing::ResolvedBed> resolved;
  if (resolver == Resolver::kSystemdResolved) {
    std::filesystem::create_directories(files_.file("desktop-dns"));
    resolved = std::make_unique<testing::ResolvedBed>(bed_.dev().name(), files_.file("desktop-dns"));
    if (!resolved->ok()) {
      if (testing::runningInCi()) FAIL() << "no systemd-resolved: " << resolved->error();
      GTEST_SKIP() << "no systemd-resolved: " << resolved->error();
    }
    daemonWritesResolvConf_ = false;
    daemonEnvironment_ = {
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + resolved->bed().outside("/run/dbus/system_bus_socket")}};
  }
  // A program on dev resolves the name (through resolved where it runs):
  // true when the answer names corp.
  const auto resolves = [&](std::string* answer, int seconds = 20) {
    const std::string lookup = "timeout " + std::to_string(seconds) + " getent hosts " + name;
    const int status = resolved ? resolved->bed().exec(lookup, answer) : bed_.dev().exec(lookup, answer);
    return status == 0 && answer->find(testing::kBedCorpAddress) != std::string::npos;
  };
  std::unique_ptr<ChildProgram> dns = startCorpNameServer(name);
  const bool shortOutage = outage == Outage::kShort;
  std::vector<std::string> options{"--push-domain", "corp.test", "--push-setting", shortOutage ? "1054=2" : "1054=20"};
  if (!shortOutage) options.insert(options.end(), {"--push-setting", "1202=1"});
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs, options));
  ASSERT_NO_FATAL_FAILURE(pushHeartbeatSettings(shortOutage ? "0x1002=2,0x1001=3" : "0x1002=1,0x1001=2,0x100f=1"));
  const std::string page = "<html><body>corp by name</body></html>";
  std::string fetched, errors, answer;
  if (resolved) {
    ASSERT_TRUE(waitUntil([&] { return resolves(&answer); }, std::chrono::seconds(60))) << answer;
  } else {
    ASSERT_EQ(fetchServedPage("http://" + name + "/", page, &fetched, &errors), 0) << errors;
    ASSERT_EQ(fetched, page);
  }

  std::string events;
  if (shortOutage) {
    ASSERT_NO_FATAL_FAILURE(restartGateway(&programs, options, std::chrono::seconds(5)));
    // The old connection ended and the reconnect began.
    ASSERT_TRUE(waitUntil(
        [&] {
          events = eventLogText();
          return findEvent(events, kEventReconnectAttempt, {"attempt 1:"}) != std::string::npos;
        },
        std::chrono::seconds(90)))
        << events;
  } else {
    programs.gateway->stop(SIGKILL);
    // A request keeps frames outstanding until the connection ends, and a
    // name asked meanwhile goes unanswered.
    ChildProgram request(bed_.dev().name(),
                         {"/usr/bin/curl", "-sS", "-m", "600",
                          std::string("http://") + testing::kBedCorpAddress + ":" + std::to_string(kPagePort) + "/"},
                         {}, files_.file("curl"));
    EXPECT_FALSE(resolves(&answer, 5)) << answer;
    ASSERT_TRUE(waitUntil(
        [&] {
          events = eventLogText();
          return findEvent(events, kEventReconnectScheduled, {"attempt 1)"}) != std::string::npos;
        },
        std::chrono::seconds(120)))
        << events;
    programs.gateway = startGateway(options);
    ASSERT_TRUE(programs.gateway->running()) << programs.gateway->errors();
    std::string text;
    EXPECT_EQ(vpnctl("start corp", &text), 0) << text;
  }
  // The fetch starts as soon as the session reads 3; by then the tunnel's
  // name server is in dev's resolv.conf and routed through utun0.
  ASSERT_TRUE(waitUntil([&] { return ipcConnectionState() == 3; }, std::chrono::seconds(90)))
      << "state " << ipcConnectionState() << "\n" << eventLogText();
  const std::string resolvAt3 = resolved ? resolved->resolvectl("dns utun0") : readWholeFile(resolvConf());
  const std::string routeAt3 = routeDevice(testing::kBedCorpAddress);
  if (resolved) {
    EXPECT_TRUE(resolves(&answer)) << answer << "\n" << resolved->dnsState() << "\n" << eventLogText();
    EXPECT_NE(resolvAt3.find(testing::kBedCorpAddress), std::string::npos) << resolvAt3;
  } else {
    fetched.clear();
    EXPECT_EQ(fetchServedPage("http://" + name + "/", page, &fetched, &errors), 0)
        << errors << "\nresolv.conf:\n" << readWholeFile(resolvConf()) << "\n" << eventLogText();
    EXPECT_EQ(fetched, page);
    EXPECT_NE(resolvAt3.find(std::string("nameserver ") + testing::kBedCorpAddress), std::string::npos) << resolvAt3;
  }
  EXPECT_EQ(routeAt3, "utun0");
  EXPECT_TRUE(dns->running()) << dns->errors();

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

TEST_F(GatewayRestartE2eTest, AfterAShortGatewayOutageNamesResolveAsSoonAsTheSessionIsConnected) {
  namesResolveOnceConnectedAfterARestart(Outage::kShort);
}

TEST_F(GatewayRestartE2eTest, AfterAGatewayOutageThatEndedTheConnectionNamesResolveAsSoonAsTheSessionIsConnected) {
  namesResolveOnceConnectedAfterARestart(Outage::kUntilTheConnectionEnded);
}

TEST_F(GatewayRestartE2eTest, OnAResolvedDesktopNamesResolveAsSoonAsTheSessionIsConnectedAfterAGatewayOutage) {
  namesResolveOnceConnectedAfterARestart(Outage::kUntilTheConnectionEnded, Resolver::kSystemdResolved);
}

// Not restarted: with a heartbeat every second and two silent periods the
// connection does not answer within seconds (state 4, logged at Info); a
// start then changes nothing and says so. A request through the tunnel
// keeps frames outstanding, and when they have gone unanswered for the total
// retransmission time (A_QOR_ZAN_RetransmitTimeTotal, 1 minute here) the
// connection ends with reason 6. With A_ZAN_IgnoreFatalDisconnect on, that
// reason reconnects on the back-off schedule (A_ReconnectRetryTimeout 20 s
// here: 20 to 22 s times the multiplier): a start makes the pending
// reconnect at once; its connection gets no answer either and ends the same
// way, and the next reconnect waits twice as long. The session never comes
// back to 3.
TEST_F(GatewayRestartE2eTest, AGatewayThatStaysGoneEndsTheConnectionAndTheSessionKeepsReconnecting) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs, {"--push-setting", "1202=1", "--push-setting", "1054=20"}));
  ASSERT_NO_FATAL_FAILURE(pushHeartbeatSettings("0x1002=1,0x1001=2,0x100f=1"));
  programs.gateway->stop(SIGKILL);
  // A request that stays unanswered (nothing answers it in corp, and the
  // gateway is gone): its frames stay outstanding.
  ChildProgram curl(bed_.dev().name(),
                    {"/usr/bin/curl", "-sS", "-m", "600",
                     std::string("http://") + testing::kBedCorpAddress + ":" + std::to_string(kPagePort) + "/"},
                    {}, files_.file("curl"));

  ASSERT_TRUE(waitUntil([&] { return ipcConnectionState() == 4; }, std::chrono::seconds(30))) << eventLogText();
  std::string text;
  EXPECT_NE(vpnctl("start corp", &text), 0) << text;
  EXPECT_NE(text.find("status AlreadyExists"), std::string::npos) << text;
  EXPECT_NE(text.find("the server does not answer"), std::string::npos) << text;

  // Waits (never in state 3) until reconnect `attempt` is scheduled.
  std::string events;
  const auto scheduled = [&](const std::string& attempt) {
    return waitUntil(
        [&] {
          EXPECT_NE(ipcConnectionState(), 3);
          events = eventLogText();
          return findEvent(events, kEventReconnectScheduled, {"attempt " + attempt + ")"}) != std::string::npos;
        },
        std::chrono::seconds(120));
  };
  ASSERT_TRUE(scheduled("1")) << events;
  EXPECT_EQ(vpnctl("start corp", &text), 0) << text;
  EXPECT_NE(text.find("status Pending"), std::string::npos) << text;
  EXPECT_NE(text.find("its reconnect, due in "), std::string::npos) << text;
  ASSERT_TRUE(scheduled("2")) << events;

  // In order: the connection does not answer (by its heartbeat), ends with
  // reason 6 (timed out), the first reconnect is scheduled with the soft
  // delay, the start makes it at once, its connection ends the same way and
  // the second reconnect waits twice as long; the tunnel is never up again.
  const size_t unreachable = findEvent(events, kEventUnreachable, {"Heartbeat timeout"});
  ASSERT_NE(unreachable, std::string::npos) << events;
  const size_t told = findEvent(events, kEventNotAnswering, {}, unreachable);
  ASSERT_NE(told, std::string::npos) << events;
  const size_t ended = findEvent(events, kEventConnectionEnded, {"reason 6 ", "status 0x8003000a"}, told);
  ASSERT_NE(ended, std::string::npos) << events;
  const size_t first =
      findEvent(events, kEventReconnectScheduled, {"(reason 6, back-off multiplier 1, attempt 1)"}, ended);
  ASSERT_NE(first, std::string::npos) << events;
  EXPECT_GE(numberAfter(events, first, "reconnects in "), 20'000u);
  EXPECT_LT(numberAfter(events, first, "reconnects in "), 22'000u);
  const size_t now = findEvent(events, kEventReconnectNow, {"attempt 1 starts"}, first);
  ASSERT_NE(now, std::string::npos) << events;
  const size_t opened = findEvent(events, kEventConnectionOpen, {}, now);
  ASSERT_NE(opened, std::string::npos) << events;
  const size_t endedAgain = findEvent(events, kEventConnectionEnded, {"reason 6 "}, opened);
  ASSERT_NE(endedAgain, std::string::npos) << events;
  const size_t second =
      findEvent(events, kEventReconnectScheduled, {"(reason 6, back-off multiplier 2, attempt 2)"}, endedAgain);
  ASSERT_NE(second, std::string::npos) << events;
  EXPECT_GE(numberAfter(events, second, "reconnects in "), 40'000u);
  EXPECT_LT(numberAfter(events, second, "reconnects in "), 44'000u);
  EXPECT_EQ(findEvent(events, kEventTunnelUp, {}, unreachable), std::string::npos) << events;

  vpnctl("stop", &text);
  EXPECT_TRUE(waitForProvider("Stopped State", &text)) << text;
  const int daemonStatus = programs.daemon->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(daemonStatus) && WEXITSTATUS(daemonStatus) == 0)
      << daemonStatus << "\n" << programs.daemon->errors();
  EXPECT_FALSE(holdsSanitizerReport(programs.daemon->errors())) << programs.daemon->errors();
}

// Restarted without alice's account: the old connection ends with reason
// 69 as above, the reconnect's authentication is refused, and, the profile
// allowing no dialog, the session ends with the failure's reason (146,
// hard): state 0, the provider stopped, no further connection.
TEST_F(GatewayRestartE2eTest, AGatewayRestartedWithoutTheAccountEndsTheSessionWithTheAuthenticationFailure) {
  const std::vector<std::string> options{"--push-setting", "1054=2"};
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs, options, "", " --config neverprompt=true"));
  ASSERT_NO_FATAL_FAILURE(pushHeartbeatSettings("0x1002=2,0x1001=3"));

  gatewayAccount_ = "bob:Other-7";
  ASSERT_NO_FATAL_FAILURE(restartGateway(&programs, options, std::chrono::seconds(5)));
  std::string text;
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text << "\n" << eventLogText();
  EXPECT_EQ(ipcConnectionState(), 0);
  EXPECT_FALSE(credentialsDialogShown());

  std::string events;
  ASSERT_TRUE(waitForEvents(kEventSessionDropped, 2, &events)) << events;
  const size_t ended = findEvent(events, kEventConnectionEnded, {"reason 69 "});
  ASSERT_NE(ended, std::string::npos) << events;
  const size_t attempt = findEvent(events, kEventReconnectAttempt, {"attempt 1:"}, ended);
  ASSERT_NE(attempt, std::string::npos) << events;
  const size_t refused = findEvent(events, kEventLogonRefused, {}, attempt);
  ASSERT_NE(refused, std::string::npos) << events;
  EXPECT_NE(findEvent(events, kEventSessionDropped, {"reason 146 "}, refused), std::string::npos) << events;
  EXPECT_EQ(findEvent(events, kEventTunnelUp, {}, ended), std::string::npos) << events;

  // Hard: nothing reconnects.
  const int syncs = gatewayStat("syncs");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(gatewayStat("syncs"), syncs);

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace gateway_restart_e2e_test
}  // namespace krv::e2e
