// DiagnosticReport: the outcome of one diagnostics run: the results of all
// its tests grouped by category (DiagnosticReportCategory), one overall
// status, who started the run and the user's comment. The test executor
// creates a report when a run starts and files each finished test's result
// with addResult, which keeps the category's and the report's status up to
// date (Pass, then Warn or Fail, never back) and marks the first result of
// the run that warned or failed as its probable root cause.
//
// The executor stores the report's JSON (toJSONString) for the application,
// which decodes it (decodeFromJSONData); the analytics pipeline carries the
// report inside its samples as an AnyCodable report value. A decoded report
// holds base DiagnosticTestResult objects without a category.
//
// A result filed without a category goes into one category without a name
// (absent matches absent), whose JSON has no "name". A report and its
// categories have no lock: the executor builds a report on its own queue and
// every other holder receives it finished, or as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diagnostics/model/diagnostic_test_result.h"
#include "support/codable/any_codable.h"

namespace krv::diagnostics {

class DiagnosticReportCategory {
 public:
  std::optional<std::string> name;    // "name": the results' category
  std::optional<std::string> status;  // "status": a status text; "Pass" when created by filing
  std::vector<std::shared_ptr<DiagnosticTestResult>> results;  // "results", in filing order

  // "Device tests", "Internet tests" or "Custom tests" for the names
  // "local-networking", "internet" and "custom" (exactly); nothing for any
  // other name.
  std::optional<std::string> localizedName() const;

  nlohmann::json encodeJson() const;
  // Nothing when "results" is missing or any member is wrongly typed.
  static std::optional<DiagnosticReportCategory> decodeJson(const nlohmann::json& json);
};

class DiagnosticReport : public support::CodableReport {
 public:
  std::optional<std::string> memo;                  // "memo": the user's comment
  std::string status = "Pass";                      // "status": a DiagnosticTestResultStatus text
  std::optional<std::string> source;                // "source": a TestExecutorSource text
  std::vector<DiagnosticReportCategory> categories;  // "categories", in order of first use

  void setExecutorSource(TestExecutorSource source);
  // The comment trimmed of white space and line ends at both ends becomes
  // the memo; an absent or blank comment leaves the memo as it was.
  void setComment(const std::optional<std::string>& comment);
  // Files the result under its category (Algorithms of the report).
  void addResult(const std::shared_ptr<DiagnosticTestResult>& result);
  // The status text as a status; Unknown for any other text.
  DiagnosticTestResultStatus getStatusEnum() const;

  // Compact JSON text; nothing when encoding fails.
  std::optional<std::string> toJSONString() const;
  // The same as bytes (dates, of which a report holds none, in the service
  // date form).
  static std::optional<std::vector<uint8_t>> encodeToJson(const DiagnosticReport& report);
  // The report of JSON bytes; nothing on malformed JSON, a missing required
  // key ("status", "categories", a category's "results", a result's
  // "status" and "probableRootCause") or a wrongly typed value.
  static std::shared_ptr<DiagnosticReport> decodeFromJSONData(std::span<const uint8_t> data);

  nlohmann::json encodeJson() const;
  static std::shared_ptr<DiagnosticReport> decodeJson(const nlohmann::json& json);

  // The report's object, for the samples that carry it.
  nlohmann::json toJson(const support::JsonEncodingOptions& options) const override;
};

}  // namespace krv::diagnostics
