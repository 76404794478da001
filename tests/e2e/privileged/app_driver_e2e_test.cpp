// The desktop application itself: krv-app's start-up and windows under a
// Qt Test driver (krv-app-driver, the program the install manifest names)
// connect a profile that stores no password. The driver turns the popover's
// switch on and types alice's password into the credentials window; the
// popover shows "Connected", and the application's control socket
// (krv-appctl) reports the state and the session details. After a wrong
// password the credentials window comes back with its error line. The
// application only connects while the device has a route through a router,
// so the cases give dev a default route.
//
// The SAML row: the gateway asks for a web login (krv-testgw
// --auth-web-login with its start and response addresses) at nginx in dev
// playing the identity provider: a sign-in form the driver fills in, then
// a page that sets a persistent cookie and posts the assertion to the
// response address by script. The application catches that post (it never
// reaches nginx) and the gateway lets alice in with the assertion.
//
// With the session connected, the driver also works the configuration and
// diagnostics windows: the Logging tab's "Save Logs" yields a support
// archive (read back with Python's zipfile) holding the daemon's twelve
// dump files and its event log from the first record, and the daemon's
// event log grows again once the archive is done (IPC 6 ended the
// snapshot); a diagnostics run started from the menu's comment window runs
// in the daemon's test executor (its settings pushed by the gateway), the
// progress window follows the executor's index to the end, and the report
// window shows the run's categories and tests.
//
// The desktop run: a new user's first session on a desktop of the case's own
// in dev (Xvfb, a private session bus, openbox, trayer and dunst, the three
// session programs copies of the case's own): no profile yet, so the
// application opens its popover by itself; the driver follows its link to
// the add sheet, adds the profile, turns the notices on and closes the
// configuration window with Ctrl-W, connects with the keyboard alone (the
// switch, then the credentials window), disconnects and quits from the
// menu. The application
// ends by itself with status 0 and no LeakSanitizer report, and dunst was
// handed the connection notices. With KRV_SCREENSHOTS_DIR set (as
// scripts/screenshots does) the driver saves the screen at each stage there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/e2e/app_driver_e2e_fixture.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/fixtures/nginx_server.h"

namespace app_driver_e2e_test {

using krv::e2e::AppDriverFixture;
using krv::e2e::ChildProgram;
using krv::e2e::TunnelBedE2eTest;

struct DriverCase {
  const char* name;
  bool wrongPasswordFirst;
  bool webLogin;  // SAML at nginx in dev, else the credentials window
};

// The identity provider's pages and what the gateway expects back: the
// URL-encoded fields of the form that posts to the response address.
constexpr uint16_t kIdpPort = 8080;
constexpr const char* kAssertion = "e2e-assertion-4711";

std::string idpAddress(const std::string& path) {
  return std::string("http://") + krv::testing::kBedDevAddressA + ":" + std::to_string(kIdpPort) + path;
}

void writeIdpPages(const std::string& www) {
  const auto page = [&](const std::string& name, const std::string& body) {
    krv::testing::writeTextFile(www + "/" + name,
                                "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" + body +
                                    "</body></html>");
  };
  page("login.html",
       "<form id=\"login\" method=\"post\" action=\"/signin\"><input name=\"username\">"
       "<input name=\"password\" type=\"password\"><button type=\"submit\">Sign in</button></form>");
  page("welcome.html", "<form id=\"f\" method=\"post\" action=\"" + idpAddress("/acs") +
                           "\"><input name=\"SAMLResponse\" value=\"" + kAssertion +
                           "\"></form><script>document.cookie = 'idp=alice; max-age=3600; path=/';"
                           "document.getElementById('f').submit();</script>");
}
void PrintTo(const DriverCase& k, std::ostream* out) { *out << k.name; }

class AppDriverE2eTest : public AppDriverFixture, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(AppDriverE2eTest, TheApplicationConnectsAProfileWithoutPasswordThroughItsWindows) {
  const DriverCase& k = GetParam();
  // nginx in dev plays the identity provider: the sign-in form's post
  // answers with a redirect to the page that posts the assertion.
  krv::testing::NginxServer idp;
  std::vector<std::string> gatewayOptions;
  if (k.webLogin) {
    writeIdpPages(idp.pages());
    krv::testing::NginxSite site{krv::testing::kBedDevAddressA, kIdpPort};
    site.locations = "    location / { default_type text/html; }\n    location = /signin { return 303 /welcome.html; }\n";
    std::string problem;
    ASSERT_TRUE(idp.start({site}, bed_.dev().name(), &problem)) << problem;
    // The session's second connection comes back with the fast-reconnect
    // token the continuity exchange handed out, as it would to a real server.
    gatewayOptions = {"--auth-smr", "16", "--auth-token-in-continuity", "--auth-web-login", std::string("saml:SAMLResponse=") + kAssertion,
                      "--auth-web-login-target", idpAddress("/login.html"), "--auth-web-login-response",
                      idpAddress("/ACS")};  // the page posts to it in lower case
  }
  // The server lets scripts drive the connection (A_ZANEnableBypassIoctl).
  if (std::string(k.name) == "RightPassword") gatewayOptions.insert(gatewayOptions.end(), {"--push-setting", "1113=1"});
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startBed(&programs, gatewayOptions));
  const std::string before = machineNetwork();
  std::string text;

