// Request serialisation: request line, Host line, the caller's fields and the
// client's own, in the order the fields were first set.
#include "support/http/http_connection_request.h"

#include <algorithm>

#include "support/http/http_vocabulary.h"
#include "support/logging/logger.h"
#include "support/text/text_helpers.h"

namespace krv::support {
namespace {

bool holdsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool holdsWhiteSpace(std::string_view text) {
  return text.find_first_of(" \t\v\f") != std::string_view::npos;
}

bool isSafeFieldName(std::string_view name) {
  return !name.empty() && !holdsLineBreakOrNul(name) && !holdsWhiteSpace(name) && name.find(':') == std::string_view::npos;
}

}  // namespace

std::optional<std::vector<uint8_t>> HttpConnectionRequest::getHeaderData(std::optional<int64_t> contentLength) const {
  const auto text = buildHeaderText(contentLength);
  if (!text) {
    Logger::error(ErrorMessage::EV_DATAPIPE_COULD_NOT_CREATE_REQUEST_HEADER);
    return std::nullopt;
  }
  return std::vector<uint8_t>(text->begin(), text->end());
}

std::vector<uint8_t> HttpConnectionRequest::getPayloadData() const {
  return urlRequest.httpBody.value_or(std::vector<uint8_t>());
}

std::optional<std::string> HttpConnectionRequest::buildHeaderText(std::optional<int64_t> contentLength) const {
  if (!urlRequest.url || !urlRequest.url->host()) return std::nullopt;
  const platform::Url& url = *urlRequest.url;
  const std::string& host = *url.host();

  const std::string method = urlRequest.httpMethod.value_or(std::string(rawValue(HttpMethod::Get)));
  // An empty path is "/" also in front of a query: "?x=1" is no request target.
  const std::string path = url.path().empty() ? std::string("/") : url.path();
  const std::string target = url.query() ? path + "?" + *url.query() : path;
  if (method.empty() || holdsLineBreakOrNul(method) || holdsWhiteSpace(method) || holdsLineBreakOrNul(host) ||
      holdsLineBreakOrNul(target)) {
    return std::nullopt;
  }

  platform::UrlRequest request = urlRequest;
  setHeader(request, HttpHeader::UserAgent, USER_AGENT_STRING);
  setHeader(request, HttpHeader::Connection, "keep-alive");
  setHeader(request, HttpHeader::AcceptEncoding, "gzip");
  if (cookie) setHeader(request, HttpHeader::Cookie, *cookie);
  const int64_t length = contentLength ? *contentLength
                                       : static_cast<int64_t>(request.httpBody ? request.httpBody->size() : 0);
  setHeader(request, HttpHeader::ContentLength, std::to_string(length));

  const auto& fields = request.allHTTPHeaderFields();
  const bool safe = std::all_of(fields.begin(), fields.end(), [](const auto& field) {
    return isSafeFieldName(field.first) && !holdsLineBreakOrNul(field.second);
  });
  if (!safe) return std::nullopt;

  const std::string hostText = host.find(':') == std::string::npos ? host : "[" + host + "]";
  std::string text = method + " " + target + " HTTP/1.1";
  text += NEW_LINE;
  text += "Host: " + hostText;
  text += NEW_LINE;
  std::string logLine =
      "HTTP request: " + method + " " + path + (url.query() ? "?***" : "") + " HTTP/1.1 Host: " + hostText + " ";
  for (const auto& [name, value] : fields) {
    text += name + ": " + value;
    text += NEW_LINE;
    const std::string lower = lowercasedAscii(name);
    if (lower != "authorization" && lower != "cookie") logLine += " " + name + ": " + value;
  }
  text += NEW_LINE;
  Logger::debug(logLine);
  return text;
}

}  // namespace krv::support
