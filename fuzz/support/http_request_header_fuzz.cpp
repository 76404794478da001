// Request headers from random URLs, methods, cookies and fields (the input's
// parts are separated by 0xFE): a header that is written is one well-formed
// message head, with CR and LF only as the line ends of its lines, one line
// per field, and the blank line at the end.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/http_connection_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (true) {
    const size_t end = input.find('\xFE', at);
    parts.push_back(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  krv::platform::UrlRequest request(krv::platform::Url::parse(parts[0]));
  if (parts.size() > 1 && !parts[1].empty()) request.httpMethod = std::string(parts[1]);
  std::optional<std::string> cookie;
  if (parts.size() > 2 && !parts[2].empty()) cookie = std::string(parts[2]);
  if (parts.size() > 3 && !parts[3].empty()) request.httpBody = std::vector<uint8_t>(parts[3].begin(), parts[3].end());
  for (size_t i = 4; i + 1 < parts.size(); i += 2) request.addValue(parts[i + 1], parts[i]);

  const auto header = krv::support::HttpConnectionRequest(request, cookie).getHeaderData(std::nullopt);
  if (!header) return 0;
  const std::string text(header->begin(), header->end());
  if (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) abort();
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') abort();
    if (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) abort();
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) abort();
    lines += c == '\n';
  }
  // Request line, Host line, every field of the request after the client's
  // own were added, and the blank line.
  size_t fields = 0;
  for (size_t start = text.find("\r\n") + 2; start < text.size() - 2;) {
    const size_t end = text.find("\r\n", start);
    const std::string_view line(text.data() + start, end - start);
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) abort();
    if (line.substr(0, colon).find_first_of(" \t:") != std::string_view::npos) abort();
    ++fields;
    start = end + 2;
  }
  if (lines != fields + 2) abort();
  return 0;
}
