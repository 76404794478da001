// Stored values read back by their decoders, whatever bytes the store holds:
// an encrypted setting (any length, any content) under a fixed key through
// the binary and string readers and the canary check; the legacy settings
// blob through the numbered-setting readers; a string value through the
// UTF-8 reader; the test list through its property-list reader.
#include <cstring>
#include <memory>

#include "platform/defaults/memory_shared_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "shared/settings/network_test_settings.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/settings_encryption.h"
#include "config/shared_keychain_dictionary.h"

namespace {

class FixedProfile final : public krv::ConfigProfileSource {
 public:
  std::string profileName() override { return "Fuzz"; }
};

struct Setup {
  Setup() {
    defaults = std::make_shared<krv::platform::MemorySharedDefaults>();
    krv::configStoreSetBackend(std::make_shared<krv::SharedDefaultsConfigBackend>(defaults));
    krv::configStoreSetProfileSource(std::make_shared<FixedProfile>());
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
  const krv::platform::DefaultsData bytes(data, data + size);
  auto& d = *setup.defaults;

  d.setObject("krv\\Settings\\V", bytes);
  uint8_t plain[64];
  uint32_t length = sizeof plain;
  krv::configGetEncryptedBinary(plain, &length, "V", nullptr, krv::ConfigScope::Global, krv::kProtectSetting);
  SecureString text;
  krv::configGetEncryptedUtf8(text, "V", nullptr, krv::ConfigScope::Global, krv::kProtectSetting);
  d.setObject("krv\\Settings\\CryptoRegen", bytes);
  krv::configVerifyEncryptionKey();

  d.setObject("krv\\Profiles\\Fuzz\\NO_CURRENT_SUBKEY\\RpcSettings", bytes);
  d.setObject("krv\\Profiles\\Fuzz\\NO_CURRENT_SUBKEY\\RpcUserSettings", bytes);
  uint32_t number = 0;
  for (uint32_t id : {1053u, 1179u, 1201u, 5u}) krv::configGetDwordSetting(id, &number);
  SecureWideString wide;
  krv::configGetUserStringAlloc(1179, wide);

  d.setObject("krv\\Settings\\S", std::string(reinterpret_cast<const char*>(data), size));
  krv::configGetUtf8String(text, "S", nullptr, krv::ConfigScope::Global);

  d.setObject("krv\\Settings\\DiagsCurTestList", bytes);
  krv::KRVNetworkTestSettings::diagnosticTestList();
  return 0;
}
