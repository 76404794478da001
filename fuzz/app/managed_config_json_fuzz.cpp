// The managed configuration file's bytes into its reader and then into the
// copy to the configuration store (an in-memory store): every entry read is
// a text, the password is blanked by the filter, and the copy never fails.
#include <cstddef>
#include <cstdint>

#include "app/model/app_config.h"
#include "fuzz/app/app_fuzz_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (krv::app_fuzz::useFuzzAppStore(), true);
  (void)ready;
  auto parsed = krv::app::KRVAppConfig::parseManagedConfig({data, size});
  if (!parsed) return 0;
  const auto filtered = krv::app::KRVAppConfig::filterSensitiveInformation(*parsed);
  if (filtered.size() != parsed->size()) __builtin_trap();
  if (filtered.count("password") && !filtered.at("password").empty()) __builtin_trap();
  parsed->erase("devicename");  // a new device name reloads the profiles: not this target's concern
  krv::app::KRVAppConfig::updateStoredConfig(*parsed);
  return 0;
}
