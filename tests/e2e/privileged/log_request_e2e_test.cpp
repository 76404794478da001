// The server's log request through the tunnel: krv-testgw's control command
// `log-request ID` sends message 92 to the connected daemon, which (with no
// application connected) builds its own archive in the log folder's
// "uploads" and answers with message 93 naming the request. The daemon has
// no log dispatcher to upload with yet, so each request is answered
// GeneratingZipFailed (21) with the failure status, its archive deleted; a
// second request is answered too, so the first one left the in-progress
// state. With the application connected (krv-testapp --app-log-archive),
// its archive reaches the extension through the handle it passes, and the
// answer names it; the application keeps it (no upload took place).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

constexpr uint32_t kStageGeneratingZipFailed = 21;
constexpr uint32_t kStatusLocalStepFailed = 0x80000016;

class LogRequestE2eTest : public TunnelBedE2eTest {
 protected:
  // The gateway's recorded replies once there are `count` of them (or what
  // there is when the bound runs out).
  nlohmann::json waitForReplies(size_t count) {
    nlohmann::json replies;
    waitUntil(
        [&] {
          replies = nlohmann::json::parse(gatewayControl("log-replies"), nullptr, false);
          return replies.is_array() && replies.size() >= count;
        },
        testing::kTestWaitBound);
    return replies;
  }
};

TEST_F(LogRequestE2eTest, EachRequestIsAnsweredOnceWithItsIdentifier) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs));
  for (const char* bad : {"log-request", "log-request 0", "log-request 65535", "log-request 7x", "log-request -1"}) {
    EXPECT_EQ(gatewayControl(bad).rfind("error: ", 0), 0u) << bad;
  }
  EXPECT_EQ(gatewayControl("log-replies"), "[]");

  ASSERT_EQ(gatewayControl("log-request 7"), "ok");
  nlohmann::json replies = waitForReplies(1);
  ASSERT_TRUE(replies.is_array() && replies.size() == 1) << replies.dump() << eventLogText();
  ASSERT_EQ(gatewayControl("log-request 65534"), "ok");
  replies = waitForReplies(2);
  // One answer each: a second answer to the first request would have come
  // before the second request's.
  ASSERT_TRUE(replies.is_array() && replies.size() == 2) << replies.dump() << eventLogText();

  const uint32_t ids[] = {7, 65534};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(replies[i].dump());
    EXPECT_EQ(replies[i].value("id", 0u), ids[i]);
    EXPECT_EQ(replies[i].value("stage", 0u), kStageGeneratingZipFailed);
    EXPECT_EQ(replies[i].value("status", 0u), kStatusLocalStepFailed);
  }

  // The uploads folder was made private and the archives are gone.
  const std::string uploads = logFolder() + "/uploads";
  struct stat st {};
  ASSERT_EQ(::lstat(uploads.c_str(), &st), 0) << uploads;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(uploads));

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

TEST_F(LogRequestE2eTest, TheApplicationsArchiveIsHandedOverAndKept) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startForApplication(&programs));
  const std::string archive = files_.file("Strandway_mac_20260101120000.zip");
  const std::string bytes = "PK-the-application's-archive";
  testing::writeTextFile(archive, bytes);
  ChildProgram app(bed_.dev().name(),
                   {KRV_TESTAPP_PATH, "--service-root", root() + "/run", "--user", "alice", "--password-file",
                    applicationPasswordFile(), "--wait", "60", "--app-log-archive", archive},
                   {}, files_.file("app"));
  ASSERT_TRUE(app.waitForOutput("state 3\n", std::chrono::seconds(90)))
      << app.output() << app.errors() << "\n" << eventLogText();

  ASSERT_EQ(gatewayControl("log-request 9"), "ok");
  const nlohmann::json replies = waitForReplies(1);
  ASSERT_TRUE(replies.is_array() && replies.size() == 1) << replies.dump() << app.output() << eventLogText();
  EXPECT_EQ(replies[0].value("id", 0u), 9u) << replies.dump();
  EXPECT_EQ(replies[0].value("stage", 0u), kStageGeneratingZipFailed) << replies.dump();
  EXPECT_EQ(replies[0].value("text", ""), archive) << replies.dump();
  EXPECT_NE(app.output().find("logs sent " + archive + "\n"), std::string::npos) << app.output();

  const int appStatus = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0) << appStatus << app.errors();
  EXPECT_EQ(app.output().find("delete "), std::string::npos) << app.output();
  EXPECT_EQ(readWholeFile(archive), bytes);
  EXPECT_TRUE(std::filesystem::is_empty(logFolder() + "/uploads"));

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace
}  // namespace krv::e2e
