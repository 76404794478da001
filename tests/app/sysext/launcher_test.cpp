// KRVSystemExtensionLauncher: the registration states over the scripted
// request manager, the version rule, the start-up's completion (over the
// start-up faces' doubles and a scripted stand-in of the extension's
// service, on the virtual clock) and the content filter's record (over the
// memory VpnManagerClient).
#include "app/sysext/system_extension_launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/center/notification_center.h"
#include "app/migration/migration_helper.h"
#include "platform/defaults/memory_shared_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "tests/app/xpc/app_service_fixture.h"
#include "tests/fixtures/fake_startup_faces.h"
#include "tests/fixtures/memory_vpn_manager_client.h"
#include "tests/fixtures/scripted_extension_request_manager.h"
#include "tests/fixtures/virtual_clock.h"

namespace launcher_test {

using namespace krv::app;
using namespace krv::app_service_fixture;
using krv::netext::FilterConfigurationRecord;
using krv::netext::FilterProviderConfiguration;

FilterProviderConfiguration provider(bool sockets, bool packets, const std::string& bundle) {
  FilterProviderConfiguration p;
  p.filterSockets = sockets;
  p.filterPackets = packets;
  p.filterDataProviderBundleIdentifier = bundle;
  return p;
}

TEST(ExtensionVersion, ReadsUpToThreeLeadingNumbers) {
  const std::pair<const char*, ExtensionVersion> vectors[] = {
      {"10.0.0", {10, 0, 0}}, {"5.2", {5, 2, 0}},        {"5.2.1.7", {5, 2, 1}},      {"5.2b", {5, 2, 0}},
      {"b.7", {0, 7, 0}},     {"", {0, 0, 0}},           {"4294967295.1", {4294967295u, 1, 0}},
      {"4294967296.1", {0, 1, 0}},  // does not fit 32 bits: cannot be read
      {"1..3", {1, 0, 3}},
  };
  for (const auto& [text, version] : vectors) EXPECT_EQ(ExtensionVersion::parse(text), version) << text;
}

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    ::setenv("XDG_CONFIG_HOME", env_.dir.file("config").c_str(), 1);
    KRVSystemExtensionMigrationHelper::setLegacyStores(std::make_shared<krv::platform::MemoryKeychain>(),
                                                       std::make_shared<krv::platform::MemorySharedDefaults>());
    krv::testing::writeTextFile(config_.bundle.dir().file("Info.plist"),
                                "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Strandway</string>"
                                "<key>AppIdentifierPrefix</key><string>Q8RT2ZK5MV.</string></dict></plist>");
    KRVSystemExtensionLauncher::Parts parts;
    parts.requests = requests_;
    parts.vpnManager = vpn_;
    parts.connection = connection_;
    parts.settings = settings_;
    parts.uiHub = ui_;
    launcher_ = std::make_shared<KRVSystemExtensionLauncher>(std::move(parts));
    setExtensionPresence(launcher_);  // the XPC client asks the launcher
    configChanges_ = NotificationCenter::defaultCenter().addObserver(
        KRVVPNNotificationConfigChange, [this](const std::string&, const Value&) { log_->push_back("ConfigChange"); });
  }
  ~LauncherTest() override {
    NotificationCenter::defaultCenter().removeObserver(configChanges_);
    KRVXPCClient::sharedInstance().stop();
    KRVSystemExtensionMigrationHelper::setLegacyStores(nullptr, nullptr);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void pump() { env_.dispatch.pump(); }
  // The stand-in's calls of a selector, once they have arrived.
  std::vector<ScriptedCall> arrived(const std::string& selector, size_t count = 1) {
    EXPECT_TRUE(waitUntil([&] { return service_.callsOf(selector).size() >= count; })) << selector;
    return service_.callsOf(selector);
  }

  krv::testing::VirtualClock clock_;
  krv::testing::VirtualClock::Scope clockScope_{clock_};
  AppClientEnv env_;
  krv::testing::ConfigTestEnv config_;
  ScriptedExtensionService service_{env_.socketPath()};
  krv::testing::StartupCallLog log_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<krv::testing::ScriptedExtensionRequestManager> requests_ =
      std::make_shared<krv::testing::ScriptedExtensionRequestManager>();
  std::shared_ptr<krv::testing::MemoryVpnManagerClient> vpn_ =
      std::make_shared<krv::testing::MemoryVpnManagerClient>(env_.dispatch.dispatcher());
  std::shared_ptr<krv::testing::FakeConnectionModel> connection_ = std::make_shared<krv::testing::FakeConnectionModel>(log_);
  std::shared_ptr<krv::testing::FakeAppSettings> settings_ = std::make_shared<krv::testing::FakeAppSettings>(log_);
  std::shared_ptr<krv::testing::FakeUIHub> ui_ = std::make_shared<krv::testing::FakeUIHub>(log_);
  std::shared_ptr<KRVSystemExtensionLauncher> launcher_;
  NotificationCenter::Token configChanges_ = 0;
};

