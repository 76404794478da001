// Answer records from the host into the supplicant module (shimSetUserInput)
// for a GTC and an MSCHAPv2 context: token and password-change answers,
// negative results, fields without terminators. The record's data length is
// kept within the bytes given, as the EAP layer checks it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/supplicant/wpa_shim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 28) return 0;
  std::vector<uint8_t> record(data, data + size);
  uint32_t dataLength = 0;
  std::memcpy(&dataLength, record.data() + 24, 4);
  if (dataLength > size - 28) dataLength = static_cast<uint32_t>(size - 28);
  std::memcpy(record.data() + 24, &dataLength, 4);
  const EapMethodDescriptor* shim = shimDescriptor();
  for (uint32_t type : {6u, 26u}) {
    void* context = nullptr;
    if (shim->open(1, EapMethodId{type, 0, 0}, "CORP\\alice", 1, &context) != 0) continue;
    shim->setUserInput(context, record.data());
    (void)shim->progress(context);
    shim->close(context);
  }
  return 0;
}
