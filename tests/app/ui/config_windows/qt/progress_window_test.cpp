// The diagnostics progress window offscreen, polling every 0.3 s on the
// virtual clock through a manual main queue, the test index and the report
// written to the in-memory store as the extension writes them: 25/50/75 %
// with the test's name, a one-test run that never fills the labels and then
// opens the report, an index that jumps, the end read only once the report
// is stored, a negative index that stops the polling with the window left
// open, an unreadable report's alert, Cancel.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/ipc/app_ipc.h"
#include "app/ui/config_windows/progress_window.h"
#include "diagnostics/model/diagnostic_report.h"
#include "localization/localizations.h"
#include "shared/settings/network_test_settings.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

namespace {

struct ProgressBed : window_test::WindowBed {

  void at(uint32_t index) {
    KRVNetworkTestSettings::setDiagnosticTestIndex(index);
    dispatch.advanceAndPump(clock, 300);
    dispatch.pump();
  }
};

const char kReportJson[] =
    R"({"status":"Fail","categories":[{"name":"internet","status":"Fail","results":[)"
    R"({"description":"HTTP","status":"Fail","probableRootCause":true}]}]})";

}  // namespace

class ProgressWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void percentagesAndTheCurrentTest() {
    ProgressBed bed;
    KRVMacDiagnosticProgressViewController window;
    window.setTestList({"Adapter", "Gateway", "DNS", "HTTP"});
    window.show();
    bed.at(0);
    QCOMPARE(window.percentageLabel()->text(), QString());  // index 0: not filled yet
    const struct {
      uint32_t index;
      const char* percent;
      const char* name;
    } steps[] = {{1, "25%", "Gateway"}, {2, "50%", "DNS"}, {3, "75%", "HTTP"}};
    for (const auto& step : steps) {
      bed.at(step.index);
      QCOMPARE(window.percentageLabel()->text(), QString(step.percent));
      QCOMPARE(window.currentTestLabel()->text(), QString("Checking...\n") + step.name);
      QCOMPARE(window.progressIndicator()->value(), QString(step.percent).chopped(1).toInt());
    }
    QVERIFY(window.isPolling());
  }

  void anIndexJumpShowsTheLastReached() {
    ProgressBed bed;
    KRVMacDiagnosticProgressViewController window;
    window.setTestList({"Adapter", "Gateway", "DNS", "HTTP"});
    bed.at(3);
    QCOMPARE(window.currentTestIndex(), 3);
    QCOMPARE(window.currentTestLabel()->text(), QString("Checking...\nHTTP"));
  }

  void aOneTestRunOpensTheReport() {
    ProgressBed bed;
    KRVMacDiagnosticProgressViewController window;
    QSignalSpy reports(&window, &KRVMacDiagnosticProgressViewController::showDiagnosticTestResultWindow);
    window.setTestList({"Adapter"});
    window.show();
    bed.at(0);
    QCOMPARE(window.percentageLabel()->text(), QString());
    KRVNetworkTestSettings::setDiagnosticTestResultsJson(std::string(kReportJson));
    bed.at(1);
    QVERIFY(!window.isPolling());
    QVERIFY(!window.isVisible());
    QCOMPARE(reports.count(), 1);
    const auto report =
        reports.first().first().value<std::shared_ptr<const diagnostics::DiagnosticReport>>();
    QVERIFY(report);
    QCOMPARE(report->categories.size(), size_t{1});
  }

  // The extension stores the last index before the report: the window
  // polls on until the report is there, then opens it.
  void theEndWaitsForTheReportAndAnUnreadableOneAlerts() {
    ProgressBed bed;
    KRVMacDiagnosticProgressViewController window;
    QSignalSpy alerts(&window, &KRVMacDiagnosticProgressViewController::showAlertMsg);
    QSignalSpy reports(&window, &KRVMacDiagnosticProgressViewController::showDiagnosticTestResultWindow);
    window.setTestList({"Adapter"});
    window.show();
    bed.at(1);
    bed.at(1);
    QVERIFY(window.isPolling());
    QVERIFY(window.isVisible());
    QCOMPARE(alerts.count(), 0);
    QCOMPARE(reports.count(), 0);
    KRVNetworkTestSettings::setDiagnosticTestResultsJson(std::string(kReportJson));
    bed.at(1);
    QVERIFY(!window.isPolling());
    QVERIFY(!window.isVisible());
    QCOMPARE(reports.count(), 1);

    // Read directly without a report nothing happens; an unreadable one alerts.
    KRVMacDiagnosticProgressViewController other;
    QSignalSpy otherAlerts(&other, &KRVMacDiagnosticProgressViewController::showAlertMsg);
    other.setTestList({"Adapter"});
    other.show();
    other.stopStatusTimer();
    KRVNetworkTestSettings::clearDiagnosticsTestResults();
    other.onDiagnosticTestComplete();
    QVERIFY(other.isVisible());
    QCOMPARE(otherAlerts.count(), 0);

    KRVNetworkTestSettings::setDiagnosticTestResultsJson(std::string("{broken"));
    other.onDiagnosticTestComplete();
    QVERIFY(!other.isVisible());
    QCOMPARE(otherAlerts.first().first().toString(),
             QString::fromStdString(Localizations::ErrorFetchingDiagnosticResult()));
  }

  void aNegativeIndexStopsPollingAndCancelSendsIpc3() {
    ProgressBed bed;
    KRVMacDiagnosticProgressViewController window;
    window.setTestList({"Adapter", "Gateway"});
    window.show();
    bed.at(0xFFFFFFFFu);
    QVERIFY(!window.isPolling());
    QVERIFY(window.isVisible());
    bed.at(1);
    QCOMPARE(window.currentTestIndex(), 0);  // no longer polled

    KRVMacDiagnosticProgressViewController other;
    other.setTestList({"Adapter"});
    other.show();
    QTest::mouseClick(other.cancelButton(), Qt::LeftButton);
    QVERIFY(!other.isVisible());
    QVERIFY(!other.isPolling());
    QCOMPARE(bed.ipc->types(), std::vector<int>{kIpcCancelTest});
  }
};

KRV_QT_TEST(ProgressWindowTest)

}  // namespace krv::app

#include "progress_window_test.moc"
