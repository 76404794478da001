// HTTP response header blocks as a server sends them: a response is either
// refused or consistent (lower-case keys, no length beside a chunked body, no
// negative length, a redirect only for 3xx answers).
#include <cstdlib>

#include "support/http/http_connection_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto url = krv::platform::Url::parse("https://host.test:8443/a?b=1");
  const auto response = krv::support::HttpConnectionResponse::make(*url, {data, size});
  if (!response) return 0;
  if (response->statusCode < -1) abort();
  for (const auto& [key, value] : response->headerFields) {
    for (const char c : key) {
      if (c >= 'A' && c <= 'Z') abort();
    }
  }
  if (response->contentIsChunked && response->contentLength) abort();
  if (response->contentLength && *response->contentLength < 0) abort();
  if (response->redirectURL && (response->statusCode < 300 || response->statusCode > 399)) abort();
  return 0;
}
