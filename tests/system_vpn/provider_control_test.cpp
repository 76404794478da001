#include "system_vpn/provider_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/fixtures/temp_dir.h"

namespace provider_control_test {

using namespace krv::netext;

Status parseText(const std::string& text, ProviderControlRequest* out) {
  return parseProviderControlRequest({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, out);
}

TEST(ProviderControl, RequestsRoundTrip) {
  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = "Work";
  start.options = krv::platform::PlistValue::Dictionary{{"a", krv::platform::PlistValue("b")},
                                                        {"n", krv::platform::PlistValue(int64_t{3})},
                                                        {"f", krv::platform::PlistValue(true)}};
  ProviderControlRequest stop;
  stop.command = ControlCommand::kStop;
  stop.stopReason = 6;
  ProviderControlRequest filterStart;
  filterStart.command = ControlCommand::kFilterStart;
  filterStart.profile = "Work";
  ProviderControlRequest filterStop;
  filterStop.command = ControlCommand::kFilterStop;
  for (const ProviderControlRequest& r : {start, stop, filterStart, filterStop, ProviderControlRequest{}}) {
    ProviderControlRequest back;
    ASSERT_EQ(parseText(providerControlRequestToJson(r), &back), kStatusSuccess);
    EXPECT_EQ(back, r);
  }
}

TEST(ProviderControl, TheProfileAndFilterCommandsRoundTrip) {
  VpnConfiguration record;
  record.name = "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C";
  record.serverAddress = "gw.example.test";
  record.localizedDescription = "Corporate";
  record.enabled = false;
  record.providerConfiguration = {{"profileid", krv::platform::PlistValue(record.name)}};
  ProviderControlRequest save;
  save.command = ControlCommand::kSave;
  save.configuration = record;
  ProviderControlRequest remove;
  remove.command = ControlCommand::kRemove;
  remove.profile = "Work";
  ProviderControlRequest list;
  list.command = ControlCommand::kList;
  ProviderControlRequest filterLoad;
  filterLoad.command = ControlCommand::kFilterLoad;
  ProviderControlRequest filterSave;
  filterSave.command = ControlCommand::kFilterSave;
  filterSave.filter = FilterConfigurationRecord{};
  filterSave.filter->enabled = true;
  for (const ProviderControlRequest& r : {save, remove, list, filterLoad, filterSave}) {
    ProviderControlRequest back;
    ASSERT_EQ(parseText(providerControlRequestToJson(r), &back), kStatusSuccess) << providerControlRequestToJson(r);
    EXPECT_EQ(back, r);
  }

  ProviderControlResponse answer;
  answer.profiles = {{"Broken", kVpnStatusInvalid, std::nullopt},
                     {record.name, kVpnStatusConnected, record},
                     {"Stopped", kVpnStatusDisconnected, std::nullopt, true, 3}};
  answer.filter = *filterSave.filter;
  const std::string text = providerControlResponseToJson(answer);
  ProviderControlResponse back;
  ASSERT_EQ(parseProviderControlResponse({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &back),
            kStatusSuccess);
  EXPECT_EQ(back, answer);
}

// Answers come from the daemon, but the application still reads them as
// outside input.
TEST(ProviderControl, BadAnswersAreRefused) {
  const char* bad[] = {
      R"({"status":0,"providerState":"s","connectionState":0,"profiles":{}})",
      R"({"status":0,"providerState":"s","connectionState":0,"profiles":[5]})",
      R"({"status":0,"providerState":"s","connectionState":0,"profiles":[{"name":"a/b","status":1}]})",
      R"({"status":0,"providerState":"s","connectionState":0,"profiles":[{"name":"a","status":6}]})",
      R"({"status":0,"providerState":"s","connectionState":0,"profiles":[{"name":"a","status":-1}]})",
      R"({"status":0,"providerState":"s","connectionState":0,"profiles":[{"name":"a","status":1,"extra":1}]})",
      R"({"status":0,"providerState":"s","connectionState":0,"profiles":[{"name":"a","status":1,"stopRequested":1}]})",
      R"({"status":0,"providerState":"s","connectionState":0,"profiles":[{"name":"a","status":1,"stopRequests":-1}]})",
      R"({"status":0,"providerState":"s","connectionState":0,"profiles":[{"name":"a","status":1,"stopRequests":true}]})",
      (R"({"status":0,"providerState":"s","connectionState":0,"profiles":[{"name":"a","status":1,)"
       R"("configuration":{"name":"b","serverAddress":"x"}}]})"),
      R"({"status":0,"providerState":"s","connectionState":0,"filter":{"enabled":1}})",
  };
  for (const char* text : bad) {
    ProviderControlResponse untouched;
    untouched.providerState = "kept";
    EXPECT_EQ(parseProviderControlResponse({reinterpret_cast<const uint8_t*>(text), std::strlen(text)}, &untouched),
              kStatusInvalidArg)
        << text;
    EXPECT_EQ(untouched.providerState, "kept") << text;
  }
}

TEST(ProviderControl, OnlyTheApplicationsCommandsAreItsOwn) {
  for (ControlCommand c : {ControlCommand::kList, ControlCommand::kSave, ControlCommand::kRemove, ControlCommand::kStart,
                           ControlCommand::kStop, ControlCommand::kStatus, ControlCommand::kFilterLoad,
                           ControlCommand::kFilterSave}) {
    EXPECT_TRUE(applicationMayUse(c));
  }
  for (ControlCommand c :
       {ControlCommand::kSleep, ControlCommand::kWake, ControlCommand::kFilterStart, ControlCommand::kFilterStop}) {
    EXPECT_FALSE(applicationMayUse(c));
  }
}

TEST(ProviderControl, BadRequestsAreRefused) {
  const char* bad[] = {
      "",
      "[]",
      "{}",
      R"({"command":"reboot"})",
      R"({"command":"start"})",
      R"({"command":"start","profile":""})",
      R"({"command":"start","profile":5})",
      R"({"command":"start","profile":"w","options":[1]})",
      R"({"command":"start","profile":"w","options":{"x":{"nested":1}}})",
      R"({"command":"start","profile":"w","options":{"x":1.5}})",
      R"({"command":"stop","reason":-1})",
      R"({"command":"stop","reason":"6"})",
      R"({"command":"status","profile":"w"})",
      R"({"command":"wake","extra":1})",
      R"({"command":"filter-start"})",
      R"({"command":"filter-start","profile":""})",
      R"({"command":"filter-stop","profile":"w"})",
      R"({"command":"list","profile":"w"})",
      R"({"command":"save"})",
      R"({"command":"save","configuration":"{}"})",
      R"({"command":"save","configuration":{"name":"a/b","serverAddress":"x"}})",
      R"({"command":"save","configuration":{"name":"a","serverAddress":"x","localizedDescription":5}})",
      R"({"command":"remove"})",
      R"({"command":"remove","profile":"../x"})",
      R"({"command":"filter-load","filter":{"enabled":true}})",
      R"({"command":"filter-save"})",
      R"({"command":"filter-save","filter":{"enabled":"yes"}})",
  };
  for (const char* text : bad) {
    ProviderControlRequest untouched;
    untouched.profile = "kept";
    EXPECT_EQ(parseText(text, &untouched), kStatusInvalidArg) << text;
    EXPECT_EQ(untouched.profile, "kept") << text;
  }
}

// The note of a response (a start of the tunnel that runs already says what
// it did) goes and comes back; one that is no text or too long is refused.
TEST(ProviderControl, ResponsesRoundTripWithTheirNote) {
  ProviderControlResponse plain;
  plain.providerState = "Started State";
  plain.connectionState = 2;
  ProviderControlResponse noted = plain;
  noted.status = kStatusPending;
  noted.note = "the session connects now";
  for (const ProviderControlResponse& r : {plain, noted}) {
    const std::string text = providerControlResponseToJson(r);
    ProviderControlResponse back;
    ASSERT_EQ(parseProviderControlResponse({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &back),
              kStatusSuccess)
        << text;
    EXPECT_EQ(back, r);
  }
  EXPECT_EQ(providerControlResponseToJson(plain).find("note"), std::string::npos);
  for (const std::string& text :
       {std::string(R"({"status":0,"providerState":"s","connectionState":1,"note":5})"),
        R"({"status":0,"providerState":"s","connectionState":1,"note":")" + std::string(kMaxControlNote + 1, 'x') +
            "\"}"}) {
    ProviderControlResponse untouched;
    untouched.note = "kept";
    EXPECT_EQ(parseProviderControlResponse({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &untouched),
              kStatusInvalidArg);
    EXPECT_EQ(untouched.note, "kept");
  }
}

TEST(ProviderControl, ServerAnswersOverAPrivateSocket) {
  krv::testing::TempDir temp;
  const std::string path = temp.file("provider.sock");
  std::vector<ProviderControlRequest> seen;
  Status status = kStatusFail;
  auto server = ProviderControlServer::create(
      path,
      [&](const ProviderControlRequest& r) {
        seen.push_back(r);
        ProviderControlResponse answer;
        answer.providerState = "Started State";
        answer.connectionState = 3;
        if (r.command == ControlCommand::kStart) answer.error = ProviderError{"d", 0, "already"};
        return answer;
      },
      &status);
  ASSERT_TRUE(server) << statusName(status);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = "Work";
  ProviderControlResponse response;
  ASSERT_EQ(sendProviderControlRequest(path, start, &response), kStatusSuccess);
  EXPECT_EQ(response.providerState, "Started State");
  EXPECT_EQ(response.connectionState, 3u);
  ASSERT_TRUE(response.error.has_value());
  EXPECT_EQ(response.error->description, "already");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], start);

  server.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(sendProviderControlRequest(path, start, &response), kStatusNotFound);
}

TEST(ProviderControl, PeersOfOtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  krv::testing::TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  const std::string path = temp.file("provider.sock");
  int handled = 0;
  auto server = ProviderControlServer::create(
      path, [&](const ProviderControlRequest&) { ++handled; return ProviderControlResponse{}; }, nullptr);
  ASSERT_TRUE(server);
  ::chmod(path.c_str(), 0666);  // let the file through, so the credential check is what refuses
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ProviderControlResponse r;
    ::_exit(sendProviderControlRequest(path, ProviderControlRequest{}, &r, 2000) == kStatusSuccess ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(server->refusedPeers(), 1u);
}

// A raw client: connects and sends what the test gives, byte by byte when asked.
int connectTo(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer frame's JSON, or "" when the server hung up without one.
std::string answerOf(int fd) {
  timeval t{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  uint8_t header[4];
  size_t have = 0;
  while (have < 4) {
    const ssize_t r = ::recv(fd, header + have, 4 - have, 0);
    if (r <= 0) return "";
    have += static_cast<size_t>(r);
  }
  const uint32_t n = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 | uint32_t{header[2]} << 8 | header[3];
  std::string text(n, '\0');
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, text.data() + got, n - got, 0);
    if (r <= 0) return "";
    got += static_cast<size_t>(r);
  }
  return text;
}

bool refused(const std::string& answer) {
  ProviderControlResponse r;
  return parseProviderControlResponse({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}, &r) ==
             kStatusSuccess &&
         r.status == kStatusInvalidArg;
}

// The folder of the socket (/run/krv on a fresh machine) is made when
// missing, 0755; a folder that exists keeps its mode.
TEST(ProviderControl, TheSocketsFolderIsMadeWhenMissing) {
  krv::testing::TempDir temp;
  const std::string folder = temp.file("run/krv");
  auto server = ProviderControlServer::create(folder + "/provider.sock",
                                              [](const ProviderControlRequest&) { return ProviderControlResponse{}; },
                                              nullptr);
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  server.reset();
  ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  server = ProviderControlServer::create(folder + "/provider.sock",
                                         [](const ProviderControlRequest&) { return ProviderControlResponse{}; },
                                         nullptr);
  ASSERT_TRUE(server);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

// A second server on the path of a running one leaves its socket as it is
// (the first still answers, and its file stays when the second goes); a
// socket file nobody listens on any more is replaced.
TEST(ProviderControl, ASecondServerLeavesARunningOnesSocketAlone) {
  krv::testing::TempDir temp;
  const std::string path = temp.file("provider.sock");
  auto answer = [](const char* state) {
    return [state](const ProviderControlRequest&) {
      ProviderControlResponse r;
      r.providerState = state;
      return r;
    };
  };
  auto first = ProviderControlServer::create(path, answer("first"), nullptr);
  ASSERT_TRUE(first);
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  Status status = kStatusSuccess;
  EXPECT_EQ(ProviderControlServer::create(path, answer("second"), &status), nullptr);
  EXPECT_EQ(status, statusFromSystemCode(EADDRINUSE));
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ProviderControlRequest request;
  request.command = ControlCommand::kStatus;
  ProviderControlResponse response;
  ASSERT_EQ(sendProviderControlRequest(path, request, &response), kStatusSuccess);
  EXPECT_EQ(response.providerState, "first");

  // A stale file (its server's socket closed without removing it) is replaced.
  first.reset();
  const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  auto second = ProviderControlServer::create(path, answer("second"), &status);
  ASSERT_TRUE(second) << statusName(status);
  ASSERT_EQ(sendProviderControlRequest(path, request, &response), kStatusSuccess);
  EXPECT_EQ(response.providerState, "second");

  // A server whose file another took over removes nothing when it goes.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto third = ProviderControlServer::create(path, answer("third"), &status);
  ASSERT_TRUE(third) << statusName(status);
  second.reset();
  ASSERT_EQ(sendProviderControlRequest(path, request, &response), kStatusSuccess);
  EXPECT_EQ(response.providerState, "third");
}

// A length of 0xFFFFFFFF is refused at once, from the header alone.
TEST(ProviderControl, AnOversizedLengthIsRefusedFromItsHeader) {
  krv::testing::TempDir temp;
  const std::string path = temp.file("provider.sock");
  int handled = 0;
  auto server = ProviderControlServer::create(
      path, [&](const ProviderControlRequest&) { ++handled; return ProviderControlResponse{}; }, nullptr);
  ASSERT_TRUE(server);
  const int fd = connectTo(path);
  ASSERT_GE(fd, 0);
  const uint8_t header[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(::send(fd, header, 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(refused(answerOf(fd)));
  ::close(fd);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(server->badRequests(), 1u);
}

// A client that has sent nothing holds nobody up: the next one is answered
// while the first is still connected.
TEST(ProviderControl, ASilentClientDoesNotHoldUpTheNext) {
  krv::testing::TempDir temp;
  const std::string path = temp.file("provider.sock");
  auto server = ProviderControlServer::create(
      path, [](const ProviderControlRequest&) { return ProviderControlResponse{}; }, nullptr);
  ASSERT_TRUE(server);
  const int silent = connectTo(path);
  ASSERT_GE(silent, 0);
  ProviderControlResponse response;
  EXPECT_EQ(sendProviderControlRequest(path, ProviderControlRequest{}, &response, 30000), kStatusSuccess);
  char byte;
  EXPECT_LT(::recv(silent, &byte, 1, MSG_DONTWAIT), 0);  // still connected, nothing answered yet
  ::close(silent);
}

// The whole request must come within the deadline: a client that trickles
// one byte at a time, each well within any single wait, is refused once the
// deadline passes.
TEST(ProviderControl, ATrickledRequestIsRefusedAtTheDeadline) {
  krv::testing::TempDir temp;
  const std::string path = temp.file("provider.sock");
  int handled = 0;
  auto server = ProviderControlServer::create(
      path, [&](const ProviderControlRequest&) { ++handled; return ProviderControlResponse{}; }, nullptr, 100);
  ASSERT_TRUE(server);
  const int fd = connectTo(path);
  ASSERT_GE(fd, 0);
  const std::string body = R"({"command":"status"})";
  std::string frame = {0, 0, 0, static_cast<char>(body.size())};
  frame += body;
  bool hungUp = false;
  for (char c : frame) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      hungUp = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // 24 bytes: past the deadline
  }
  const std::string answer = answerOf(fd);
  EXPECT_TRUE(hungUp || refused(answer)) << answer;
  ::close(fd);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(server->badRequests(), 1u);
}

}  // namespace provider_control_test
