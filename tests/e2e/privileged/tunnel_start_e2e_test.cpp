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

#include "platform/xpc/xpc_connection.h"
#include "tests/e2e/e2e_process.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tunnel_test_bed.h"

namespace krv::e2e {
namespace {

using platform::xpc::CallStatus;
using platform::xpc::Value;

// The program a desktop user runs (as a human user id): the daemon's
// console-user watcher counts such a user as logged in at the desktop.
constexpr const char* kDesktopSessionProgram = "/usr/bin/sleep";
constexpr const char* kDesktopUserId = "1000";

// Events the tests look for: the device's connection opened, its open
// failed, and the tunnel engine's release of a connection (with its peer).
constexpr const char* kEventConnectionOpen = "10920";
constexpr const char* kEventConnectionOpenFailed = "10921";
constexpr const char* kEventConnectionReleased = "22008";

// The daemon's private roots and the commands that reach it.
class TunnelStartE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    ASSERT_TRUE(bed_.ok()) << bed_.problem();
    // dev's own resolv.conf (the one `ip netns exec` gives its programs),
    // which the daemon writes the pushed DNS servers to.
    std::filesystem::create_directories(netnsEtc());
  }
  void TearDown() override {
    if (bed_.ok()) std::filesystem::remove_all(netnsEtc());
  }
  std::string netnsEtc() { return "/etc/netns/" + bed_.dev().name(); }

