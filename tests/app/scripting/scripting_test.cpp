// The scripting commands through the application's real control socket,
// driven by krv-appctl as a child process while the test runs the main
// queue: the refusals with their texts and exit statuses, state as a token
// and as text (a sign-in waiting for the user included), the session details
// fetched when asked for and after a refresh, client information, the
// launch requests, a peer of another user, a server that is not this user's
// application, the extension's service gone, and a command given up while
// the main queue is held.
#include "app/scripting/script_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "tests/app/model/model_fixture.h"
#include "tests/fixtures/child_processes.h"

extern char** environ;

namespace scripting_test {

using namespace krv::app;
using krv::model_fixture::ModelTest;
using krv::platform::PlistValue;
using json = nlohmann::json;

struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class ScriptingTest : public ModelTest {
 protected:
  ScriptingTest() {
    ::setenv("XDG_RUNTIME_DIR", env_.dir.path().c_str(), 1);
    Status status = kStatusFail;
    server_ = AppControlServer::create(*appControlSocketPath(), appControlHandler(), &status);
    EXPECT_EQ(status, kStatusSuccess);
    KRVStatusDetailsCommand::setLastSessionDetails(std::nullopt);
  }
  ~ScriptingTest() override {
    server_.reset();
    setAppLaunchRequests(nullptr);
    KRVStatusDetailsCommand::setLastSessionDetails(std::nullopt);
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // Runs krv-appctl with the arguments (words split at spaces) while the
  // main queue is pumped.
  CliRun appctl(const std::string& command) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words;
    for (size_t at = 0; at <= command.size();) {
      const size_t space = std::min(command.find(' ', at), command.size());
      if (space > at) words.push_back(command.substr(at, space - at));
      at = space + 1;
    }
    std::vector<char*> argv{const_cast<char*>(KRV_APPCTL_PATH)};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, KRV_APPCTL_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    CliRun run;
    if (pid <= 0) {  // (waitpid and kill would take -1 as "any" and "every")
      ::close(out[0]);
      ::close(err[0]);
      run.exitCode = -1;
      return run;
    }
    int status = 0;
    const bool ended = env_.dispatch.pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    EXPECT_TRUE(ended) << command;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    for (auto [fd, text] : {std::pair{out[0], &run.out}, std::pair{err[0], &run.err}}) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text->append(buffer, static_cast<size_t>(n));
      ::close(fd);
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
  void activeProfile() {
    store(record("corp", "vpn.example.com", PlistValue::Dictionary{{"profileid", "ID-corp"}}));
    KRVAppSettings::setLastUsedProfileId("ID-corp");
    select();
    ASSERT_TRUE(model()->isConfigured());
  }
  void connected() {
    vpn_->setStatus("corp", krv::netext::kVpnStatusConnected);
    pump();
    model()->krConnectState = kEngineConnected;
  }
  static std::string failureLine(const std::string& text) { return "krv-appctl: " + text + "\n"; }

  std::unique_ptr<AppControlServer> server_;
};

TEST_F(ScriptingTest, NotConfiguredComesBeforeNotAllowed) {
  for (const char* command : {"connect", "disconnect", "refresh", "details"}) {
    const CliRun run = appctl(command);
    EXPECT_EQ(run.exitCode, 5) << command;
    EXPECT_EQ(run.err, failureLine(krv::Localizations::ScriptErrNotConfigured())) << command;
    EXPECT_EQ(run.out, "");
  }
  const CliRun state = appctl("state");
  EXPECT_EQ(state.exitCode, 0);
  EXPECT_EQ(state.out, "not-configured\n");
  const CliRun text = appctl("state --text");
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out, krv::Localizations::NotConfigured() + "\n");
}

// --help lists the exit statuses and exits 0; a wrong command line exits 2;
// nobody at the socket is "not running" (3).
TEST_F(ScriptingTest, HelpUsageAndNoApplication) {
  const CliRun help = appctl("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  for (const char* line : {"  0  success", "  1  the command failed", "  2  wrong command line",
                           "  3  the application, or the Strandway service it needs, is not running",
                           "  4  the command is not allowed", "  5  no configuration is set up"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
  }
  for (const char* wrong : {"", "launch", "state details", "--texts state"}) {
    const CliRun run = appctl(wrong);
    EXPECT_EQ(run.exitCode, 2) << wrong;
    EXPECT_EQ(run.out, "") << wrong;
    EXPECT_EQ(run.err.rfind("usage: krv-appctl", 0), 0u) << wrong << ": " << run.err;
  }
  server_.reset();
  const CliRun absent = appctl("state");
  EXPECT_EQ(absent.exitCode, 3);
  EXPECT_EQ(absent.err, "krv-appctl: The application is not running.\n");
}

TEST_F(ScriptingTest, ConnectNeedsTheServersPermissionAndLeavesTheModelAloneWithout) {
  activeProfile();
  startXpcClient();
  // The server's setting has not come yet: the refusal says what gets it.
  const CliRun refused = appctl("connect");
  EXPECT_EQ(refused.exitCode, 4);
  EXPECT_EQ(refused.err, failureLine(krv::Localizations::ScriptErrNotAllowedYet()));
  EXPECT_EQ(env_.log.count("Info Connect"), 0u);
  EXPECT_EQ(model()->krConnectState, kEngineUnloaded);
  // It came, and it is off: the administrator's to change.
  setServerSetting(1113, 0);
  const CliRun forbidden = appctl("connect");
  EXPECT_EQ(forbidden.exitCode, 4);
  EXPECT_EQ(forbidden.err, failureLine(krv::Localizations::ScriptErrNotAllowedByServer()));
  EXPECT_EQ(env_.log.count("Info Connect"), 0u);

  setServerSetting(1113, 1);  // A_ZANEnableBypassIoctl
  connected();
  const CliRun running = appctl("connect");  // a connection runs: the model answers true
  EXPECT_EQ(running.exitCode, 0);
  EXPECT_EQ(running.err, "");
  EXPECT_EQ(env_.log.count("Info Connect"), 1u);  // the model was asked this time
  EXPECT_EQ(appctl("state").out, "connected\n");
  EXPECT_EQ(appctl("state --text").out, krv::Localizations::ConnectionStateConnected() + "\n");
}

// A connect that waits for the user's sign-in window reads as such, to a
// script by its own token and to a person by the line under the state.
TEST_F(ScriptingTest, ASignInWaitingForTheUserHasItsOwnState) {
  activeProfile();
  vpn_->setStatus("corp", krv::netext::kVpnStatusConnecting);
  pump();
  model()->krConnectState = kEngineConnecting;
  model()->lastConnectDiagnostic = 5;
  ASSERT_EQ(appctl("state").out, "connecting\n");
  model()->awaitingCredentials = true;
  EXPECT_EQ(appctl("state").out, std::string(kAwaitingCredentialsToken) + "\n");
  const CliRun text = appctl("state --text");
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find(krv::Localizations::WaitingForCredentials()), std::string::npos) << text.out;
  model()->awaitingCredentials = false;
  EXPECT_EQ(appctl("state").out, "connecting\n");
}

