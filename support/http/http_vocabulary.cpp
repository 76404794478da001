// Value texts of the HTTP vocabulary and the request operations.
#include "support/http/http_vocabulary.h"

#include <algorithm>
#include <string>

namespace krv::support {
namespace {

constexpr std::string_view kMethods[] = {"GET", "PUT", "POST"};
constexpr std::string_view kHeaders[] = {"Accept-Encoding", "Authorization",  "Connection",
                                         "Content-Encoding", "Content-Length", "Content-Type",
                                         "Cookie",           "Range",          "User-Agent"};
constexpr std::string_view kAuthorizationTypes[] = {"Basic", "Bearer"};

template <class Enum, size_t N>
std::optional<Enum> caseOf(const std::string_view (&values)[N], std::string_view text) {
  const auto it = std::find(std::begin(values), std::end(values), text);
  if (it == std::end(values)) return std::nullopt;
  return static_cast<Enum>(it - std::begin(values));
}

}  // namespace

std::string_view rawValue(HttpMethod method) { return kMethods[static_cast<size_t>(method)]; }
std::string_view rawValue(HttpHeader header) { return kHeaders[static_cast<size_t>(header)]; }
std::string_view rawValue(HttpAuthorizationType type) { return kAuthorizationTypes[static_cast<size_t>(type)]; }

std::optional<HttpMethod> makeHttpMethod(std::string_view text) { return caseOf<HttpMethod>(kMethods, text); }
std::optional<HttpHeader> makeHttpHeader(std::string_view text) { return caseOf<HttpHeader>(kHeaders, text); }
std::optional<HttpAuthorizationType> makeHttpAuthorizationType(std::string_view text) {
  return caseOf<HttpAuthorizationType>(kAuthorizationTypes, text);
}

void setHttpMethod(platform::UrlRequest& request, HttpMethod method) { request.httpMethod = std::string(rawValue(method)); }

void setHeader(platform::UrlRequest& request, HttpHeader header, std::string_view value) {
  request.addValue(value, rawValue(header));
}

void setAuthorization(platform::UrlRequest& request, HttpAuthorizationType type, std::string_view credentials) {
  std::string value(rawValue(type));
  value += ' ';
  value += credentials;
  setHeader(request, HttpHeader::Authorization, value);
}

bool containsHeader(const platform::UrlRequest& request, HttpHeader header) {
  const auto& fields = request.allHTTPHeaderFields();
  return std::any_of(fields.begin(), fields.end(), [&](const auto& field) { return field.first == rawValue(header); });
}

}  // namespace krv::support
