// DataCollectionManager: the timed side of data collection. While reporting
// runs it keeps three periodic jobs going on the main queue (the battery
// every 60 seconds, the adapters' byte counts every 30 seconds, the
// completion of a sample every reporting interval) and switches location
// collection on and off as the tunnel connects, the application comes and
// goes and the server's settings change.
//
// Created by the reporting controller with the event dispatcher; it owns the
// location provider, the battery monitor and the repeating tasks. The
// controller calls it on the main queue only; its flags and tasks need no
// lock. The tasks hold the manager weakly, so a tick after it is gone does
// nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "reporting/collect/battery_monitor.h"
#include "reporting/collect/location_provider.h"
#include "reporting/pipeline/event_dispatcher.h"
#include "reporting/pipeline/repeating_task.h"

namespace krv::reporting {

class DataCollectionManager : public std::enable_shared_from_this<DataCollectionManager> {
 public:
  static constexpr int64_t kAdapterByteCountIntervalSeconds = 30;
  // The shortest sample interval: a shorter (or zero) setting is raised to
  // it, since a zero interval would complete samples without pause.
  static constexpr int64_t kMinimumReportingIntervalSeconds = 60;
  // The server settings it follows.
  static constexpr int64_t kSettingLocationReportingEnabled = 24870;
  static constexpr int64_t kSettingLocationAccuracyThreshold = 25884;

  // `locationFacade` is the application's when null.
  static std::shared_ptr<DataCollectionManager> initWithEventDispatcher(
      std::shared_ptr<EventDispatcher> eventDispatcher, std::shared_ptr<LocationManagerFacade> locationFacade = nullptr);
  ~DataCollectionManager();
  DataCollectionManager(const DataCollectionManager&) = delete;
  DataCollectionManager& operator=(const DataCollectionManager&) = delete;

  void start();
  void stop();
  void setAppPresent(bool present);
  void onTessaruConnect();
  // 0 means that every setting may have changed.
  void onDynamicSettingsChanged(int64_t settingId);

  // The sample interval the settings ask for, raised to the minimum.
  static int64_t reportingIntervalSeconds();

  // State, for tests.
  bool isStarted() const { return started_; }
  bool tessaruIsConnected() const { return tessaruIsConnected_; }
  bool appIsPresent() const { return appIsPresent_; }
  const RepeatingTask* sampleReportingTask() const { return sampleReportingTask_.get(); }
  const RepeatingTask* adapterByteCountTask() const { return adapterByteCountTask_.get(); }
  LocationProvider& locationProvider() { return *locationProvider_; }
  BatteryMonitor& batteryMonitor() { return *batteryMonitor_; }

 private:
  DataCollectionManager(std::shared_ptr<EventDispatcher> eventDispatcher,
                        std::shared_ptr<LocationManagerFacade> locationFacade);
  void startSampleReporting(int64_t seconds);

  bool started_ = false;
  bool tessaruIsConnected_ = false;
  bool appIsPresent_ = false;
  const std::shared_ptr<EventDispatcher> eventDispatcher_;
  const std::shared_ptr<LocationProvider> locationProvider_;
  const std::unique_ptr<BatteryMonitor> batteryMonitor_;
  std::unique_ptr<RepeatingTask> adapterByteCountTask_;
  std::unique_ptr<RepeatingTask> sampleReportingTask_;
};

}  // namespace krv::reporting