  // The application connects at start-up (its default); the driver cancels
  // that connection's window first, so that it is the switch that connects.
  std::vector<std::string> argv = driverArguments();
  if (k.webLogin) argv.push_back("--web-login");
  if (k.wrongPasswordFirst) {
    argv.push_back("--wrong-password-file");
    argv.push_back(passwordFile("wrong.password", "Wrong-1"));
  }
  std::vector<std::pair<std::string, std::string>> environment = desktopEnvironment();
  if (k.webLogin) {
    // The embedded browser offscreen: no GPU, and its sandbox off as root.
    // QtWebEngine's own code frees some objects through a base of another
    // size and keeps others to the end (as in the SAML window's Qt test).
    environment.insert(environment.end(), {{"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
                                           {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                                           {"ASAN_OPTIONS", "detect_leaks=0:new_delete_type_mismatch=0"}});
  }
  ChildProgram app(bed_.dev().name(), argv, environment, files_.file("app"));
  ASSERT_TRUE(waitForDriver(app, "popover Connected\n"))
      << app.output() << app.errors() << "\n" << appLogText() << "\n" << eventLogText();
  const std::string seen = app.output();
  EXPECT_NE(seen.find("cancelled start-up\nswitch on\n"), std::string::npos) << seen;
  if (k.webLogin) {
    EXPECT_NE(seen.find("switch on\nsigned in\nanswered 1\n"), std::string::npos) << seen;
    // The form went to the identity provider; the assertion's post never left the device.
    const std::string log = krv::e2e::readWholeFile(idp.accessLog());
    EXPECT_NE(log.find("POST /signin"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /welcome.html"), std::string::npos) << log;
    EXPECT_EQ(log.find("/acs"), std::string::npos) << log;
    EXPECT_EQ(log.find("/ACS"), std::string::npos) << log;
  } else if (k.wrongPasswordFirst) {
    // The second window carries the refusal's error line.
    const size_t at = seen.find("error ");
    ASSERT_NE(at, std::string::npos) << seen;
    EXPECT_GT(seen.find('\n', at), at + 6) << seen;
    EXPECT_NE(seen.find("answered 2\n"), std::string::npos) << seen;
  } else {
    EXPECT_EQ(seen.find("error "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("answered 2\n"), std::string::npos) << seen;
  }

  // The scripting commands over the control socket.
  ASSERT_EQ(appctl("state", &text), 0) << text;
  EXPECT_EQ(text, "connected\n");
  ASSERT_EQ(appctl("state --text", &text), 0) << text;
  EXPECT_EQ(text, "Connected\n");
  // details reads what the last refresh fetched (IPC 10, answered later).
  ASSERT_EQ(appctl("refresh", &text), 0) << text;
  EXPECT_TRUE(waitUntil(
      [&] { return appctl("details", &text) == 0 && text.find("\"vip\":\"10.77.0.5\"") != std::string::npos; },
      std::chrono::seconds(30)))
      << text;
  EXPECT_EQ(controlConnectionState(&text), 3) << text;

  // Disconnected from a script, the machine has its network back as it was.
  if (std::string(k.name) == "RightPassword") {
    ASSERT_EQ(appctl("disconnect", &text), 0) << text;
    EXPECT_TRUE(waitForProvider("Stopped State", &text)) << text;
    std::string now;
    EXPECT_TRUE(waitForNetwork(before, &now)) << "before:\n" << before << "\nafter the disconnect:\n" << now;
    expectUplinkWorks();
  }
  stopAll(app, programs);
}


// The daemon's local service goes away under the running application and
// comes back, without a new start of the application: killed (SIGKILL),
// then stopped with its folder removed and made anew by the next start (as
// systemctl stop and start do with /run/krv). Each time the application
// says "Not connected" with the reason and gives out no session details,
// then connects again on its own once the daemon runs: the credentials
// window comes back through the new daemon's notification, and the driver
// answers it as the user would.
TEST_F(AppDriverFixture, TheApplicationFollowsTheServiceAwayAndBackWithoutARestart) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startBed(&programs));
  ChildProgram app(bed_.dev().name(), driverArguments({"--follow"}), desktopEnvironment(), files_.file("app"));
  ASSERT_TRUE(waitForDriver(app, "popover Connected\n"))
      << app.output() << app.errors() << "\n" << appLogText() << "\n" << eventLogText();
  std::string text;
  ASSERT_EQ(appctl("state", &text), 0) << text;
  ASSERT_EQ(text, "connected\n");

  const std::string notRunning = "popover Not connected | The Strandway service is not running.\n";
  const auto reconnected = [&](size_t after) {
    return waitUntil([&] { return app.output().find("popover Connected\n", after) != std::string::npos; },
                     std::chrono::seconds(120));
  };
  for (const bool removeFolder : {false, true}) {
    SCOPED_TRACE(removeFolder ? "stopped, folder made anew" : "killed");
    const size_t before = app.output().size();
    const auto goneAt = std::chrono::steady_clock::now();
    if (removeFolder) {
      programs.daemon->stop(SIGTERM);
      std::filesystem::remove_all(root() + "/run");
    } else {
      programs.daemon->stop(SIGKILL);
    }
    // The application says so: the scripting state and the popover.
    EXPECT_TRUE(waitUntil([&] { return appctl("state", &text) == 0 && text == "disconnected\n"; },
                          std::chrono::seconds(30)))
        << text << app.errors() << appLogText();
    const auto shownAfter = std::chrono::steady_clock::now() - goneAt;
    RecordProperty(removeFolder ? "not_connected_after_stop_ms" : "not_connected_after_kill_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(shownAfter).count()));
    EXPECT_TRUE(waitUntil([&] { return app.output().find(notRunning, before) != std::string::npos; },
                          std::chrono::seconds(30)))
        << app.output().substr(before);
    EXPECT_EQ(appctl("state --text", &text), 0);
    EXPECT_EQ(text, "Not connected\nThe Strandway service is not running.\n");
    EXPECT_EQ(appctl("details", &text), 0);
    EXPECT_EQ(text, "") << "a dead session's details";
    EXPECT_EQ(app.output().find("popover Connected\n", before), std::string::npos) << app.output().substr(before);

    // The daemon again, with nothing of the old one's session.
    std::filesystem::remove(files_.file("daemon") + ".out");
    programs.daemon = startDaemon();
    ASSERT_TRUE(programs.daemon->waitForOutput("running")) << programs.daemon->output() << programs.daemon->errors();
    ASSERT_TRUE(reconnected(before)) << app.output().substr(before) << app.errors() << "\n" << appLogText() << "\n"
                                     << eventLogText();
    EXPECT_NE(app.output().find("answered ", before), std::string::npos) << "the credentials window came back";
    EXPECT_TRUE(waitUntil([&] { return appctl("state", &text) == 0 && text == "connected\n"; },
                          std::chrono::seconds(30)))
        << text;
    // The new session's details, once refreshed.
    ASSERT_EQ(appctl("refresh", &text), 0) << text;
    EXPECT_TRUE(waitUntil(
        [&] { return appctl("details", &text) == 0 && text.find("\"vip\":\"10.77.0.5\"") != std::string::npos; },
        std::chrono::seconds(30)))
        << text;
  }
  EXPECT_EQ(controlConnectionState(&text), 3) << text;
  stopAll(app, programs);
}

// A stop stays a stop, whichever road it takes: the user's disconnect from
// a script and an administrator's krv-vpnctl stop behind the application's
// back. The application decides on the status that shows "Not connected"
// whether to restart the tunnel, and says so in its log at that moment; a
// stop on request must never read as an unexpected end.
TEST_F(AppDriverFixture, AStopFromTheApplicationOrFromOutsideIsNotUndone) {
  ConnectedPrograms programs;
  // The server lets scripts drive the connection.
  ASSERT_NO_FATAL_FAILURE(startBed(&programs, {"--push-setting", "1113=1"}));
  ChildProgram app(bed_.dev().name(), driverArguments({"--follow"}), desktopEnvironment(), files_.file("app"));
  ASSERT_TRUE(waitForDriver(app, "popover Connected\n"))
      << app.output() << app.errors() << "\n" << appLogText() << "\n" << eventLogText();
  std::string text;
  struct Road {
    const char* name;
    std::function<int(std::string*)> stop;
  };
  const Road roads[] = {
      {"krv-appctl disconnect", [&](std::string* out) { return appctl("disconnect", out); }},
      {"krv-vpnctl stop", [&](std::string* out) { return vpnctl("stop", out); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const size_t before = app.output().size();
    ASSERT_EQ(road.stop(&text), 0) << text;
    EXPECT_TRUE(waitForProvider("Stopped State", &text)) << text;
    EXPECT_TRUE(waitUntil([&] { return appctl("state", &text) == 0 && text == "disconnected\n"; },
                          std::chrono::seconds(30)))
        << text << appLogText();
    EXPECT_TRUE(waitUntil([&] { return app.output().find("popover Not connected", before) != std::string::npos; },
                          std::chrono::seconds(30)))
        << app.output().substr(before);
    EXPECT_EQ(appLogText().find("stopped unexpectedly"), std::string::npos) << appLogText();
    // Connected again by the user, for the next road.
    ASSERT_EQ(appctl("connect", &text), 0) << text;
    ASSERT_TRUE(waitUntil([&] { return app.output().find("popover Connected\n", before) != std::string::npos; },
                          std::chrono::seconds(120)))
        << app.output().substr(before) << appLogText();
  }
  EXPECT_EQ(appLogText().find("stopped unexpectedly"), std::string::npos) << appLogText();
  stopAll(app, programs);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(AppDriverFixture, SaveLogsFromTheLoggingTabArchivesTheDaemonsDumpsAndEventLogAndLoggingResumes) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startBed(&programs));
  const std::string saved = files_.file("saved.zip");
  ChildProgram app(bed_.dev().name(), driverArguments({"--save-logs", saved}), desktopEnvironment(),
                   files_.file("app"));
  ASSERT_TRUE(waitForDriver(app, "\nsaved "))
      << app.output() << app.errors() << "\n" << appLogText() << "\n" << eventLogText();
  // The panel proposed the archive's own name.
  const std::string seen = app.output();
  const size_t at = seen.find("\nsaved ") + 7;
  const std::string proposed = seen.substr(at, seen.find('\n', at) - at);
  EXPECT_EQ(proposed.rfind("Strandway_linux_", 0), 0u) << proposed;
  EXPECT_EQ(proposed.size(), std::string("Strandway_linux_20260101120000.zip").size()) << proposed;

  std::string eventLog;
  const std::vector<std::string> names = linesOf(zipEntries(saved, "eventLog.txt", &eventLog));
  // The twelve dump files in their order, then the event log.
  const std::vector<std::string>& dumps = krv::e2e::kConnectedDiagnosticFiles;
  const auto first = std::find(names.begin(), names.end(), dumps.front());
  if (first == names.end()) {
    // The archive's own copy of the application's log says why the
    // extension's part is missing.
    std::string archivedAppLog;
    zipEntries(saved, "appLog.txt", &archivedAppLog);
    ADD_FAILURE() << "archived appLog.txt:\n" << archivedAppLog << "\nevent log:\n" << eventLogText();
  }
  ASSERT_NE(first, names.end()) << ::testing::PrintToString(names);
  ASSERT_GE(static_cast<size_t>(names.end() - first), dumps.size() + 1) << ::testing::PrintToString(names);
  const auto afterDumps = first + static_cast<std::ptrdiff_t>(dumps.size());
  EXPECT_EQ(std::vector<std::string>(first, afterDumps), dumps);
  EXPECT_EQ(*afterDumps, "eventLog.txt") << ::testing::PrintToString(names);

  // eventLog.txt: numbered from 1, CR LF, each line the daemon's record as
  // krv-evtdump renders it, from the log's first record on.
  const std::vector<std::string> archived = linesOf(eventLog);
  ASSERT_FALSE(archived.empty());
  std::vector<std::string> texts;
  for (size_t i = 0; i < archived.size(); ++i) {
    const std::string number = std::to_string(i + 1) + "\t";
    ASSERT_EQ(archived[i].rfind(number, 0), 0u) << i << ": " << archived[i];
    ASSERT_TRUE(!archived[i].empty() && archived[i].back() == '\r') << i << ": " << archived[i];
    texts.push_back(archived[i].substr(number.size(), archived[i].size() - number.size() - 1));
  }
  // IPC 6 ended the snapshot: the daemon writes the records made since (the
  // application's own requests among them) to its log again.
  std::vector<std::string> current;
  EXPECT_TRUE(waitUntil(
      [&] {
        current = linesOf(eventLogText());
        return current.size() > texts.size();
      },
      std::chrono::seconds(60)))
      << current.size() << " lines, " << texts.size() << " archived";
  ASSERT_GE(current.size(), texts.size());
  EXPECT_TRUE(std::equal(texts.begin(), texts.end(), current.begin()))
      << "archived:\n" << eventLog << "\nlog:\n" << eventLogText();
  stopAll(app, programs);
}

TEST_F(AppDriverFixture, ADiagnosticsRunFromTheCommentWindowFollowsTheExecutorAndShowsItsReport) {
  // Reporting configured (nothing serves the address; no sample is due in
  // the case's time), manual diagnostics allowed, and three tests in two
  // categories: the tunnel's state, a TCP connection to corp's port 9, and
  // a ping of corp through the tunnel (twenty echoes, some seconds).
  const std::string corp = krv::testing::kBedCorpAddress;
  const std::string tests =
      R"([{"test":"tessaru-vpn","description":"Tunnel state","category":"local-networking"},)"
      R"({"test":"tcp-connect","description":"Corp port 9","host":")" + corp +
      R"(","port":9,"category":"internet"},)"
      R"({"test":"ping","description":"Corp ping","host":")" + corp + R"(","category":"internet"}])";
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startBed(
      &programs, {"--push-setting", "24876=https://" + corp + ":9443/ingest", "--push-setting",
                  "24877=" + std::string(64, 'a'), "--push-setting", "24875=tok-diag", "--push-setting", "24850=1",
                  "--push-setting", "24863=" + tests}));
  ChildProgram app(bed_.dev().name(), driverArguments({"--run-diagnostics", "--wait", "120"}),
                   desktopEnvironment(), files_.file("app"));
  ASSERT_TRUE(waitForDriver(app, "report shown\n", std::chrono::seconds(120)))
      << app.output() << app.errors() << "\n" << appLogText() << "\n" << eventLogText();
  const std::vector<std::string> lines = linesOf(app.output());

  // The indices the progress window showed, as the executor advanced: from
  // the first test, rising, with the ping (the slow test) shown by name while
  // it ran, to the end of the run (3), which asked for the report.
  std::vector<int> indices;
  for (const std::string& line : lines) {
    if (line.rfind("progress ", 0) == 0) indices.push_back(std::atoi(line.c_str() + 9));
  }
  ASSERT_GE(indices.size(), 2u) << app.output();
  EXPECT_EQ(indices.front(), 0) << app.output();
  EXPECT_TRUE(std::adjacent_find(indices.begin(), indices.end(), std::greater_equal<int>()) == indices.end())
      << app.output();
  EXPECT_NE(app.output().find("\nprogress 2 Checking... | Corp ping\n"), std::string::npos) << app.output();
  const auto last = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("progress 3 ", 0) == 0;
  });
  ASSERT_NE(last, lines.end()) << app.output();
  EXPECT_TRUE(last->ends_with(" | complete")) << *last;
  EXPECT_LT(app.output().find("\nprogress 3 "), app.output().find("\ncategory ")) << app.output();

  // The report window: each category's heading, then its tests.
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    if (line.rfind("category ", 0) == 0) rows.push_back(line);
    if (line.rfind("test ", 0) == 0) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 5u) << app.output();
  EXPECT_EQ(rows[0], "category Device tests");
  EXPECT_NE(rows[1].find("Tunnel state"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[2], "category Internet tests");
  EXPECT_NE(rows[3].find("Corp port 9"), std::string::npos) << rows[3];
  EXPECT_NE(rows[4].find("Corp ping"), std::string::npos) << rows[4];
  // The daemon's executor ran it, once: its start (38098), each test's
  // start (38100) and the run's end (38099) in the daemon's event log.
  std::string events;
  EXPECT_TRUE(waitForEvents("38099", 1, &events)) << events;
  EXPECT_EQ(eventLines(events, "38098").size(), 1u) << events;
  EXPECT_EQ(eventLines(events, "38100").size(), 3u) << events;
  stopAll(app, programs);
}

