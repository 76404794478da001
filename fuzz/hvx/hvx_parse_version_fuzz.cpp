// Version texts and identifiers of arbitrary bytes: the first two input
// bytes are the stated length, the next six the text; the first 32 bytes are
// also checked as an identifier.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/frame/hvx_identity.h"
#include "transport/frame/hvx_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  HvxVersionText text{static_cast<uint16_t>(data[0] | data[1] << 8), {}};
  std::memcpy(text.text, data + 2, std::min<size_t>(size - 2, sizeof text.text));
  const uint16_t stated = text.length;
  const uint32_t version = hvxParseVersion(&text);
  if (stated > 6 && (version != 0 || text.length != 0)) abort();
  if (stated <= 6 && text.length != stated) abort();

  std::vector<uint8_t> identity(32, 0);
  std::memcpy(identity.data(), data, std::min<size_t>(size, 32));
  if (hvxIdentityValid(identity.data()) && identity[31] != 0) abort();
  uint8_t copy[32];
  hvxCopyIdentity(copy, identity.data());
  if (std::memcmp(copy, identity.data(), 32) != 0) abort();
  return 0;
}
