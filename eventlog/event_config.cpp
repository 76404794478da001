#include "eventlog/event_config.h"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "eventlog/event_record.h"
#include "config/config_store.h"
#include "base/text/secure_string.h"

const EventCategoryDefault kEventCategoryDefaults[kEvtCategoryDefaultCount] = {
    {1, 63, 1},   {162, 39, 1}, {163, 38, 1}, {164, 63, 1}, {166, 39, 1}, {167, 63, 1},
    {169, 63, 1}, {170, 63, 1}, {171, 63, 1}, {172, 63, 1}, {172, 39, 1}, {173, 39, 1},
    {179, 63, 1}, {183, 39, 1}, {187, 39, 1}, {188, 63, 1}, {192, 39, 1}, {199, 39, 1},
    {220, 38, 1}, {221, 39, 1}, {222, 39, 0}, {223, 47, 1}, {224, 39, 1}, {226, 38, 0},
};

bool evtConfigCategoryEnabled(const EventLogConfig& config, uint32_t category) {
  if (category >= 256) return false;
  return (config.categories[category / 32] >> (category % 32)) & 1u;
}

void evtConfigSetCategory(EventLogConfig* config, uint32_t category, bool on) {
  if (!config || category >= 256) return;
  const uint32_t bit = 1u << (category % 32);
  if (on) {
    config->categories[category / 32] |= bit;
  } else {
    config->categories[category / 32] &= ~bit;
  }
}

void evtApplyCategorySettings(EventLogConfig* config, const char* json, size_t length) {
  if (!config) return;
  config->ringSize = kEvtRingSize;
  config->levelMask = kEvtDefaultLevelMask;
  std::memset(config->categories, 0, sizeof config->categories);

  nlohmann::json overrides;
  if (json && length > 0) {
    overrides = nlohmann::json::parse(json, json + length, nullptr, /*allow_exceptions=*/false);
    if (overrides.is_discarded() || !overrides.is_object()) overrides = nlohmann::json();
  }
  for (const EventCategoryDefault& row : kEventCategoryDefaults) {
    if (row.category >= kEvtCategoryLimit) continue;
    bool on = row.defaultEnabled != 0;
    if (overrides.is_object()) {
      const auto member = overrides.find(std::to_string(row.category));
      if (member != overrides.end()) {
        if (member->is_boolean()) {
          on = member->get<bool>();
        } else if (member->is_number_integer()) {  // signed and unsigned integers, not floats
          on = member->is_number_unsigned() ? member->get<uint64_t>() != 0 : member->get<int64_t>() != 0;
        }
      }
    }
    evtConfigSetCategory(config, row.category, on);
  }
}

Status evtLoadCategorySettings(EventLogConfig* config) {
  SecureString text;
  if (failed(krv::configGetUtf8String(text, "EventCategorySettings", nullptr, krv::ConfigScope::Global))) {
    evtApplyCategorySettings(config, nullptr, 0);  // absent or unreadable: the defaults
  } else {
    evtApplyCategorySettings(config, text.c_str(), text.size());
  }
  return kStatusSuccess;
}

bool evtIsKnownCategory(uint32_t category) {
  for (const EventCategoryDefault& row : kEventCategoryDefaults) {
    if (row.category == category && (row.flags & kEvtCategoryFlagOffered)) return true;
  }
  return false;
}

void evtLogLimitsForMask(uint32_t levelMask, uint32_t* fileCount, uint32_t* fileSize) {
  if (fileCount) {
    *fileCount = (levelMask & (kEvtLevelDebug | kEvtLevelTrace)) ? kEvtFileCountVerbose : kEvtFileCountNormal;
  }
  if (fileSize) *fileSize = kEvtFileSizeLimit;
}
