// A hello refusal (whole received message: body length, six bytes, body)
// read as NegotiateAuth reads it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "auth/engine/negotiate_machines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(data, data + size);
  AuthHelloRefusal refusal;
  const Status s = authHelloRefusalRead(1, message.data(), static_cast<uint32_t>(message.size()), refusal);
  if (s == kStatusSuccess && message.size() < 10 + 4 + 16) __builtin_trap();  // a refusal needs its 16 bytes
  return 0;
}
