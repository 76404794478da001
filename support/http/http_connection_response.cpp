// Response header parsing. The status line is matched by hand: the first
// match, anywhere in the first line, of
//   (HTTP/\d\.\d)\s+(\d+)(\s+([a-zA-Z ]+))?
// with ASCII digits and white space, found in one pass (a regular-expression
// engine that recurses per character could run out of stack on a long line).
#include "support/http/http_connection_response.h"

#include <vector>

#include "support/logging/logger.h"
#include "support/text/byte_helpers.h"
#include "support/text/text_helpers.h"

namespace krv::support {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct StatusLine {
  std::string_view version;
  std::string_view code;
  std::string_view reason;  // empty when the fourth group took no part
};

// End of the run of characters satisfying `pred` that starts at `at`.
template <class Pred>
size_t runEnd(std::string_view text, size_t at, Pred pred) {
  while (at < text.size() && pred(text[at])) ++at;
  return at;
}

std::optional<StatusLine> matchStatusLine(std::string_view line) {
  for (size_t start = line.find("HTTP/"); start != std::string_view::npos; start = line.find("HTTP/", start + 1)) {
    const size_t v = start + 5;  // \d\.\d
    if (v + 3 > line.size() || !isDigit(line[v]) || line[v + 1] != '.' || !isDigit(line[v + 2])) continue;
    const size_t gap = runEnd(line, v + 3, isSpace);  // \s+ takes all, \d+ must follow it
    if (gap == v + 3) continue;
    const size_t codeEnd = runEnd(line, gap, isDigit);
    if (codeEnd == gap) continue;
    StatusLine match{line.substr(start, v + 3 - start), line.substr(gap, codeEnd - gap), {}};
    // (\s+([a-zA-Z ]+))?: \s+ takes the whole white run when a letter follows
    // it; otherwise it gives back down to the last space inside the run that
    // leaves it at least one character, which [a-zA-Z ]+ then takes alone.
    const size_t white = runEnd(line, codeEnd, isSpace);
    if (white > codeEnd) {
      if (white < line.size() && isLetter(line[white])) {
        const size_t end = runEnd(line, white, [](char c) { return isLetter(c) || c == ' '; });
        match.reason = line.substr(white, end - white);
      } else {
        for (size_t m = white - 1; m > codeEnd; --m) {
          if (line[m] == ' ') {
            match.reason = line.substr(m, 1);
            break;
          }
        }
      }
    }
    return match;
  }
  return std::nullopt;
}

// A run of decimal digits as a signed 64-bit number; nothing when it does not fit.
std::optional<int64_t> decimalValue(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    const int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trimmed(std::string_view text, bool (*trim)(char)) {
  while (!text.empty() && trim(text.front())) text.remove_prefix(1);
  while (!text.empty() && trim(text.back())) text.remove_suffix(1);
  return text;
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// The line as the debug log shows it: the values of the cookie and
// credential fields masked.
std::string maskedForLog(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string name = lowercasedAscii(trimmed(line.substr(0, colon), isBlankOrTab));
    if (name == "set-cookie" || name == "authorization") return std::string(line.substr(0, colon + 1)) + " ***";
  }
  return std::string(line);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  for (size_t end = text.find(HttpConnectionResponse::HEADER_SEP); end != std::string_view::npos;
       end = text.find(HttpConnectionResponse::HEADER_SEP, at)) {
    lines.push_back(text.substr(at, end - at));
    at = end + HttpConnectionResponse::HEADER_SEP.size();
  }
  lines.push_back(text.substr(at));
  return lines;
}

// "+42" and "42" are readable; a sign "-", white space, other characters,
// an empty text or a number beyond 64 bits are not.
std::optional<int64_t> contentLengthValue(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  return decimalValue(value);
}

}  // namespace

std::optional<HttpConnectionResponse> HttpConnectionResponse::make(platform::Url url,
                                                                   std::span<const uint8_t> headerData) {
  HttpConnectionResponse response(std::move(url));
  if (!response.parseHeaderData(headerData)) return std::nullopt;
  response.interpretHeaderFields(response.headerFields);
  return response;
}

bool HttpConnectionResponse::parseHeaderData(std::span<const uint8_t> headerData) {
  if (!isWellFormedUtf8(headerData)) {
    Logger::error(ErrorMessage::EV_DATAPIPE_COULD_NOT_CONVERT_HEADER_TO_STRING);
    return false;
  }
  const std::string_view text(reinterpret_cast<const char*>(headerData.data()), headerData.size());
  const std::vector<std::string_view> lines = splitLines(text);

  std::string oneLine;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) oneLine += '.';
    oneLine += maskedForLog(lines[i]);
  }
  Logger::debug(oneLine);
  for (const std::string_view line : lines) Logger::debug("HTTP header: " + maskedForLog(line));

  const auto status = matchStatusLine(lines.front());
  if (!status) {
    Logger::debug("No match for HTTP response first line.");
    return false;
  }
  httpVersion = std::string(status->version);
  statusCode = decimalValue(status->code).value_or(HTTP_STATUS_UNDEFINED);
  statusCodeDescription = std::string(status->reason);

  std::map<std::string, std::string> fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t separator = line.find(": ");
    if (separator == std::string_view::npos || line.find(": ", separator + 2) != std::string_view::npos) {
      Logger::debug("Line does not contain key value pair.");
      continue;
    }
    fields[lowercasedAscii(line.substr(0, separator))] = std::string(line.substr(separator + 2));
  }
  headerFields = std::move(fields);
  return true;
}

void HttpConnectionResponse::interpretHeaderFields(const std::map<std::string, std::string>& fields) {
  const auto field = [&](std::string_view key) -> const std::string* {
    const auto it = fields.find(std::string(key));
    return it == fields.end() ? nullptr : &it->second;
  };

  if (const std::string* location = field(LOCATION_KEY); location && statusCode >= 300 && statusCode <= 399) {
    std::string target = *location;
    if (location->starts_with('/')) {
      if (url.host()) {
        const std::string& host = *url.host();
        target = url.scheme() + "://";
        target += host.find(':') == std::string::npos ? host : "[" + host + "]";
        if (url.port()) target += ":" + std::to_string(*url.port());
        target += *location;
      } else {
        Logger::error(ErrorMessage::EV_DATAPIPE_HTTP_DATATASK_ERROR, "Could not parse url");
      }
    }
    Logger::debug("Redirect detected to: " + target);
    redirectURL = platform::Url::parse(target);
  }

  if (const std::string* encoding = field(CONTENT_ENCODING_KEY)) {
    std::string_view rest = *encoding;
    while (true) {
      const size_t comma = rest.find(',');
      if (trimmed(rest.substr(0, comma), isSpace) == "gzip") contentIsCompressed = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  if (const std::string* transfer = field(TRANSFER_ENCODING_KEY)) {
    contentIsChunked = trimmed(*transfer, isBlankOrTab) == "chunked";
  }

  if (const std::string* length = field(CONTENT_LENGTH_KEY); length && !contentIsChunked) {
    contentLength = contentLengthValue(*length);
    if (!contentLength) Logger::error(ErrorMessage::EV_DATAPIPE_COULD_NOT_PARSE_CONTENT_LENGTH);
  }

  if (const std::string* cookie = field(SET_COOKIE_KEY)) {
    // The cookie is a secret: it is not logged, not even to the verbose output.
    setCookieRequest = cookie->substr(0, cookie->find(';'));
  }
}

}  // namespace krv::support
