// The desktop application itself: krv-app's start-up and windows under a
// Qt Test driver (krv-app-driver, the program the install manifest names)
// connect a profile that stores no password. The driver turns the popover's
// switch on and types alice's password into the credentials window; the
// popover shows "Connected", and the application's control socket
// (krv-appctl) reports the state and the session details. After a wrong
// password the credentials window comes back with its error line. The
// application only connects while the device has a route through a router,
// so the case gives dev a default route.
//
// The SAML row: the gateway asks for a web login (krv-testgw
// --auth-web-login with its start and response addresses) at nginx in dev
// playing the identity provider: a sign-in form the driver fills in, then
// a page that sets a persistent cookie and posts the assertion to the
// response address by script. The application catches that post (it never
// reaches nginx) and the gateway lets alice in with the assertion.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/support/nginx_server.h"

namespace app_driver_e2e_test {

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

class AppDriverE2eTest : public TunnelBedE2eTest, public ::testing::WithParamInterface<DriverCase> {
 protected:
  // The desktop user's folders of the application (its control socket, its
  // settings and logs), the test's own.
  std::vector<std::pair<std::string, std::string>> desktopEnvironment() {
    const std::string runtime = files_.path() + "/xdg-runtime";
    std::filesystem::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    return {{"XDG_RUNTIME_DIR", runtime},
            {"HOME", files_.path() + "/home"},
            {"XDG_DATA_HOME", files_.path() + "/home/.local/share"},
            {"XDG_CONFIG_HOME", files_.path() + "/home/.config"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"KRV_SERVICE_ROOT", root() + "/run"},
            {"KRV_APP_GROUP_ROOT", root()},
            {"KRV_PROVIDER_SOCKET", providerSocket()},
            {"KRV_KEYCHAIN_ROOT", keychainRoot()},
            {"KRV_INSTALL_MANIFEST", files_.file("install.manifest")}};
  }
  // krv-appctl `command` against the driver: its exit status and output.
  int appctl(const std::string& command, std::string* output) {
    std::string line;
    for (const auto& [name, value] : desktopEnvironment()) line += name + "='" + value + "' ";
    return krv::testing::runCommand(line + KRV_APPCTL_PATH + " " + command + " 2>&1", output);
  }
  // The application's own log (for a failure's message).
  std::string appLogText() {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(files_.path() + "/home", ec)) {
      if (entry.is_regular_file() && entry.path().string().find("AppLog") != std::string::npos)
        text += krv::e2e::readWholeFile(entry.path().string());
    }
    return text;
  }
  std::string passwordFile(const char* name, const std::string& password) {
    const std::string path = files_.file(name);
    krv::testing::writeTextFile(path, password + "\n");
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return path;
  }
};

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
  std::unique_ptr<ChildProgram> gateway = startGateway(gatewayOptions);
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  applicationPath_ = KRV_APP_DRIVER_PATH;
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  // The application connects only while the device has a route through a
  // router, as a machine on a network has; the bed's dev has host routes only.
  ASSERT_EQ(bed_.dev().exec(std::string("ip route add default via ") + krv::testing::kBedGwAddressA), 0);
  std::string text;
  ASSERT_EQ(vpnctl(std::string("add corp --server ") + krv::testing::kBedServiceAddress + " --user alice", &text), 0)
      << text;

  // The application connects at start-up (its default); the driver cancels
  // that connection's window first, so that it is the switch that connects.
  std::vector<std::string> argv{KRV_APP_DRIVER_PATH,
                                "--user",
                                "alice",
                                "--password-file",
                                passwordFile("alice.password", "Secret-42"),
                                "--cancel-startup-prompt",
                                "--wait",
                                "60"};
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
  ASSERT_TRUE(app.waitForOutput("popover Connected\n", std::chrono::seconds(120)))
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
  EXPECT_EQ(text, "Connected\n");
  // details reads what the last refresh fetched (IPC 10, answered later).
  ASSERT_EQ(appctl("refresh", &text), 0) << text;
  EXPECT_TRUE(waitUntil(
      [&] { return appctl("details", &text) == 0 && text.find("\"vip\":\"10.77.0.5\"") != std::string::npos; },
      std::chrono::seconds(30)))
      << text;
  EXPECT_EQ(controlConnectionState(&text), 3) << text;

  const int appStatus = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0) << appStatus << app.errors();
  EXPECT_FALSE(krv::e2e::holdsSanitizerReport(app.errors())) << app.errors();
  stopAndCheckPrograms(*daemon, *gateway);
}

INSTANTIATE_TEST_SUITE_P(Passwords, AppDriverE2eTest,
                         ::testing::Values(DriverCase{"RightPassword", false, false},
                                           DriverCase{"WrongPasswordFirst", true, false},
                                           DriverCase{"Saml", false, true}),
                         [](const ::testing::TestParamInfo<DriverCase>& info) { return std::string(info.param.name); });

}  // namespace app_driver_e2e_test
