#include "app/ui/config_windows/diagnostic_report_window.h"
#include "app/ui/config_windows/list_table.h"
#include "app/ui/config_windows/qt_text.h"

#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTextDocument>

#include "diagnostics/model/diagnostic_report.h"
#include "localization/localizations.h"
#include "platform/bundle/bundle.h"

namespace krv::app {

namespace {

// The bundle's style sheet for the details, line feeds made blanks; empty when missing.
QString detailStyleSheet() {
  const std::string path = platform::Bundle::main()->pathForResource("diagnosticTestDetailStyles", "css");
  if (path.empty()) return {};
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

}  // namespace

KRVMacDiagnosticReportResultViewController::KRVMacDiagnosticReportResultViewController(QWidget* parent)
    : QWidget(parent), table_(new QTableWidget(this)), details_(new QTextBrowser(this)) {
  setUpListTable(table_, 1);
  // Rows of different heights: scrolled by pixels, a row is never left cut
  // at the bottom when the rows fit.
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  details_->setOpenLinks(false);
  details_->setOpenExternalLinks(false);
  details_->document()->setDefaultStyleSheet(detailStyleSheet());
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(table_, 1);
  layout->addWidget(details_, 2);
  connect(table_, &QTableWidget::itemSelectionChanged, this,
          [this] { tableViewSelectionDidChange(); });
  setWindowTitle(QString::fromStdString(Localizations::DiagnoseNetworkProblemsTitle()));
  // Room for a run's rows and a test's details page side by side.
  resize(kReportWindowWidth, kReportWindowHeight);
}

KRVMacDiagnosticReportResultViewController::~KRVMacDiagnosticReportResultViewController() = default;

void KRVMacDiagnosticReportResultViewController::displayReport(
    std::shared_ptr<const diagnostics::DiagnosticReport> report) {
  report_ = std::move(report);
  rows_ = report_ ? reportRows(*report_) : std::vector<ReportRow>{};
  selectedRow_ = -1;
  table_->clearContents();
  table_->setRowCount(static_cast<int>(rows_.size()));
  for (int row = 0; row < static_cast<int>(rows_.size()); ++row) {
    auto* item = new QTableWidgetItem;
    if (rows_[row].isHeading()) {
      item->setText(qtext(report_->categories[rows_[row].category].localizedName()));
      item->setFlags(Qt::ItemIsEnabled);  // headings cannot be selected
      QFont bold = item->font();
      bold.setBold(true);
      item->setFont(bold);
    } else if (const auto* result = reportRowResult(*report_, rows_, row)) {
      QString text;
      if (result->isProbableRootCause) text = QString::fromStdString(Localizations::ProbableRootCause()) + "\n";
      text += qtext(result->localizedName());
      if (result->summary) text += "\n" + qtext(result->summary);
      item->setText(text);
      item->setData(kRootCauseRole, result->isProbableRootCause);
      if (const auto asset = statusAsset(static_cast<int64_t>(result->status))) {
        item->setData(kStatusColourRole, QString::fromLatin1(asset->colour));
        const std::string image = platform::Bundle::main()->pathForResource(asset->image, "png");
        if (!image.empty()) item->setIcon(QIcon(QString::fromStdString(image)));
      }
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
    table_->setItem(row, 0, item);
    table_->setRowHeight(row, reportRowHeight(*report_, rows_, row));
  }
  if (!report_) return;
  const int first = initialReportRow(*report_, rows_);
  // The list opens at its top; the selected row is scrolled to only when
  // it would be out of sight there.
  table_->scrollToTop();
  if (first >= 0 && first < table_->rowCount() && (table_->item(first, 0)->flags() & Qt::ItemIsSelectable)) {
    table_->selectRow(first);
  }
}

void KRVMacDiagnosticReportResultViewController::tableViewSelectionDidChange() {
  if (!report_) return;
  const auto selected = table_->selectedItems();
  if (selected.isEmpty()) {
    // A click on a heading (or on no row) selects nothing: the test row stays selected.
    if (selectedRow_ >= 0 && selectedRow_ < table_->rowCount()) {
      const QSignalBlocker quiet(table_);
      table_->selectRow(selectedRow_);
    }
    return;
  }
  selectedRow_ = selected.first()->row();
  if (const auto* result = reportRowResult(*report_, rows_, selectedRow_)) setTestResult(*result);
}

void KRVMacDiagnosticReportResultViewController::setTestResult(const diagnostics::DiagnosticTestResult& result) {
  if (!result.details) return;  // the page stays
  details_->setHtml(QString::fromStdString(reportDetailsPage(*result.details)));
}

}  // namespace krv::app
