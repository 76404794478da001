// Device-information attribute lists: the attribute printer over any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/dump/dump_printers.h"

namespace {
bool capabilitiesSink(const char* text, void* context) {
  *static_cast<size_t*>(context) += std::char_traits<char>::length(text);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy of exactly the input, so any read past it is caught.
  const std::vector<uint8_t> list(data, data + size);
  size_t written = 0;
  dumpDeviceCapabilities(capabilitiesSink, &written, list.data(), list.size());
  return 0;
}
