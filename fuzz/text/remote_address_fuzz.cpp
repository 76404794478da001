// Remote-address parser: an endpoint that parses can be rebuilt from its host
// and port and compares equal.
#include <cstdlib>
#include <string_view>

#include "shared/remote_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = KRVRemoteAddress::createWithString(text);
  if (!address) return 0;
  std::optional<int64_t> port;
  if (address->port()) port = *address->port();
  const auto rebuilt = KRVRemoteAddress::createWithHost(address->host(), port);
  if (!rebuilt || !(*rebuilt == *address)) abort();
  (void)address->stringValue();
  return 0;
}
