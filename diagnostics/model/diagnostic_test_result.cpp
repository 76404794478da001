#include "diagnostics/model/diagnostic_test_result.h"

#include <array>

#include "diagnostics/model/model_json.h"
#include "diagnostics/model/model_text.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {
namespace {

using modeljson::Json;

constexpr std::array<std::string_view, 6> kStatusTexts = {"Unknown", "Pass", "Warn", "Fail", "Info", "Canceled"};

constexpr std::array<std::string_view, 10> kHtmlTagTexts = {"br", "p",     "pre", "h3", "h4",
                                                            "table", "tr", "th",  "td", "b"};

constexpr char kSummaryKeyPrefix[] = "CLDIAG_SUMMARY_";

}  // namespace

std::string_view rawValue(DiagnosticTestResultStatus status) {
  return modeltext::enumText(kStatusTexts, static_cast<int64_t>(status));
}

DiagnosticTestResultStatus diagnosticTestResultStatusFromRawValue(std::string_view text) {
  return static_cast<DiagnosticTestResultStatus>(modeltext::enumValueOfText(kStatusTexts, text).value_or(0));
}

bool isBetterThan(DiagnosticTestResultStatus status, DiagnosticTestResultStatus otherStatus) {
  switch (otherStatus) {
    case DiagnosticTestResultStatus::Warn:
    case DiagnosticTestResultStatus::Fail:
    case DiagnosticTestResultStatus::Info:
    case DiagnosticTestResultStatus::Canceled: return otherStatus != status;
    case DiagnosticTestResultStatus::Unknown:
    case DiagnosticTestResultStatus::Pass: return false;
  }
  return false;
}

std::string_view rawValue(DetailsHTMLTag tag) { return kHtmlTagTexts[static_cast<size_t>(tag)]; }

std::optional<DetailsHTMLTag> detailsHTMLTagFromRawValue(std::string_view text) {
  const auto value = modeltext::enumValueOfText(kHtmlTagTexts, text, 0);
  if (!value) return std::nullopt;
  return static_cast<DetailsHTMLTag>(*value);
}

DiagnosticTestResult::DiagnosticTestResult(const DiagnosticTestParameters& parameters)
    : name(parameters.name),
      descriptionCode(parameters.descriptionCode),
      type(parameters.type),
      category(parameters.category) {}

DiagnosticTestResult::DiagnosticTestResult(DecodingTag) {}

void DiagnosticTestResult::setSummaryCode(std::optional<std::string> code) {
  summaryCode_ = std::move(code);
  if (summaryCode_) {
    summary = modeltext::diagnosticSummaryString(kSummaryKeyPrefix + *summaryCode_);
  } else {
    summary.reset();
  }
}

std::optional<std::string> DiagnosticTestResult::localizedName() const {
  if (descriptionCode) return modeltext::diagnosticSummaryString(*descriptionCode);
  return name;
}

Json DiagnosticTestResult::encodeJson() const {
  Json object = Json::object();
  auto put = [&object](const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
  };
  put("description", name);
  object["status"] = std::string(rawValue(status));
  put("summaryCode", summaryCode_);
  put("summary", summary);
  put("details", details);
  put("descriptionCode", descriptionCode);
  object["probableRootCause"] = isProbableRootCause;
  if (type) object["type"] = std::string(rawValue(*type));
  return object;
}

bool DiagnosticTestResult::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  std::string statusText;
  std::optional<std::string> typeText;
  std::optional<std::string> code;
  reader.optional("description", name);
  reader.required("status", statusText);
  reader.optional("summaryCode", code);
  reader.optional("summary", summary);
  reader.optional("details", details);
  reader.optional("descriptionCode", descriptionCode);
  reader.required("probableRootCause", isProbableRootCause);
  reader.optional("type", typeText);
  if (!reader.ok()) return false;
  status = diagnosticTestResultStatusFromRawValue(statusText);
  summaryCode_ = std::move(code);  // stored as read: no lookup
  if (typeText) type = diagnosticTestTypeFromRawValue(*typeText);
  return true;
}

std::shared_ptr<DiagnosticTestResult> DiagnosticTestResult::create(std::string_view json) {
  const auto document = modeljson::parseJsonText(json);
  if (!document) return nullptr;
  return decodeAs<DiagnosticTestResult>(*document);
}

std::string DiagnosticTestResult::createHTMLParagraph(std::string_view content) {
  return createHTML(DetailsHTMLTag::Paragraph, content);
}

std::string DiagnosticTestResult::htmlTag(DetailsHTMLTag tag, bool close) {
  std::string text = close ? "</" : "<";
  text += rawValue(tag);
  return text + ">";
}

std::string DiagnosticTestResult::createHTML(DetailsHTMLTag tag, std::string_view content,
                                             const std::map<std::string, std::string>& attributes) {
  std::string text = "<";
  text += rawValue(tag);
  for (const auto& [attribute, value] : attributes) {
    text += ' ' + support::escapeHtml(attribute) + "=\"" + support::escapeHtml(value) + '"';
  }
  text += '>';
  text += content;
  return text + htmlTag(tag, true);
}

std::string DiagnosticTestResult::createHTMLKeyValueRowData(std::string_view key, std::string_view value) {
  return createHTML(DetailsHTMLTag::TableData, key) + createHTML(DetailsHTMLTag::TableData, value);
}

std::string DiagnosticTestResult::createHTMLTableRow(const std::vector<std::string>& cells) {
  std::string row;
  for (const std::string& cell : cells) row += createHTML(DetailsHTMLTag::TableData, cell);
  return row;
}

std::string DiagnosticTestResult::createHTMLTable(const std::vector<std::string>& rows) {
  std::string table = htmlTag(DetailsHTMLTag::Table, false);
  for (const std::string& row : rows) table += createHTML(DetailsHTMLTag::TableRow, row);
  return table + htmlTag(DetailsHTMLTag::Table, true);
}

}  // namespace krv::diagnostics