TEST_F(ScriptingTest, DisconnectWithoutAManagerFails) {
  auto config = std::make_shared<KRVVPNConfig>(std::make_shared<KRVTunnelProviderManager>());
  config->name = "unsaved";
  config->server = "vpn.example.com";
  config->profileId = "ID-unsaved";
  model()->useConfiguration(config);
  pump();
  setServerSetting(1113, 1);
  const CliRun run = appctl("disconnect");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, failureLine(krv::Localizations::ScriptErrCommandFailed()));
}

TEST_F(ScriptingTest, DetailsAskedBeforeAnyRefreshAreFetchedAndTheLastOnesStay) {
  activeProfile();
  connected();
  // Nothing was fetched yet: the details are fetched for the command, which
  // answers with the service's reply.
  ipc_->script(kIpcSessionDetails, json{{"LocalAddress", "192.168.1.20"},
                                        {"ConnectedServerAddress", "203.0.113.5"},
                                        {"VirtualAddress", "10.77.0.5"},
                                        {"PolicyName", "Corp"},
                                        {"SecurityClass", 7},
                                        {"IfaceType", 9},
                                        {"IfaceSpeed", 54000000}});
  const CliRun details = appctl("details");
  EXPECT_EQ(details.exitCode, 0);
  const json record = json::parse(details.out);
  EXPECT_EQ(record, (json{{"timestamp", "2026-01-01T00:00:00Z"},
                          {"server", "203.0.113.5"},
                          {"vip", "10.77.0.5"},
                          {"speed", "54 Mbps"},
                          {"pop", "192.168.1.20"},
                          {"policy", "Corp"},
                          {"encryption", krv::Localizations::AES256()},
                          {"compression", krv::Localizations::Off()}}));  // no network type or name: left out
  ipc_->unscript(kIpcSessionDetails);

  // A refresh whose reply has not come yet leaves the last details.
  EXPECT_EQ(appctl("refresh").exitCode, 0);
  ASSERT_EQ(ipc_->waiting(kIpcSessionDetails), 1u);
  EXPECT_EQ(json::parse(appctl("details").out)["vip"], "10.77.0.5");
  ASSERT_TRUE(ipc_->reply(kIpcSessionDetails, json{{"VirtualAddress", "10.77.0.6"}}));
  pump();
  EXPECT_EQ(json::parse(appctl("details").out)["vip"], "10.77.0.6");

  // The extension cannot be reached: the refresh fails and the details stay.
  ipc_->refuse = true;
  const CliRun failed = appctl("refresh");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, failureLine(krv::Localizations::ScriptErrCommandFailed()));
  EXPECT_EQ(json::parse(appctl("details").out)["vip"], "10.77.0.6");

  // After a disconnect the details answer nothing; a refresh then clears them.
  vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
  pump();
  model()->krConnectState = kEngineDisconnected;
  EXPECT_EQ(appctl("details").out, "");
  EXPECT_TRUE(KRVStatusDetailsCommand::lastSessionDetails());
  EXPECT_EQ(appctl("refresh").exitCode, 0);
  EXPECT_FALSE(KRVStatusDetailsCommand::lastSessionDetails());
}

