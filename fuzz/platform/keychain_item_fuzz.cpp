// Keychain item files are read back from disk.
#include <cstdlib>

#include "platform/keychain/keychain_item_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::platform::GenericPasswordItem item;
  if (krv::platform::decodeKeychainItem(std::span(data, size), &item) == krv::platform::kKeychainSuccess) {
    const auto again = krv::platform::encodeKeychainItem(item);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  return 0;
}
