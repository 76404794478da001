// The tray icon in a real system tray: trayer on an X display (ctest's
// app_ui_tray_smoke entry runs this class under dbus-run-session and
// xvfb-run on the xcb platform). The icon is embedded (the tray gives it a
// place) and its menu lists the option items, the status line and connect
// item first. Elsewhere (offscreen) the class is skipped.
#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtTest>

#include "localization/localizations.h"
#include "tests/app/ui/windows/qt/window_test_env.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

class TraySmokeTest : public QObject {
  Q_OBJECT

 private slots:
  void iconIsEmbeddedWithItsMenu() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      QSKIP("needs an X display with a tray (ctest entry app_ui_tray_smoke)");
    constexpr int kWatchdogMs = 30000;
    QProcess tray;
    tray.start(QStringLiteral("trayer"), {QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                                          QStringLiteral("--width"), QStringLiteral("200"),
                                          QStringLiteral("--height"), QStringLiteral("32")});
    QVERIFY(tray.waitForStarted(kWatchdogMs));
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), kWatchdogMs);
    {
      KRVUIController::Collaborators c = testing::quietControllerCollaborators();
      c.menus.configurationName = [] { return std::optional<std::string>("Corp"); };
      KRVUIController controller(std::move(c));
      controller.setupUI();
      // Embedded: the tray placed the icon somewhere with a size.
      QTRY_VERIFY_WITH_TIMEOUT(!controller.menuBarItem()->geometry().isEmpty(), kWatchdogMs);
      QMenu* menu = controller.menuBarItem()->contextMenu();
      QVERIFY(menu);
      controller.altMenu()->menuNeedsUpdate();
      QStringList titles;
      for (QAction* a : menu->actions())
        if (!a->isSeparator()) titles << a->text();
      QVERIFY2(titles.size() >= 8, qPrintable(titles.join(QLatin1Char('|'))));
      QCOMPARE(titles[0].toStdString(), Localizations::MenuState("not connected"));
      QCOMPARE(titles[1].toStdString(), Localizations::MenuConnect("Corp"));
      QCOMPARE(titles.last().toStdString(), Localizations::MenuQuit());
    }
    tray.terminate();
    if (!tray.waitForFinished(kWatchdogMs)) tray.kill();
  }
};

KRV_QT_TEST(TraySmokeTest)

}  // namespace krv::app

#include "tray_smoke_test.moc"
