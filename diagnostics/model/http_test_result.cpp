#include "diagnostics/model/http_test_result.h"

#include <zlib.h>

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

namespace {

// The text of the first bytes of a gzip body (the client asks for gzip and
// keeps only the body's first bytes, so the stream is usually cut short):
// whatever inflates, without a character the cut split at its end. Empty
// when the bytes are not gzip.
std::vector<uint8_t> inflatedStart(const std::vector<uint8_t>& compressed) {
  constexpr size_t kMaxText = 64 * 1024;
  std::vector<uint8_t> text(kMaxText);
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = text.data();
  z.avail_out = static_cast<uInt>(text.size());
  const int rc = inflate(&z, Z_SYNC_FLUSH);
  const size_t produced = text.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return {};
  text.resize(produced);
  // Drop a last character the cut left incomplete (at most three bytes).
  size_t lead = text.size();
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    if ((text[text.size() - back] & 0xC0) != 0x80) {
      lead = text.size() - back;
      break;
    }
  }
  if (lead < text.size()) {
    const uint8_t b = text[lead];
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (text.size() - lead < need) text.resize(lead);
  }
  return text;
}

}  // namespace

bool HttpTestResult::bodyContainsExpectedResponse() const {
  if (!captivePortalContent || !responseData) return false;
  const bool compressed = httpResponse && httpResponse->contentIsCompressed;
  const std::vector<uint8_t> inflated = compressed ? inflatedStart(*responseData) : std::vector<uint8_t>{};
  const std::vector<uint8_t>& bytes = compressed ? inflated : *responseData;
  if (!support::isWellFormedUtf8(bytes)) return false;
  const std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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
