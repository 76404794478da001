// The control socket on its own: the request and answer lines, the folder
// and socket modes, one server per socket (also for two processes that start
// at the same moment), and what the server does with a line that is not a
// request.
#include "app/control/app_control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

#include "tests/fixtures/temp_dir.h"

namespace app_control_test {

using namespace krv::app;
using json = nlohmann::json;

TEST(AppControlLines, Requests) {
  for (const auto& [text, command] :
       {std::pair{R"({"command":"connect"})", AppControlCommand::kConnect},
        std::pair{R"({"command":"disconnect"})", AppControlCommand::kDisconnect},
        std::pair{R"({"command":"state"})", AppControlCommand::kState},
        std::pair{R"({"command":"refresh"})", AppControlCommand::kRefresh},
        std::pair{R"({"command":"details"})", AppControlCommand::kDetails},
        std::pair{R"({"command":"info"})", AppControlCommand::kInfo},
        std::pair{R"({"command":"reopen"})", AppControlCommand::kReopen}}) {
    AppControlRequest request;
    ASSERT_EQ(parseAppControlRequest(text, &request), kStatusSuccess) << text;
    EXPECT_EQ(request.command, command);
    EXPECT_EQ(appControlRequestToJson(request), text);
  }
  AppControlRequest open;
  const char* openLine = R"({"command":"open-url","url":"com.korvalis.strandway://krv/oidc/code-callback?code=1"})";
  ASSERT_EQ(parseAppControlRequest(openLine, &open), kStatusSuccess);
  EXPECT_EQ(open.url, "com.korvalis.strandway://krv/oidc/code-callback?code=1");
  AppControlRequest back;
  ASSERT_EQ(parseAppControlRequest(appControlRequestToJson(open), &back), kStatusSuccess);
  EXPECT_EQ(back, open);

  const std::string tooLong(kMaxAppControlUrl + 1, 'u');
  for (const std::string& bad : {std::string(""), std::string("connect"), std::string("[]"), std::string("{}"),
                                std::string(R"({"command":"launch"})"), std::string(R"({"command":7})"),
                                std::string(R"({"command":"state","extra":1})"),
                                std::string(R"({"command":"state","url":"x"})"),
                                std::string(R"({"command":"open-url"})"),
                                std::string(R"({"command":"open-url","url":""})"),
                                std::string(R"({"command":"open-url","url":"a b"})"),
                                std::string(R"({"command":"open-url","url":"a\nb"})"),
                                std::string(R"({"command":"open-url","url":5})"),
                                R"({"command":"open-url","url":")" + tooLong + "\"}",
                                std::string(R"({"command":"state")")}) {
    AppControlRequest untouched{AppControlCommand::kInfo, ""};
    EXPECT_EQ(parseAppControlRequest(bad, &untouched), kStatusInvalidArg) << bad;
    EXPECT_EQ(untouched.command, AppControlCommand::kInfo);
  }
}

TEST(AppControlLines, Answers) {
  AppControlAnswer error;
  error.failed = true;
  error.errorNumber = -1;
  error.errorText = "The command failed.";
  EXPECT_EQ(appControlAnswerToJson(error), R"({"error":{"number":-1,"text":"The command failed."}})");
  AppControlAnswer parsed;
  ASSERT_EQ(parseAppControlAnswer(appControlAnswerToJson(error), &parsed), kStatusSuccess);
  EXPECT_TRUE(parsed.failed);
  EXPECT_EQ(parsed.errorText, error.errorText);
  EXPECT_EQ(appControlAnswerToJson(AppControlAnswer{}), "{}");
  AppControlAnswer result;
  result.result = std::make_shared<const json>(json{{"version", "14.56.22794"}});
  ASSERT_EQ(parseAppControlAnswer(appControlAnswerToJson(result), &parsed), kStatusSuccess);
  EXPECT_FALSE(parsed.failed);
  EXPECT_EQ(*parsed.result, *result.result);
  for (const char* bad : {"", "[]", R"({"error":1})", R"({"error":{"number":"x","text":"t"}})",
                          R"({"error":{"number":-1}})", R"({"error":{"number":99999999999,"text":"t"}})"}) {
    EXPECT_EQ(parseAppControlAnswer(bad, &parsed), kStatusInvalidArg) << bad;
  }
}

class AppControlServerTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/krv-app/control.sock"; }
  std::unique_ptr<AppControlServer> start(Status* status = nullptr) {
    Status s = kStatusFail;
    auto server = AppControlServer::create(
        path(),
        [this](const AppControlRequest& request, const std::atomic<bool>&) {
          ++served_;
          AppControlAnswer answer;
          answer.result = std::make_shared<const json>(appControlCommandName(request.command));
          return answer;
        },
        &s);
    if (status) *status = s;
    return server;
  }
  krv::testing::TempDir dir_;
  std::atomic<int> served_{0};
};

