// The configuration and diagnostics windows on laptop screens at every
// scale factor: each window, on each tab of the configuration window and
// with the connected Status tab at its full height, lies whole in the
// screen's free area, and a page taller than that area scrolls. The parent
// class runs the child class on each screen, offscreen and on a desktop
// with a window manager whose frames count (tests/fixtures/qt/scaled_screens.h).
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/model/vpn_connection.h"
#include "app/ui/config_windows/add_config_sheet.h"
#include "app/ui/config_windows/bandwidth_window.h"
#include "app/ui/config_windows/config_list_window.h"
#include "app/ui/config_windows/config_windows.h"
#include "app/ui/config_windows/diagnostic_report_window.h"
#include "app/ui/config_windows/logging_tab.h"
#include "app/ui/config_windows/preferences_tab.h"
#include "app/ui/config_windows/progress_window.h"
#include "app/ui/config_windows/status_tab.h"
#include "app/ui/config_windows/tabs_window.h"
#include "app/ui/config_windows/test_comment_window.h"
#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/model/diagnostic_report.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/qt/qt_test_main.h"
#include "tests/fixtures/qt/scaled_screens.h"
#include "tests/fixtures/scripted_file_dialog.h"

namespace krv::app {

class WindowsOnSmallScreensTest : public QObject {
  Q_OBJECT

 private slots:
  void everyWindowFitsEveryLaptopScreen() {
    if (!qEnvironmentVariableIsEmpty("KRV_SCALED_SCREEN")) QSKIP("run by the parent on each screen");
    const QStringList failures = testing::failuresOnLaptopScreens("WindowsOnSmallScreensChildTest");
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("\n"))));
  }

  void everyWindowFitsEveryLaptopDesktop_data() { testing::laptopDesktopRows(); }
  void everyWindowFitsEveryLaptopDesktop() {
    if (!qEnvironmentVariableIsEmpty("KRV_SCALED_SCREEN")) QSKIP("run by the parent on each screen");
    if (const QStringList missing = testing::missingDesktopPrograms(); !missing.isEmpty())
      QSKIP(qPrintable(QStringLiteral("not installed (scripts/bootstrap): ") + missing.join(QLatin1Char(' '))));
    QFETCH(QString, screen);
    const QString failure = testing::failureOnLaptopDesktop("WindowsOnSmallScreensChildTest", screen);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
  }
};

class WindowsOnSmallScreensChildTest : public QObject {
  Q_OBJECT

 private slots:
  void windowsOpenInsideTheFreeArea() {
    // A skip in initTestCase would leave the program's later classes unrun.
    if (qEnvironmentVariableIsEmpty("KRV_SCALED_SCREEN")) QSKIP("runs on a screen the parent sets up");
    window_test::WindowBed bed;
    KRVConfigWindows windows({[](const std::string&) {}, [] {}});
    QString why;
    const char* tabs[] = {"configurations", "status", "preferences", "logging"};
    for (int tab = 0; tab < 4; ++tab) {
      windows.showConfigWindowWithTab(tab);
      QVERIFY2(testing::windowFitsItsScreen(windows.configWindow(), &why, QString::fromLatin1(tabs[tab])),
               qPrintable(why));
    }
    windows.showCommentWindowForTest(1);
    QVERIFY2(testing::windowFitsItsScreen(windows.commentWindow(), &why, QStringLiteral("comment")), qPrintable(why));
    windows.showDiagnosticReportWindow({"Adapter", "Gateway"});
    QVERIFY2(testing::windowFitsItsScreen(windows.progressWindow(), &why, QStringLiteral("progress")), qPrintable(why));
    windows.showDiagnosticTestResultWindow(std::make_shared<diagnostics::DiagnosticReport>());
    QVERIFY2(testing::windowFitsItsScreen(windows.reportWindow(), &why, QStringLiteral("report")), qPrintable(why));
    diagnostics::BandwidthTestResult result;
    result.isLatencyTestEnabled = result.isDownloadTestEnabled = result.isUploadTestEnabled = true;
    windows.showBandwidthTestWindow(QString::fromStdString(result.toJson().value_or("")));
    QVERIFY2(testing::windowFitsItsScreen(windows.bandwidthWindow(), &why, QStringLiteral("bandwidth")),
             qPrintable(why));
  }

  void theConnectedStatusTabScrollsWhereTheScreenIsShort() {
    // A skip in initTestCase would leave the program's later classes unrun.
    if (qEnvironmentVariableIsEmpty("KRV_SCALED_SCREEN")) QSKIP("runs on a screen the parent sets up");
    window_test::WindowBed bed;
    auto* status = new KRVMacStatusViewController(nullptr, {[] { return 0; }, [] {}});
    KRVMacTabsWindowController window(
        {new KRVMacConfigViewController, status, new KRVMacPreferencesViewController([] { return 0; }),
         new KRVMacLoggingViewController(std::make_shared<testing::ScriptedFileDialog>(),
                                         {[] { return true; }, [] { return true; }, [] { return true; }, {}})},
        [] { return static_cast<int32_t>(KRVConnectionDisplayStateConnected); });
    window.showWithTab(1);
    // The tab grows when the connection comes up, on a desktop long after
    // the window manager framed the window.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
      QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow() && window.frameGeometry() != window.geometry(), 30000);
    window.tabs()->setStatusTabHeightExpanded(true);
    QCoreApplication::processEvents();
    QString why;
    QVERIFY2(testing::windowFitsItsScreen(&window, &why, QStringLiteral("status-connected")), qPrintable(why));
    // The page keeps its own height; what the window cannot show scrolls.
    auto* scroll = qobject_cast<QScrollArea*>(window.tabs()->currentWidget());
    QVERIFY(scroll);
    if (scroll->viewport()->height() < status->minimumSizeHint().height()) {
      QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
    }
  }
};

KRV_QT_TEST(WindowsOnSmallScreensTest)
KRV_QT_TEST(WindowsOnSmallScreensChildTest)

}  // namespace krv::app

#include "windows_on_small_screens_test.moc"
