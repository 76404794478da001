// The tunnel from the outside: krv-testgw in gw, krv-extensiond in dev, and
// krv-vpnctl playing the system. Each test checks both programs' exit status
// and that their standard error holds no sanitizer report.
//
// A tunnel start brings the daemon's engine up (every component, the session
// core among them) and the session core opens the device's connection toward
// the gateway; the control socket and the application (IPC 9) answer one
// connection state; a tunnel stop leaves the engine up and a second start
// opens toward the gateway again; at SIGTERM the engine stops and the daemon
// exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

using platform::xpc::CallStatus;
using platform::xpc::Value;

// Events the tests look for: the device's connection opened, its open
// failed, and the tunnel engine's release of a connection (with its peer).
constexpr const char* kEventConnectionOpen = "10920";
constexpr const char* kEventConnectionOpenFailed = "10921";
constexpr const char* kEventConnectionReleased = "22008";

class TunnelStartE2eTest : public TunnelBedE2eTest {};

TEST_F(TunnelStartE2eTest, TunnelStartsOpenTowardTheGatewayAndEverythingEndsCleanly) {
  std::unique_ptr<ChildProgram> gateway = startGateway();
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  ASSERT_NE(daemon->output().find("provider host on " + providerSocket()), std::string::npos) << daemon->output()
                                                                                             << daemon->errors();

  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + testing::kBedServiceAddress + " --user alice --password-stdin",
                   &text, "Secret-42"),
            0)
      << text;
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;
  EXPECT_NE(text.find("status Pending"), std::string::npos) << text;

  // The start runs on the provider's queues; once the provider has started,
  // the system (control socket) and the application (IPC 9) see one state.
  const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
  int state = -1;
  int ipcState = -2;
  for (;;) {
    state = controlConnectionState(&text);
    const bool providerStarted = text.find("provider Started State") != std::string::npos;
    if (providerStarted) {
      ipcState = ipcConnectionState();
      std::string again;
      if (ipcState == state && controlConnectionState(&again) == state) break;
    }
    if (std::chrono::steady_clock::now() > giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(text.find("provider Started State"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nerror "), std::string::npos) << "the start failed\n" << text;
  EXPECT_GE(state, 0) << text;
  EXPECT_EQ(ipcState, state) << "the application and the system see one state";

  // The session core opened the device's connection toward the gateway.
  std::string events;
  ASSERT_TRUE(waitForEvents(kEventConnectionOpen, 1, &events)) << events;

  // A tunnel stop leaves the engine up (it stops at the daemon's end).
  ASSERT_EQ(vpnctl("stop", &text), 0) << text;
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text;

  // A second start takes the restart path and opens toward the gateway again.
  const size_t opened = eventLines(eventLogText(), kEventConnectionOpen).size();
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;
  ASSERT_TRUE(waitForEvents(kEventConnectionOpen, opened + 1, &events)) << events;
  vpnctl("stop", &text);  // the provider may have stopped itself meanwhile
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text;

  const int daemonStatus = daemon->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(daemonStatus)) << daemon->output() << daemon->errors();
  EXPECT_EQ(WEXITSTATUS(daemonStatus), 0) << daemon->output() << daemon->errors();
  EXPECT_NE(daemon->output().find("krv-extensiond: stopped"), std::string::npos) << daemon->output();
  EXPECT_FALSE(holdsSanitizerReport(daemon->errors())) << daemon->errors();

  // The engine came up with the tunnel start and went down at the end.
  events = eventLogText();
  for (const char* expected : {"Starting the engine's components", "The session core started",
                               "Extension daemon stopping on signal 15", "The session core stops"}) {
    EXPECT_NE(events.find(expected), std::string::npos) << expected << " in\n" << events;
  }
  EXPECT_LT(events.find("Extension daemon stopping on signal 15"), events.find("The session core stops"))
      << "the engine stops at the daemon's end, not with the tunnel\n" << events;
  EXPECT_EQ(events.find("did not start"), std::string::npos) << events;
  // Every open went to the gateway's address, and none failed for want of one.
  EXPECT_TRUE(eventLines(events, kEventConnectionOpenFailed).empty()) << events;
  const std::vector<std::string> released = eventLines(events, kEventConnectionReleased);
  ASSERT_FALSE(released.empty()) << events;
  for (const std::string& line : released) {
    EXPECT_NE(line.find(std::string("peer ") + testing::kBedServiceAddress + ":5008"), std::string::npos) << line;
  }

  const int gatewayStatus = gateway->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(gatewayStatus)) << gateway->errors();
  EXPECT_EQ(WEXITSTATUS(gatewayStatus), 0) << gateway->errors();
  EXPECT_FALSE(holdsSanitizerReport(gateway->errors())) << gateway->errors();
}

// From a start, the session authenticates alice and reaches state 3: the
// settings push reaches utun0 and the resolv.conf, a page in corp is fetched
// through the tunnel, IPC 10 names the virtual address and the server. The
// credentials come from the profile alone: the user name in the profile, the
// password in the keychain. No credentials dialog may appear on the way, also
// not for the session's second connection after the identifier exchange.
TEST_F(TunnelStartE2eTest, TunnelStartConnectsWithThePushedSettings) {
  std::unique_ptr<ChildProgram> gateway = startGateway();
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();

  std::string trace;
  ASSERT_TRUE(connectAlice(&trace)) << "the stored credentials were not enough\n" << trace;
  std::string text;
  EXPECT_FALSE(credentialsDialogShown());
  EXPECT_EQ(controlConnectionState(&text), 3) << text;

  // The pushed address is on utun0 and the pushed DNS server in the resolv.conf.
  std::string addresses;
  testing::runCommand("ip -n " + bed_.dev().name() + " -j addr show dev utun0", &addresses);
  EXPECT_NE(addresses.find("\"local\":\"10.77.0.5\""), std::string::npos) << addresses;
  EXPECT_NE(readWholeFile(resolvConf()).find(std::string("nameserver ") + testing::kBedCorpAddress),
            std::string::npos)
      << readWholeFile(resolvConf());
  // A page in corp comes through the tunnel: the TCP connection is carried
  // by RPC TCP and re-originated by the gateway.
  int listener = -1;
  const std::string page = "<html><body>Hello from corp</body></html>";
  std::thread server = servePage(8080, page, &listener);
  ASSERT_GE(listener, 0);
  std::string fetched;
  const int curlStatus = testing::runCommand("ip netns exec " + bed_.dev().name() + " curl -sS -m 60 http://" +
                                                 testing::kBedCorpAddress + ":8080/ 2>&1",
                                             &fetched);
  shutdown(listener, SHUT_RDWR);
  server.join();
  close(listener);
  EXPECT_EQ(curlStatus, 0) << fetched;
  EXPECT_EQ(fetched, page);

  // The application's session details.
  const Value details = ipc(Value{{"MessageType", 10}});
  ASSERT_TRUE(details.contains("VirtualAddress")) << details.dump();
  EXPECT_EQ(details["VirtualAddress"], "10.77.0.5") << details.dump();
  ASSERT_TRUE(details.contains("ConnectedServerAddress")) << details.dump();
  EXPECT_NE(details["ConnectedServerAddress"].dump().find(testing::kBedServiceAddress), std::string::npos)
      << details.dump();

  stopAndCheckPrograms(*daemon, *gateway);
}

// The profile's password is stale: the gateway refuses it, the engine asks
// the application with a credentials dialog, and the answer with the right
// password brings the session to state 3.
TEST_F(TunnelStartE2eTest, AStalePasswordIsMendedThroughTheCredentialsDialog) {
  std::unique_ptr<ChildProgram> gateway = startGateway();
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();

  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + testing::kBedServiceAddress + " --user alice --password-stdin",
                   &text, "Stale-1"),
            0)
      << text;
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;

  int state = -1;
  int dialogs = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((state = ipcConnectionState()) != 3 && std::chrono::steady_clock::now() < giveUp) {
    if (answerCredentialsDialog("alice", "Secret-42")) ++dialogs;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(state, 3) << "dialogs answered: " << dialogs << "\n" << eventLogText();
  EXPECT_GE(dialogs, 1);

  stopAndCheckPrograms(*daemon, *gateway);
}

