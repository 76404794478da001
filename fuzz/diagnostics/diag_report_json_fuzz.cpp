// A diagnostic report as the application reads it from the extension:
// decoding never crashes; a decoded report writes text that decodes to the
// same text, and filing a further result into it keeps the report writable
// with its status only ever escalated.
#include <cstdlib>
#include <span>
#include <string>

#include "diagnostics/model/diagnostic_report.h"

using krv::diagnostics::DiagnosticReport;
using krv::diagnostics::DiagnosticTestResult;
using krv::diagnostics::DiagnosticTestResultStatus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto report = DiagnosticReport::decodeFromJSONData(std::span<const uint8_t>(data, size));
  if (!report) return 0;
  const auto text = report->toJSONString();
  if (!text) abort();
  const auto again = DiagnosticReport::decodeFromJSONData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!again || again->toJSONString() != text) abort();

  krv::diagnostics::DiagnosticTestParameters parameters;
  parameters.category = report->categories.empty() ? std::optional<std::string>("internet")
                                                   : report->categories.back().name;
  auto result = std::make_shared<DiagnosticTestResult>(parameters);
  result->status = size % 2 ? DiagnosticTestResultStatus::Fail : DiagnosticTestResultStatus::Warn;
  const bool failedBefore = report->status == "Fail";
  report->addResult(result);
  if (failedBefore && report->status != "Fail") abort();
  if (report->status != "Fail" && report->status != "Warn") abort();
  if (!report->toJSONString()) abort();
  return 0;
}
