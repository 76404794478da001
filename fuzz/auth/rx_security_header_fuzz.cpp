// The security header of a received frame: split into signature and
// message, and the message's head and attributes parsed as the reception
// would (the header bytes are the input).
#include <cstdint>
#include <vector>

#include "auth/engine/auth_msg_codec.h"
#include "auth/engine/frame_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFu) return 0;
  std::vector<uint8_t> header(data, data + size);
  uint32_t k = 0, length = 0;
  const uint8_t* signature = nullptr;
  const uint8_t* message = nullptr;
  if (!authRxSecurityHeaderSplit(header.data(), static_cast<uint32_t>(header.size()), &k, &signature, &message,
                                 &length))
    return 0;
  if (message + length != header.data() + header.size()) __builtin_trap();
  std::vector<uint8_t> body(message, message + length);
  AuthMsgAttrTable table;
  (void)authMsgParseBody(1, body.data(), length, table, false);
  return 0;
}
