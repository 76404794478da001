// The rows of the diagnostic report window without Qt: the report flattened
// into heading rows (one per category with a name) and test rows, their
// heights, which rows can be selected, which row is selected first (the last
// probable root cause, else the first test), the status icon's image and
// colour names, and the
// details page of a test.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace krv::diagnostics {
class DiagnosticReport;
class DiagnosticTestResult;
}  // namespace krv::diagnostics

namespace krv::app {

inline constexpr int kReportCategoryRowHeight = 55;
inline constexpr int kReportRootCauseRowHeight = 80;
inline constexpr int kReportTestRowHeight = 60;

// One row: a category's heading (result -1) or one of its results.
struct ReportRow {
  size_t category = 0;
  int result = -1;
  bool isHeading() const { return result < 0; }
};

// The report in stored order: each category's heading (when it has a
// localized name), then its results.
std::vector<ReportRow> reportRows(const diagnostics::DiagnosticReport& report);
// The result of a test row; null for a heading or a row beyond the report.
const diagnostics::DiagnosticTestResult* reportRowResult(const diagnostics::DiagnosticReport& report,
                                                         const std::vector<ReportRow>& rows, int row);
// 55 for a heading, 80 for a probable root cause, 60 for any other row.
int reportRowHeight(const diagnostics::DiagnosticReport& report, const std::vector<ReportRow>& rows, int row);
// The row selected when the report is shown: the last probable root cause,
// else the first test row; -1 without a test.
int initialReportRow(const diagnostics::DiagnosticReport& report, const std::vector<ReportRow>& rows);

// The status icon's named image and colour; none for Unknown (0), Canceled
// (5) and anything else.
struct StatusAsset {
  const char* image;
  const char* colour;
};
std::optional<StatusAsset> statusAsset(int64_t status);

// The details page: the fragment inside the page template.
std::string reportDetailsPage(const std::string& details);

}  // namespace krv::app
