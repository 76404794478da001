// The certificate bytes a server presents during authentication: split into
// certificates, checked against a host name and evaluated for trust (with an
// in-memory keychain and no anchors), whatever the bytes are.
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/keychain/memory_keychain.h"
#include "util/keychain/keychain_certificates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    krv::platform::setProcessKeychain(std::make_shared<krv::platform::MemoryKeychain>());
    return true;
  }();
  (void)installed;
  const std::vector<uint8_t> chain(data, data + size);
  for (const char* host : {static_cast<const char*>(nullptr), "example.com"}) {
    for (bool validate : {false, true}) {
      bool valid = true;
      const Status s = krv::certValidateServerChain(&chain, validate, host, &valid);
      if (valid != (s == kStatusSuccess)) std::abort();
    }
  }
  return 0;
}
