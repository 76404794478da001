// Stored values read back by their decoders: the bytes of an encrypted
// setting (any length, any content) under a fixed key, through the binary and
// the string readers, and the same bytes read as a plain binary value.
#include <cstring>
#include <memory>

#include "platform/defaults/memory_shared_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "util/config/settings_encryption.h"
#include "util/config/shared_keychain_dictionary.h"

namespace {

struct Setup {
  Setup() {
    defaults = std::make_shared<krv::platform::MemorySharedDefaults>();
    krv::configStoreSetBackend(std::make_shared<krv::SharedDefaultsConfigBackend>(defaults));
    krv::platform::setProcessKeychain(std::make_shared<krv::platform::MemoryKeychain>());
    const krv::platform::PlistValue key(krv::platform::PlistValue::Data(32, 0x5A));
    krv::KeychainErrorText error;
    krv::sharedKeychainSetValue(krv::kKeychainSettingsEncryptionKey, &key, &error);
  }
  std::shared_ptr<krv::platform::MemorySharedDefaults> defaults;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  setup.defaults->setObject("krv\\Settings\\V", krv::platform::DefaultsData(data, data + size));
  uint8_t plain[64];
  uint32_t bytes = sizeof plain;
  krv::configGetEncryptedBinary(plain, &bytes, "V", nullptr, krv::ConfigScope::Global, krv::kProtectSetting);
  bytes = 0;
  krv::configGetEncryptedBinary(nullptr, &bytes, "V", nullptr, krv::ConfigScope::Global, krv::kProtectSetting);
  char16_t text[16];
  uint32_t count = 16;
  krv::configGetSecret(text, &count, "V", nullptr, krv::ConfigScope::Global, krv::kProtectCanary);
  krv::configVerifyEncryptionKey();
  setup.defaults->setObject("krv\\Settings\\CryptoRegen", krv::platform::DefaultsData(data, data + size));
  krv::configVerifyEncryptionKey();
  return 0;
}