// With nothing listening at the server's address the session never
// connects: the application sees no state 3 but a connect diagnostic, and
// the daemon still stops cleanly.
TEST_F(TunnelStartE2eTest, AnUnreachableGatewayLeavesTheSessionUnconnectedWithADiagnostic) {
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + testing::kBedServiceAddress + " --user alice --password-stdin",
                   &text, "Secret-42"),
            0)
      << text;
  ASSERT_EQ(vpnctl("start corp", &text), 0) << text;

  Value details;
  int diagnostic = 0;
  const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
  while (diagnostic == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    details = ipc(Value{{"MessageType", 10}});
    if (details.contains("ConnectDiagnostic") && details["ConnectDiagnostic"].is_number_integer()) {
      diagnostic = details["ConnectDiagnostic"].get<int>();
    }
  }
  EXPECT_NE(diagnostic, 0) << details.dump();
  EXPECT_NE(ipcConnectionState(), 3);

  vpnctl("stop", &text);
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text;
  const int daemonStatus = daemon->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(daemonStatus)) << daemon->output() << daemon->errors();
  EXPECT_EQ(WEXITSTATUS(daemonStatus), 0) << daemon->output() << daemon->errors();
  EXPECT_FALSE(holdsSanitizerReport(daemon->errors())) << daemon->errors();
}

