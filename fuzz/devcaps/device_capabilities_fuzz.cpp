// The device-capabilities document from an arbitrary record stream: never a
// read past the stream, and always a valid JSON object with its "_type".
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/devcaps/device_capabilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> stream(data, data + size);  // exact size: reads past it are caught
  const std::string json = buildDeviceCapabilitiesJson(stream.data(), stream.size());
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.value("_type", "") != "devcaps") abort();
  return 0;
}
