// DiagnosticTestResult: the base of every diagnostic test result. A test
// creates its result from its parameters, fills it while it runs and calls
// evaluateStatus(), which sets the status, the summary code (and through it
// the localized summary) and an HTML details text. The diagnostic report
// files results under their category and carries them, as JSON, to the
// application and inside analytics samples to the server; a result read back
// from JSON is always this base class, with the shared fields only.
//
// Also DiagnosticTestResultStatus (with the isBetterThan relation the
// web-resource result folds its parts with), DetailsHTMLTag and the HTML
// building blocks of the details texts. The builders never escape: callers
// escape every outside text (names, addresses, errors, header values) before
// it reaches them, and put outside text into a format only as an argument.
//
// Results are held by shared_ptr: the test, the report and a composite
// result share one object. A result has no lock; the test that owns it fills
// and evaluates it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/model/diagnostic_test_parameters.h"

namespace krv::diagnostics {

enum class DiagnosticTestResultStatus : int64_t {
  Unknown = 0,
  Pass = 1,
  Warn = 2,
  Fail = 3,
  Info = 4,
  Canceled = 5,
};

// "Unknown", "Pass", "Warn", "Fail", "Info", "Canceled".
std::string_view rawValue(DiagnosticTestResultStatus status);
// The status whose text equals `text` exactly; Unknown for every other text.
DiagnosticTestResultStatus diagnosticTestResultStatusFromRawValue(std::string_view text);
// True exactly when `otherStatus` is Warn, Fail, Info or Canceled and differs
// from `status`. No ordering: Fail is better than Warn and Warn than Fail.
bool isBetterThan(DiagnosticTestResultStatus status, DiagnosticTestResultStatus otherStatus);

// The HTML elements of details texts.
enum class DetailsHTMLTag {
  Break,         // "br"
  Paragraph,     // "p"
  Preformatted,  // "pre"
  Heading,       // "h3"
  Subheading,    // "h4"
  Table,         // "table"
  TableRow,      // "tr"
  TableHeading,  // "th"
  TableData,     // "td"
  Bold,          // "b"
};

std::string_view rawValue(DetailsHTMLTag tag);
// The tag of exactly one of the ten element names; nothing for another text.
std::optional<DetailsHTMLTag> detailsHTMLTagFromRawValue(std::string_view text);

class DiagnosticTestResult {
 protected:
  struct DecodingTag {
    explicit DecodingTag() = default;
  };

 public:
  // Every property at its initial value, then type, category,
  // descriptionCode and name from the parameters.
  explicit DiagnosticTestResult(const DiagnosticTestParameters& parameters);
  virtual ~DiagnosticTestResult() = default;

  // Construction for decoding only (decodeAs): every property at its initial
  // value. Only this class and its subclasses can name the tag.
  explicit DiagnosticTestResult(DecodingTag);

  DiagnosticTestResultStatus status = DiagnosticTestResultStatus::Unknown;  // JSON "status"
  std::optional<std::string> summary;          // "summary": the localized text of the summary code
  std::optional<std::string> details;          // "details": an HTML fragment
  std::optional<std::string> name;             // "description"
  std::optional<std::string> descriptionCode;  // "descriptionCode"
  bool isProbableRootCause = false;            // "probableRootCause"
  std::optional<DiagnosticTestType> type;      // "type"
  std::optional<std::string> category;         // the report category; not in JSON
  std::optional<std::string> executionError;   // the test failed to run; not in JSON
  bool didTimeOut = false;                     // not in JSON

  // "summaryCode": a code word ("HTTP_OK"). Setting it also sets `summary`
  // to the bundle's text for "CLDIAG_SUMMARY_" + code (the key itself when
  // the table has none), or to absent with the code.
  const std::optional<std::string>& summaryCode() const { return summaryCode_; }
  void setSummaryCode(std::optional<std::string> code);

  // The text of descriptionCode in "DiagnosticSummaryStrings" when present,
  // else name.
  std::optional<std::string> localizedName() const;

  // Sets status, summary code and details from what the test stored. A
  // result of the base class (one read back from JSON) has nothing to
  // evaluate and stays as it is.
  virtual void evaluateStatus() {}

  // The JSON object: "status" and "probableRootCause" always; "description",
  // "summaryCode", "summary", "details", "descriptionCode" and "type" when
  // present. Subclasses write exactly these keys.
  nlohmann::json encodeJson() const;

  // A base result read from JSON text; nothing when the text is not JSON,
  // lacks "status" or "probableRootCause", or holds a wrongly typed member.
  static std::shared_ptr<DiagnosticTestResult> create(std::string_view json);
  // A result of class Result read from a JSON object: its own properties at
  // their initial values, then the base keys. Null on the same failures.
  template <class Result>
  static std::shared_ptr<Result> decodeAs(const nlohmann::json& json) {
    auto result = std::make_shared<Result>(DecodingTag());
    if (!static_cast<DiagnosticTestResult&>(*result).decodeJson(json)) return nullptr;
    return result;
  }

  // --- HTML building blocks (none escapes its input) ---
  // "<p>" C "</p>"
  static std::string createHTMLParagraph(std::string_view content);
  // "<T>" or "</T>"
  static std::string htmlTag(DetailsHTMLTag tag, bool close);
  // "<T>" C "</T>"; each attribute as ` name="value"` (escaped) in the
  // opening tag.
  static std::string createHTML(DetailsHTMLTag tag, std::string_view content,
                                const std::map<std::string, std::string>& attributes = {});
  // "<td>" key "</td><td>" value "</td>" (no row element)
  static std::string createHTMLKeyValueRowData(std::string_view key, std::string_view value);
  // "<td>" text "</td>" for each text, concatenated (no row element)
  static std::string createHTMLTableRow(const std::vector<std::string>& cells);
  // "<table>" then "<tr>" row "</tr>" for each row, then "</table>"
  static std::string createHTMLTable(const std::vector<std::string>& rows);

 protected:
  // Reads the base keys into this result; false on a failure.
  bool decodeJson(const nlohmann::json& json);

 private:
  std::optional<std::string> summaryCode_;
};

}  // namespace krv::diagnostics

template <>
struct std::hash<krv::diagnostics::DiagnosticTestResultStatus> {
  size_t operator()(krv::diagnostics::DiagnosticTestResultStatus status) const noexcept {
    return std::hash<std::string_view>()(krv::diagnostics::rawValue(status));
  }
};
