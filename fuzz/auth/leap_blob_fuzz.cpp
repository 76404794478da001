// A server LEAP attribute (0x403 or 0x414 as it travels, exactly the bytes
// given) through the checks the LEAP machine runs: the blob inside the
// attribute and well formed, or the fixed form of servers at SMR 5.15 and
// below; then the EAP packet the builders read. A packet handed out must
// lie, with its challenge or response, inside the attribute.
#include <cstdint>
#include <vector>

#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/leap_machine.h"
#include "auth/engine/method_builders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 18 || size > 0xFFFF) return 0;
  std::vector<uint8_t> a(data, data + size);
  const uint32_t length = static_cast<uint32_t>(size);
  // The codec hands the machine only attributes whose length word it checked.
  if (authAttrLength(a.data()) != length) return 0;
  const bool usable = leapAttributeUsable(a.data(), length);
  const bool legacy = leapLegacyFinalFormOk(a.data(), length);
  if (!usable && !legacy) return 0;
  for (uint8_t count : {uint8_t{8}, uint8_t{24}}) {
    const uint8_t* packet = authLeapServerPacket(a.data(), count);
    if (!packet) continue;
    if (packet < a.data() || packet + 8 + count > a.data() + a.size()) __builtin_trap();
  }
  return 0;
}
