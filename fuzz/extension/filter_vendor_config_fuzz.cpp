// The content filter's vendor dictionary, read from a property list in
// either form: whatever the dictionary holds, the manager keeps only
// lowercase, trimmed, non-empty whitelist entries and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "extension/filter/content_filter_manager.h"
#include "platform/plist/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::platform::PlistValue value;
  if (krv::platform::plistFromBytes(std::span<const uint8_t>(data, size), &value) != 0) return 0;
  const auto* vendor = value.as<krv::platform::PlistValue::Dictionary>();
  if (vendor == nullptr) return 0;
  krv::netext::FilterConfiguration configuration;
  configuration.vendorConfiguration = *vendor;
  krv::filter::KRVContentFilterManager manager(configuration, [](const std::string&) {});
  if (const auto& apps = manager.whitelistedApps()) {
    for (const std::string& app : *apps) {
      if (app.empty() || app.front() == ' ' || app.back() == ' ') std::abort();
      for (char c : app)
        if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  return 0;
}
