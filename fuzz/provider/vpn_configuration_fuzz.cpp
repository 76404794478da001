// A VPN configuration record read back from its file, over any bytes; a
// record that reads must write and read back to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "system_vpn/vpn_configuration_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::netext::VpnConfiguration c;
  if (krv::netext::parseVpnConfiguration({data, size}, &c) != kStatusSuccess) return 0;
  const std::string text = krv::netext::vpnConfigurationToJson(c);
  krv::netext::VpnConfiguration back;
  const Status s = krv::netext::parseVpnConfiguration(
      {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &back);
  if (s != kStatusSuccess || !(back == c)) std::abort();
  return 0;
}
