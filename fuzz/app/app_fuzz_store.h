// The setting of the application's fuzz targets that reach the
// configuration store: a temporary folder for the application's own files
// ($XDG_DATA_HOME, and $KRV_SERVICE_ROOT with `serviceRoot`) and an
// in-memory store, made once per process.
#pragma once

#include <stdlib.h>

#include <memory>

#include "platform/defaults/memory_shared_defaults.h"
#include "config/config_backend.h"

namespace krv::app_fuzz {

inline void useFuzzAppStore(bool serviceRoot = false) {
  char pattern[] = "/tmp/krv-fuzz-app-XXXXXX";
  if (const char* root = ::mkdtemp(pattern)) {
    ::setenv("XDG_DATA_HOME", root, 1);
    if (serviceRoot) ::setenv("KRV_SERVICE_ROOT", root, 1);
  }
  configStoreSetBackend(
      std::make_shared<SharedDefaultsConfigBackend>(std::make_shared<platform::MemorySharedDefaults>()));
}

}  // namespace krv::app_fuzz
