// krv-app as the desktop runs it: the first copy serves its control socket;
// a second launch forwards reopen, and `krv-app URL` forwards open-url with
// the address, to the running copy and exits 0, while the first stays. The
// application log of the user records both quits and the address arriving
// at the first copy (which no sign-in waits for, so it is dropped). The same
// after an in-place upgrade replaced the running copy's file, and for two
// copies started at the same moment.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/app_control.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/temp_dir.h"

extern char** environ;

namespace {

class KrvAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = dir_.file("run");
    ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
    // The copies run from a file of this case's own, beside the build's
    // modules and resources: a copy is known by its program's path, so a
    // krv-app the same user runs from the build (or another test's) is not
    // one of this case's copies.
    const std::filesystem::path built = std::filesystem::path(KRV_APP_PATH).parent_path().parent_path();
    const std::filesystem::path own = dir_.file("app");
    std::filesystem::create_directories(own / "bin");
    std::filesystem::create_directory_symlink(built / "lib", own / "lib");
    std::filesystem::create_directory_symlink(built / "share", own / "share");
    program_ = (own / "bin" / "krv-app").string();
    std::error_code linked;
    std::filesystem::create_hard_link(KRV_APP_PATH, program_, linked);
    if (linked) std::filesystem::copy_file(KRV_APP_PATH, program_);
    // Nothing of the machine's service, group container or keychain.
    env_ = {"HOME=" + dir_.path(), "XDG_RUNTIME_DIR=" + run_, "XDG_DATA_HOME=" + dir_.file("data"),
            "XDG_CONFIG_HOME=" + dir_.file("config"), "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin",
            "KRV_SERVICE_ROOT=" + dir_.file("service"), "KRV_PROVIDER_SOCKET=" + dir_.file("service/provider.sock"),
            "KRV_APP_GROUP_ROOT=" + dir_.file("groups"), "KRV_KEYCHAIN_ROOT=" + dir_.file("keychain"),
            "KRV_INSTALL_MANIFEST=" + dir_.file("install.manifest"), "KRV_MANAGED_CONFIG=" + dir_.file("managed.json")};
  }
  void TearDown() override {
    if (first_ > 0) {
      ::kill(first_, SIGTERM);
      int status = 0;
      ::waitpid(first_, &status, 0);
    }
  }

  pid_t spawn(const std::vector<std::string>& args) { return spawn(args, program_); }
  pid_t spawn(const std::vector<std::string>& args, const std::string& program) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    return pid;
  }

  // Runs a copy to its end (a watchdog far beyond its need); its exit status.
  int runToEnd(const std::vector<std::string>& args) { return runToEnd(args, program_); }
  int runToEnd(const std::vector<std::string>& args, const std::string& program) {
    const pid_t pid = spawn(args, program);
    if (pid <= 0) return -1;  // (waitpid and kill would take -1 as "any" and "every")
    const auto deadline = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "krv-app did not end";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Whether a copy still runs; one that ended is reaped and its pid cleared,
  // so that nothing signals it (the pid may soon be another process's).
  static bool running(pid_t& pid) {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) return true;
    pid = -1;
    return false;
  }

  bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string appLog() {
    std::ifstream in(dir_.file("data") + "/com.korvalis.TessaruOSX/AppLog/appLog.txt");
    if (!in) {
      in.close();
      in.open(dir_.path() + "/.local/share/com.korvalis.TessaruOSX/AppLog/appLog.txt");
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // What a copy is doing, for a failure's message: whether it runs, and each
  // thread's state and wait channel.
  static std::string describe(pid_t pid) {
    std::ostringstream out;
    out << "pid " << pid;
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return out.str() + " has ended";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream comm(task.path() / "comm"), wchan(task.path() / "wchan"), stat(task.path() / "stat");
      std::string name, channel, fields;
      std::getline(comm, name);
      std::getline(wchan, channel);
      std::getline(stat, fields);
      const size_t close = fields.rfind(')');
      out << "\n  " << task.path().filename().string() << " " << name << " "
          << (close == std::string::npos ? "?" : fields.substr(close + 2, 1)) << " " << channel;
    }
    // Where each thread is, when the machine has a debugger.
    if (::access("/usr/bin/gdb", X_OK) == 0) {
      const std::string command = "/usr/bin/gdb -batch -nx -p " + std::to_string(pid) +
                                  " -ex 'thread apply all bt 12' 2>&1 | grep -E '^(Thread|#)'";
      if (FILE* gdb = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, gdb)) out << "\n  " << line;
        ::pclose(gdb);
      }
    }
    return out.str();
  }

  // Waits until the first copy answers on its control socket.
  bool firstAnswers() {
    const std::string socket = run_ + "/krv-app/control.sock";
    return waitFor([&] {
      krv::app::AppControlAnswer answer;
      krv::app::AppControlRequest request;
      request.command = krv::app::AppControlCommand::kReopen;
      return succeeded(krv::app::sendAppControlRequest(socket, request, &answer, 1000)) && !answer.failed;
    });
  }

  krv::testing::TempDir dir_;
  std::string run_;
  std::vector<std::string> env_;
  std::string program_;  // this case's krv-app
  pid_t first_ = -1;
};

