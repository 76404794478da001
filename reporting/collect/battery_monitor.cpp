#include "reporting/collect/battery_monitor.h"

#include <string>

#include "reporting/model/reporting_records.h"
#include "support/logging/logger.h"

namespace krv::reporting {

using support::Logger;

BatteryMonitor::BatteryMonitor(std::shared_ptr<EventDispatcher> eventDispatcher)
    : eventDispatcher_(std::move(eventDispatcher)), self_(std::make_shared<BatteryMonitor*>(this)) {}

BatteryMonitor::~BatteryMonitor() { stop(); }

void BatteryMonitor::start() {
  std::weak_ptr<BatteryMonitor*> weak = self_;
  batteryPollingTask_ = std::make_unique<RepeatingTask>(kBatteryPollingIntervalSeconds, [weak] {
    if (std::shared_ptr<BatteryMonitor*> self = weak.lock()) (*self)->poll();
  });
  batteryPollingTask_->start();
  poll();
}

void BatteryMonitor::stop() {
  if (batteryPollingTask_) batteryPollingTask_->stop();
  batteryPollingTask_.reset();
}

void BatteryMonitor::poll() {
  const KRVBatteryStatistics statistics = KRVBatteryStatistics::getBatteryStatistics();
  if (statistics.batteryPercent == -1) {
    Logger::debug("Battery level now unknown.");
  } else {
    Logger::debug("Battery level now " + std::to_string(statistics.batteryPercent) + "%.");
  }
  eventDispatcher_->setBatteryLevel(statistics.batteryPercent);
  Logger::debug("Battery powerSource now " + statistics.powerSource + ".");
  eventDispatcher_->setBatteryPowerSource(statistics.powerSource);
}

}  // namespace krv::reporting
