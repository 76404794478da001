// The stored "EventCategorySettings" text into the reader of the event-source
// overrides; what it reads is written to an in-memory store and read back
// unchanged.
#include <cstddef>
#include <cstdint>

#include "app/model/app_settings.h"
#include "fuzz/app/app_fuzz_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (krv::app_fuzz::useFuzzAppStore(), true);
  (void)ready;
  const auto overrides = krv::app::KRVAppSettings::parseEventSourceOverrides({data, size});
  if (!overrides) return 0;
  krv::app::KRVAppSettings::setEventSourceListOverrides(*overrides);
  const auto back = krv::app::KRVAppSettings::getEventSourceListOverrides();
  // Keys that are not valid UTF-8 cannot be stored as JSON: nothing is written then.
  if (back && *back != *overrides) __builtin_trap();
  return 0;
}
