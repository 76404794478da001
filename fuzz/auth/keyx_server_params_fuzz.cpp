// A server key-exchange message (body length, six bytes, body) checked as
// the first exchange checks it: attributes 1 and 51, then the suite selection
// against the binding's own offer. Byte 0 of the input picks the signature
// scheme (1 or 2) and the server's SMR minor version, the rest is the message.
#include <cstdint>
#include <vector>

#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "auth/engine/key_exchange_values.h"
#include "auth/engine/keyx_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto* connection = new c_SecHvxConnectionClnt(1, nullptr, 0);
  {
    BndCtx context(connection->bindingId, connection);
    context.signatureScheme = (data[0] & 1) ? 2 : 1;
    context.setServerSmrVersion(5, static_cast<uint16_t>(10 + (data[0] >> 1) % 10));
    std::vector<uint8_t> offer;
    keyExchangeAddSuiteAttr(context, offer);
    std::vector<uint8_t> message(data + 1, data + size);
    const uint32_t refusal = authKeyxCheckServerAttributes(context, message.data(), static_cast<uint32_t>(message.size()));
    if (refusal == 0 && context.messageSuite == 0) __builtin_trap();  // accepted without a class-1 suite
    if (refusal == 0 && connection->offerEntries.size() != offer.size() - 8) __builtin_trap();
    context.connection = nullptr;
  }
  delete connection;
  return 0;
}
