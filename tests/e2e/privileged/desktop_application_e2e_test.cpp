// The application as a desktop user runs it: krv-testapp as user 65534 (the
// install manifest's ApplicationUid), not root, reaches the local service
// and the notification folder through its user's group, answers the
// credentials dialog and reads the session details (IPC 10), which carry
// the security class and the interface the tunnel uses. The gateway pushes
// a server condition (setting 1323) on which a pushed rule blocks a corp
// page with a balloon: curl is blocked by that rule, and the balloon
// reaches the application.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace desktop_application_e2e_test {

using krv::e2e::ChildProgram;
using krv::e2e::TunnelBedE2eTest;

constexpr const char* kApplicationUid = "65534";
constexpr uint16_t kRedZonePort = 8083;
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kBalloon = "Blocked in the red zone";

// Two rules on the corp page server that only server conditions activate:
// a "green" zone allows it (above), a "red" zone blocks it with a balloon;
// corp's prefix goes into the tunnel.
std::string zonePolicy() {
  const std::string page = std::string("<addrs><addr><remaddr><ip>") + krv::testing::kBedCorpAddress +
                           "</ip><prefix>32</prefix><port>" + std::to_string(kRedZonePort) +
                           "</port></remaddr></addr></addrs>";
  const auto zone = [](const char* value) {
    return std::string("<serverexternal><name>zone</name><cvalue valuetype=\"string\">") + value +
           "</cvalue></serverexternal>";
  };
  return "<policy name=\"zones\">"
         "<rule name=\"green-zone-allow\" priority=\"4\"><states>" + zone("green") + "</states><actions><allow>" +
         page + "</allow></actions></rule>"
         "<rule name=\"red-zone-block\" priority=\"5\"><states>" + zone("red") + "</states><actions><block>" + page +
         "<balloon><message>" + kBalloon + "</message></balloon></block></actions></rule>"
         "<rule name=\"routes\" priority=\"10\"><states><any/></states><actions><allow><addrs><addr><remaddr><ip>"
         "10.201.3.0</ip><prefix>24</prefix></remaddr></addr></addrs></allow></actions></rule></policy>";
}

class DesktopApplicationE2eTest : public TunnelBedE2eTest {};

TEST_F(DesktopApplicationE2eTest, ANonRootApplicationIsServedNotifiedAndSeesAPushedConditionsBlock) {
  if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  // The service root's parents are for everybody to enter, as /run is.
  ASSERT_EQ(chmod(files_.path().c_str(), 0755), 0);
  std::unique_ptr<ChildProgram> gateway =
      startGateway({"--push-setting", "1323={\"zone\":\"red\"}"});
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  applicationPath_ = KRV_TESTAPP_PATH;
  std::unique_ptr<ChildProgram> daemon = startDaemon(std::string("ApplicationUid=") + kApplicationUid + "\n");
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  ASSERT_EQ(chmod(root().c_str(), 0755), 0);

  ASSERT_NO_FATAL_FAILURE(startCorpWithoutPassword());
  const std::string passwordFile = applicationPasswordFile(65534);
  ChildProgram app(bed_.dev().name(),
                   {"/usr/bin/setpriv", std::string("--reuid=") + kApplicationUid,
                    std::string("--regid=") + kApplicationUid, "--clear-groups", KRV_TESTAPP_PATH, "--service-root",
                    root() + "/run", "--user", "alice", "--password-file", passwordFile, "--wait", "60"},
                   {}, files_.file("app"));
  ASSERT_TRUE(app.waitForOutput("details ", std::chrono::seconds(90)))
      << app.output() << app.errors() << "\n" << eventLogText();
  std::string trace;
  ASSERT_TRUE(waitForTunnelSettings(&trace)) << trace;

  // The session details: the security class of the connection's binding and
  // the interface (a wired veth here) the tunnel uses.
  std::string seen = app.output();
  const size_t at = seen.find("details ");
  const auto details = krv::platform::xpc::Value::parse(seen.substr(at + 8, seen.find('\n', at) - at - 8));
  ASSERT_TRUE(details.contains("SecurityClass")) << details.dump();
  EXPECT_GT(details["SecurityClass"].get<int64_t>(), 0) << details.dump();
  ASSERT_TRUE(details.contains("IfaceType")) << details.dump();
  EXPECT_EQ(details["IfaceType"].get<int64_t>(), 1) << details.dump();
  EXPECT_TRUE(details.contains("IfaceSpeed")) << details.dump();
  EXPECT_FALSE(details.contains("IfaceSsid")) << details.dump();

  // The pushed policy: the red zone (the pushed condition) blocks the page.
  const int listener = krv::e2e::listenInCorp(bed_, kRedZonePort);
  ASSERT_GE(listener, 0);
  krv::testing::writeTextFile(files_.file("zones.xml"), zonePolicy());
  ASSERT_EQ(gatewayControl("push-policy " + files_.file("zones.xml")), "ok");
  const std::string url =
      std::string("http://") + krv::testing::kBedCorpAddress + ":" + std::to_string(kRedZonePort) + "/";
  std::string events;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool blockedByRed = false;
  while (!blockedByRed && std::chrono::steady_clock::now() < giveUp) {
    ChildProgram curl(bed_.dev().name(), {kCurl, "-sS", "--connect-timeout", "3", "-m", "5", url}, {},
                      files_.file("curl"));
    while (curl.running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events = eventLogText();
    for (const std::string& line : eventLines(events, "32050")) {
      if (line.find("\"red-zone-block\"") != std::string::npos) blockedByRed = true;
    }
  }
  EXPECT_TRUE(blockedByRed) << events;
  for (const std::string& line : eventLines(events, "32050")) {
    EXPECT_EQ(line.find("\"green-zone-allow\""), std::string::npos) << line;
  }
  EXPECT_TRUE(app.waitForOutput(std::string("balloon ") + kBalloon + "\n", std::chrono::seconds(30)))
      << app.output() << app.errors();
  close(listener);

  const int appStatus = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0) << appStatus << app.errors();
  EXPECT_FALSE(krv::e2e::holdsSanitizerReport(app.errors())) << app.errors();
  stopAndCheckPrograms(*daemon, *gateway);
}

}  // namespace desktop_application_e2e_test
