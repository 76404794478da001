// A server continuity message (body length, six bytes, body) through the
// attribute checks of the continuity exchange (37, 65, 51). Byte 0 of the
// input picks the server's SMR minor version, the rest is the message.
#include <cstdint>
#include <vector>

#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "auth/engine/keyx_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto* connection = new c_SecHvxConnectionClnt(1, nullptr, 0);
  {
    BndCtx context(connection->bindingId, connection);
    context.setServerSmrVersion(5, static_cast<uint16_t>(10 + data[0] % 10));
    std::vector<uint8_t> message(data + 1, data + size);
    const uint32_t origin = authContinuityCheckAttributes(context, message.data(), static_cast<uint32_t>(message.size()));
    if (origin != 0 && origin != 275 && origin != 350 && origin != 366 && origin != 373 && origin != 787)
      __builtin_trap();
    context.connection = nullptr;
  }
  delete connection;
  return 0;
}
