#include "reporting/collect/data_collection_manager.h"

#include <chrono>
#include <string>

#include "reporting/model/krv_system_info.h"
#include "shared/settings/datapipe_settings.h"
#include "support/logging/logger.h"

namespace krv::reporting {

using support::Logger;

std::shared_ptr<DataCollectionManager> DataCollectionManager::initWithEventDispatcher(
    std::shared_ptr<EventDispatcher> eventDispatcher, std::shared_ptr<LocationManagerFacade> locationFacade) {
  return std::shared_ptr<DataCollectionManager>(
      new DataCollectionManager(std::move(eventDispatcher), std::move(locationFacade)));
}

DataCollectionManager::DataCollectionManager(std::shared_ptr<EventDispatcher> eventDispatcher,
                                             std::shared_ptr<LocationManagerFacade> locationFacade)
    : eventDispatcher_(eventDispatcher),
      locationProvider_(LocationProvider::create(eventDispatcher, std::move(locationFacade))),
      batteryMonitor_(std::make_unique<BatteryMonitor>(eventDispatcher)) {}

DataCollectionManager::~DataCollectionManager() { stop(); }

int64_t DataCollectionManager::reportingIntervalSeconds() {
  const int64_t seconds = static_cast<int64_t>(KRVDatapipeSettings::getReportingInterval());
  return seconds < kMinimumReportingIntervalSeconds ? kMinimumReportingIntervalSeconds : seconds;
}

void DataCollectionManager::start() {
  batteryMonitor_->start();
  std::weak_ptr<DataCollectionManager> weak = weak_from_this();
  adapterByteCountTask_ = std::make_unique<RepeatingTask>(kAdapterByteCountIntervalSeconds, [weak] {
    if (std::shared_ptr<DataCollectionManager> self = weak.lock()) self->eventDispatcher_->updateAdapterByteCounts();
  });
  adapterByteCountTask_->start();
  startSampleReporting(reportingIntervalSeconds());
  if (tessaruIsConnected_ && appIsPresent_ && KRVDatapipeSettings::locationReportingEnabled()) {
    locationProvider_->start();
  }
  started_ = true;
}

void DataCollectionManager::startSampleReporting(int64_t seconds) {
  Logger::debug("Starting sample collection at interval " + std::to_string(seconds) + " seconds.");
  std::weak_ptr<DataCollectionManager> weak = weak_from_this();
  sampleReportingTask_ = std::make_unique<RepeatingTask>(seconds, [weak] {
    std::shared_ptr<DataCollectionManager> self = weak.lock();
    if (!self) return;
    self->eventDispatcher_->setDeviceName(KRVSystemInfo::deviceName());
    self->eventDispatcher_->completeSample();
  });
  sampleReportingTask_->start();
}

void DataCollectionManager::stop() {
  started_ = false;
  locationProvider_->stop();
  batteryMonitor_->stop();
  if (adapterByteCountTask_) adapterByteCountTask_->stop();
  adapterByteCountTask_.reset();
  if (sampleReportingTask_) sampleReportingTask_->stop();
  sampleReportingTask_.reset();
}

void DataCollectionManager::setAppPresent(bool present) {
  appIsPresent_ = present;
  if (!started_) return;
  if (tessaruIsConnected_ && present && KRVDatapipeSettings::locationReportingEnabled()) {
    locationProvider_->start();
  } else {
    locationProvider_->stop();
  }
}

void DataCollectionManager::onTessaruConnect() {
  tessaruIsConnected_ = true;
  if (!started_) return;
  if (appIsPresent_ && KRVDatapipeSettings::locationReportingEnabled()) {
    locationProvider_->start();
  } else {
    eventDispatcher_->setLocationCollectionEnabled(false, 0);
  }
}

void DataCollectionManager::onDynamicSettingsChanged(int64_t settingId) {
  if (!started_) return;
  if (tessaruIsConnected_ && (settingId == 0 || settingId == kSettingLocationReportingEnabled)) {
    if (appIsPresent_ && KRVDatapipeSettings::locationReportingEnabled()) {
      locationProvider_->start();
    } else {
      locationProvider_->stop();
    }
  }
  if (settingId == 0 || settingId == kSettingLocationAccuracyThreshold) locationProvider_->refreshAccuracyThreshold();
  const int64_t seconds = reportingIntervalSeconds();
  if (sampleReportingTask_ && sampleReportingTask_->interval() == std::chrono::seconds(seconds)) return;
  if (sampleReportingTask_) sampleReportingTask_->stop();
  sampleReportingTask_.reset();
  startSampleReporting(seconds);
}

}  // namespace krv::reporting
