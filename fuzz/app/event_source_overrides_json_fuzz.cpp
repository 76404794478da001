// The stored "EventCategorySettings" text into the reader of the event-source
// overrides; what it reads is written to an in-memory store and read back
// unchanged.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/qz/osx/TessaruClient/model/app_settings.h"
#include "platform/defaults/memory_shared_defaults.h"
#include "util/config/config_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    char pattern[] = "/tmp/krv-fuzz-overrides-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (root) ::setenv("XDG_DATA_HOME", root, 1);
    krv::configStoreSetBackend(
        std::make_shared<krv::SharedDefaultsConfigBackend>(std::make_shared<krv::platform::MemorySharedDefaults>()));
    return true;
  }();
  (void)ready;
  const auto overrides = krv::app::KRVAppSettings::parseEventSourceOverrides({data, size});
  if (!overrides) return 0;
  krv::app::KRVAppSettings::setEventSourceListOverrides(*overrides);
  const auto back = krv::app::KRVAppSettings::getEventSourceListOverrides();
  // Keys that are not valid UTF-8 cannot be stored as JSON: nothing is written then.
  if (back && *back != *overrides) __builtin_trap();
  return 0;
}
