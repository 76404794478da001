// Helpers of the test model's tests: parameters of a kind, HTTP responses
// from header text, JSON read back for semantic comparison, and a fixture
// bundle (English catalogue texts, a summary table of the test's own).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "diagnostics/model/diagnostic_test_parameters.h"
#include "platform/url/url.h"
#include "support/http/http_connection_response.h"
#include "tests/fixtures/test_bundle.h"

namespace krv::diagnostics::modeltest {

inline DiagnosticTestParameters parametersOf(DiagnosticTestType type,
                                             std::optional<std::string> category = "internet") {
  DiagnosticTestParameters parameters;
  parameters.type = type;
  parameters.category = std::move(category);
  return parameters;
}

// The response of a header block ("HTTP/1.1 200 OK\r\nName: value").
inline std::shared_ptr<const support::HttpConnectionResponse> responseOf(const std::string& header) {
  const auto url = platform::Url::parse("http://portal.example.test/check");
  EXPECT_TRUE(url);
  auto response = support::HttpConnectionResponse::make(
      *url, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
  EXPECT_TRUE(response) << header;
  if (!response) return nullptr;
  return std::make_shared<const support::HttpConnectionResponse>(std::move(*response));
}

inline std::vector<uint8_t> bytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline nlohmann::json jsonOf(const std::string& text) { return nlohmann::json::parse(text); }

// A bundle with only the summary table `entries` (every catalogue text in
// English), installed as the main bundle for the fixture's life.
using SummaryTable = std::map<std::string, std::string>;

class FixtureBundle {
 public:
  explicit FixtureBundle(const SummaryTable& entries = {}) {
    bundle_.writeStrings("en.lproj/DiagnosticSummaryStrings.strings", entries);
  }

 private:
  testing::TestBundle bundle_;
};

}  // namespace krv::diagnostics::modeltest