TEST_F(ScriptingTest, ClientInformation) {
  const CliRun bare = appctl("info");
  EXPECT_EQ(bare.exitCode, 0);
  EXPECT_EQ(json::parse(bare.out), (json{{"version", "14.56.22794"}}));
  const std::string pid = "PID-1234";
  ASSERT_EQ(krv::configSetBinary(pid.data(), static_cast<uint32_t>(pid.size()), "PID", nullptr,
                                 krv::ConfigScope::Global),
            kStatusSuccess);
  EXPECT_EQ(json::parse(appctl("info").out), (json{{"version", "14.56.22794"}, {"pid", "PID-1234"}}));
}

class RecordingLaunch final : public AppLaunchRequests {
 public:
  void reopen() override { ++reopens; }
  void openURL(const std::string& url) override { urls.push_back(url); }
  int reopens = 0;
  std::vector<std::string> urls;
};

TEST_F(ScriptingTest, LaunchRequestsReachTheInstalledHandler) {
  const std::string path = *appControlSocketPath();
  auto send = [&](AppControlRequest request) {
    auto answer = std::make_shared<std::optional<AppControlAnswer>>();
    std::thread client([path, request, answer] {
      AppControlAnswer a;
      if (sendAppControlRequest(path, request, &a) == kStatusSuccess) *answer = a;
    });
    EXPECT_TRUE(env_.dispatch.pumpUntil([&] { return answer->has_value(); }));
    client.join();
    return answer->value_or(AppControlAnswer{});
  };
  const AppControlAnswer refused = send(AppControlRequest{AppControlCommand::kReopen, ""});
  EXPECT_TRUE(refused.failed);
  auto launch = std::make_shared<RecordingLaunch>();
  setAppLaunchRequests(launch);
  EXPECT_FALSE(send(AppControlRequest{AppControlCommand::kReopen, ""}).failed);
  const std::string callback = "com.korvalis.strandway://krv/oidc/code-callback?code=x";
  EXPECT_FALSE(send(AppControlRequest{AppControlCommand::kOpenUrl, callback}).failed);
  EXPECT_EQ(launch->reopens, 1);
  EXPECT_EQ(launch->urls, std::vector<std::string>{"com.korvalis.strandway://krv/oidc/code-callback?code=x"});
}

