// BatteryMonitor: the battery job of data collection. Every 60 seconds (and
// once more right at start) it reads the charge and the power source
// (KRVBatteryStatistics: the first battery of /sys/class/power_supply, AC
// from an online mains supply; none gives -1 and "External") and hands both
// to the event dispatcher.
//
// Owned by the data collection manager; started and stopped on the main
// queue, where its repeating task ticks.
#pragma once

#include <memory>

#include "reporting/pipeline/event_dispatcher.h"
#include "reporting/pipeline/repeating_task.h"

namespace krv::reporting {

class BatteryMonitor {
 public:
  static constexpr int64_t kBatteryPollingIntervalSeconds = 60;

  explicit BatteryMonitor(std::shared_ptr<EventDispatcher> eventDispatcher);
  // Stops the task.
  ~BatteryMonitor();
  BatteryMonitor(const BatteryMonitor&) = delete;
  BatteryMonitor& operator=(const BatteryMonitor&) = delete;

  void start();
  void stop();
  bool isPolling() const { return batteryPollingTask_ != nullptr; }

 private:
  void poll();

  const std::shared_ptr<EventDispatcher> eventDispatcher_;
  std::unique_ptr<RepeatingTask> batteryPollingTask_;
  // Held weakly by the task's closure: a tick after the monitor is gone does
  // nothing.
  std::shared_ptr<BatteryMonitor*> self_;
};

}  // namespace krv::reporting