// While profile corp's tunnel runs, a start of another profile is refused:
// krv-vpnctl waits for the provider host's answer and exits 1 with the
// refusal on standard error, as it does for a profile that does not exist;
// the running tunnel stays connected and the other profile disconnected.
TEST_F(TunnelStartE2eTest, AStartTheHostRefusesExitsNonZeroWithTheReasonOnStandardError) {
  std::unique_ptr<ChildProgram> gateway = startGateway();
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  std::string trace;
  ASSERT_TRUE(connectAlice(&trace)) << trace;
  std::string text;
  ASSERT_EQ(vpnctl(std::string("add lab --server ") + testing::kBedServiceAddress + " --user bob --password-stdin",
                   &text, "Other-7"),
            0)
      << text;

  struct Case {
    const char* arguments;
    const char* reason;
  };
  for (const Case& c : {Case{"start lab", "Cannot start tunnel because it is already started."},
                        Case{"start nosuchprofile", "no profile nosuchprofile"}}) {
    SCOPED_TRACE(c.arguments);
    const std::string errors = files_.file("vpnctl.err");
    std::string out;
    const int status = testing::runCommand("(KRV_APP_GROUP_ROOT='" + root() + "' KRV_PROVIDER_SOCKET='" +
                                               providerSocket() + "' KRV_KEYCHAIN_ROOT='" + keychainRoot() + "' " +
                                               KRV_VPNCTL_PATH + " " + c.arguments + " 2>" + errors + ")",
                                           &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(readWholeFile(errors).find(c.reason), std::string::npos) << readWholeFile(errors) << out;
  }
  EXPECT_EQ(controlConnectionState(&text), 3) << text;
  EXPECT_NE(text.find("profile corp connected"), std::string::npos) << text;
  EXPECT_NE(text.find("profile lab disconnected"), std::string::npos) << text;

  vpnctl("stop", &text);
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text;
  const int daemonStatus = daemon->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(daemonStatus)) << daemon->output() << daemon->errors();
  EXPECT_EQ(WEXITSTATUS(daemonStatus), 0) << daemon->output() << daemon->errors();
  EXPECT_FALSE(holdsSanitizerReport(daemon->errors())) << daemon->errors();
}

}  // namespace
}  // namespace krv::e2e
