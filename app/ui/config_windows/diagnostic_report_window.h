// KRVMacDiagnosticReportResultViewController: the window of a finished
// diagnostics run. A table lists each category's heading and its tests
// (status icon, name, summary, the probable-root-cause mark); beside it the
// selected test's details, an HTML fragment the test produced. The details
// are outside input: they render in a QTextBrowser, which runs no script,
// with link navigation off, and the style sheet "diagnosticTestDetailStyles"
// of the bundle is the document's default style sheet. The menu-bar
// controller makes one window per report.
#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "app/ui/config_rules/report_rows.h"

class QTableWidget;
class QTextBrowser;

namespace krv::diagnostics {
class DiagnosticReport;
}

namespace krv::app {

class KRVMacDiagnosticReportResultViewController : public QWidget {
  Q_OBJECT

 public:
  // Item data of a test row's cell: the status colour's name (absent for
  // statuses without one) and whether the row carries the root-cause mark.
  static constexpr int kStatusColourRole = Qt::UserRole + 1;
  static constexpr int kRootCauseRole = Qt::UserRole + 2;
  // The window's size when it opens.
  static constexpr int kReportWindowWidth = 760;
  static constexpr int kReportWindowHeight = 480;

  explicit KRVMacDiagnosticReportResultViewController(QWidget* parent = nullptr);
  ~KRVMacDiagnosticReportResultViewController() override;

  // Shows the report and selects the last probable root cause, else row 1.
  void displayReport(std::shared_ptr<const diagnostics::DiagnosticReport> report);

  QTableWidget* tableView() const { return table_; }
  QTextBrowser* detailsView() const { return details_; }

 private:
  void tableViewSelectionDidChange();
  void setTestResult(const diagnostics::DiagnosticTestResult& result);

  std::shared_ptr<const diagnostics::DiagnosticReport> report_;
  std::vector<ReportRow> rows_;
  int selectedRow_ = -1;  // the test row last selected
  QTableWidget* table_ = nullptr;
  QTextBrowser* details_ = nullptr;
};

}  // namespace krv::app