TEST_F(LauncherTest, TheActivationRequestGoesToTheManagerOnTheMainQueue) {
  launcher_->createSystemExtensionRequestWithBundleID(std::nullopt, true);
  EXPECT_TRUE(requests_->requests().empty());
  launcher_->createSystemExtensionRequestWithBundleID(std::string(kExtensionBundleIdentifier), true);
  ASSERT_EQ(requests_->requests().size(), 1u);
  EXPECT_EQ(requests_->requests()[0].identifier, kExtensionBundleIdentifier);
  EXPECT_TRUE(requests_->requests()[0].install);
  EXPECT_FALSE(launcher_->extensionPresent());
  EXPECT_EQ(launcher_->RegnState(), kExtensionRegisterStateStart);
}

// First installation: the user's approval is asked (logged), then the
// request finishes and the start-up completes once.
TEST_F(LauncherTest, FirstInstallationFinishesTheStartupOnce) {
  launcher_->createSystemExtensionRequestWithBundleID(std::string(kExtensionBundleIdentifier), true);
  requests_->needsApproval();
  pump();
  EXPECT_EQ(env_.log.count("TessaruSystemExtension - Extension com.korvalis.TessaruOSX.Extension needs user approval"), 1u);
  EXPECT_EQ(connection_->selections, 0);
  requests_->finish();
  pump();
  EXPECT_TRUE(launcher_->extensionPresent());
  EXPECT_EQ(connection_->selections, 1);
  EXPECT_EQ(env_.log.count("TessaruSystemExtension - System extension request succeeded, reboot is not required"), 1u);
  EXPECT_EQ(env_.log.count("Track REGN: state is ExtensionRegisterState::START. didFinishWithResult."), 1u);
}

