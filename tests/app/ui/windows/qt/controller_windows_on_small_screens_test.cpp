// The controller's windows on laptop screens at every scale factor: the
// credentials prompt (with the most rows a prompt has), the About window and
// the popover open whole in the screen's free area, the prompt centred on
// it. The parent class runs the child class on each screen, offscreen and on
// a desktop with a window manager whose frames count
// (tests/fixtures/qt/scaled_screens.h).
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "app/ui/windows/about_view_controller.h"
#include "app/ui/windows/agent_view_controller.h"
#include "app/ui/windows/auth_view_controller.h"
#include "app/ui/windows/menu_bar_controller.h"
#include "tests/app/ui/windows/qt/window_test_env.h"
#include "tests/fixtures/qt/qt_test_main.h"
#include "tests/fixtures/qt/scaled_screens.h"

namespace krv::app {

class ControllerWindowsOnSmallScreensTest : public QObject {
  Q_OBJECT

 private slots:
  void everyWindowFitsEveryLaptopScreen() {
    if (!qEnvironmentVariableIsEmpty("KRV_SCALED_SCREEN")) QSKIP("run by the parent on each screen");
    const QStringList failures = testing::failuresOnLaptopScreens("ControllerWindowsOnSmallScreensChildTest");
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("\n"))));
  }

  void everyWindowFitsEveryLaptopDesktop_data() { testing::laptopDesktopRows(); }
  void everyWindowFitsEveryLaptopDesktop() {
    if (!qEnvironmentVariableIsEmpty("KRV_SCALED_SCREEN")) QSKIP("run by the parent on each screen");
    if (const QStringList missing = testing::missingDesktopPrograms(); !missing.isEmpty())
      QSKIP(qPrintable(QStringLiteral("not installed (scripts/bootstrap): ") + missing.join(QLatin1Char(' '))));
    QFETCH(QString, screen);
    const QString failure = testing::failureOnLaptopDesktop("ControllerWindowsOnSmallScreensChildTest", screen);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
  }
};

class ControllerWindowsOnSmallScreensChildTest : public QObject {
  Q_OBJECT

 private slots:
  void windowsOpenInsideTheFreeArea() {
    // A skip in initTestCase would leave the program's later classes unrun.
    if (qEnvironmentVariableIsEmpty("KRV_SCALED_SCREEN")) QSKIP("runs on a screen the parent sets up");
    testing::WindowTestEnv env;
    // On a desktop the popover is the tray's popup: the tray first.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
      QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 30000);
    KRVUIController controller(testing::quietControllerCollaborators());
    controller.setupUI();
    QString why;
    // A new PIN the user picks, with the identity change: the tallest prompt.
    controller.receivedAuthRequest(nlohmann::json{{"AuthPromptType", 6},
                                                  {"AuthNewPinUserSelectable", "1"},
                                                  {"AuthNewPinMin", "4"},
                                                  {"AuthNewPinMax", "8"},
                                                  {"AuthAllowIdentityChange", "1"},
                                                  {"AuthName", "alice"}});
    KRVMacAuthViewController* prompt = controller.credentialsAuthWindow();
    QVERIFY(prompt && prompt->isVisible());
    QVERIFY2(testing::windowFitsItsScreen(prompt, &why, QStringLiteral("credentials")), qPrintable(why));
    const QRect area = prompt->screen()->availableGeometry();
    QVERIFY(std::abs(prompt->frameGeometry().center().x() - area.center().x()) <= 1);
    controller.closeAuthWindow();

    controller.showAbout();
    QVERIFY(controller.aboutWindow() && controller.aboutWindow()->isVisible());
    QVERIFY2(testing::windowFitsItsScreen(controller.aboutWindow(), &why, QStringLiteral("about")), qPrintable(why));
    // Closed first: its late activation on a desktop would close the popup.
    controller.aboutWindow()->close();

    controller.openMainWindow();
    QVERIFY(controller.isMainWindowShown());
    QVERIFY2(testing::windowFitsItsScreen(controller.popover(), &why, QStringLiteral("popover")), qPrintable(why));
  }
};

KRV_QT_TEST(ControllerWindowsOnSmallScreensTest)
KRV_QT_TEST(ControllerWindowsOnSmallScreensChildTest)

}  // namespace krv::app

#include "controller_windows_on_small_screens_test.moc"
