// The fixed words and numbers of the system's own HTTP/1.1 client: request
// methods, the header names it sets or reads, the two authorization schemes,
// the four operations that put them into a UrlRequest, and the constants of
// the message framing. The request serialiser, the response parser and the
// tasks use them; so do the reporting upload, the log upload and the
// bandwidth tests, which build their requests with the four operations.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/url/url.h"

namespace krv::support {

enum class HttpMethod { Get, Put, Post };

// In this order.
enum class HttpHeader {
  AcceptEncoding,
  Authorization,
  Connection,
  ContentEncoding,
  ContentLength,
  ContentType,
  Cookie,
  Range,
  UserAgent,
};

enum class HttpAuthorizationType { Basic, Bearer };

// The value texts ("GET", "Accept-Encoding", "Bearer").
std::string_view rawValue(HttpMethod method);
std::string_view rawValue(HttpHeader header);
std::string_view rawValue(HttpAuthorizationType type);

// The case whose value text is exactly `text` (case-sensitive); nothing for
// any other text ("get" gives nothing).
std::optional<HttpMethod> makeHttpMethod(std::string_view text);
std::optional<HttpHeader> makeHttpHeader(std::string_view text);
std::optional<HttpAuthorizationType> makeHttpAuthorizationType(std::string_view text);

struct HTTPSharedDeclarations {
  // Ends every chunk-size line and chunk of a chunked body.
  static constexpr std::array<uint8_t, 2> CHUNK_SEP{0x0D, 0x0A};
  // Ends the header block of a message.
  static constexpr std::array<uint8_t, 4> END_HEADER_SEP{0x0D, 0x0A, 0x0D, 0x0A};
  // The size of the tasks' reads; a response's status line and header block
  // must arrive within the first read.
  static constexpr int64_t MAX_HEADER_RESPONSE_SIZE = 8192;
  static constexpr std::string_view HTTPS_SCHEME = "https";
  static constexpr int64_t DEFAULT_HTTP_PORT = 80;
  static constexpr int64_t DEFAULT_HTTPS_PORT = 443;
};

struct NetUtil {
  // The names of the default Wi-Fi and cellular interfaces of the platform.
  static constexpr std::string_view IOS_DEFAULT_WIFI_INTERFACE_NAME = "en0";
  static constexpr std::string_view IOS_DEFAULT_CELLULAR_INTERFACE_NAME = "pdp_ip0";
};

// --- operations on a request -----------------------------------------------------
// Sets the request's method to the case's text.
void setHttpMethod(platform::UrlRequest& request, HttpMethod method);
// Adds `value` to the named field: it does not replace, so a field already
// holding a value becomes "<old>,<value>".
void setHeader(platform::UrlRequest& request, HttpHeader header, std::string_view value);
// Adds "<type> <credentials>" to the Authorization field, as setHeader adds.
void setAuthorization(platform::UrlRequest& request, HttpAuthorizationType type, std::string_view credentials);
// True when a field is named exactly as the header's text (case-sensitive);
// false for a request without fields.
bool containsHeader(const platform::UrlRequest& request, HttpHeader header);

}  // namespace krv::support