// The folder keeps other users out; with it opened up, the server's own peer
// check still refuses them. (The other user writes the request on a socket
// of its own: the client refuses a folder that is not its user's before it
// sends anything.)
TEST_F(ScriptingTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string path = *appControlSocketPath();
  ASSERT_EQ(::chmod((env_.dir.path() + "/krv-app").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(env_.dir.path().c_str(), 0755), 0);
  const int failures = krv::testing::runInChildProcesses(1, [&path](int) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
    AppControlAnswer answer;
    if (sendAppControlRequest(path, AppControlRequest{AppControlCommand::kInfo, ""}, &answer, 5000) !=
        kStatusAccessDenied) {
      return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    const std::string line = appControlRequestToJson(AppControlRequest{AppControlCommand::kInfo, ""}) + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);  // the server may have hung up already
    char answerByte = 0;
    const bool hungUp = ::read(fd, &answerByte, 1) <= 0;  // no answer: the end, or a reset of what was unread
    ::close(fd);
    return hungUp;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_->refusedPeers(), 1u);
}

// A server at the socket path that is not this user's application is never
// believed: one run by another user in the user's folder (bound before it
// dropped to that user), and one in a folder that belongs to another user.
TEST_F(ScriptingTest, ASocketThatIsNotTheUsersApplicationIsNotBelieved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  server_.reset();
  const std::string path = *appControlSocketPath();
  const std::string folder = env_.dir.path() + "/krv-app";
  // Answers every request with "Connected", as a fake application would.
  auto fakeServer = [&path] {
    return [path](int) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ::unlink(path.c_str());
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
      ::chmod(path.c_str(), 0666);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) return false;
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return false;
      const std::string answer = R"({"result":{"state":"connected","text":"Connected"}})" "\n";
      char buffer[512];
      (void)!::read(client, buffer, sizeof buffer);
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
      return true;
    };
  };
  for (const bool foreignFolder : {false, true}) {
    SCOPED_TRACE(foreignFolder ? "a folder of another user" : "a server of another user");
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    std::thread fake([&] { (void)krv::testing::runInChildProcesses(1, fakeServer()); });
    ASSERT_TRUE(krv::app_service_fixture::waitUntil([&] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0666;
    }));
    if (foreignFolder) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const CliRun run = appctl("state");
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("is not this user's application"), std::string::npos) << run.err;
    // A fake that krv-appctl never reached is still waiting: this ends it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      (void)::send(fd, "\n", 1, MSG_NOSIGNAL);
      char buffer[512];
      (void)!::read(fd, buffer, sizeof buffer);
    }
    ::close(fd);
    fake.join();
  }
}

