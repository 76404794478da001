// Configuration of the event log: the level mask and the set of enabled
// categories that the filters of the event call read, the built-in category
// table with each category's default, the user's overrides from the setting
// "EventCategorySettings" (a JSON object of category number to boolean), and
// the file limits that follow from the level mask.
//
// Owned by the event log. The configuration is built once when the log starts
// and changed afterwards only through the setters of event_call.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct EventLogConfig {
  uint32_t ringSize;       // bytes of the event ring
  uint32_t levelMask;      // level bits that are recorded
  uint32_t categories[8];  // category c is bit c % 32 of word c / 32
};
static_assert(sizeof(EventLogConfig) == 40);

constexpr uint32_t kEvtRingSize = 2 * 1024 * 1024;
constexpr uint32_t kEvtDefaultLevelMask = 7;  // Error, Warning, Info
constexpr uint32_t kEvtFileSizeLimit = 1024 * 1024;
constexpr uint32_t kEvtFileCountNormal = 10;
constexpr uint32_t kEvtFileCountVerbose = 150;  // with Debug or Trace on

// A row of the built-in category table. Flag bit 4 marks a category that the
// application offers in its event-category settings.
struct EventCategoryDefault {
  uint32_t category;
  uint32_t flags;
  uint32_t defaultEnabled;
};
constexpr uint32_t kEvtCategoryFlagOffered = 4;
constexpr size_t kEvtCategoryDefaultCount = 24;
extern const EventCategoryDefault kEventCategoryDefaults[kEvtCategoryDefaultCount];

// Category bit access (categories of 256 and above have no bit).
bool evtConfigCategoryEnabled(const EventLogConfig& config, uint32_t category);
void evtConfigSetCategory(EventLogConfig* config, uint32_t category, bool on);

// Fills the configuration from the defaults and the overrides in `json`
// (`length` bytes; null or empty: none). Text that is not JSON, or JSON that
// is not an object, leaves every category at its default; a member that is
// neither a boolean nor an integer counts as absent.
void evtApplyCategorySettings(EventLogConfig* config, const char* json, size_t length);

// Builds the configuration at start: defaults, then the overrides of the
// global setting "EventCategorySettings". Always 0.
Status evtLoadCategorySettings(EventLogConfig* config);

// Whether the category has a row of the table that the application offers.
bool evtIsKnownCategory(uint32_t category);

// 150 files with Debug (8) or Trace (16) in the mask, else 10; 1 MiB each.
void evtLogLimitsForMask(uint32_t levelMask, uint32_t* fileCount, uint32_t* fileSize);
