// State of the diagnostic and bandwidth test runs, kept in the configuration
// store (global scope) where the extension's test executor writes it and the
// application reads it to show progress and results. Store failures are not
// reported: getters give nothing or 0, setters drop the failure (except
// setDiagnosticTestList).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krv {

class KRVNetworkTestSettings {
 public:
  KRVNetworkTestSettings() = delete;

  // "DiagsCurTestList": the list of test names of the current run, stored as
  // a binary property list (any property-list form is read). Nothing when
  // absent or not an array of texts.
  static std::optional<std::vector<std::string>> diagnosticTestList();
  // False for nothing, an unencodable list or a store failure.
  static bool setDiagnosticTestList(const std::optional<std::vector<std::string>>& list);

  static void setCurBuiltInDiagnosticTestSettings(const std::optional<std::string>& json);
  static void setCurCustomDiagnosticTestSettings(const std::optional<std::string>& json);

  // "DiagsCurTestIndex"; 0 when absent.
  static uint32_t diagnosticTestIndex();
  static void setDiagnosticTestIndex(uint32_t index);

  static std::optional<std::string> diagnosticTestResultsJson();
  static void setDiagnosticTestResultsJson(const std::optional<std::string>& json);
  static void clearDiagnosticsTestResults();
  static std::optional<std::string> bandwidthTestResultsJson();
  static void setBandwidthTestResultsJson(const std::optional<std::string>& json);
  static void clearBandwidthTestResults();
};

}  // namespace krv
