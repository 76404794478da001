// The control socket's admission of the installed application, as root's
// daemon gives it: the application's user (65534 here) running the
// installed executable reaches the socket through its group and may use the
// application's commands; a peer of another uid, or of the application's
// uid running another executable, is refused before any handler runs.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/access/shared_access.h"
#include "system_vpn/provider_control.h"
#include "tests/fixtures/temp_dir.h"

namespace control_admission_test {

using namespace krv::netext;

constexpr uid_t kApplicationUid = 65534;
constexpr uid_t kOtherUid = 65533;

// The outcome of one request in a child of another user, as its exit code:
// 0 answered with success, 1 answered access denied, 2 answered otherwise,
// 3 no answer (refused), 4 could not become the user.
int requestAs(uid_t uid, gid_t gid, const std::string& path, const ProviderControlRequest& request) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(4);
    ProviderControlResponse response;
    if (sendProviderControlRequest(path, request, &response, 5000) != kStatusSuccess) ::_exit(3);
    if (response.status == kStatusSuccess) ::_exit(0);
    ::_exit(response.status == kStatusAccessDenied ? 1 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ControlAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the daemon and another user";
    const auto group = krv::platform::access::primaryGroupOf(kApplicationUid);
    ASSERT_TRUE(group) << "no user " << kApplicationUid;
    group_ = *group;
    ::chmod(temp_.path().c_str(), 0755);
  }
  std::unique_ptr<ProviderControlServer> serve(const std::string& name, const std::string& executable) {
    ControlApplication application{kApplicationUid, executable, group_};
    Status status = kStatusFail;
    auto server = ProviderControlServer::create(
        temp_.file(name),
        [this](const ProviderControlRequest& r) {
          handled_.fetch_add(1);
          ProviderControlResponse answer;
          answer.status = r.command == ControlCommand::kSave ? kStatusSuccess : kStatusPending;
          return answer;
        },
        &status, kControlRequestDeadlineMs, application);
    EXPECT_TRUE(server) << statusName(status);
    return server;
  }
  static std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
  static ProviderControlRequest command(ControlCommand c) {
    ProviderControlRequest r;
    r.command = c;
    if (c == ControlCommand::kFilterStart) r.profile = "Work";
    if (c == ControlCommand::kSave) {
      r.configuration = VpnConfiguration{};
      r.configuration->name = "Work";
      r.configuration->serverAddress = "gw.example.test";
    }
    return r;
  }

  krv::testing::TempDir temp_;
  gid_t group_ = 0;
  std::atomic<int> handled_{0};
};

TEST_F(ControlAdmission, TheApplicationMaySaveButNotSleep) {
  auto server = serve("provider.sock", self());
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat(temp_.file("provider.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, group_);

  EXPECT_EQ(requestAs(kApplicationUid, group_, temp_.file("provider.sock"), command(ControlCommand::kSave)), 0);
  EXPECT_EQ(handled_.load(), 1);
  for (ControlCommand c :
       {ControlCommand::kSleep, ControlCommand::kWake, ControlCommand::kFilterStart, ControlCommand::kFilterStop}) {
    EXPECT_EQ(requestAs(kApplicationUid, group_, temp_.file("provider.sock"), command(c)), 1);
  }
  EXPECT_EQ(handled_.load(), 1);
  EXPECT_EQ(server->refusedCommands(), 4u);
  // Root may still do everything.
  ProviderControlResponse response;
  ASSERT_EQ(sendProviderControlRequest(temp_.file("provider.sock"), command(ControlCommand::kSleep), &response),
            kStatusSuccess);
  EXPECT_EQ(response.status, kStatusPending);
  EXPECT_EQ(handled_.load(), 2);
}

TEST_F(ControlAdmission, AnotherUserOrAnotherProgramIsRefusedBeforeAnyHandler) {
  auto server = serve("provider.sock", self());
  ASSERT_TRUE(server);
  ::chmod(temp_.file("provider.sock").c_str(), 0666);  // so the peer check, not the file, is what refuses
  EXPECT_EQ(requestAs(kOtherUid, kOtherUid, temp_.file("provider.sock"), command(ControlCommand::kList)), 3);
  EXPECT_EQ(server->refusedPeers(), 1u);

  // The application's user, but the installed application is another program.
  auto elsewhere = serve("other.sock", "/usr/bin/true");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(requestAs(kApplicationUid, group_, temp_.file("other.sock"), command(ControlCommand::kList)), 3);
  EXPECT_EQ(elsewhere->refusedPeers(), 1u);
  EXPECT_EQ(handled_.load(), 0);
}

}  // namespace control_admission_test
