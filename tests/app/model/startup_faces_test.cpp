// The connection model's and the settings' start-up faces in the extension
// launcher's real start-up: the authentication delegate taken from the
// interface hub, the selection, the connect at start-up and the stored
// debug-log setting handed to the application log.
#include "app/model/startup_faces.h"

#include <gtest/gtest.h>

#include "app/sysext/system_extension_launcher.h"
#include "tests/app/model/model_fixture.h"
#include "tests/fixtures/scripted_extension_request_manager.h"

namespace startup_faces_test {

using namespace krv::app;
using krv::model_fixture::ModelTest;
using krv::platform::PlistValue;
using Value = nlohmann::json;

// The interface hub as the menu-bar controller is: also the model's
// authentication delegate.
class Controller final : public UIHubStartupFace, public KRVVPNConnectionAuthDelegate {
 public:
  void openMainWindow() override { ++opened; }
  void receivedAuthRequest(const Value&) override {}
  void receivedCancelAuthRequest() override {}
  int opened = 0;
};

class PlainHub final : public UIHubStartupFace {
 public:
  void openMainWindow() override {}
};

class StartupFacesTest : public ModelTest {
 protected:
  std::shared_ptr<KRVSystemExtensionLauncher> launcher(std::shared_ptr<UIHubStartupFace> hub) {
    KRVSystemExtensionLauncher::Parts parts;
    parts.requests = requests_;
    parts.vpnManager = vpn_;
    parts.connection = std::make_shared<KRVVPNConnectionStartupFace>();
    parts.settings = std::make_shared<KRVAppSettingsStartupFace>();
    parts.uiHub = std::move(hub);
    auto made = std::make_shared<KRVSystemExtensionLauncher>(std::move(parts));
    setExtensionPresence(made);
    return made;
  }
  void finishInstall(KRVSystemExtensionLauncher& launcher) {
    launcher.createSystemExtensionRequestWithBundleID(std::string(kExtensionBundleIdentifier), true);
    requests_->finish();
    pump();
  }
  std::shared_ptr<krv::testing::ScriptedExtensionRequestManager> requests_ =
      std::make_shared<krv::testing::ScriptedExtensionRequestManager>();
};

TEST_F(StartupFacesTest, TheStartupSelectsConnectsAndTakesTheController) {
  store(record("corp", "vpn.example.com", PlistValue::Dictionary{{"profileid", "ID-corp"}}));
  KRVEventLog::instance().setDebugLoggingEnabled(false);  // the store says 1
  auto controller = std::make_shared<Controller>();
  auto made = launcher(controller);
  finishInstall(*made);
  EXPECT_TRUE(KRVEventLog::instance().isDebugLoggingEnabled());
  EXPECT_EQ(model()->authDelegate(), controller);
  ASSERT_TRUE(model()->isConfigured());
  EXPECT_EQ(model()->activeConfiguration()->name, "corp");
  // connectAtStartup is on by default: the tunnel was started.
  const auto requests = vpn_->requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "start corp"), requests.end());
  EXPECT_EQ(controller->opened, 0);
  setExtensionPresence(nullptr);
}

TEST_F(StartupFacesTest, AHubThatTakesNoPromptsLeavesTheModelWithoutDelegate) {
  KRVVPNConnectionStartupFace face;
  face.setAuthDelegate(std::make_shared<PlainHub>());
  EXPECT_FALSE(model()->authDelegate());
  EXPECT_FALSE(face.hasActiveConfiguration());
  EXPECT_EQ(face.configurationCount(), 0u);
  vpn_->setServiceRunning(false);
  std::optional<std::string> error = "not called";
  face.useSelectedConfigurationWithCompletionHander([&error](const std::optional<std::string>& e) { error = e; });
  pump();
  EXPECT_EQ(error, krv::netext::kVpnServiceNotRunningText);

  KRVAppSettingsStartupFace settings;
  KRVEventLog::instance().setDebugLoggingEnabled(false);
  (void)settings.loadAtLogin();
  EXPECT_TRUE(KRVEventLog::instance().isDebugLoggingEnabled());
  KRVEventLog::instance().setDebugLoggingEnabled(false);
  (void)settings.loadAtLogin();  // only the first question hands the setting over
  EXPECT_FALSE(KRVEventLog::instance().isDebugLoggingEnabled());
  KRVEventLog::instance().setDebugLoggingEnabled(true);
}

}  // namespace startup_faces_test
