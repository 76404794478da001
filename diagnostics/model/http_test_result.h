// HttpTestResult: the result of the HTTP test and of the captive-portal test.
// The test loads a page with the system's own HTTP client, stores the
// attempted addresses, the redirect, the start of the body, the parsed
// response, the load time and any certificate failure here, then calls
// evaluateStatus(). The web-resource result holds one for its page-load step.
//
// The details quote what the server sent: header names and values, the
// addresses and the error text are escaped for HTML before they reach the
// builders, the header list is cut to 256 characters (counted in code points
// on the raw text, never splitting one), and the body is quoted from its
// first 256 bytes, escaped. The class adds no JSON keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/diagnostic_test_result.h"

namespace krv::support {
class HttpConnectionResponse;
}

namespace krv::diagnostics {

class HttpTestResult : public DiagnosticTestResult {
 public:
  // The body bytes the test downloads and keeps, and the most the details quote.
  static constexpr size_t HTTP_BODY_BYTES_TO_INCLUDE = 256;

  // Base initialization, then captivePortalContent from the parameters.
  explicit HttpTestResult(const DiagnosticTestParameters& parameters);
  explicit HttpTestResult(DecodingTag tag) : DiagnosticTestResult(tag) {}

  std::optional<std::string> redirectURL;                        // where the server redirected the request
  std::vector<std::string> attemptedURLs;                        // the addresses tried, in order
  std::optional<std::vector<uint8_t>> responseData;              // the start of the response body
  std::shared_ptr<const support::HttpConnectionResponse> httpResponse;  // absent when none came
  std::optional<std::string> captivePortalContent;               // the text a captive-portal page must contain
  std::optional<std::string> responseDescription;                // shown beside the status code
  std::optional<int64_t> certificateErrorCode;                   // platform code of a certificate failure
  std::optional<double> pageLoadTimeMS;                          // present whenever httpResponse is

  // A response with status code 401 or 200 to 399.
  bool isHttpSuccess() const;
  // captivePortalContent occurs (exactly) in the body, which is valid UTF-8.
  bool bodyContainsExpectedResponse() const;

  void evaluateStatus() override;

 private:
  std::string buildDetails() const;
};

}  // namespace krv::diagnostics