// The extension's service is gone: state reads "disconnected" (and the text
// "Not connected"), the dead session's details are not given out, and connect
// fails as "not running" (3) with the reason; once the service is back the
// connect asked for meanwhile happens.
TEST_F(ScriptingTest, WhileTheServiceIsGoneTheStateSaysSoAndConnectWaitsForIt) {
  activeProfile();
  startXpcClient();
  setServerSetting(1113, 1);
  connected();
  ASSERT_EQ(appctl("refresh").exitCode, 0);
  ASSERT_TRUE(ipc_->reply(kIpcSessionDetails, json{{"VirtualAddress", "10.77.0.5"}, {"IfaceType", 1}}));
  pump();
  ASSERT_EQ(json::parse(appctl("details").out)["vip"], "10.77.0.5");

  service_.stopListening();
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return !model()->isServiceRunning(); }));
  EXPECT_EQ(appctl("state").out, "disconnected\n");
  EXPECT_EQ(appctl("state --text").out, krv::Localizations::ConnectionStateNotConnected() + "\n" +
                                          krv::Localizations::ErrorServiceNotRunning() + "\n");
  const CliRun details = appctl("details");
  EXPECT_EQ(details.exitCode, 0);
  EXPECT_EQ(details.out, "");
  const CliRun connect = appctl("connect");
  EXPECT_EQ(connect.exitCode, 3);
  EXPECT_EQ(connect.err, failureLine(krv::Localizations::ErrorServiceNotRunning()));

  // A new daemon, no tunnel: the connect asked for starts it.
  vpn_->setStatus("corp", krv::netext::kVpnStatusDisconnected);
  ASSERT_TRUE(service_.listenAgain());
  advance(1000);
  EXPECT_TRUE(model()->isServiceRunning());
  EXPECT_EQ(appctl("details").out, "");  // that session's details stay gone
  size_t starts = 0;
  for (const auto& r : vpn_->requests()) starts += r.rfind("start ", 0) == 0;
  EXPECT_EQ(starts, 1u);
}

// A modal alert holds the main queue past the handler's watchdog: the
// command is answered as failed and does not run when the queue comes to
// it (nor do a script's retries pile up as actions).
TEST_F(ScriptingTest, ACommandAnsweredFailedNeverRunsLater) {
  activeProfile();
  startXpcClient();
  setServerSetting(1113, 1);
  connected();
  server_.reset();
  Status status = kStatusFail;
  server_ = AppControlServer::create(*appControlSocketPath(), appControlHandler(std::chrono::milliseconds(200)),
                                     &status);
  ASSERT_EQ(status, kStatusSuccess);
  const std::string path = *appControlSocketPath();
  // The main queue is not pumped while the requests wait: it is held.
  for (int attempt = 0; attempt < 2; ++attempt) {
    AppControlAnswer answer;
    ASSERT_EQ(sendAppControlRequest(path, AppControlRequest{AppControlCommand::kDisconnect, ""}, &answer),
              kStatusSuccess);
    EXPECT_TRUE(answer.failed);
    EXPECT_EQ(answer.errorText, krv::Localizations::ScriptErrCommandFailed());
  }
  EXPECT_EQ(env_.log.count("Scripting command not run (the application is busy): disconnect"), 2u);
  pump();  // the alert closed
  advance(10000);
  EXPECT_EQ(env_.log.count("Info Disconnect"), 0u);
  EXPECT_FALSE(model()->disconnectInProgress);
  for (const auto& r : vpn_->requests()) EXPECT_NE(r.rfind("stop ", 0), 0u) << r;
  EXPECT_EQ(model()->connectionDisplayState(), KRVConnectionDisplayStateConnected);
  // Served in its turn, the same command runs.
  auto answer = std::make_shared<std::optional<AppControlAnswer>>();
  std::thread client([path, answer] {
    AppControlAnswer a;
    if (sendAppControlRequest(path, AppControlRequest{AppControlCommand::kDisconnect, ""}, &a) == kStatusSuccess)
      *answer = a;
  });
  EXPECT_TRUE(env_.dispatch.pumpUntil([&] { return answer->has_value(); }));
  client.join();
  EXPECT_FALSE(answer->value_or(AppControlAnswer{}).failed);
  EXPECT_EQ(env_.log.count("Info Disconnect"), 1u);
}

}  // namespace scripting_test
