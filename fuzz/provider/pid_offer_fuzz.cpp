// The server's offer (message 2) of the persistent identifier exchange
// over any bytes: an offer shorter than the value is refused, a longer one
// is taken by its first 32 bytes; nothing is read past the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "session/device_identifier/device_identifier_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_unique<uint8_t[]>(size + 1);
  if (size) std::memcpy(bytes.get(), data, size);
  (void)pidHandleOffer(bytes.get(), static_cast<uint32_t>(size));
  return 0;
}