TEST_F(AppControlServerTest, ModesAndOneServerPerSocket) {
  auto server = start();
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/krv-app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  AppControlAnswer answer;
  ASSERT_EQ(sendAppControlRequest(path(), AppControlRequest{AppControlCommand::kState, ""}, &answer), kStatusSuccess);
  EXPECT_EQ(*answer.result, "state");

  Status status = kStatusSuccess;
  EXPECT_FALSE(start(&status));  // the first one still answers there
  EXPECT_EQ(status, kStatusAlreadyExists);
  server.reset();
  EXPECT_EQ(::access(path().c_str(), F_OK), -1);
  EXPECT_EQ(sendAppControlRequest(path(), AppControlRequest{}, &answer), kStatusNotFound);
}

TEST_F(AppControlServerTest, AStaleSocketIsReplacedAndAForeignFolderRefused) {
  // A socket left by a server that died: nobody answers on it.
  ASSERT_EQ(::mkdir((dir_.path() + "/krv-app").c_str(), 0755), 0);
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path().c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  auto server = start();
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/krv-app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // brought to 0700
  server.reset();

  const std::string other = dir_.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(std::filesystem::remove_all(dir_.path() + "/krv-app"), 3u);  // with the two lock files
  ASSERT_EQ(::symlink(other.c_str(), (dir_.path() + "/krv-app").c_str()), 0);
  Status status = kStatusSuccess;
  EXPECT_FALSE(start(&status));
  EXPECT_EQ(status, kStatusAccessDenied);
}

// Two threads make the server at the same moment, round after round: one
// serves, the other is told another serves and finds it answering.
TEST_F(AppControlServerTest, OfTwoServersMadeTogetherExactlyOneServes) {
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::barrier<> together(2);
    char outcomes[2] = {'E', 'E'};
    std::unique_ptr<AppControlServer> servers[2];
    auto contender = [&](int i) {
      together.arrive_and_wait();
      Status status = kStatusFail;
      servers[i] = start(&status);
      if (servers[i]) {
        outcomes[i] = 'S';
      } else if (status == kStatusAlreadyExists) {
        AppControlAnswer answer;
        outcomes[i] = sendAppControlRequest(path(), AppControlRequest{AppControlCommand::kState, ""}, &answer,
                                            5000) == kStatusSuccess
                          ? 'A'
                          : 'N';
      }
      together.arrive_and_wait();  // the server stays until both answered
    };
    std::thread a(contender, 0), b(contender, 1);
    a.join();
    b.join();
    std::string both(outcomes, 2);
    std::sort(both.begin(), both.end());
    ASSERT_EQ(both, "AS") << "A: the other serves and answers, S: serves, N: the other does not answer, E: failed";
  }
}

// The same for two processes, whose server's process ends without cleaning
// up every other round, leaving its socket and lock files behind.
TEST_F(AppControlServerTest, OfTwoProcessesStartedTogetherExactlyOneServes) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int go[2], results[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(done), 0);
    const bool crash = round % 2 == 1;
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        ::close(results[0]);
        ::close(done[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // both start when the parent closes its end
        Status status = kStatusFail;
        auto server = start(&status);
        char outcome = 'E';
        if (server) {
          outcome = 'S';
        } else if (status == kStatusAlreadyExists) {
          AppControlAnswer answer;
          outcome = sendAppControlRequest(path(), AppControlRequest{AppControlCommand::kState, ""}, &answer, 5000) ==
                            kStatusSuccess
                        ? 'A'
                        : 'N';
        }
        (void)!::write(results[1], &outcome, 1);
        (void)!::read(done[0], &byte, 1);  // the server stays until both answered
        if (!crash) server.reset();
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(done[0]);
    ::close(go[1]);
    std::string outcomes;
    char byte;
    while (outcomes.size() < 2 && ::read(results[0], &byte, 1) == 1) outcomes += byte;
    ::close(done[1]);
    ::close(results[0]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    std::sort(outcomes.begin(), outcomes.end());
    ASSERT_EQ(outcomes, "AS") << "A: the other serves and answers, S: serves, N: the other does not answer, E: failed";
  }
}

TEST_F(AppControlServerTest, ALineThatIsNoRequestEndsTheConnection) {
  auto server = start();
  ASSERT_TRUE(server);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string lines = "{\"command\":\"state\"}\n{\"command\":\"state\"}\nnot json\n{\"command\":\"info\"}\n";
  ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got, "{\"result\":\"state\"}\n{\"result\":\"state\"}\n");
  EXPECT_EQ(server->badRequests(), 1u);
  EXPECT_EQ(served_, 2);
}

}  // namespace app_control_test
