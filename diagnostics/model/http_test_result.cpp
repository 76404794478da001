#include "diagnostics/model/http_test_result.h"

#include "diagnostics/model/model_text.h"
#include "localization/localizations.h"
#include "support/http/http_connection_response.h"
#include "support/logging/logger.h"
#include "support/text/byte_helpers.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {
namespace {

using support::escapeHtml;

// The budget of characters of the quoted response headers.
constexpr size_t kHeaderCharacterBudget = 256;

std::string certificateErrorText(int64_t code) {
  switch (code) {
    case -1201: return Localizations::NSURLErrorServerCertificateHasBadDate();
    case -1202:
    case -9807: return Localizations::NSURLErrorServerCertificateUntrusted();
    case -1203:
    case -9812: return Localizations::NSURLErrorServerCertificateHasUnknownRoot();
    case -1204:
    case -9815: return Localizations::NSURLErrorServerCertificateNotYetValid();
    default: return Localizations::Unknown();
  }
}

// The response headers as "name: value<br/>" lines, escaped, within the
// character budget: a header that does not fit whole is cut, and the next
// one ends the list.
std::string quotedHeaders(const support::HttpConnectionResponse& response) {
  std::string lines;
  size_t count = 0;
  for (const auto& [headerName, value] : response.headerFields) {
    const size_t nameLength = modeltext::codePointCount(headerName);
    const size_t valueLength = modeltext::codePointCount(value);
    if (count + nameLength + 2 >= kHeaderCharacterBudget) break;
    std::string kept;
    if (count + nameLength + valueLength <= kHeaderCharacterBudget) {
      kept = value;
      count += nameLength + valueLength;
    } else {
      kept = modeltext::codePointPrefix(value, kHeaderCharacterBudget - count - nameLength);
      count += nameLength + modeltext::codePointCount(kept);
    }
    lines += escapeHtml(headerName) + ": " + escapeHtml(kept) + "<br/>";
  }
  return lines;
}

}  // namespace

HttpTestResult::HttpTestResult(const DiagnosticTestParameters& parameters)
    : DiagnosticTestResult(parameters), captivePortalContent(parameters.captivePortalContent) {}

bool HttpTestResult::isHttpSuccess() const {
  if (!httpResponse) return false;
  const int64_t code = httpResponse->statusCode;
  return code == 401 || (code >= 200 && code <= 399);
}

bool HttpTestResult::bodyContainsExpectedResponse() const {
  if (!captivePortalContent || !responseData || !support::isWellFormedUtf8(*responseData)) return false;
  const std::string_view body(reinterpret_cast<const char*>(responseData->data()), responseData->size());
  return body.find(*captivePortalContent) != std::string_view::npos;
}

void HttpTestResult::evaluateStatus() {
  if (type == DiagnosticTestType::captivePortal) {
    if (isHttpSuccess() && bodyContainsExpectedResponse()) {
      status = DiagnosticTestResultStatus::Pass;
      setSummaryCode("HTTP_CAPP_PASS");
    } else if (isHttpSuccess()) {
      status = DiagnosticTestResultStatus::Fail;
      setSummaryCode("HTTP_CAPP_FAIL");
    } else {
      status = DiagnosticTestResultStatus::Info;
      setSummaryCode("HTTP_CAPP_INFO");
    }
  } else if (isHttpSuccess()) {
    status = DiagnosticTestResultStatus::Pass;
    setSummaryCode(httpResponse->statusCode == 401 ? "HTTP_REQ_AUTH" : "HTTP_OK");
  } else {
    status = DiagnosticTestResultStatus::Fail;
    setSummaryCode("HTTP_SEND_ERROR");
  }
  if (status == DiagnosticTestResultStatus::Fail) {
    support::Logger::debug("HttpTest failed: http status: " +
                           std::to_string(httpResponse ? httpResponse->statusCode : int64_t{-1}) +
                           ", error: " + executionError.value_or("nil"));
  }
  details = buildDetails();
}

std::string HttpTestResult::buildDetails() const {
  std::string text = createHTML(DetailsHTMLTag::Heading, Localizations::HttpDetailsPageLoadDetails());
  for (const std::string& url : attemptedURLs) {
    text += createHTMLParagraph(Localizations::HttpDetailsAttemptingToLoadURL(escapeHtml(url)));
  }
  if (redirectURL) text += createHTMLParagraph(Localizations::HttpDetailsRedirectURLFormat(escapeHtml(*redirectURL)));
  if (executionError) return text + createHTMLParagraph(escapeHtml(*executionError));
  if (!httpResponse) return text;

  const std::optional<int64_t> loadTime =
      pageLoadTimeMS ? modeltext::truncatedToInt64(*pageLoadTimeMS) : std::nullopt;
  if (loadTime) {
    text += createHTMLParagraph(
        responseDescription
            ? Localizations::HttpDetailsPageRetrievedFormatWithDescription(*loadTime, httpResponse->statusCode,
                                                                            escapeHtml(*responseDescription))
            : Localizations::HttpDetailsPageRetrievedFormat(*loadTime, httpResponse->statusCode));
  }
  if (certificateErrorCode) {
    text += createHTML(DetailsHTMLTag::Heading, Localizations::HttpDetailsCertificateError());
    text += createHTMLParagraph(certificateErrorText(*certificateErrorCode));
  }
  const std::string headers = quotedHeaders(*httpResponse);
  if (!headers.empty()) {
    text += createHTML(DetailsHTMLTag::Heading, Localizations::HttpDetailsStartResponseHeaders());
    text += createHTML(DetailsHTMLTag::Preformatted, headers);
  }
  if (responseData) {
    text += createHTML(DetailsHTMLTag::Heading, Localizations::HttpDetailsStartResponseData());
    text += createHTML(DetailsHTMLTag::Preformatted,
                       httpResponse->contentIsCompressed
                           ? Localizations::HtmlContentIsCompressed()
                           : escapeHtml(support::asUtf8String(*responseData, HTTP_BODY_BYTES_TO_INCLUDE)));
  }
  return text;
}

}  // namespace krv::diagnostics
