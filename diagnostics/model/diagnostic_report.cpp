#include "diagnostics/model/diagnostic_report.h"

#include "diagnostics/model/model_json.h"
#include "diagnostics/model/model_text.h"
#include "localization/localizations.h"

namespace krv::diagnostics {
namespace {

using modeljson::Json;

constexpr char kStatusWarnText[] = "Warn";
constexpr char kStatusFailText[] = "Fail";
constexpr char kFiledCategoryStatus[] = "Pass";

}  // namespace

std::optional<std::string> DiagnosticReportCategory::localizedName() const {
  if (name == "local-networking") return Localizations::DeviceTests();
  if (name == "internet") return Localizations::InternetTests();
  if (name == "custom") return Localizations::CustomTests();
  return std::nullopt;
}

Json DiagnosticReportCategory::encodeJson() const {
  Json object = Json::object();
  if (name) object["name"] = *name;
  if (status) object["status"] = *status;
  Json list = Json::array();
  for (const auto& result : results) {
    if (result) list.push_back(result->encodeJson());
  }
  object["results"] = std::move(list);
  return object;
}

std::optional<DiagnosticReportCategory> DiagnosticReportCategory::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  DiagnosticReportCategory category;
  reader.optional("name", category.name);
  reader.optional("status", category.status);
  const Json* results = reader.requiredArray("results");
  if (!reader.ok()) return std::nullopt;
  for (const Json& element : *results) {
    auto result = DiagnosticTestResult::decodeAs<DiagnosticTestResult>(element);
    if (!result) return std::nullopt;
    category.results.push_back(std::move(result));
  }
  return category;
}

void DiagnosticReport::setExecutorSource(TestExecutorSource executorSource) {
  source = std::string(rawValue(executorSource));
}

void DiagnosticReport::setComment(const std::optional<std::string>& comment) {
  if (auto trimmed = modeltext::trimmedText(comment)) memo = std::move(*trimmed);
}

void DiagnosticReport::addResult(const std::shared_ptr<DiagnosticTestResult>& result) {
  if (!result) return;
  const std::optional<std::string>& filedUnder = result->category;
  DiagnosticReportCategory* matching = nullptr;
  bool problem = false;
  for (DiagnosticReportCategory& category : categories) {
    if (category.name == filedUnder) matching = &category;  // absent matches absent; a later match wins
    if (category.status == kStatusWarnText || category.status == kStatusFailText) problem = true;
  }
  if (!matching) {
    DiagnosticReportCategory created;
    created.name = filedUnder;
    created.status = kFiledCategoryStatus;
    categories.push_back(std::move(created));
    matching = &categories.back();
  }
  matching->results.push_back(result);
  for (const auto& filed : matching->results) {
    if (!filed) continue;
    if (filed->status == DiagnosticTestResultStatus::Warn) {
      if (matching->status != kStatusFailText) matching->status = kStatusWarnText;
      if (status != kStatusFailText) status = kStatusWarnText;
    } else if (filed->status == DiagnosticTestResultStatus::Fail) {
      matching->status = kStatusFailText;
      status = kStatusFailText;
    } else {
      continue;
    }
    if (!problem) filed->isProbableRootCause = true;
    problem = true;
  }
}

DiagnosticTestResultStatus DiagnosticReport::getStatusEnum() const {
  return diagnosticTestResultStatusFromRawValue(status);
}

Json DiagnosticReport::encodeJson() const {
  Json object = Json::object();
  if (memo) object["memo"] = *memo;
  object["status"] = status;
  if (source) object["source"] = *source;
  Json list = Json::array();
  for (const DiagnosticReportCategory& category : categories) list.push_back(category.encodeJson());
  object["categories"] = std::move(list);
  return object;
}

std::shared_ptr<DiagnosticReport> DiagnosticReport::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  auto report = std::make_shared<DiagnosticReport>();
  reader.optional("memo", report->memo);
  reader.required("status", report->status);
  reader.optional("source", report->source);
  const Json* categories = reader.requiredArray("categories");
  if (!reader.ok()) return nullptr;
  for (const Json& element : *categories) {
    auto category = DiagnosticReportCategory::decodeJson(element);
    if (!category) return nullptr;
    report->categories.push_back(std::move(*category));
  }
  return report;
}

std::optional<std::string> DiagnosticReport::toJSONString() const { return modeljson::compactText(encodeJson()); }

std::optional<std::vector<uint8_t>> DiagnosticReport::encodeToJson(const DiagnosticReport& report) {
  const std::string text = modeljson::compactText(report.encodeJson());
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::shared_ptr<DiagnosticReport> DiagnosticReport::decodeFromJSONData(std::span<const uint8_t> data) {
  const auto document = modeljson::parseJsonData(data);
  if (!document) return nullptr;
  return decodeJson(*document);
}

Json DiagnosticReport::toJson(const support::JsonEncodingOptions&) const { return encodeJson(); }

}  // namespace krv::diagnostics
