// The server's key-exchange attributes (18, 19, 48) as raw attribute bytes:
// the curve choice and the public value taken by a P-256 key material.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "security/session/cipher_material.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static c_Cipher_Material* material = c_Cipher_Material_ECDH::create(1);
  // An exact-size copy, so that a read past the attributes is caught.
  const std::vector<uint8_t> area(data, data + size);
  const AuthAttributeBytes message{area.data(), static_cast<uint32_t>(area.size())};
  if (ecdhCurveFromMessage(message) > 3) abort();
  uint32_t length = 0;
  const uint8_t* attribute = authAttributeFind(message, 19, &length);
  if (attribute && (length < 4 || attribute + length > area.data() + area.size())) abort();
  CipherMaterialBinding binding;
  binding.encryptionId = 5;
  const Status s = material->takePeerPublicValue(binding, message);
  if (succeeded(s) && (binding.serverPublicValue.size() != 32 + 32 + 32 || !material->peerValueTaken())) abort();
  return 0;
}
