// The walk over the DHCP options of the session's interface configuration
// (domain name and search list), and the DNS name-list decoder, over any bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "session/vpn_addresses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VnicConfigInfo config;
  const size_t n = size < sizeof config.dhcp4Options ? size : sizeof config.dhcp4Options;
  if (n) std::memcpy(config.dhcp4Options, data, n);
  // The length field is outside input too: let the first byte push it past the buffer.
  config.dhcp4OptionsLength = static_cast<uint32_t>(n) + (size && (data[0] & 1) ? 4096u : 0u);
  std::vector<std::string> names;
  (void)vnicDomainNames(config, &names);
  (void)decodeDnsNameList(data, static_cast<uint32_t>(size));
  return 0;
}
