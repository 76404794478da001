// The stored implicit-authentication identity (certificate PEM followed by
// the PKCS#8 key PEM) as the client reads it back: a text either loads into
// an identity whose key belongs to its certificate, or is refused and leaves
// the identity empty.
#include <cstddef>
#include <cstdint>

#include "security/client_identity/ima_client_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  ImaClientIdentity identity;
  const Status s = imaParseStoredText(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), identity);
  if (s == kStatusSuccess) {
    if (!identity.keyMatchesCertificate()) __builtin_trap();
  } else if (identity.hasKey() || identity.hasCertificate()) {
    __builtin_trap();
  }
  return 0;
}
