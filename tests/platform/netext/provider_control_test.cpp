#include "platform/netext/provider_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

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

}  // namespace provider_control_test
