// An answer of the provider host's control socket as the application's
// VpnManagerClient reads it (the profiles of a list with their records and
// statuses, the filter record, errors), over any bytes; an answer that reads
// must write and read back to the same answer, and turns into an outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "system_vpn/vpn_manager_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::netext::ProviderControlResponse r;
  if (krv::netext::parseProviderControlResponse({data, size}, &r) != kStatusSuccess) return 0;
  const std::string text = krv::netext::providerControlResponseToJson(r);
  krv::netext::ProviderControlResponse back;
  if (krv::netext::parseProviderControlResponse({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &back) !=
          kStatusSuccess ||
      !(back == r)) {
    std::abort();
  }
  (void)krv::netext::controlOutcome(kStatusSuccess, r);
  return 0;
}
