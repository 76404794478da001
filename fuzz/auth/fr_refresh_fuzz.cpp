// A server fast-reconnect refresh (whole message) through the refresh
// checks with the token store of the entity table: a message is either
// refused with its reason and origin and stores nothing, or its attribute
// 66's token is what the store gives back. Byte 0 of the input picks
// whether the binding has a user entity.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/engine/binding_machine.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "tests/fixtures/fake_entity_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  krv::testing::FakeEntityTable table;
  auto* connection = new c_SecHvxConnectionClnt(1, nullptr, 0);
  {
    BndCtx context(connection->bindingId, connection);
    if (data[0] & 1) context.userEntity = 3;
    std::vector<uint8_t> message(data + 1, data + size);
    const uint32_t refused = authFastReconnectRefresh(context, message.data(), static_cast<uint32_t>(message.size()));
    uint32_t length = 0;
    const bool stored = context.hasFastReconnectToken();
    if (refused) {
      const uint32_t reason = refused >> 16;
      if ((reason != 15 && reason != 45) || stored) __builtin_trap();
    } else if (stored) {
      // The stored token is a token of the message, as long as it said.
      context.readFastReconnectToken(nullptr, &length);
      std::vector<uint8_t> token(length);
      if (!context.readFastReconnectToken(token.data(), &length)) __builtin_trap();
      if (!(data[0] & 1) || length == 0 ||
          std::search(message.begin(), message.end(), token.begin(), token.end()) == message.end())
        __builtin_trap();
    }
    context.connection = nullptr;
  }
  delete connection;
  return 0;
}
