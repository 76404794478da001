// Test schedules as the server pushes them: reading never crashes, always
// gives a schedule whose interval is in range, and a schedule read back from
// what it writes is the same schedule.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnostics/checks/schedule/schedule_settings.h"

using krv::diagnostics::ScheduleSettings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ScheduleSettings schedule = ScheduleSettings::getSchedule(text);
  if (schedule.intervalMinutes < 1 || schedule.intervalMinutes > ScheduleSettings::kMaxIntervalMinutes) abort();
  if (schedule.shiftDays.empty() || schedule.shiftDays.size() > 7) abort();
  const auto again = ScheduleSettings::decode(schedule.encode());
  if (!again || !(*again == schedule)) abort();
  (void)schedule.dateIsInScheduledWindow(krv::support::Date{});
  return 0;
}
