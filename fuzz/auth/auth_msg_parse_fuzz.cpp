// A received authentication message (body length, delivery value, delivery
// byte, 0, body) parsed and run through the reception rules; byte 0 of the
// input picks the binding's behaviour (2 or 1), the rest is the message.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/engine/auth_msg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t behaviour = (data[0] & 1) ? 2 : 1;
  std::vector<uint8_t> message(data + 1, data + size);  // exactly the bytes given
  AuthMsgAttrTable table;
  if (authMsgParse(1, message.data(), static_cast<uint32_t>(message.size()), table, true) == 0) {
    const AuthMsgVerdict v = authMsgSelectEvent(table, behaviour, 1);
    if (v.event > 109) __builtin_trap();
    for (uint8_t* a : table.slots) {
      if (!a) break;
      if (a < message.data() || a + authAttrLength(a) > message.data() + message.size()) __builtin_trap();
    }
  }
  return 0;
}
