// The content filter's configuration record read back from its file, over
// any bytes; a record that reads must write and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "system_vpn/filter_configuration_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::netext::FilterConfigurationRecord r;
  if (krv::netext::parseFilterConfiguration({data, size}, &r) != kStatusSuccess) return 0;
  const std::string text = krv::netext::filterConfigurationToJson(r);
  krv::netext::FilterConfigurationRecord back;
  if (krv::netext::parseFilterConfiguration({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &back) !=
          kStatusSuccess ||
      !(back == r)) {
    std::abort();
  }
  return 0;
}
