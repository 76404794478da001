// The test comment prompt offscreen, the start requests answered by the IPC
// sink's double on a manual main queue: 300 pasted characters keep 254 (a
// character across the limit is dropped whole), an empty comment is sent
// empty, refused starts (2, and 3 too) alert and open nothing, a started run
// opens the progress window with the stored test names, a run without them
// warns and alerts "not configured", and a bandwidth start opens its window
// only with a stored result.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/ipc/app_ipc.h"
#include "app/ui/config_windows/test_comment_window.h"
#include "diagnostics/model/bandwidth_test.h"
#include "localization/localizations.h"
#include "shared/settings/network_test_settings.h"
#include "shared/settings/test_execution_status.h"
#include "tests/app/ui/config_windows/qt/window_bed.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {

namespace {

struct PromptBed : window_test::WindowBed {

  void answer(int type, int status) { ipc->script(type, platform::xpc::Value{{"TestExecStatus", status}}); }
};

QString statusText(uint32_t status) {
  return QString::fromStdString(KRVTestExecutionStatus::localizedErrorForStatus(status).value_or(""));
}

}  // namespace

class TestCommentWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void theCommentKeeps254Units() {
    PromptBed bed;
    KRVMacDiagnosticTestCommentViewController prompt;
    prompt.commentTextView()->setText(QString(300, QChar('x')));
    QCOMPARE(prompt.commentTextView()->text(), QString(254, QChar('x')));
    prompt.commentTextView()->setText(QString(253, QChar('y')) + QString::fromUtf8("\xF0\x9F\x98\x80") + "z");
    QCOMPARE(prompt.commentTextView()->text(), QString(253, QChar('y')));
  }

  void titlesFollowTheTestType() {
    PromptBed bed;
    KRVMacDiagnosticTestCommentViewController prompt;
    QCOMPARE(prompt.titleLabel()->text(), QString::fromStdString(Localizations::DiagnoseNetworkProblemsTitle()));
    prompt.setTestType(1);
    QCOMPARE(prompt.titleLabel()->text(), QString::fromStdString(Localizations::BandwidthTest()));
    prompt.setTestType(0);
    QCOMPARE(prompt.titleLabel()->text(), QString::fromStdString(Localizations::DiagnoseNetworkProblemsTitle()));
  }

  void aStartedRunOpensTheProgressWindow() {
    PromptBed bed;
    bed.answer(kIpcDiagnosticTest, 0);
    QVERIFY(KRVNetworkTestSettings::setDiagnosticTestList(std::vector<std::string>{"Adapter", "Gateway"}));
    KRVMacDiagnosticTestCommentViewController prompt;
    QSignalSpy opened(&prompt, &KRVMacDiagnosticTestCommentViewController::showDiagnosticReportWindow);
    QSignalSpy alerts(&prompt, &KRVMacDiagnosticTestCommentViewController::showAlertMsg);
    QTest::mouseClick(prompt.startButton(), Qt::LeftButton);
    bed.dispatch.pump();
    QCOMPARE(opened.count(), 1);
    QCOMPARE(opened.first().first().toStringList(), (QStringList{"Adapter", "Gateway"}));
    QCOMPARE(alerts.count(), 0);
    const auto sent = bed.ipc->messages();
    QCOMPARE(sent.size(), size_t{1});
    QCOMPARE(sent[0]["MessageType"].get<int>(), static_cast<int>(kIpcDiagnosticTest));
    QCOMPARE(QString::fromStdString(sent[0]["ReportingComment"].get<std::string>()), QString());  // empty, sent

  }

  void enterInTheCommentStartsAndEscapeCloses() {
    PromptBed bed;
    bed.answer(kIpcDiagnosticTest, 0);
    QVERIFY(KRVNetworkTestSettings::setDiagnosticTestList(std::vector<std::string>{"Adapter"}));
    KRVMacDiagnosticTestCommentViewController prompt;
    QSignalSpy opened(&prompt, &KRVMacDiagnosticTestCommentViewController::showDiagnosticReportWindow);
    prompt.show();
    QTest::keyClicks(prompt.commentTextView(), QStringLiteral("slow at home"));
    QTest::keyClick(prompt.commentTextView(), Qt::Key_Return);
    bed.dispatch.pump();
    QCOMPARE(opened.count(), 1);
    const auto sent = bed.ipc->messages();
    QCOMPARE(sent.size(), size_t{1});
    QCOMPARE(QString::fromStdString(sent[0]["ReportingComment"].get<std::string>()), QStringLiteral("slow at home"));
    QVERIFY(prompt.isVisible());
    QTest::keyClick(prompt.commentTextView(), Qt::Key_Escape);
    QVERIFY(!prompt.isVisible());
  }

  void aStartedRunWithoutTestNamesIsNotConfigured() {
    PromptBed bed;  // a fresh store: no test names
    bed.answer(kIpcDiagnosticTest, 0);
    KRVMacDiagnosticTestCommentViewController prompt;
    QSignalSpy opened(&prompt, &KRVMacDiagnosticTestCommentViewController::showDiagnosticReportWindow);
    QSignalSpy alerts(&prompt, &KRVMacDiagnosticTestCommentViewController::showAlertMsg);
    QTest::mouseClick(prompt.startButton(), Qt::LeftButton);
    bed.dispatch.pump();
    QCOMPARE(opened.count(), 0);
    QCOMPARE(alerts.count(), 1);
    QCOMPARE(alerts.first().first().toString(), statusText(4));
  }

  void refusedStartsAlertAndOpenNothing() {
    for (const int status : {2, 3, 5}) {
      PromptBed bed;
      bed.answer(kIpcDiagnosticTest, status);
      QVERIFY(KRVNetworkTestSettings::setDiagnosticTestList(std::vector<std::string>{"Adapter"}));
      KRVMacDiagnosticTestCommentViewController prompt;
      QSignalSpy opened(&prompt, &KRVMacDiagnosticTestCommentViewController::showDiagnosticReportWindow);
      QSignalSpy alerts(&prompt, &KRVMacDiagnosticTestCommentViewController::showAlertMsg);
      prompt.commentTextView()->setText("slow wifi");
      QTest::mouseClick(prompt.startButton(), Qt::LeftButton);
      bed.dispatch.pump();
      QCOMPARE(opened.count(), 0);
      QCOMPARE(alerts.count(), 1);
      QCOMPARE(alerts.first().first().toString(), statusText(static_cast<uint32_t>(status)));
      QCOMPARE(QString::fromStdString(bed.ipc->messages()[0]["ReportingComment"].get<std::string>()),
               QString("slow wifi"));
    }
  }

  void aBandwidthStartNeedsAStoredResult() {
    PromptBed bed;
    bed.answer(kIpcBandwidthTest, 0);
    KRVMacDiagnosticTestCommentViewController prompt;
    prompt.setTestType(1);
    QSignalSpy opened(&prompt, &KRVMacDiagnosticTestCommentViewController::showBandwidthTestWindow);
    QSignalSpy alerts(&prompt, &KRVMacDiagnosticTestCommentViewController::showAlertMsg);
    QTest::mouseClick(prompt.startButton(), Qt::LeftButton);
    bed.dispatch.pump();
    QCOMPARE(opened.count(), 0);
    QCOMPARE(alerts.first().first().toString(), QString::fromStdString(Localizations::ErrorBandwidthSettingsNotFound()));

    diagnostics::BandwidthTestResult result;
    result.isDownloadTestEnabled = true;
    KRVNetworkTestSettings::setBandwidthTestResultsJson(result.toJson());
    QTest::mouseClick(prompt.startButton(), Qt::LeftButton);
    bed.dispatch.pump();
    QCOMPARE(opened.count(), 1);
    QCOMPARE(bed.ipc->types().back(), static_cast<int>(kIpcBandwidthTest));
  }
};

KRV_QT_TEST(TestCommentWindowTest)

}  // namespace krv::app

#include "test_comment_window_test.moc"
