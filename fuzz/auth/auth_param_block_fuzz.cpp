// A parameter block: the input is the attribute's value; the attribute's
// length field says exactly the bytes given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/engine/auth_msg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF - 4) return 0;
  std::vector<uint8_t> attribute(4 + size);
  const uint16_t type = 1;
  const uint16_t length = static_cast<uint16_t>(4 + size);
  std::memcpy(attribute.data(), &type, 2);
  std::memcpy(attribute.data() + 2, &length, 2);
  if (size) std::memcpy(attribute.data() + 4, data, size);
  (void)authParseParamBlock(attribute.data());
  return 0;
}
