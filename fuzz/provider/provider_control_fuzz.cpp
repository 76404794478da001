// A request of the provider host's control socket, over any bytes; a request
// that reads must write and read back to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "system_vpn/provider_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::netext::ProviderControlRequest r;
  if (krv::netext::parseProviderControlRequest({data, size}, &r) != kStatusSuccess) return 0;
  const std::string text = krv::netext::providerControlRequestToJson(r);
  krv::netext::ProviderControlRequest back;
  if (krv::netext::parseProviderControlRequest({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &back) !=
          kStatusSuccess ||
      !(back == r)) {
    std::abort();
  }
  krv::netext::ProviderControlResponse response;
  (void)krv::netext::parseProviderControlResponse({data, size}, &response);
  return 0;
}
