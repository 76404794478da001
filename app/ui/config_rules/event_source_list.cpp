#include "app/ui/config_rules/event_source_list.h"

#include <algorithm>

#include "app/model/app_settings.h"
#include "eventlog/event_config.h"
#include "shared/string_utils.h"

namespace krv::app {

namespace {
// "Reserved": a category of the event table that nothing reports in.
constexpr uint32_t kReservedEventCategory = 179;
}  // namespace

std::vector<KRVEventSourceListEntry> KRVEventSourceList::getEventCategoryList() {
  const auto overrides = KRVAppSettings::getEventSourceListOverrides();
  std::vector<KRVEventSourceListEntry> list;
  for (const EventCategoryDefault& entry : kEventCategoryDefaults) {
    const uint32_t category = entry.category;
    if (!evtIsKnownCategory(category)) continue;
    // The table keeps the reserved category with its default and its name,
    // but nothing reports in it: the user is not offered it.
    if (category == kReservedEventCategory) continue;
    const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.eventSourceId == category; });
    if (listed) continue;
    const auto name = KRVStringUtils::stringValueForEventCategory(category, true);
    if (!name) continue;
    bool enabled = entry.defaultEnabled != 0;
    if (overrides) {
      const auto it = overrides->find(std::to_string(category));
      if (it != overrides->end()) enabled = it->second;
    }
    list.push_back({category, *name, enabled});
  }
  return list;
}

}  // namespace krv::app
