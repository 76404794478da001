// The scripting commands through the application's real control socket,
// driven by krv-appctl as a child process while the test runs the main
// queue: the refusals and their texts, state, the session details after a
// refresh, client information, the launch requests, and a peer of another
// user.
#include "client/qz/osx/TessaruClient/scripting/script_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/client/qz/osx/TessaruClient/model/model_fixture.h"
#include "tests/support/child_processes.h"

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

  // Runs krv-appctl with the command while the main queue is pumped.
  CliRun appctl(const std::string& command) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char* argv[] = {const_cast<char*>(KRV_APPCTL_PATH), const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, KRV_APPCTL_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    CliRun run;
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
  static std::string failureLine(const std::string& text) { return "-1 " + text + "\n"; }

  std::unique_ptr<AppControlServer> server_;
};

TEST_F(ScriptingTest, NotConfiguredComesBeforeNotAllowed) {
  for (const char* command : {"connect", "disconnect", "refresh", "details"}) {
    const CliRun run = appctl(command);
    EXPECT_EQ(run.exitCode, 1) << command;
    EXPECT_EQ(run.err, failureLine(krv::Localizations::ScriptErrNotConfigured())) << command;
    EXPECT_EQ(run.out, "");
  }
  const CliRun state = appctl("state");
  EXPECT_EQ(state.exitCode, 0);
  EXPECT_EQ(state.out, krv::Localizations::NotConfigured() + "\n");
}

TEST_F(ScriptingTest, ConnectNeedsTheServersPermissionAndLeavesTheModelAloneWithout) {
  activeProfile();
  startXpcClient();
  const CliRun refused = appctl("connect");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, failureLine(krv::Localizations::ScriptErrNotAllowed()));
  EXPECT_EQ(env_.log.count("Info Connect"), 0u);
  EXPECT_EQ(model()->krConnectState, kEngineUnloaded);

  setServerSetting(1113, 1);  // A_ZANEnableBypassIoctl
  connected();
  const CliRun running = appctl("connect");  // a connection runs: the model answers true
  EXPECT_EQ(running.exitCode, 0);
  EXPECT_EQ(running.err, "");
  EXPECT_EQ(env_.log.count("Info Connect"), 1u);  // the model was asked this time
  const CliRun state = appctl("state");
  EXPECT_EQ(state.out, krv::Localizations::ConnectionStateConnected() + "\n");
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

TEST_F(ScriptingTest, TheDetailsFollowARefreshOnlyOnceItsReplyCame) {
  activeProfile();
  connected();
  EXPECT_EQ(appctl("details").out, "");  // no details yet
  const CliRun refresh = appctl("refresh");
  EXPECT_EQ(refresh.exitCode, 0);
  EXPECT_EQ(refresh.out, "");
  ASSERT_EQ(ipc_->waiting(kIpcSessionDetails), 1u);
  EXPECT_EQ(appctl("details").out, "");  // right after the refresh: no result yet

  ASSERT_TRUE(ipc_->reply(kIpcSessionDetails, json{{"LocalAddress", "192.168.1.20"},
                                                   {"ConnectedServerAddress", "203.0.113.5"},
                                                   {"VirtualAddress", "10.77.0.5"},
                                                   {"PolicyName", "Corp"},
                                                   {"SecurityClass", 7},
                                                   {"IfaceType", 9},
                                                   {"IfaceSpeed", 54000000}}));
  pump();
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

  // The extension cannot be reached: the refresh fails and the details stay.
  ipc_->refuse = true;
  const CliRun failed = appctl("refresh");
  EXPECT_EQ(failed.err, failureLine(krv::Localizations::ScriptErrCommandFailed()));
  EXPECT_EQ(json::parse(appctl("details").out)["vip"], "10.77.0.5");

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
// check still refuses them.
TEST_F(ScriptingTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string path = *appControlSocketPath();
  ASSERT_EQ(::chmod((env_.dir.path() + "/krv-app").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(env_.dir.path().c_str(), 0755), 0);
  const int failures = krv::testing::runInChildProcesses(1, [&path](int) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
    AppControlAnswer answer;
    return sendAppControlRequest(path, AppControlRequest{AppControlCommand::kInfo, ""}, &answer, 5000) !=
           kStatusSuccess;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_->refusedPeers(), 1u);
}

}  // namespace scripting_test
