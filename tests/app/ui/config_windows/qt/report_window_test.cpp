// The diagnostic report window offscreen: 2 + 3 tests give 7 rows at heights
// 55/60/80 with the last probable root cause selected and its details shown,
// row 1 without a root cause, statuses 0 and 5 without a colour, headings
// that a click cannot select, and details holding a script and a link shown
// as text with no navigation; a category without a name gets no heading.
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>

#include "app/ui/config_windows/diagnostic_report_window.h"
#include "diagnostics/model/diagnostic_report.h"
#include "tests/fixtures/qt/qt_test_main.h"

namespace krv::app {
namespace {

using diagnostics::DiagnosticReport;
using diagnostics::DiagnosticReportCategory;
using diagnostics::DiagnosticTestResult;

std::shared_ptr<DiagnosticTestResult> result(const char* name, const char* status, bool rootCause,
                                             const char* details) {
  std::string json = std::string("{\"description\":\"") + name + "\",\"status\":\"" + status +
                     "\",\"probableRootCause\":" + (rootCause ? "true" : "false");
  if (details) json += std::string(",\"details\":\"") + details + "\"";
  json += "}";
  auto r = DiagnosticTestResult::create(json);
  Q_ASSERT(r);
  return r;
}

std::shared_ptr<DiagnosticReport> report(bool rootCauses) {
  auto report = std::make_shared<DiagnosticReport>();
  DiagnosticReportCategory device;
  device.name = "local-networking";
  device.results = {result("Adapter", "Pass", false, "<p>adapter ok</p>"),
                    result("Gateway", "Unknown", rootCauses, "<p>gateway first cause</p>")};
  DiagnosticReportCategory internet;
  internet.name = "internet";
  internet.results = {result("DNS", "Canceled", false, nullptr), result("HTTP", "Fail", rootCauses, "<p>http cause</p>"),
                      result("Proxy", "Info", false, "<p>proxy</p>")};
  report->categories = {device, internet};
  return report;
}

}  // namespace

class ReportWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void rowsHeightsAndTheLastRootCause() {
    KRVMacDiagnosticReportResultViewController window;
    window.displayReport(report(true));
    QTableWidget* table = window.tableView();
    QCOMPARE(table->rowCount(), 7);
    const int heights[] = {55, 60, 80, 55, 60, 80, 60};
    for (int row = 0; row < 7; ++row) QCOMPARE(table->rowHeight(row), heights[row]);
    QCOMPARE(table->item(0, 0)->text(), QString("Device tests"));
    QCOMPARE(table->item(3, 0)->text(), QString("Internet tests"));
    QCOMPARE(table->selectedItems().size(), 1);
    QCOMPARE(table->selectedItems().first()->row(), 5);
    QVERIFY(window.detailsView()->toPlainText().contains("http cause"));
    QVERIFY(table->item(2, 0)->data(KRVMacDiagnosticReportResultViewController::kRootCauseRole).toBool());
  }

  void withoutARootCauseRowOneIsSelected() {
    KRVMacDiagnosticReportResultViewController window;
    window.displayReport(report(false));
    QCOMPARE(window.tableView()->selectedItems().first()->row(), 1);
    QVERIFY(window.detailsView()->toPlainText().contains("adapter ok"));
    QCOMPARE(window.tableView()->rowHeight(5), 60);
  }

  void aCategoryWithoutANameHasNoHeadingAndTheListOpensAtItsTop() {
    // The run's own category often comes without a name: its tests lead the
    // list, the first of them selected, and nothing is scrolled away.
    auto r = report(false);
    DiagnosticReportCategory unnamed;
    unnamed.results = {result("Firewall", "Pass", false, "<p>firewall ok</p>")};
    r->categories.insert(r->categories.begin(), unnamed);
    KRVMacDiagnosticReportResultViewController window;
    window.resize(KRVMacDiagnosticReportResultViewController::kReportWindowWidth, 600);
    window.show();
    window.displayReport(r);
    QTableWidget* table = window.tableView();
    QCOMPARE(table->rowCount(), 8);
    for (int row = 0; row < table->rowCount(); ++row) QVERIFY(!table->item(row, 0)->text().isEmpty());
    QCOMPARE(table->item(0, 0)->text(), QString("Firewall"));
    QCOMPARE(table->selectedItems().first()->row(), 0);
    QVERIFY(window.detailsView()->toPlainText().contains("firewall ok"));
    QCOMPARE(table->verticalScrollBar()->value(), 0);
  }

  void statusColoursAndHeadingsThatCannotBeSelected() {
    KRVMacDiagnosticReportResultViewController window;
    window.displayReport(report(false));
    window.show();
    QTableWidget* table = window.tableView();
    const auto colour = [&](int row) {
      return table->item(row, 0)->data(KRVMacDiagnosticReportResultViewController::kStatusColourRole);
    };
    QCOMPARE(colour(1).toString(), QString("KRVColorDiagnosticPass"));
    QVERIFY(!colour(2).isValid());  // Unknown
    QVERIFY(!colour(4).isValid());  // Canceled
    QCOMPARE(colour(5).toString(), QString("KRVColorDiagnosticFail"));
    QCOMPARE(colour(6).toString(), QString("KRVColorDiagnosticInfo"));

    // A click on a heading leaves the selection and the details as they were.
    const QRect heading = table->visualItemRect(table->item(3, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, heading.center());
    QCOMPARE(table->selectedItems().size(), 1);
    QCOMPARE(table->selectedItems().first()->row(), 1);
    // A test without details leaves the page.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(4, 0)).center());
    QCOMPARE(table->selectedItems().first()->row(), 4);
    QVERIFY(window.detailsView()->toPlainText().contains("adapter ok"));
  }

  void detailsAreTextWithoutScriptsOrNavigation() {
    auto r = std::make_shared<DiagnosticReport>();
    DiagnosticReportCategory c;
    c.name = "custom";
    c.results = {result("Hostile", "Fail", true,
                        "<script>document.body.innerHTML='owned'</script><a href='https://evil.test/'>click me</a>")};
    r->categories = {c};
    KRVMacDiagnosticReportResultViewController window;
    window.displayReport(r);
    window.show();
    QTextBrowser* details = window.detailsView();
    QVERIFY(!details->openLinks());
    QVERIFY(!details->openExternalLinks());
    QVERIFY(details->toPlainText().contains("click me"));
    QVERIFY(!details->toPlainText().contains("owned"));
    const QString before = details->toHtml();
    QSignalSpy anchors(details, &QTextBrowser::anchorClicked);
    QSignalSpy sources(details, &QTextBrowser::sourceChanged);
    // Click the link: the signal may fire, but nothing is navigated to.
    QTextCursor cursor = details->document()->find("click me");
    QVERIFY(!cursor.isNull());
    const QRect where = details->cursorRect(cursor);
    QTest::mouseClick(details->viewport(), Qt::LeftButton, {}, where.center() - QPoint(12, 0));
    QCOMPARE(anchors.count(), 1);  // the click reached the link
    QCOMPARE(sources.count(), 0);
    QVERIFY(details->source().isEmpty());
    QCOMPARE(details->toHtml(), before);
  }
};

KRV_QT_TEST(ReportWindowTest)

}  // namespace krv::app

#include "report_window_test.moc"