// The rows of the registration table that start from START.
TEST_F(LauncherTest, TheRegistrationTableFromStart) {
  struct Row {
    const char* what;
    std::function<void(krv::testing::ScriptedExtensionRequestManager&)> event;
    bool present;
    int finishes;
    const char* line;
  };
  const Row rows[] = {
      {"same version: cancelled, then the cancelled request counts as present",
       [](auto& r) {
         r.askReplacement("14.2.0", "14.2");
         r.fail(kOSSystemExtensionErrorRequestCanceled, "cancelled");
       },
       true, 1, "Track REGN: state is ExtensionRegisterState::START. No upgrade needed."},
      {"finished with a reboot", [](auto& r) { r.finish(kOSSystemExtensionRequestWillCompleteAfterReboot); }, true, 1,
       "TessaruSystemExtension - System extension request succeeded, reboot is required"},
      {"another error is only logged", [](auto& r) { r.fail(4, "Extension not found in App bundle"); }, false, 0,
       "TessaruSystemExtension - System extension request failed: Extension not found in App bundle"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto requests = std::make_shared<krv::testing::ScriptedExtensionRequestManager>();
    auto connection = std::make_shared<krv::testing::FakeConnectionModel>(log_);
    KRVSystemExtensionLauncher::Parts parts;
    parts.requests = requests;
    parts.vpnManager = vpn_;
    parts.connection = connection;
    auto launcher = std::make_shared<KRVSystemExtensionLauncher>(std::move(parts));
    launcher->createSystemExtensionRequestWithBundleID(std::string(kExtensionBundleIdentifier), true);
    row.event(*requests);
    pump();
    EXPECT_EQ(launcher->extensionPresent(), row.present);
    EXPECT_EQ(connection->selections, row.finishes);
    EXPECT_EQ(launcher->RegnState(), kExtensionRegisterStateStart);
    EXPECT_GE(env_.log.count(row.line), 1u);
    for (auto answer : requests->replacementAnswers()) EXPECT_EQ(answer, ReplacementAction::kCancel);
  }
}

// An older version installed: the filter is disabled and the XPC client
// stopped, the replacement is allowed, a second activation follows, and the
// start-up completes from both of its answers (twice, as an upgrade run may).
TEST_F(LauncherTest, AnUpgradeRunThroughEveryState) {
  FilterConfigurationRecord running;
  running.enabled = true;
  running.providerConfiguration = provider(true, false, kFilterDataProviderBundleIdentifier);
  vpn_->storedFilter = running;
  launcher_->setExtensionPresent(true);
  KRVXPCClient::sharedInstance().start();
  ASSERT_TRUE(KRVXPCClient::sharedInstance().isStarted());

  launcher_->createSystemExtensionRequestWithBundleID(std::string(kExtensionBundleIdentifier), true);
  requests_->askReplacement("5.2", "5.10");  // 0 -> 1
  pump();
  EXPECT_EQ(requests_->replacementAnswers(), std::vector<ReplacementAction>{ReplacementAction::kReplace});
  EXPECT_EQ(launcher_->RegnState(), kExtensionRegisterStateUpgradeNeeded);
  EXPECT_FALSE(launcher_->extensionPresent());
  EXPECT_FALSE(KRVXPCClient::sharedInstance().isStarted());
  ASSERT_TRUE(vpn_->storedFilter);
  EXPECT_FALSE(vpn_->storedFilter->enabled);  // disabled while the extension is replaced
  EXPECT_EQ(env_.log.count("Existing version is less than the new version, extension replacement request granted"), 1u);

  requests_->askReplacement("5.2", "5.10");  // asked again in 1: replace, stays 1
  pump();
  EXPECT_EQ(requests_->replacementAnswers().back(), ReplacementAction::kReplace);
  EXPECT_EQ(launcher_->RegnState(), kExtensionRegisterStateUpgradeNeeded);

  requests_->finish();  // 1 -> 2, a second request
  pump();
  EXPECT_EQ(launcher_->RegnState(), kExtensionRegisterStateUpgradeComplete);
  EXPECT_TRUE(launcher_->extensionPresent());
  ASSERT_EQ(requests_->requests().size(), 2u);
  EXPECT_EQ(requests_->requests()[1].identifier, kExtensionBundleIdentifier);
  EXPECT_EQ(connection_->selections, 0);
  EXPECT_EQ(env_.log.count("Make another call to [activateExtensionWithBundleID]"), 1u);

  requests_->askReplacement("5.2", "5.10");  // in 2: the start-up completes, replace
  pump();
  EXPECT_EQ(requests_->replacementAnswers().back(), ReplacementAction::kReplace);
  EXPECT_EQ(connection_->selections, 1);
  EXPECT_EQ(env_.log.count("Track REGN: state is ExtensionRegisterState::UPGRADE_COMPLETE."), 1u);

  requests_->finish();  // the second request finishes: the start-up again
  pump();
  EXPECT_EQ(connection_->selections, 2);
  EXPECT_EQ(launcher_->RegnState(), kExtensionRegisterStateUpgradeComplete);

  requests_->fail(kOSSystemExtensionErrorRequestCanceled, "cancelled");  // present; no start-up outside START
  pump();
  EXPECT_EQ(connection_->selections, 2);
  EXPECT_TRUE(vpn_->storedFilter->enabled);  // the start-up enabled it again
}

TEST_F(LauncherTest, TheVersionRule) {
  struct Vector {
    std::optional<std::string> installed;
    std::optional<std::string> offered;
    bool upgrade;
  };
  const Vector vectors[] = {
      {"10.0.0", "9.9.9", false},   // numbers, not text
      {"5.2", "5.2.0", false},      // equal
      {"5.2.0", "5.2.1.7", true},   // 5.2.1
      {"5.2.1.7", "5.2.1", false},  // the fourth number does not count
      {"5.2b", "5.2.0", false},     // 5.2.0
      {"5.2b", "5.3", true},
      {std::nullopt, "1.0", true},  // nothing installed reads 0.0.0
      {"1.0", std::nullopt, false}, // a missing new version is never newer
      {std::nullopt, std::nullopt, false},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(launcher_->isUpgradeNeeded(v.installed, v.offered), v.upgrade)
        << v.installed.value_or("none") << " -> " << v.offered.value_or("none");
  }
}

// No profile: the extension is told so, and the main window opens 0.1 s
// after the selection completes.
TEST_F(LauncherTest, WithoutAProfileTheMainWindowOpensAfterTheSelection) {
  launcher_->setExtensionPresent(true);
  connection_->profiles = 0;
  launcher_->finishStartup();
  EXPECT_TRUE(KRVXPCClient::sharedInstance().isStarted());
  EXPECT_EQ(launcher_->uiController(), ui_);
  EXPECT_EQ(connection_->authDelegate, ui_);
  const auto exists = arrived("setConfigurationProfileExists:");
  ASSERT_EQ(exists.size(), 1u);
  EXPECT_EQ(exists[0].arguments[0], false);
  EXPECT_EQ(*log_, (std::vector<std::string>{"loadAtLogin", "setAuthDelegate", "useSelectedConfiguration"}));

  connection_->completeSelection();
  EXPECT_EQ(log_->back(), "ConfigChange");
  env_.dispatch.advanceAndPump(clock_, 99);
  EXPECT_EQ(std::count(log_->begin(), log_->end(), "openMainWindow"), 0);
  env_.dispatch.advanceAndPump(clock_, 1);
  EXPECT_EQ(log_->back(), "openMainWindow");
  EXPECT_EQ(connection_->connects, 0);
  EXPECT_TRUE(service_.callsOf("SendIPC:withReply:").empty());  // not connected: no application-present message
}

// connectAtStartup with the tunnel already up: no second connect, and the
// extension hears that the application is present (IPC 0).
TEST_F(LauncherTest, ConnectAtStartupWithTheTunnelUpSendsAppPresentOnly) {
  launcher_->setExtensionPresent(true);
  connection_->profiles = 1;
  connection_->activeConfiguration = true;
  connection_->connectionActive = true;
  settings_->connectAtStartupValue = true;
  launcher_->finishStartup();
  EXPECT_EQ(arrived("setConfigurationProfileExists:")[0].arguments[0], true);
  connection_->completeSelection();
  pump();
  const auto ipc = arrived("SendIPC:withReply:");
  ASSERT_EQ(ipc.size(), 1u);
  EXPECT_EQ(ipc[0].arguments[0]["MessageType"], 0);
  EXPECT_EQ(ipc[0].arguments[0]["AppPresent"], "true");
  EXPECT_EQ(connection_->connects, 0);
  env_.dispatch.advanceAndPump(clock_, 1000);
  EXPECT_EQ(std::count(log_->begin(), log_->end(), "openMainWindow"), 0);
}

TEST_F(LauncherTest, ConnectAtStartupConnectsASelectedProfileThatIsDown) {
  launcher_->setExtensionPresent(true);
  connection_->activeConfiguration = true;
  settings_->connectAtStartupValue = true;
  settings_->loadAtLoginValue = true;
  launcher_->finishStartup();
  connection_->completeSelection();
  EXPECT_EQ(connection_->connects, 1);
  EXPECT_EQ(*log_, (std::vector<std::string>{"loadAtLogin", "setAuthDelegate", "useSelectedConfiguration",
                                             "connectAtStartup", "connect", "ConfigChange"}));
  // The login item follows loadAtLogin.
  EXPECT_TRUE(std::filesystem::exists(env_.dir.file("config/autostart/krv-app.desktop")));
}

// The filter record is created with this application's values only when
// there is none; an existing provider configuration stays as it is.
TEST_F(LauncherTest, TheFilterIsCreatedOnlyWhenMissing) {
  launcher_->enableFilterConfiguration();
  pump();
  ASSERT_TRUE(vpn_->storedFilter);
  FilterConfigurationRecord created;
  created.localizedDescription = "Strandway";
  created.enabled = true;
  created.providerConfiguration = provider(true, false, "com.korvalis.TessaruOSX.Extension");
  EXPECT_EQ(*vpn_->storedFilter, created);

  // Enabled in the manager already: nothing is asked.
  const size_t before = vpn_->requests().size();
  launcher_->enableFilterConfiguration();
  pump();
  EXPECT_EQ(vpn_->requests().size(), before);

  // A configuration of the administrator's is kept; only the name and the flag change.
  FilterConfigurationRecord existing;
  existing.localizedDescription = "Corporate filter";
  existing.enabled = false;
  existing.providerConfiguration = provider(true, true, "com.example.filter");
  existing.providerConfiguration->organization = "Example";
  vpn_->storedFilter = existing;
  vpn_->setFilterConfiguration(FilterConfigurationRecord{});
  launcher_->enableFilterConfiguration();
  pump();
  existing.localizedDescription = "Strandway";
  existing.enabled = true;
  EXPECT_EQ(*vpn_->storedFilter, existing);
}

TEST_F(LauncherTest, FilterLoadAndSaveFailuresAreLogged) {
  vpn_->failFilterSave = "The operation couldn't be completed.";
  launcher_->enableFilterConfiguration();
  pump();
  EXPECT_EQ(env_.log.count("Error Failed to save the filter configuration: The operation couldn't be completed."), 1u);
  EXPECT_FALSE(vpn_->storedFilter);

  vpn_->failFilterLoad = true;
  bool loaded = true;
  launcher_->loadFilterConfigurationWithCompletionHandler([&](bool ok) { loaded = ok; });
  pump();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(env_.log.count("Error Failed to load the filter configuration: "), 1u);
  launcher_->disableFilterConfiguration();  // nothing saved after a failed load
  pump();
  EXPECT_FALSE(vpn_->storedFilter);
}

TEST_F(LauncherTest, StateTexts) {
  const std::pair<int32_t, const char*> texts[] = {{0, "ExtensionRegisterState::START"},
                                                   {1, "ExtensionRegisterState::UPGRADE_NEEDED"},
                                                   {2, "ExtensionRegisterState::UPGRADE_COMPLETE"},
                                                   {3, ""},
                                                   {-1, ""}};
  for (const auto& [state, text] : texts) {
    launcher_->setRegnState(state);
    EXPECT_EQ(launcher_->getCurrentStateToString(), text);
  }
}

}  // namespace launcher_test
