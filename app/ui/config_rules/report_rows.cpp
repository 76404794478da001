#include "app/ui/config_rules/report_rows.h"

#include "diagnostics/model/diagnostic_report.h"

namespace krv::app {

using diagnostics::DiagnosticReport;
using diagnostics::DiagnosticTestResult;

std::vector<ReportRow> reportRows(const DiagnosticReport& report) {
  std::vector<ReportRow> rows;
  for (size_t c = 0; c < report.categories.size(); ++c) {
    // A category without a name the user can read has no heading: its
    // results follow the previous ones.
    const std::optional<std::string> name = report.categories[c].localizedName();
    if (name && !name->empty()) rows.push_back({c, -1});
    for (size_t r = 0; r < report.categories[c].results.size(); ++r) rows.push_back({c, static_cast<int>(r)});
  }
  return rows;
}

const DiagnosticTestResult* reportRowResult(const DiagnosticReport& report, const std::vector<ReportRow>& rows,
                                            int row) {
  if (row < 0 || static_cast<size_t>(row) >= rows.size() || rows[row].isHeading()) return nullptr;
  const ReportRow& r = rows[row];
  if (r.category >= report.categories.size()) return nullptr;
  const auto& results = report.categories[r.category].results;
  if (static_cast<size_t>(r.result) >= results.size()) return nullptr;
  return results[r.result].get();
}

int reportRowHeight(const DiagnosticReport& report, const std::vector<ReportRow>& rows, int row) {
  if (row >= 0 && static_cast<size_t>(row) < rows.size() && rows[row].isHeading()) return kReportCategoryRowHeight;
  const DiagnosticTestResult* result = reportRowResult(report, rows, row);
  return result && result->isProbableRootCause ? kReportRootCauseRowHeight : kReportTestRowHeight;
}

int initialReportRow(const DiagnosticReport& report, const std::vector<ReportRow>& rows) {
  int selected = -1;
  int firstTest = -1;
  for (size_t row = 0; row < rows.size(); ++row) {
    const DiagnosticTestResult* result = reportRowResult(report, rows, static_cast<int>(row));
    if (result && firstTest < 0) firstTest = static_cast<int>(row);
    if (result && result->isProbableRootCause) selected = static_cast<int>(row);
  }
  return selected >= 0 ? selected : firstTest;
}

std::optional<StatusAsset> statusAsset(int64_t status) {
  switch (status) {
    case 1: return StatusAsset{"DiagnosticResult-Pass", "KRVColorDiagnosticPass"};
    case 2: return StatusAsset{"DiagnosticResult-Warn", "KRVColorDiagnosticWarn"};
    case 3: return StatusAsset{"DiagnosticResult-Fail", "KRVColorDiagnosticFail"};
    case 4: return StatusAsset{"DiagnosticResult-Info", "KRVColorDiagnosticInfo"};
    default: return std::nullopt;
  }
}

std::string reportDetailsPage(const std::string& details) {
  return "<html><head><meta name='viewport' content='initial-scale=1.0'/></head><body>" + details +
         "</body></html>";
}

}  // namespace krv::app
