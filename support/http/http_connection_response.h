// HttpConnectionResponse: the parsed header of one HTTP/1.1 response of the
// system's own HTTP client. A task splits its first read at the first
// CR LF CR LF and creates the response from the block before it and the
// request's URL: the status line, the header lines as a dictionary with
// lower-case keys, and what the tasks and their callers derive from them
// (the target of a 3xx answer, gzip and chunked bodies, the body length, the
// cookie the server sets). A block that is not UTF-8 or has no status line
// gives no response. HttpConnectionStatistics holds the timing and byte
// totals a task attaches after the exchange; HttpTransactionState names the
// steps a task goes through.
//
// A response is created and filled on its task's queue and handed to the
// task's completion; nothing changes it after that.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace krv::support {

struct HttpConnectionStatistics {
  double totalTime = 0;        // seconds, from the start of the connection to the end of the exchange
  double transferTime = 0;     // seconds, from the start of the request write to the end of the exchange
  int64_t totalBytesSent = 0;  // request bytes written
  int64_t totalBytesRecv = 0;  // response bytes received
};

// The steps of a task, in this order (the data task owns the transitions).
enum class HttpTransactionState {
  uninitialized,
  connected,
  readyForWrite,
  writeComplete,
  readyForRead,
  readComplete,
  error,
};

class HttpConnectionResponse {
 public:
  static constexpr int64_t HTTP_STATUS_UNDEFINED = -1;
  static constexpr std::string_view HEADER_SEP = "\r\n";
  static constexpr std::string_view CONTENT_ENCODING_KEY = "content-encoding";
  static constexpr std::string_view TRANSFER_ENCODING_KEY = "transfer-encoding";
  static constexpr std::string_view CONTENT_LENGTH_KEY = "content-length";
  static constexpr std::string_view LOCATION_KEY = "location";
  static constexpr std::string_view SET_COOKIE_KEY = "set-cookie";

  // The response of `headerData` (the bytes before the first CR LF CR LF,
  // without it) to a request for `url`; nothing when the block is not UTF-8
  // (EV_DATAPIPE_COULD_NOT_CONVERT_HEADER_TO_STRING is logged) or its first
  // line holds no status line. Any other irregularity leaves a usable
  // response: an unreadable code stays -1, a malformed header line is
  // skipped, an unreadable length stays absent.
  static std::optional<HttpConnectionResponse> make(platform::Url url, std::span<const uint8_t> headerData);

  platform::Url url;                            // the URL that was requested
  std::optional<platform::Url> redirectURL;     // where a 3xx answer sends the client
  std::string httpVersion;                      // "HTTP/1.1"
  int64_t statusCode = HTTP_STATUS_UNDEFINED;
  std::string statusCodeDescription;            // the reason phrase ("OK"), or empty
  std::optional<std::string> setCookieRequest;  // the cookie to send back, without its attributes
  std::map<std::string, std::string> headerFields;  // keys lower-cased, values as received
  std::optional<int64_t> contentLength;
  bool contentIsChunked = false;
  bool contentIsCompressed = false;
  std::shared_ptr<HttpConnectionStatistics> stats;  // attached by the task after the exchange

 private:
  explicit HttpConnectionResponse(platform::Url requestUrl) : url(std::move(requestUrl)) {}

  // Reads the status line and the header lines; false when there is no
  // response.
  bool parseHeaderData(std::span<const uint8_t> headerData);
  // Derives the redirect, the encodings, the length and the cookie.
  void interpretHeaderFields(const std::map<std::string, std::string>& fields);
};

}  // namespace krv::support
