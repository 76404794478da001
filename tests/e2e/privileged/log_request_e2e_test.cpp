// The server's log request through the tunnel: krv-testgw's control command
// `log-request ID` sends message 92 to the connected daemon, which answers
// with message 93 naming the request once the archive's upload is over. The
// gateway pushes the log address (24881), the server's pin, the token and
// 28678, which sends the upload through the tunnel, to the reporting server
// (nginx in corp, which checks the gateway's PID and the token).
//
// With no application connected the daemon builds its own archive in the
// log folder's "uploads", which arrives as a zip Python's zipfile opens, and
// each request is answered UploadSuccess (30). With the application
// connected (krv-testapp --app-log-archive) its archive reaches the
// extension through the handle it passes and arrives byte-exact (30, and the
// application is told to delete it); a server that refuses it (404) gives
// UploadFailedRetryLater (28) and a delete, one that is unavailable (503)
// gives 28 and the archive is kept for a later retry. An archive the
// application still holds is offered again when the tunnel connects (the
// retry task's first ask) and taken then.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/reports_server.h"
#include "testing/gateway/gateway_identifier.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/fixtures/bounded_wait.h"

namespace krv::e2e {
namespace {

constexpr uint32_t kStageGeneratingZipFailed = 21;
constexpr uint32_t kStageUploadFailedRetryLater = 28;
constexpr uint32_t kStageUploadSuccess = 30;
constexpr const char* kToken = "tok-logs";
// krv-testapp's own bound on reaching the service and state 3 (--wait);
// the case waits that long and the suite's wait bound more, so that the
// program's own account of a slow start is what a failure shows.
constexpr std::chrono::seconds kAppWait{120};
// What krv-testgw offers as the device's persistent identifier.
const std::string kGatewayPid(krv::testgw::kGatewayDefaultIdentifier);

size_t countOf(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

class LogRequestE2eTest : public TunnelBedE2eTest {
 protected:
  // nginx in corp: "/logs" keeps the archives, the others answer a status.
  void startLogServer() {
    reports_.start(bed_, files_, {kGatewayPid}, kToken, "logs", {{"/refused", 404}, {"/unavailable", 503}});
  }
  // The gateway's settings for the upload to `path`.
  std::vector<std::string> logSettings(const std::string& path) {
    return {"--push-setting", "24881=" + ReportsServer::address(path), "--push-setting", "24877=" + reports_.pin(),
            "--push-setting", std::string("24875=") + kToken, "--push-setting", "28678=1"};
  }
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
  // Python's zipfile on `bytes`: the comment, the check's answer and the
  // entry names, one a line.
  std::string zipfileListing(const std::string& bytes) {
    const std::string kept = files_.file("received.zip");
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << bytes;
    const std::string command =
        "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(z.comment.decode()); "
        "print(z.testzip()); print('\\n'.join(z.namelist()))\" " + kept + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "(python3 did not start)";
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
    return out;
  }

  ReportsServer reports_;
};

TEST_F(LogRequestE2eTest, TheDaemonsArchiveReachesTheServerAndEachRequestIsAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(startLogServer());
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs, logSettings("/logs")));
  for (const char* bad : {"log-request", "log-request 0", "log-request 65535", "log-request 7x", "log-request -1"}) {
    EXPECT_EQ(gatewayControl(bad).rfind("error: ", 0), 0u) << bad;
  }
  EXPECT_EQ(gatewayControl("log-replies"), "[]");

  ASSERT_EQ(gatewayControl("log-request 7"), "ok");
  nlohmann::json replies = waitForReplies(1);
  ASSERT_TRUE(replies.is_array() && replies.size() == 1) << replies.dump() << reports_.logs() << eventLogText();
  ASSERT_EQ(gatewayControl("log-request 65534"), "ok");
  replies = waitForReplies(2);
  // One answer each: a second answer to the first request would have come
  // before the second request's.
  ASSERT_TRUE(replies.is_array() && replies.size() == 2) << replies.dump() << eventLogText();

  const uint32_t ids[] = {7, 65534};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(replies[i].dump());
    EXPECT_EQ(replies[i].value("id", 0u), ids[i]);
    EXPECT_EQ(replies[i].value("stage", 0u), kStageUploadSuccess);
    EXPECT_EQ(replies[i].value("status", 1u), 0u);
    EXPECT_EQ(replies[i].value("text", ""), ReportsServer::address("/logs"));
  }

