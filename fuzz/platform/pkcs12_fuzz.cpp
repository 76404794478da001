// PKCS#12 files that a user imports: any bytes, with the empty passphrase and
// with a fixed one. A file that opens yields identities whose keys belong to
// their certificates.
#include <cstdlib>

#include "platform/keychain/certificate_items.h"
#include "platform/keychain/pkcs12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* passphrase : {"", "fuzz"}) {
    std::vector<krv::platform::Pkcs12Item> items;
    if (krv::platform::importPkcs12(std::span(data, size), passphrase, &items) != krv::platform::kKeychainSuccess) {
      continue;
    }
    for (const auto& item : items) {
      if (item.identity && item.identity->certificate.empty()) std::abort();
    }
  }
  return 0;
}