  std::string root() const { return files_.path() + "/root"; }
  std::string providerSocket() const { return files_.path() + "/provider.sock"; }
  std::string localServiceSocket() const { return root() + "/run/xpc/extension.sock"; }
  std::string logFolder() const { return root() + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container/LogCache"; }

  std::unique_ptr<ChildProgram> startGateway() {
    const std::string ready = files_.file("gw.ready");
    auto gateway = std::make_unique<ChildProgram>(
        bed_.gw().name(),
        std::vector<std::string>{KRV_TESTGW_PATH, "--auth", "--account", "alice:Secret-42", "--push-address", "10.77.0.5/32",
                                 "--push-route", "10.201.3.0/24", "--push-dns", testing::kBedCorpAddress, "--rpc-tcp",
                                 "--ready-file", ready, "--log-frames"},
        std::vector<std::pair<std::string, std::string>>{}, files_.file("gw"));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(ready) && gateway->running() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gateway;
  }

  // A user at the desktop: the session program running as a human user.
  std::unique_ptr<ChildProgram> startDesktopUser() {
    return std::make_unique<ChildProgram>(
        bed_.dev().name(),
        std::vector<std::string>{"/usr/bin/setpriv", std::string("--reuid=") + kDesktopUserId,
                                 std::string("--regid=") + kDesktopUserId, "--clear-groups", kDesktopSessionProgram,
                                 "600"},
        std::vector<std::pair<std::string, std::string>>{}, files_.file("desktop"));
  }

  std::unique_ptr<ChildProgram> startDaemon() {
    // This test program is the installed application, so it may ask the
    // daemon over the local service.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    testing::writeTextFile(files_.file("install.manifest"), "ApplicationPath=" + self + "\n");
    // Debug events on (the event log is what the tests read); the desktop
    // session program names the test's stand-in for a user at the desktop.
    const std::string preferences = root() + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Preferences";
    std::filesystem::create_directories(preferences);
    testing::writeTextFile(preferences + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru.defaults",
                           daemonSettingsBytes({{"EnableDebugEvents", "", 1, true},
                                                {"DesktopSessionProgram", kDesktopSessionProgram},
                                                {"TunnelResolvConfPath", resolvConf()}}));
    return std::make_unique<ChildProgram>(
        bed_.dev().name(), std::vector<std::string>{KRV_EXTENSIOND_PATH},
        std::vector<std::pair<std::string, std::string>>{{"KRV_APP_GROUP_ROOT", root()},
                                                         {"KRV_SERVICE_ROOT", root() + "/run"},
                                                         {"KRV_INSTALL_MANIFEST", files_.file("install.manifest")},
                                                         {"KRV_PROVIDER_SOCKET", providerSocket()}},
        files_.file("daemon"));
  }

  // krv-vpnctl with the daemon's roots: its exit status and output.
  int vpnctl(const std::string& arguments, std::string* output, const std::string& input = "") {
    std::string line = "KRV_APP_GROUP_ROOT='" + root() + "' KRV_PROVIDER_SOCKET='" + providerSocket() + "' ";
    if (!input.empty()) line = "printf '%s\\n' '" + input + "' | " + line;
    line += std::string(KRV_VPNCTL_PATH) + " " + arguments + " 2>&1";
    const int status = testing::runCommand(line, output);
    return status;
  }

  // The connection state the control socket answers, or -1.
  int controlConnectionState(std::string* status) {
    vpnctl("status", status);
    const size_t at = status->find("connection state ");
    return at == std::string::npos ? -1 : std::atoi(status->c_str() + at + 17);
  }

  // The connection state the application sees (IPC 9), or -1.
  int ipcConnectionState() {
    const Value reply = ipc(Value{{"MessageType", 9}});
    if (!reply.contains("ConnectionState") || !reply["ConnectionState"].is_number_integer()) return -1;
    return reply["ConnectionState"].get<int>();
  }

  // One message of the application over the local service: the reply's
  // dictionary (empty when there is none).
  Value ipc(const Value& message) {
    auto app = platform::xpc::connectToService(localServiceSocket());
    if (!app) return Value::object();
    app->resume();
    const auto result = app->callSync("SendIPC:withReply:", Value::array({message}), std::chrono::seconds(20));
    app->invalidate();
    if (result.status != CallStatus::Ok) return Value::object();
    const Value& reply = result.arguments;
    if (!reply.is_array() || reply.empty() || !reply[0].is_object()) return Value::object();
    return reply[0];
  }

  // The application's side of a credentials dialog: when the daemon holds
  // one (IPC 1), it is answered with the user's name and password (IPC 2).
  bool answerCredentialsDialog(const std::string& user, const std::string& password) {
    const Value prompt = ipc(Value{{"MessageType", 1}});
    if (prompt.size() <= 1) return false;  // nothing but the message type
    ipc(Value{{"MessageType", 2}, {"AuthName", user}, {"AuthDomain", ""}, {"AuthPassword", password}});
    return true;
  }

  std::string resolvConf() { return netnsEtc() + "/resolv.conf"; }


  // A web server in corp that answers one GET with `page`; its socket is made
  // inside corp, its thread serves from outside.
  std::thread servePage(uint16_t port, const std::string& page, int* listener) {
    bed_.runInCorp([&] {
      *listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, testing::kBedCorpAddress, &a.sin_addr);
      const int one = 1;
      setsockopt(*listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(*listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(*listener, 4) != 0) {
        close(*listener);
        *listener = -1;
      }
    });
    const int fd = *listener;
    return std::thread([fd, page] {
      if (fd < 0) return;
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char request[2048];
      (void)!read(c, request, sizeof request);
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
  }

  // Polls the control socket until the provider is in `providerState` ("Started State", "Stopped State");
  // false when the wait bound passes first. The last answer is in *status.
  bool waitForProvider(const std::string& providerState, std::string* status) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      vpnctl("status", status);
      if (status->find("provider " + providerState) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The event log's lines of one event (by its number).
  static std::vector<std::string> eventLines(const std::string& text, const char* id) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(std::string("\t") + id + "\t") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Waits until the event log holds `count` lines of the event; the log's
  // text last read is in *events.
  bool waitForEvents(const char* id, size_t count, std::string* events) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      *events = eventLogText();
      if (eventLines(*events, id).size() >= count) return true;
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string eventLogText() {
    std::string text;
    testing::runCommand(std::string(KRV_EVTDUMP_PATH) + " '" + logFolder() + "'", &text);
    return text;
  }

  testing::TunnelTestBed bed_;
  testing::TempDir files_;
};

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
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
// through the tunnel, IPC 10 names the virtual address and the server. The test is also the application: a credentials
// dialog the engine shows is answered with alice's password.
TEST_F(TunnelStartE2eTest, TunnelStartConnectsWithThePushedSettings) {
  std::unique_ptr<ChildProgram> gateway = startGateway();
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

  int state = -1;
  int dialogs = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((state = ipcConnectionState()) != 3 && std::chrono::steady_clock::now() < giveUp) {
    if (answerCredentialsDialog("alice", "Secret-42")) ++dialogs;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(state, 3) << "dialogs answered: " << dialogs << "\n" << eventLogText();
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
  const int curlStatus = testing::runCommand("ip netns exec " + bed_.dev().name() + " curl -sS -m 20 http://" +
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

  ASSERT_EQ(vpnctl("stop", &text), 0) << text;
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text;
  const int daemonStatus = daemon->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(daemonStatus)) << daemon->output() << daemon->errors();
  EXPECT_EQ(WEXITSTATUS(daemonStatus), 0) << daemon->output() << daemon->errors();
  EXPECT_FALSE(holdsSanitizerReport(daemon->errors())) << daemon->errors();
  const int gatewayStatus = gateway->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(gatewayStatus)) << gateway->errors();
  EXPECT_EQ(WEXITSTATUS(gatewayStatus), 0) << gateway->errors();
  EXPECT_FALSE(holdsSanitizerReport(gateway->errors())) << gateway->errors();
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
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

}  // namespace
}  // namespace krv::e2e
