// URL texts: a text that reads as a Url gives parts that read back the same
// from its absolute string, and a port in 1..65535.
#include <cstdlib>
#include <string_view>

#include "platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = krv::platform::Url::parse(text);
  if (!url) return 0;
  if (!text.starts_with(url->absoluteString())) abort();
  if (url->port() && *url->port() == 0) abort();
  const auto again = krv::platform::Url::parse(url->absoluteString());
  if (!again || again->scheme() != url->scheme() || again->host() != url->host() || again->port() != url->port() ||
      again->path() != url->path() || again->query() != url->query()) {
    abort();
  }
  return 0;
}
