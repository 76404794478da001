// HttpConnectionRequest: the request line and header block of one request of
// the system's own HTTP/1.1 client, written byte for byte from a UrlRequest,
// and its body. A task wraps the caller's request in one, sends the header
// bytes and then the payload bytes.
//
// The header is refused (no bytes, EV_DATAPIPE_COULD_NOT_CREATE_REQUEST_HEADER
// logged) for a request without URL or host, and for one whose method, host,
// target, field name or field value would break the message apart: a CR, LF
// or NUL anywhere, white space in the method, and an empty field name or one
// holding ":" or white space. Values reach the wire as given otherwise; the
// debug log line leaves out the Authorization and Cookie fields and the query.
//
// Used by one task on its own queue; holds no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/url.h"

namespace krv::support {

class HttpConnectionRequest {
 public:
  static constexpr std::string_view NEW_LINE = "\r\n";
  static constexpr std::string_view USER_AGENT_STRING = "Korvalis";

  HttpConnectionRequest(platform::UrlRequest withURLRequest, std::optional<std::string> cookie)
      : urlRequest(std::move(withURLRequest)), cookie(std::move(cookie)) {}

  // The request line and header block as UTF-8 bytes; Content-Length is
  // `contentLength` when given, else the body's size (0 without a body).
  // Nothing when the header is refused (see above).
  std::optional<std::vector<uint8_t>> getHeaderData(std::optional<int64_t> contentLength) const;
  // The body, or no bytes when the request has none.
  std::vector<uint8_t> getPayloadData() const;

  platform::UrlRequest urlRequest;  // a copy of the caller's request
  std::optional<std::string> cookie;  // the cookie to send

 private:
  std::optional<std::string> buildHeaderText(std::optional<int64_t> contentLength) const;
};

}  // namespace krv::support
