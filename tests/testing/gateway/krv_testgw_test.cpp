// krv-testgw as a process on loopback: its ready file, the golden Sync
// answered, stats over its control socket, exit 0 on SIGTERM and SIGINT, 2
// on a bad command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/gateway_control_client.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/testing/gateway/gateway_test_frames.h"
#include "tests/testing/gateway/udp_test_peer.h"

namespace {

using krv::gwtest::Bytes;

class TestGatewayProgram {
 public:
  explicit TestGatewayProgram(std::vector<std::string> args, bool quiet = false) {
    args.insert(args.begin(), KRV_TESTGW_PATH);
    pid_ = fork();
    if (pid_ == 0) {
      if (quiet) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    reaped_ = pid_ < 0;  // not started: nothing to wait for or signal
  }
  ~TestGatewayProgram() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once it ends (after the signal, when one is given); -1
  // when it does not exit normally within the bound.
  int wait(int signal = 0) {
    if (!reaped_) {
      if (signal) kill(pid_, signal);
      const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
      while (running()) {
        if (std::chrono::steady_clock::now() > giveUp) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Whether it still runs; one that ended is reaped (and never signalled).
  bool running() {
    if (reaped_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
    reaped_ = true;
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The lines of the ready file once it exists.
std::vector<std::string> waitForReadyFile(const std::string& path, TestGatewayProgram& program) {
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (access(path.c_str(), R_OK) != 0) {
    if (!program.running() || std::chrono::steady_clock::now() > giveUp) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KrvTestgwTest, ListensAnswersTheGoldenSyncServesStatsAndExitsZeroOnSigterm) {
  krv::testing::TempDir dir;
  const std::string ready = dir.file("ready");
  const std::string control = dir.file("control");
  TestGatewayProgram program({"--listen", "127.0.0.1:0", "--identity", "fedcba9876543210", "--control", control,
                              "--ready-file", ready, "--log-frames"});
  const std::vector<std::string> addresses = waitForReadyFile(ready, program);
  ASSERT_EQ(addresses.size(), 1u);
  ASSERT_EQ(addresses[0].rfind("127.0.0.1:", 0), 0u);
  const uint16_t port = static_cast<uint16_t>(std::stoi(addresses[0].substr(10)));

  krv::gwtest::UdpTestPeer peer;
  ASSERT_EQ(peer.sendTo("127.0.0.1", port, krv::gwtest::kGoldenSync), 0);
  const auto answer = peer.receive();
  ASSERT_TRUE(answer);
  // Its id and ISN are drawn, so those bytes (and the check over them) differ
  // from the golden frame; every other byte is the same.
  Bytes expected = krv::gwtest::kGoldenEstablished;
  Bytes got = *answer;
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_NE(krv::gwtest::get32(got, 4), 0u);
  EXPECT_NE(krv::gwtest::get32(got, 20), 0u);
  EXPECT_TRUE(krv::gwtest::checkHolds(got, krv::gwtest::kGatewayIdentity.data()));
  for (size_t at : {4, 5, 6, 7, 18, 19, 20, 21, 22, 23}) got[at] = expected[at] = 0;
  expected[48] = expected[49] = 0;  // no inactivity time-out given
  got[50] = expected[50];           // delayed acknowledgement: the program's default
  got[51] = expected[51];
  EXPECT_EQ(krv::gwtest::toHex(got), krv::gwtest::toHex(expected));

  const nlohmann::json stats = nlohmann::json::parse(krv::testing::askGatewayControl(control, "stats"));
  EXPECT_EQ(stats["syncs"], 1);
  EXPECT_EQ(stats["established_sent"], 1);
  EXPECT_EQ(stats["clients"], 1);

  EXPECT_EQ(program.wait(SIGTERM), 0);
}

TEST(KrvTestgwTest, SigintAndQuitEndItWithZero) {
  krv::testing::TempDir dir;
  {
    TestGatewayProgram program({"--listen", "127.0.0.1:0", "--ready-file", dir.file("a")});
    ASSERT_FALSE(waitForReadyFile(dir.file("a"), program).empty());
    EXPECT_EQ(program.wait(SIGINT), 0);
  }
  TestGatewayProgram program(
      {"--listen", "127.0.0.1:0", "--control", dir.file("c"), "--ready-file", dir.file("b")});
  ASSERT_FALSE(waitForReadyFile(dir.file("b"), program).empty());
  EXPECT_EQ(krv::testing::askGatewayControl(dir.file("c"), "quit"), "ok");
  EXPECT_EQ(program.wait(), 0);
}

TEST(KrvTestgwTest, ABadCommandLineExitsTwo) {
  // The parser's cases are tested in gateway_options_test; here the exit status.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-such-option"},
                                               std::vector<std::string>{"--window", "3"}}) {
    TestGatewayProgram program(args, true);
    EXPECT_EQ(program.wait(), 2) << args[0];
  }
}

TEST(KrvTestgwTest, AnAddressInUseExitsOne) {
  krv::gwtest::UdpTestPeer squatter;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(squatter.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  TestGatewayProgram program({"--listen", "127.0.0.1:" + std::to_string(ntohs(local.sin_port))}, true);
  EXPECT_EQ(program.wait(), 1);
}

}  // namespace
