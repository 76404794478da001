// The settings items of the pushes (84, 86, 82) and the legacy push (36)
// over any bytes: the item walk with the network items applied to an
// interface configuration, the DHCP server-identifier insertion after it,
// and the legacy records and items. The first byte chooses the form.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>

#include "session/settings/settings_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool legacy = data[0] & 1;
  // An exact-size copy so that a read past the message is caught.
  auto bytes = std::make_unique<uint8_t[]>(size - 1 + 1);
  if (size > 1) std::memcpy(bytes.get(), data + 1, size - 1);
  const uint32_t length = static_cast<uint32_t>(size - 1);
  auto config = std::make_unique<VnicConfigInfo>();
  vnicConfigClear(config.get());
  PushNetworkExtras extras;
  if (legacy) {
    config->dhcp4OptionsLength = 0;
    LegacySettingsPush push;
    (void)parseLegacySettingsPush(bytes.get(), length, &push, config.get(), &extras);
  } else {
    (void)settingsWalkItems(bytes.get(), length, [&](const SettingsItem& item) {
      (void)settingsApplyNetworkItem(item, config.get(), &extras);
    });
  }
  (void)dhcpSynthesizeServerIdentifier(config.get());
  if (extras.serverVersionSet) {
    (void)serverVersionIsCurrent(extras.serverVersion);
    (void)serverVersionTooOld(extras.serverVersion);
  }
  return 0;
}
