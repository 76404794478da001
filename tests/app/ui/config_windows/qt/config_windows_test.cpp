// The menu-bar controller's configuration and diagnostics windows offscreen:
// the configuration window opened on a tab and reused, the comment prompt
// with its test type, a started run's progress window closing the prompt,
// the report window of a finished run, the bandwidth window from the stored
// result, and the windows' alerts reaching the controller's hook.
#include <QLabel>
#include <QScreen>
#include <QTest>

#include "app/ui/config_windows/add_config_sheet.h"
#include "app/ui/config_windows/bandwidth_window.h"
#include "app/ui/config_windows/config_list_window.h"
#include "app/ui/config_windows/config_windows.h"
#include "app/ui/config_windows/diagnostic_report_window.h"
#include "app/ui/config_windows/progress_window.h"
#include "app/ui/config_windows/tabs_window.h"
#include "app/ui/config_windows/test_comment_window.h"
#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/model/diagnostic_report.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

class ConfigWindowsTest : public QObject {
  Q_OBJECT

 private slots:
  void windowsFollowOneAnother() {
    window_test::WindowBed bed;
    std::vector<std::string> alerts;
    int popovers = 0;
    KRVConfigWindows windows({[&](const std::string& text) { alerts.push_back(text); }, [&] { ++popovers; }});

    windows.showConfigWindowWithTab(2);
    QVERIFY(windows.configWindow());
    QVERIFY(windows.configWindow()->isVisible());
    QCOMPARE(windows.configWindow()->tabs()->currentIndex(), 2);
    KRVMacTabsWindowController* first = windows.configWindow();
    windows.showConfigWindowWithTab(1);
    QCOMPARE(windows.configWindow(), first);
    QCOMPARE(first->tabs()->currentIndex(), 1);

    windows.showCommentWindowForTest(1);
    QVERIFY(windows.commentWindow()->isVisible());
    QCOMPARE(windows.commentWindow()->testType(), 1);
    emit windows.commentWindow()->showAlertMsg("refused");
    QCOMPARE(alerts, std::vector<std::string>{"refused"});

    emit windows.commentWindow()->showDiagnosticReportWindow({"Adapter", "Gateway"});
    QVERIFY(windows.progressWindow());
    QVERIFY(windows.progressWindow()->isPolling());
    QVERIFY(!windows.commentWindow() || !windows.commentWindow()->isVisible());

    auto report = std::make_shared<diagnostics::DiagnosticReport>();
    emit windows.progressWindow()->showDiagnosticTestResultWindow(report);
    QVERIFY(windows.reportWindow());
    QVERIFY(windows.reportWindow()->isVisible());

    diagnostics::BandwidthTestResult result;
    result.isLatencyTestEnabled = true;
    windows.showBandwidthTestWindow(QString::fromStdString(result.toJson().value_or("")));
    QVERIFY(windows.bandwidthWindow());
    QCOMPARE(windows.bandwidthWindow()->testDetailsViews().size(), size_t{1});
    QCOMPARE(popovers, 0);
  }

  void newWindowsOpenCentredAndTheReportLarge() {
    window_test::WindowBed bed;
    KRVConfigWindows windows({[](const std::string&) {}, [] {}});
    windows.showConfigWindowWithTab(0);
    KRVMacTabsWindowController* config = windows.configWindow();
    QVERIFY(config && config->isVisible());
    const QRect area = config->screen()->availableGeometry();
    // Whole on the screen, title bar included, and centred on it.
    QVERIFY2(area.contains(config->frameGeometry()), qPrintable(QStringLiteral("%1,%2").arg(config->x()).arg(config->y())));
    QVERIFY(std::abs(config->frameGeometry().center().x() - area.center().x()) <= 1);
    // Opened again where the user left it.
    config->move(area.left() + 5, area.top() + 7);
    windows.showConfigWindowWithTab(1);
    QCOMPARE(config->pos(), QPoint(area.left() + 5, area.top() + 7));

    auto report = std::make_shared<diagnostics::DiagnosticReport>();
    windows.showDiagnosticTestResultWindow(report);
    KRVMacDiagnosticReportResultViewController* shown = windows.reportWindow();
    QVERIFY(shown->width() >= KRVMacDiagnosticReportResultViewController::kReportWindowWidth);
    QVERIFY(shown->height() >= KRVMacDiagnosticReportResultViewController::kReportWindowHeight);
    QVERIFY(area.contains(shown->frameGeometry()));
    QVERIFY(!shown->windowTitle().isEmpty());
  }

  void theAddSheetOpensOnTheConfigurationsTab() {
    window_test::WindowBed bed;
    KRVConfigWindows windows({[](const std::string&) {}, [] {}});
    windows.showConfigWindowWithTab(2);
    windows.showAddConfigurationSheet();
    KRVMacTabsWindowController* config = windows.configWindow();
    QVERIFY(config && config->isVisible());
    QCOMPARE(config->tabs()->currentIndex(), 0);
    auto* list = config->findChild<KRVMacConfigViewController*>();
    QVERIFY(list && list->addConfigSheet());
    QTRY_VERIFY_WITH_TIMEOUT(list->addConfigSheet()->isVisible(), 30000);
    // Asked again, the open sheet is reused.
    KRVMacAddConfigSheet* sheet = list->addConfigSheet();
    windows.showAddConfigurationSheet();
    QCOMPARE(list->addConfigSheet(), sheet);
  }
};

KRV_QT_TEST(ConfigWindowsTest)

}  // namespace krv::app

#include "config_windows_test.moc"