  // Both archives arrived through the tunnel, each a whole zip with the
  // event log.
  const std::vector<std::string> received = reports_.bodies();
  ASSERT_EQ(received.size(), 2u) << reports_.logs() << eventLogText();
  for (const std::string& body : received) {
    const std::string listing = zipfileListing(body);
    EXPECT_EQ(listing.rfind("Korvalis Diagnostic Archive\nNone\n", 0), 0u) << listing;
    EXPECT_NE(listing.find("\neventLog.txt\n"), std::string::npos) << listing;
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

// One application session, the log address changed between requests: the
// archive arrives byte-exact and is deleted; a refusal deletes it too; an
// unavailable server keeps it.
TEST_F(LogRequestE2eTest, TheApplicationsArchiveArrivesByteExactAndIsDeletedOrKeptByTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(startLogServer());
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startForApplication(&programs, logSettings("/logs")));
  const std::string archive = files_.file("Strandway_linux_20260101120000.zip");
  const std::string bytes = "PK-the-application's-archive";
  testing::writeTextFile(archive, bytes);
  ChildProgram app(bed_.dev().name(),
                   {KRV_TESTAPP_PATH, "--service-root", root() + "/run", "--user", "alice", "--password-file",
                    applicationPasswordFile(), "--wait", std::to_string(kAppWait.count()), "--app-log-archive", archive},
                   {}, files_.file("app"));
  ASSERT_TRUE(app.waitForOutput("state 3\n", kAppWait + testing::kTestWaitBound))
      << app.output() << app.errors() << "\n" << eventLogText();
  // The upload goes out through utun0: a request that comes before the
  // adapter carries its address fails and is kept for later.
  std::string trace;
  ASSERT_TRUE(waitForTunnelSettings(&trace)) << trace;

  const struct {
    const char* path;
    uint32_t stage;
    bool deleted;
    const char* logLine;
  } cases[] = {
      {"/logs", kStageUploadSuccess, true, "\"POST /logs HTTP/1.1\" 200"},
      {"/refused", kStageUploadFailedRetryLater, true, "\"POST /refused HTTP/1.1\" 404"},
      {"/unavailable", kStageUploadFailedRetryLater, false, "\"POST /unavailable HTTP/1.1\" 503"},
  };
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string deleteLine = "delete " + archive + "\n";
    const size_t deletesBefore = countOf(app.output(), deleteLine);
    if (!std::filesystem::exists(archive)) testing::writeTextFile(archive, bytes);
    if (round > 0) {
      ASSERT_EQ(gatewayControl("push-setting 24881=" + ReportsServer::address(c.path)), "ok");
    }
    const uint32_t id = 9 + static_cast<uint32_t>(round);
    ASSERT_EQ(gatewayControl("log-request " + std::to_string(id)), "ok");
    const nlohmann::json replies = waitForReplies(round + 1);
    ASSERT_TRUE(replies.is_array() && replies.size() == round + 1)
        << replies.dump() << app.output() << reports_.logs() << eventLogText();
    const nlohmann::json& reply = replies[round];
    EXPECT_EQ(reply.value("id", 0u), id) << reply.dump();
    EXPECT_EQ(reply.value("stage", 0u), c.stage) << reply.dump() << "\n" << eventLogText();
    EXPECT_EQ(reply.value("text", ""), c.stage == kStageUploadSuccess ? ReportsServer::address(c.path) : "")
        << reply.dump();
    EXPECT_TRUE(reports_.waitForAccessLine(c.logLine)) << reports_.accessLog();
    EXPECT_TRUE(waitUntil([&] { return app.output().find("logs sent " + archive + "\n") != std::string::npos; },
                          std::chrono::seconds(30)))
        << app.output();
    if (c.deleted) {
      EXPECT_TRUE(waitUntil([&] { return countOf(app.output(), deleteLine) == deletesBefore + 1; },
                            std::chrono::seconds(30)))
          << app.output();
      EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(archive); }, std::chrono::seconds(30)));
    } else {
      EXPECT_EQ(countOf(app.output(), deleteLine), deletesBefore) << app.output();
      EXPECT_EQ(readWholeFile(archive), bytes);
    }
    EXPECT_TRUE(std::filesystem::is_empty(logFolder() + "/uploads"));
    ++round;
  }
  // Only the kept location keeps bodies: the first archive, as written.
  const std::vector<std::string> received = reports_.bodies();
  ASSERT_EQ(received.size(), 1u) << reports_.logs();
  EXPECT_TRUE(received.front() == bytes) << received.front().size() << " bytes arrived";

  const int appStatus = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0) << appStatus << app.errors();
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

