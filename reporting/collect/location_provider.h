// LocationProvider: collects the device's location for the analytics
// samples while data collection runs. The extension has no location service
// of its own: the location facade forwards every request to the application
// over the local service, and the application's call-backs come back through
// the same service as the three delegate operations. The provider asks for
// authorization, starts and stops the updates, filters what it receives
// (freshness, accuracy, duplicates), hands accepted fixes to the event
// dispatcher, publishes the location status for the application, restarts
// the updates when no call-back ever comes, and logs statistics.
//
// Owned by the data collection manager. Its state is touched on the main
// queue only: start and stop run there, and the delegate operations (which
// arrive on the service's queue) and the status timer's verdict are posted
// there; `callbackReceived` is the one field read elsewhere.
//
// Location records from the application are outside input: they are read by
// locationsFromXpcValue and locationErrorFromXpcValue, which keep only
// well-formed entries (fuzz target location_dictionary).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/xpc/xpc_service.h"
#include "platform/dispatch/dispatch.h"
#include "reporting/pipeline/event_dispatcher.h"
#include "support/text/date.h"

namespace krv::reporting {

// The location facade as the provider uses it (KRVLocationManager of the
// extension's local service in production; a double in tests).
class LocationManagerFacade {
 public:
  virtual ~LocationManagerFacade() = default;
  virtual void setDelegate(std::weak_ptr<XpcLocationDelegate> delegate) = 0;
  virtual void setDistanceFilter(double metres) = 0;
  virtual void requestAuthorization() = 0;
  // 0 when the application does not answer.
  virtual int32_t getAuthorizationStatus() = 0;
  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
  virtual std::optional<PlatformLocation> getLastLocation() = 0;
};

// The facade over the application, through KRVLocationManager.
std::shared_ptr<LocationManagerFacade> makeApplicationLocationFacade();

// The fixes of an "OnLocationUpdate:" argument (an array of location
// records); entries that are not complete, finite records are skipped, and
// anything that is not an array gives none.
std::vector<PlatformLocation> locationsFromXpcValue(const platform::xpc::Value& value);
// One location record; nothing unless every field is a finite number.
std::optional<PlatformLocation> locationFromXpcValue(const platform::xpc::Value& value);
// The error of an "OnLocationError:" argument.
struct LocationError {
  std::string domain;
  int64_t code = -1;
  std::string description;
};
LocationError locationErrorFromXpcValue(const platform::xpc::Value& value);
// The platform's location error domain; code 0 there means "location unknown".
inline constexpr char kLocationErrorDomain[] = "kCLErrorDomain";

class LocationProvider : public XpcLocationDelegate, public std::enable_shared_from_this<LocationProvider> {
 public:
  static constexpr double kDistanceFilterMetres = 2.0;
  static constexpr uint64_t kStatusTimerPeriodMs = 60000;
  static constexpr double kCallbackWatchdogSeconds = 60;
  static constexpr uint64_t kRestartLookDelayMs = 2000;
  static constexpr double kFreshnessSeconds = 10;
  static constexpr int64_t kDefaultAccuracyThreshold = 100;
  static constexpr double kUnknownAfterSeconds = 60;
  static constexpr double kStatsIntervalSeconds = 60;
  static constexpr double kSampleLogIntervalSeconds = 5;

  struct LocationStats {
    int64_t events = 0;
    int64_t callbacks = 0;
    int64_t discardedInaccurate = 0;
    int64_t discardedStale = 0;
    int64_t reported = 0;
  };

  // A provider over `facade` (the application's when null).
  static std::shared_ptr<LocationProvider> create(std::shared_ptr<EventDispatcher> eventDispatcher,
                                                  std::shared_ptr<LocationManagerFacade> facade = nullptr);

  // The server's accuracy threshold, or 100 metres.
  void refreshAccuracyThreshold();
  // Both queue their work on the main queue and return at once.
  void start();
  void stop();

  // --- XpcLocationDelegate (the service's queue) ---
  void onLocationChange(const platform::xpc::Value& locations) override;
  void onPermissionChange(int32_t status) override;
  void onError(const platform::xpc::Value& error) override;

  // The name and status text of an authorization status.
  static std::string authorizationStatusName(int32_t status);
  static std::string authorizationStatusText(int32_t status);

  // State, for tests (read on the main queue).
  bool isStarted() const { return isStarted_; }
  bool isCollecting() const { return isCollecting_; }
  int32_t lastAuthorizationStatus() const { return lastAuthorizationStatus_; }
  const LocationStats& stats() const { return locStats_; }
  int64_t accuracyThreshold() const { return accuracyThreshold_; }

 private:
  LocationProvider(std::shared_ptr<EventDispatcher> eventDispatcher, std::shared_ptr<LocationManagerFacade> facade);

  void startOnMain();
  void stopOnMain();
  void checkAuthorization();
  void startCollecting();
  void stopCollecting(const std::string& statusText);
  void processLocation(const PlatformLocation& location);
  void restartLocationUpdates();
  // The timer's tick: the facade is asked off the main queue, the verdict
  // taken on it.
  void statusTick(support::Date startTime);
  void logStatus(int32_t status, const std::optional<PlatformLocation>& lastCached);
  void onMain(std::function<void(LocationProvider&)> work);

  const std::shared_ptr<LocationManagerFacade> locationManager_;
  const std::shared_ptr<EventDispatcher> eventDispatcher_;
  bool isStarted_ = false;
  bool isCollecting_ = false;
  int32_t lastAuthorizationStatus_ = 0;
  support::Date lastReportedLocationTimestamp_;
  support::Date nextLocationLogStatsTimestamp_;
  support::Date nextLocationLogVerboseTimestamp_;
  LocationStats locStats_;
  std::unique_ptr<dispatch::Timer> statusTimer_;
  std::atomic<bool> callbackReceived_{false};
  // Whether the application has ever answered a status: the stand-in of the
  // platform's "location services enabled" switch in the status line.
  std::atomic<bool> applicationAnswered_{false};
  std::optional<PlatformLocation> lastReportedLoc_;
  int64_t accuracyThreshold_ = kDefaultAccuracyThreshold;
};

}  // namespace krv::reporting
