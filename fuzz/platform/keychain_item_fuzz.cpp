// Keychain item files are read back from disk, and persistent references
// come back from stored settings.
#include <cstdlib>

#include "platform/keychain/certificate_items.h"
#include "platform/keychain/keychain_item_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::platform::GenericPasswordItem item;
  if (krv::platform::decodeKeychainItem(std::span(data, size), &item) == krv::platform::kKeychainSuccess) {
    const auto again = krv::platform::encodeKeychainItem(item);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  for (auto itemClass : {krv::platform::BlobClass::Certificate, krv::platform::BlobClass::PrivateKey}) {
    krv::platform::KeychainAccessibility access{};
    std::vector<uint8_t> blob;
    if (krv::platform::decodeBlobItem(std::span(data, size), itemClass, &access, &blob) ==
        krv::platform::kKeychainSuccess) {
      const auto again = krv::platform::encodeBlobItem(itemClass, access, blob);
      if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
  }
  krv::platform::DecodedRef ref;
  if (krv::platform::decodePersistentRef(std::span(data, size), &ref)) {
    const auto again = krv::platform::encodePersistentRef(ref.kind, ref.accessGroup, ref.digest);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  return 0;
}