// The application is asked for its archive and is killed before it sends
// it: the request is answered as failed (GeneratingZipFailed) when its
// connection ends, and the next request is served by the daemon's own
// archive, which reaches the server.
TEST_F(LogRequestE2eTest, ARequestTheKilledApplicationNeverServedIsAnsweredAndTheNextIsServed) {
  ASSERT_NO_FATAL_FAILURE(startLogServer());
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startForApplication(&programs, logSettings("/logs")));
  // An archive that does not exist: the application takes the request and
  // sends nothing, as one that dies while it builds its archive.
  const std::string archive = files_.file("never-written.zip");
  ChildProgram app(bed_.dev().name(),
                   {KRV_TESTAPP_PATH, "--service-root", root() + "/run", "--user", "alice", "--password-file",
                    applicationPasswordFile(), "--wait", std::to_string(kAppWait.count()), "--app-log-archive", archive},
                   {}, files_.file("app"));
  ASSERT_TRUE(app.waitForOutput("state 3\n", kAppWait + testing::kTestWaitBound))
      << app.output() << app.errors() << "\n" << eventLogText();
  std::string trace;
  ASSERT_TRUE(waitForTunnelSettings(&trace)) << trace;

  ASSERT_EQ(gatewayControl("log-request 21"), "ok");
  ASSERT_TRUE(waitUntil(
      [&] { return eventLogText().find("Waiting for the application's log archive") != std::string::npos; },
      testing::kTestWaitBound))
      << eventLogText();
  app.stop(SIGKILL);
  nlohmann::json replies = waitForReplies(1);
  ASSERT_TRUE(replies.is_array() && replies.size() == 1) << replies.dump() << eventLogText();
  EXPECT_EQ(replies[0].value("id", 0u), 21u);
  EXPECT_EQ(replies[0].value("stage", 0u), kStageGeneratingZipFailed) << replies[0].dump();
  EXPECT_NE(replies[0].value("status", 0u), 0u) << replies[0].dump();

  ASSERT_EQ(gatewayControl("log-request 22"), "ok");
  replies = waitForReplies(2);
  ASSERT_TRUE(replies.is_array() && replies.size() == 2) << replies.dump() << eventLogText();
  EXPECT_EQ(replies[1].value("id", 0u), 22u);
  EXPECT_EQ(replies[1].value("stage", 0u), kStageUploadSuccess) << replies[1].dump() << eventLogText();
  ASSERT_EQ(reports_.bodies().size(), 1u) << reports_.logs();
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

// The retry task asks the application for failed uploads as soon as the
// tunnel connects, and the application answers within milliseconds; the
// extension takes the answer only while it counts as connected, so it must
// count as connected from the connected report on. Taken, the archive's
// upload starts then (event 38018 names its address) instead of at the next
// ask 30 minutes later. Whether that first upload gets through is not
// checked: the tunnel carries flows only once the session's check after the
// adapter's route update declares it up, a moment after the report.
TEST_F(LogRequestE2eTest, AnArchiveTheApplicationKeptIsTakenWhenTheTunnelConnects) {
  ASSERT_NO_FATAL_FAILURE(startLogServer());
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startForApplication(&programs, logSettings("/logs")));
  const std::string archive = files_.file("Strandway_linux_20260101130000.zip");
  testing::writeTextFile(archive, "PK-an-archive-that-failed-before");
  ChildProgram app(bed_.dev().name(),
                   {KRV_TESTAPP_PATH, "--service-root", root() + "/run", "--user", "alice", "--password-file",
                    applicationPasswordFile(), "--wait", std::to_string(kAppWait.count()), "--app-log-archive", archive, "--answer-upload-retry"},
                   {}, files_.file("app"));
  ASSERT_TRUE(app.waitForOutput("state 3\n", kAppWait + testing::kTestWaitBound))
      << app.output() << app.errors() << "\n" << eventLogText();
  EXPECT_TRUE(waitUntil([&] { return app.output().find("retry sent " + archive + "\n") != std::string::npos; },
                        std::chrono::seconds(30)))
      << app.output();
  const std::string upload = "HTTP request to " + ReportsServer::address("/logs");
  std::string events;
  EXPECT_TRUE(waitUntil(
      [&] {
        events = eventLogText();
        for (const std::string& line : eventLines(events, "38018")) {
          if (line.find(upload) != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << "the retry was not taken\n" << app.output() << events;

  const int appStatus = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0) << appStatus << app.errors();
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace
}  // namespace krv::e2e
