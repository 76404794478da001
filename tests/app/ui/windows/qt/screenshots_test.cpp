// The pictures of the application's windows for the documentation
// (scripts/screenshots): with KRV_SCREENSHOTS_DIR set, the popover in the
// Connected and Not configured states, the credential window with an error
// line and the About window are drawn offscreen and saved there as PNG; each
// saved picture is checked to be a drawn window. Otherwise it is skipped.
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QtTest>

#include "app/ui/windows/about_view_controller.h"
#include "app/ui/windows/agent_view_controller.h"
#include "app/ui/windows/auth_view_controller.h"
#include "tests/app/ui/windows/qt/window_test_env.h"
#include "tests/fixtures/qt/qt_test_main.h"
#include "tests/fixtures/qt/screenshots.h"

namespace krv::app {

class ScreenshotsTest : public QObject {
  Q_OBJECT

 private slots:
  void windows() {
    const QString dir = qEnvironmentVariable("KRV_SCREENSHOTS_DIR");
    if (dir.isEmpty()) QSKIP("only for scripts/screenshots (KRV_SCREENSHOTS_DIR)");
    QVERIFY(QDir().mkpath(dir));
    testing::WindowTestEnv env;

    for (const bool connected : {true, false}) {
      KRVAgentViewController::Collaborators c;
      c.displayStatus = [connected] {
        KRVDisplayStatus s;
        s.connectionState = connected ? 0 : 7;
        s.connectSwitchEnabled = connected;
        s.connectSwitchOn = connected;
        return s;
      };
      c.configurationName = [connected] {
        return connected ? std::optional<std::string>("Corporate VPN") : std::nullopt;
      };
      c.connect = [] { return true; };
      c.disconnect = [] {};
      c.appearing = [] {};
      KRVAgentViewController popover(std::move(c));
      popover.resize(320, 150);
      popover.show();
      save(popover, dir, connected ? "popover-connected.png" : "popover-not-configured.png");
    }

    KRVMacAuthViewController credentials([](const nlohmann::json&) {});
    QVERIFY(credentials.prepareForDisplayWithConfig(nlohmann::json{
        {"AuthPromptType", 12},
        {"AuthName", "alice"},
        {"AuthAllowIdentityChange", "1"},
        {"AuthError", "Login failed. Check your user name and password and try again."}}));
    credentials.show();
    save(credentials, dir, "credentials-error.png");

    KRVMacAboutViewController about([] { return std::optional<std::string>("4c1d7e02-5b9a-4f3e-8d61-2a7f9e0b3c55"); });
    about.show();
    save(about, dir, "about.png");
  }

 private:
  static void save(QWidget& window, const QString& dir, const char* name) { testing::saveScreenshot(window, dir, name); }
};

KRV_QT_TEST(ScreenshotsTest)

}  // namespace krv::app

#include "screenshots_test.moc"