TEST_F(KrvAppTest, ASecondLaunchForwardsItsRequestAndQuits) {
  first_ = spawn({});
  ASSERT_GT(first_, 0);
  const std::string socket = run_ + "/krv-app/control.sock";
  // The first copy is up once its control socket answers.
  ASSERT_TRUE(waitFor([&] {
    krv::app::AppControlAnswer answer;
    krv::app::AppControlRequest request;
    request.command = krv::app::AppControlCommand::kReopen;
    return succeeded(krv::app::sendAppControlRequest(socket, request, &answer, 1000)) && !answer.failed;
  }));
  EXPECT_EQ(runToEnd({}), 0);
  EXPECT_EQ(runToEnd({"com.korvalis.strandway://krv/oidc/code-callback?code=abc"}), 0);
  // The first copy still runs and still answers.
  EXPECT_TRUE(running(first_));
  // A copy that quit wrote its lines before it ended.
  EXPECT_EQ(count(appLog(), "Quitting Strandway because another instance is already running."), 2u) << appLog();
  ASSERT_TRUE(waitFor([&] { return count(appLog(), "Ignoring an address that no sign-in is waiting for.") == 1; }))
      << appLog();
  const std::string log = appLog();
  EXPECT_EQ(count(log, "2 Strandway instances are running."), 2u);
  EXPECT_EQ(count(log, "The running Strandway did not take"), 0u) << log;
}

// The package replaced the program's file while a copy runs: that copy's
// executable now reads "<path> (deleted)", and the new launch of the same
// path must still find it (its live control socket says so), hand over its
// request and quit rather than run a second tray icon and model.
TEST_F(KrvAppTest, AfterAnInPlaceUpgradeTheRunningCopyStillHoldsTheDesktop) {
  const std::string program = program_;
  first_ = spawn({}, program);
  ASSERT_GT(first_, 0);
  ASSERT_TRUE(firstAnswers());
  // The upgrade: a new file renamed over the old one.
  std::filesystem::copy_file(KRV_APP_PATH, program + ".new");
  std::filesystem::rename(program + ".new", program);
  char link[4096] = {};
  ASSERT_GT(::readlink(("/proc/" + std::to_string(first_) + "/exe").c_str(), link, sizeof link - 1), 0);
  ASSERT_NE(std::string(link).find(" (deleted)"), std::string::npos) << link;

  EXPECT_EQ(runToEnd({}, program), 0);
  EXPECT_TRUE(running(first_)) << "the first copy still runs";
  EXPECT_EQ(count(appLog(), "Quitting Strandway because another instance is already running."), 1u) << appLog();
  EXPECT_EQ(count(appLog(), "The running Strandway did not take"), 0u) << appLog();
}

// Two copies launched together, round after round: exactly one stays and
// serves the control socket, the other exits 0.
TEST_F(KrvAppTest, OfTwoCopiesLaunchedTogetherExactlyOneStays) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Whatever ends the round, neither copy outlives it.
    krv::testing::OwnedChild copies[2] = {krv::testing::OwnedChild(spawn({})), krv::testing::OwnedChild(spawn({}))};
    ASSERT_GT(copies[0].pid(), 0);
    ASSERT_GT(copies[1].pid(), 0);
    // The first to end is the one that handed over; the other must not end.
    pid_t ended = -1;
    int status = 0;
    int stays = -1;
    ASSERT_TRUE(waitFor([&] {
      for (int i = 0; i < 2; ++i) {
        const pid_t pid = copies[i].pid();
        if (!copies[i].running(&status)) {
          ended = pid;
          stays = 1 - i;
          return true;
        }
      }
      return false;
    })) << "neither copy quit: both run";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const pid_t staying = copies[stays].pid();
    ASSERT_TRUE(firstAnswers()) << "ended first: pid " << ended << "; the other: " << describe(staying) << "\n"
                                << appLog();
    ASSERT_TRUE(copies[stays].running()) << "the staying copy still runs";
    const int stopped = copies[stays].end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(stopped) || WIFSIGNALED(stopped)) << stopped;
  }
}

}  // namespace
