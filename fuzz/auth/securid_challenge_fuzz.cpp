// A server message (u32 body length, six bytes, body) as the SecurID
// machine takes a prompt challenge: parsed, attribute 0x81A found with its
// minimum length, and the prompt record built from its kind and new-PIN
// information.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/securid_pap_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(data, data + size);
  AuthMsgAttrTable table;
  if (authMsgParse(1, message.data(), static_cast<uint32_t>(message.size()), table, false) != 0) return 0;
  const uint8_t* a = authMsgFindAttribute(table, 0x81A, 32);
  if (!a) return 0;
  uint32_t kind;
  std::memcpy(&kind, a + 6, 4);
  if (kind < 4 || kind > 6) return 0;
  const std::vector<uint8_t> record = securIdPromptRecord(kind, 1, 2, kind == 6 ? a + 10 : nullptr);
  if (record.size() != kSecurIdPromptSize) __builtin_trap();
  if (kind == 6 && std::memcmp(record.data() + kSecurIdNewPinOffset, a + 10, kSecurIdNewPinLength) != 0)
    __builtin_trap();
  return 0;
}
