// The desktop application in the namespace bed: krv-app-driver (the
// application's start-up and windows under a Qt Test driver) as the
// installed application, its desktop user's folders, and krv-appctl
// reaching its control socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {

class AppDriverFixture : public TunnelBedE2eTest {
 protected:
  // The gateway (with `gatewayOptions`), a user at the desktop, the daemon
  // with the driver as the installed application, dev's default route and
  // alice's profile without a stored password. Call it inside
  // ASSERT_NO_FATAL_FAILURE.
  void startBed(ConnectedPrograms* p, const std::vector<std::string>& gatewayOptions = {}) {
    ASSERT_NO_FATAL_FAILURE(startWithApplication(p, gatewayOptions, KRV_APP_DRIVER_PATH));
    // The application connects only while the device has a route through a
    // router, as a machine on a network has; the bed's dev has host routes only.
    ASSERT_EQ(bed_.dev().exec(std::string("ip route add default via ") + krv::testing::kBedGwAddressA), 0);
    std::string text;
    ASSERT_EQ(vpnctl(std::string("add corp --server ") + krv::testing::kBedServiceAddress + " --user alice", &text),
              0)
        << text;
  }
  // The driver's arguments: alice's password, the start-up prompt
  // cancelled, then `more`.
  std::vector<std::string> driverArguments(const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{KRV_APP_DRIVER_PATH,
                                  "--user",
                                  "alice",
                                  "--password-file",
                                  passwordFile("alice.password", "Secret-42"),
                                  "--cancel-startup-prompt",
                                  "--wait",
                                  "60"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
  // Python's zipfile on the archive at `path`: the entry names, one a line
  // (or its error); `entry` is extracted into *content.
  std::string zipEntries(const std::string& path, const std::string& entry, std::string* content) {
    const std::string extracted = files_.file("extracted.txt");
    std::string out;
    krv::testing::runCommand("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                             "print('\\n'.join(z.namelist())); n=sys.argv[2]; "
                             "open(sys.argv[3],'wb').write(z.read(n) if n in z.namelist() else b'')\" '" +
                                 path + "' '" + entry + "' '" + extracted + "' 2>&1",
                             &out);
    *content = krv::e2e::readWholeFile(extracted);
    return out;
  }
  // The driver stops with status 0 and no sanitizer report; then the daemon
  // and the gateway.
  void stopAll(ChildProgram& app, ConnectedPrograms& p) {
    const int appStatus = app.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0) << appStatus << app.errors();
    EXPECT_FALSE(krv::e2e::holdsSanitizerReport(app.errors())) << app.errors();
    stopAndCheckPrograms(*p.daemon, *p.gateway);
  }

  // The desktop user's folders of the application (its control socket, its
  // settings and logs), the test's own.
  std::vector<std::pair<std::string, std::string>> desktopEnvironment() {
    const std::string runtime = files_.path() + "/xdg-runtime";
    std::filesystem::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    if (applicationUser_ != 0) {
      // The user's own folders, as a desktop session gives them.
      std::filesystem::create_directories(files_.path() + "/home/.local/share");
      std::filesystem::create_directories(files_.path() + "/home/.config");
      for (const std::string& folder : {runtime, files_.path() + "/home", files_.path() + "/home/.local",
                                        files_.path() + "/home/.local/share", files_.path() + "/home/.config"}) {
        EXPECT_EQ(chown(folder.c_str(), applicationUser_, applicationUser_), 0) << folder;
      }
    }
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
    std::string user;
    for (const std::string& word : asApplicationUser({})) user += word + " ";
    return krv::testing::runCommand(line + user + KRV_APPCTL_PATH + " " + command + " 2>&1", output);
  }
  // `argv` run as the application's user (unchanged while that is root).
  std::vector<std::string> asApplicationUser(std::vector<std::string> argv) const {
    if (applicationUser_ == 0) return argv;
    const std::string id = std::to_string(applicationUser_);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return argv;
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
  // Waits for the driver's line `text` while the application gets on (the
  // driver's output or the application's log grows): a connect through the
  // application's windows and the embedded browser takes several steps, each
  // tens of seconds on a busy machine. Gives up after the driver's own wait
  // for one step (its --wait) and the suite's wait bound without a new line:
  // a step that fails ends the driver with its reason before that.
  bool waitForDriver(ChildProgram& app, const std::string& text,
                     std::chrono::seconds driverWait = std::chrono::seconds(60)) {
    return app.waitForOutputWhileProgress(text, [this] { return appLogText().size(); },
                                          driverWait + krv::testing::kTestWaitBound);
  }
  std::string passwordFile(const char* name, const std::string& password) {
    const std::string path = files_.file(name);
    krv::testing::writeTextFile(path, password + "\n");
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return path;
  }
  // The user the application runs as (0: root, as the driver's own cases
  // run it); its folders are given to that user. Set before
  // desktopEnvironment.
  uid_t applicationUser_ = 0;
};

}  // namespace krv::e2e
