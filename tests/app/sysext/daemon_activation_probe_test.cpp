// DaemonActivationProbe against the extension's real local service: a
// running daemon that accepts this application finishes the request at once;
// without one the approval is asked once and the request finishes when the
// daemon starts; a service that refuses this program never finishes it.
#include "app/sysext/daemon_activation_probe.h"

#include <gtest/gtest.h>

#include "app/sysext/system_extension_launcher.h"
#include "tests/app/xpc/app_service_fixture.h"
#include "tests/fixtures/memory_vpn_manager_client.h"

namespace daemon_activation_probe_test {

using namespace krv::app;
using namespace krv::app_service_fixture;

constexpr char kApproval[] = "TessaruSystemExtension - Extension com.korvalis.TessaruOSX.Extension needs user approval";
constexpr char kFinished[] = "TessaruSystemExtension - System extension request succeeded, reboot is not required";

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    ::setenv("XDG_CONFIG_HOME", env_.dir.file("config").c_str(), 1);  // the start-up's login item
    // A short look-again, so that a socket seen before it listens is soon tried again.
    probe_ = std::make_shared<DaemonActivationProbe>(
        DaemonActivationProbe::Options{env_.dir.path(), std::chrono::milliseconds(2000), std::chrono::milliseconds(50)});
    KRVSystemExtensionLauncher::Parts parts;
    parts.requests = probe_;
    parts.vpnManager = std::make_shared<krv::testing::MemoryVpnManagerClient>(env_.dispatch.dispatcher());
    launcher_ = std::make_shared<KRVSystemExtensionLauncher>(std::move(parts));
    setExtensionPresence(launcher_);
  }
  ~ProbeTest() override {
    probe_.reset();
    KRVXPCClient::sharedInstance().stop();
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void activate() {
    launcher_->createSystemExtensionRequestWithBundleID(std::string(kExtensionBundleIdentifier), true);
  }

  AppClientEnv env_;
  std::shared_ptr<DaemonActivationProbe> probe_;
  std::shared_ptr<KRVSystemExtensionLauncher> launcher_;
};

TEST_F(ProbeTest, ARunningDaemonFinishesTheRequestAtOnce) {
  RealExtensionService daemon(env_.dir.path());
  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(probe_->serviceAccepts());
  activate();
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return launcher_->extensionPresent(); }, 30000));
  EXPECT_EQ(env_.log.count(kFinished), 1u);
  EXPECT_EQ(env_.log.count(kApproval), 0u);
}

TEST_F(ProbeTest, WithoutADaemonTheApprovalIsAskedOnceAndTheDaemonsStartFinishesIt) {
  activate();
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return env_.log.count(kApproval) == 1; }, 30000));
  // Nothing more happens while no daemon runs (the probe looks again and again).
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    env_.dispatch.pump();
  }
  EXPECT_FALSE(launcher_->extensionPresent());

  RealExtensionService daemon(env_.dir.path());  // makes <root>/xpc and its socket
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(env_.dispatch.pumpUntil([&] { return launcher_->extensionPresent(); }, 30000));
  EXPECT_EQ(env_.log.count(kFinished), 1u);
  EXPECT_EQ(env_.log.count(kApproval), 1u);
}

TEST_F(ProbeTest, AServiceThatRefusesThisProgramIsNoDaemonForIt) {
  krv::platform::xpc::ListenerOptions options;
  options.socketPath = env_.socketPath();
  options.peerUid = ::getuid();
  options.applicationPath = "/usr/bin/true";  // another installed application
  auto listener = krv::platform::xpc::Listener::start(options, [](std::shared_ptr<krv::platform::xpc::Connection>) {});
  ASSERT_TRUE(listener);
  EXPECT_FALSE(probe_->serviceAccepts());
}

TEST_F(ProbeTest, ADeactivationFails) {
  launcher_->createSystemExtensionRequestWithBundleID(std::string(kExtensionBundleIdentifier), false);
  ASSERT_TRUE(env_.dispatch.pumpUntil(
      [&] { return env_.log.count("TessaruSystemExtension - System extension request failed: ") == 1; }, 30000));
  EXPECT_FALSE(launcher_->extensionPresent());
}

}  // namespace daemon_activation_probe_test