// A desktop session of the case's own in dev: an X server, a session bus, a
// window manager, a tray and a notification server.
class DesktopSession {
 public:
  // Starts them in `netns`, the programs' output files under `folder`; false
  // with the reason in *problem when one does not come up.
  bool start(const std::string& netns, const std::string& folder, std::string* problem) {
    const std::string bin = folder + "/bin";
    std::filesystem::create_directories(bin);
    for (const char* program : {"openbox", "trayer", "dunst"}) {
      std::error_code ec;
      std::filesystem::copy_file(std::string("/usr/bin/") + program, bin + "/" + program,
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return fail(problem, std::string("copying ") + program + ": " + ec.message());
    }
    x_ = std::make_unique<ChildProgram>(netns,
                                        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                                                 "1024x768x24", "-nolisten", "tcp"},
                                        std::vector<std::pair<std::string, std::string>>{}, folder + "/xvfb");
    if (!x_->waitForOutput("\n", std::chrono::seconds(60))) return fail(problem, "Xvfb: " + x_->errors());
    display_ = ":" + x_->output().substr(0, x_->output().find('\n'));
    const std::string socket = folder + "/session-bus";
    bus_ = std::make_unique<ChildProgram>(
        netns,
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket,
                                 "--print-address=1"},
        std::vector<std::pair<std::string, std::string>>{}, folder + "/bus");
    if (!bus_->waitForOutput("unix:", std::chrono::seconds(60))) return fail(problem, "dbus-daemon: " + bus_->errors());
    busAddress_ = "unix:path=" + socket;
    wm_ = std::make_unique<ChildProgram>(netns, std::vector<std::string>{bin + "/openbox"}, environment(),
                                         folder + "/openbox");
    if (!waitUntilCommandSays("xprop -display " + display_ + " -root _NET_SUPPORTING_WM_CHECK", "window id"))
      return fail(problem, "openbox: " + wm_->errors());
    tray_ = std::make_unique<ChildProgram>(
        netns,
        std::vector<std::string>{bin + "/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "160", "--height", "28"},
        environment(), folder + "/trayer");
    // The calls to the notification server, recorded.
    monitor_ = std::make_unique<ChildProgram>(
        netns,
        std::vector<std::string>{"/usr/bin/dbus-monitor", "--address", busAddress_,
                                 "interface='org.freedesktop.Notifications'"},
        std::vector<std::pair<std::string, std::string>>{}, folder + "/monitor");
    notices_ = std::make_unique<ChildProgram>(netns, std::vector<std::string>{bin + "/dunst"}, environment(),
                                              folder + "/dunst");
    if (!waitUntilCommandSays("dbus-send --bus=" + busAddress_ +
                                  " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                  "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications",
                              "boolean true"))
      return fail(problem, "dunst: " + notices_->errors());
    return true;
  }
  // What a program of the session needs to reach it.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", busAddress_}};
  }
  // The calls made to the notification server so far.
  std::string notificationCalls() const { return monitor_ ? monitor_->output() : std::string(); }
  void stop() {
    for (auto* program : {&notices_, &monitor_, &tray_, &wm_, &bus_, &x_}) {
      if (*program) (*program)->stop(SIGTERM, std::chrono::seconds(30));
    }
  }
  ~DesktopSession() { stop(); }

 private:
  static bool fail(std::string* problem, const std::string& text) {
    *problem = text;
    return false;
  }
  // Runs `command` (in this namespace: the X server's and the bus's sockets
  // are files) until its output holds `text`.
  static bool waitUntilCommandSays(const std::string& command, const std::string& text) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string out;
    while (std::chrono::steady_clock::now() < giveUp) {
      out.clear();
      krv::testing::runCommand(command + " 2>&1", &out);
      if (out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::unique_ptr<ChildProgram> x_, bus_, wm_, tray_, monitor_, notices_;
  std::string display_;
  std::string busAddress_;
};

TEST_F(AppDriverFixture, ANewUserAddsAProfileFromThePopoverConnectsByKeyboardAndQuitsCleanly) {
  if (access("/usr/bin/openbox", X_OK) != 0 || access("/usr/bin/trayer", X_OK) != 0 ||
      access("/usr/bin/dunst", X_OK) != 0 || access("/usr/bin/Xvfb", X_OK) != 0)
    GTEST_SKIP() << "the desktop programs are not installed (scripts/bootstrap)";
  // The gateway and the daemon, no profile: the user makes it.
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startWithApplication(&programs, {}, KRV_APP_DRIVER_PATH));
  ASSERT_EQ(bed_.dev().exec(std::string("ip route add default via ") + krv::testing::kBedGwAddressA), 0);
  const std::string before = machineNetwork();
  DesktopSession desktop;
  std::string problem;
  ASSERT_TRUE(desktop.start(bed_.dev().name(), files_.path(), &problem)) << problem;

  std::vector<std::pair<std::string, std::string>> environment = desktopEnvironment();
  for (auto& [name, value] : environment) {
    if (name == "QT_QPA_PLATFORM") value = "xcb";
  }
  // The driver links QtWebEngine (krv-app loads it only for a SAML prompt),
  // whose start-up makes a shared OpenGL context on the X display; Mesa's
  // software driver, unloaded at exit, leaves its option strings behind.
  // The desktop here has no GPU: the X platform without OpenGL.
  environment.push_back({"QT_XCB_GL_INTEGRATION", "none"});
  for (const auto& entry : desktop.environment()) environment.push_back(entry);
  std::vector<std::string> argv{KRV_APP_DRIVER_PATH, "--desktop-run", "--server", krv::testing::kBedServiceAddress,
                                "--description", "Corp VPN", "--user", "alice", "--password-file",
                                passwordFile("alice.password", "Secret-42"), "--wait", "120"};
  if (const char* shots = std::getenv("KRV_SCREENSHOTS_DIR"); shots && *shots) {
    argv.push_back("--screenshots");
    argv.push_back(shots);
  }
  ChildProgram app(bed_.dev().name(), argv, environment, files_.file("app"));
  ASSERT_TRUE(waitForDriver(app, "quit\n", std::chrono::seconds(120)))
      << app.output() << app.errors() << "\n" << appLogText() << "\n" << eventLogText();
  const std::vector<std::string> lines = linesOf(app.output());
  const std::vector<std::string> expected = {"tray ready",        "add sheet",         "notices on",
                                             "closed by Ctrl-W",  "answered 1",        "popover Connected",
                                             "popover Not connected", "quit"};
  auto at = lines.begin();
  for (const std::string& step : expected) {
    at = std::find(at, lines.end(), step);
    ASSERT_NE(at, lines.end()) << step << " missing or out of order:\n" << app.output();
  }
  EXPECT_NE(app.output().find("first start "), std::string::npos) << app.output();
  EXPECT_NE(app.output().find("added Configuration: Corp VPN"), std::string::npos) << app.output();
  // The credentials window opened with the keyboard in its first empty input.
  EXPECT_NE(app.output().find("credentials focus AuthName"), std::string::npos) << app.output();

  // Quit ends the application by itself: status 0, no sanitizer report.
  EXPECT_TRUE(waitUntil([&] { return !app.running(); }, std::chrono::seconds(120))) << app.output();
  const int status = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << app.errors();
  EXPECT_FALSE(krv::e2e::holdsSanitizerReport(app.errors())) << app.errors();
  // Switched off in the popover: the machine has its network back as it was.
  std::string now;
  EXPECT_TRUE(waitForNetwork(before, &now)) << "before:\n" << before << "\nafter the switch:\n" << now;
  expectUplinkWorks();
  // The notification server had the connection's notice, under the
  // application's name as its summary.
  const std::string calls = desktop.notificationCalls();
  EXPECT_NE(calls.find("string \"Connected\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("string \"Strandway\""), std::string::npos) << calls;
  desktop.stop();
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

INSTANTIATE_TEST_SUITE_P(Passwords, AppDriverE2eTest,
                         ::testing::Values(DriverCase{"RightPassword", false, false},
                                           DriverCase{"WrongPasswordFirst", true, false},
                                           DriverCase{"Saml", false, true}),
                         [](const ::testing::TestParamInfo<DriverCase>& info) { return std::string(info.param.name); });

}  // namespace app_driver_e2e_test
