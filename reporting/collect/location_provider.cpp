#include "reporting/collect/location_provider.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "extension/xpc/app_requests.h"
#include "extension/xpc/interface/xpc_values.h"
#include "localization/localizations.h"
#include "shared/settings/datapipe_settings.h"
#include "support/logging/logger.h"
#include "support/text/decimal_round.h"

namespace krv::reporting {

using support::Date;
using support::ErrorMessage;
using support::Logger;

// --- the application's location records ---------------------------------------------------------

std::optional<PlatformLocation> locationFromXpcValue(const platform::xpc::Value& value) {
  const std::optional<XpcLocation> fix = xpcValueToLocation(value);
  if (!fix) return std::nullopt;
  return PlatformLocation{fix->latitude, fix->longitude, fix->horizontalAccuracy, Date{fix->timestamp}};
}

std::vector<PlatformLocation> locationsFromXpcValue(const platform::xpc::Value& value) {
  std::vector<PlatformLocation> out;
  if (!value.is_array()) return out;
  for (const platform::xpc::Value& entry : value) {
    if (std::optional<PlatformLocation> fix = locationFromXpcValue(entry)) out.push_back(*fix);
  }
  return out;
}

LocationError locationErrorFromXpcValue(const platform::xpc::Value& value) {
  LocationError error;
  if (!value.is_object()) return error;
  if (const auto it = value.find("domain"); it != value.end() && it->is_string()) error.domain = it->get<std::string>();
  if (const auto it = value.find("code"); it != value.end() && it->is_number_integer()) error.code = it->get<int64_t>();
  if (const auto it = value.find("description"); it != value.end() && it->is_string()) {
    error.description = it->get<std::string>();
  }
  return error;
}

namespace {

class ApplicationLocationFacade final : public LocationManagerFacade {
 public:
  void setDelegate(std::weak_ptr<XpcLocationDelegate> delegate) override {
    KRVLocationManager::setDelegate(std::move(delegate));
  }
  void setDistanceFilter(double metres) override { KRVLocationManager::setDistanceFilter(metres); }
  void requestAuthorization() override { KRVLocationManager::requestAuthorization(); }
  int32_t getAuthorizationStatus() override { return KRVLocationManager::getAuthorizationStatus(); }
  void startUpdatingLocation() override { KRVLocationManager::startUpdatingLocation(); }
  void stopUpdatingLocation() override { KRVLocationManager::stopUpdatingLocation(); }
  std::optional<PlatformLocation> getLastLocation() override {
    const std::optional<platform::xpc::Value> record = KRVLocationManager::getLastLocation();
    return record ? locationFromXpcValue(*record) : std::nullopt;
  }
};

dispatch::QueuePtr mainQueue() {
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  return d ? d->mainQueue() : nullptr;
}

DatapipeTime wholeSeconds(Date date) {
  return DatapipeTime(std::chrono::seconds(static_cast<int64_t>(std::floor(date.timeIntervalSince1970()))));
}

double secondsBetween(Date later, Date earlier) {
  return later.timeIntervalSinceReferenceDate - earlier.timeIntervalSinceReferenceDate;
}

Date plusSeconds(Date date, double seconds) { return Date{date.timeIntervalSinceReferenceDate + seconds}; }

}  // namespace

std::shared_ptr<LocationManagerFacade> makeApplicationLocationFacade() {
  return std::make_shared<ApplicationLocationFacade>();
}

// --- the provider ------------------------------------------------------------------------------------

std::shared_ptr<LocationProvider> LocationProvider::create(std::shared_ptr<EventDispatcher> eventDispatcher,
                                                           std::shared_ptr<LocationManagerFacade> facade) {
  if (!facade) facade = makeApplicationLocationFacade();
  return std::shared_ptr<LocationProvider>(new LocationProvider(std::move(eventDispatcher), std::move(facade)));
}

LocationProvider::LocationProvider(std::shared_ptr<EventDispatcher> eventDispatcher,
                                   std::shared_ptr<LocationManagerFacade> facade)
    : locationManager_(std::move(facade)), eventDispatcher_(std::move(eventDispatcher)) {
  const Date now = Date::now();
  lastReportedLocationTimestamp_ = now;
  nextLocationLogStatsTimestamp_ = now;
  nextLocationLogVerboseTimestamp_ = now;
}

std::string LocationProvider::authorizationStatusName(int32_t status) {
  switch (status) {
    case 0:
      return "notDetermined";
    case 1:
      return "restricted";
    case 2:
      return "denied";
    case 3:
      return "authorizedAlways";
    default:
      return std::to_string(status);
  }
}

std::string LocationProvider::authorizationStatusText(int32_t status) {
  switch (status) {
    case 0:
    case 1:
    case 2:
      return Localizations::LocationDisallowed();
    case 3:
      return Localizations::LocationEnabled();
    default:
      return std::to_string(status);
  }
}

void LocationProvider::refreshAccuracyThreshold() {
  const std::optional<uint32_t> threshold = KRVDatapipeSettings::getLocationAccuracyThreshold();
  accuracyThreshold_ = threshold ? static_cast<int64_t>(*threshold) : kDefaultAccuracyThreshold;
}

void LocationProvider::onMain(std::function<void(LocationProvider&)> work) {
  dispatch::QueuePtr main = mainQueue();
  if (!main) return;
  (void)main->async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void LocationProvider::start() {
  onMain([](LocationProvider& self) { self.startOnMain(); });
}

void LocationProvider::stop() {
  onMain([](LocationProvider& self) { self.stopOnMain(); });
}

void LocationProvider::startOnMain() {
  if (isStarted_) return;
  refreshAccuracyThreshold();
  isStarted_ = true;
  locationManager_->setDelegate(weak_from_this());
  locationManager_->setDistanceFilter(kDistanceFilterMetres);
  Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_PROVIDER_STARTING);
  checkAuthorization();
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  if (!dispatcher) return;
  const Date startTime = Date::now();
  std::weak_ptr<LocationProvider> weak = weak_from_this();
  statusTimer_ = dispatcher->createTimer(dispatcher->globalQueue(), 0, kStatusTimerPeriodMs, [weak, startTime] {
    if (std::shared_ptr<LocationProvider> self = weak.lock()) self->statusTick(startTime);
  });
}

void LocationProvider::stopOnMain() {
  if (!isStarted_) return;
  isStarted_ = false;
  callbackReceived_.store(false);
  Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_PROVIDER_STOPPING);
  stopCollecting(Localizations::LocationDisabled());
  if (statusTimer_) {
    statusTimer_->cancel();
    statusTimer_.reset();
  }
}

void LocationProvider::checkAuthorization() {
  const int32_t status = locationManager_->getAuthorizationStatus();
  if (status != 0) applicationAnswered_.store(true);
  if (lastAuthorizationStatus_ == 0) lastAuthorizationStatus_ = status;
  KRVDatapipeSettings::setLocalizedLocationStatus(authorizationStatusText(status));
  Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_AUTH_CHANGE, status, authorizationStatusName(status));
  locationManager_->requestAuthorization();
  if (status == 3 || lastAuthorizationStatus_ == 3) {
    startCollecting();
  } else {
    eventDispatcher_->setLocationCollectionEnabled(false, status);
  }
}

void LocationProvider::startCollecting() {
  if (isCollecting_) return;
  Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_STARTING);
  KRVDatapipeSettings::setLocalizedLocationStatus(Localizations::LocationEnabled());
  eventDispatcher_->setLocationCollectionEnabled(true, locationManager_->getAuthorizationStatus());
  locationManager_->startUpdatingLocation();
  isCollecting_ = true;
}

void LocationProvider::stopCollecting(const std::string& statusText) {
  if (isCollecting_) Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_STOPPING);
  KRVDatapipeSettings::setLocalizedLocationStatus(statusText);
  locationManager_->stopUpdatingLocation();
  eventDispatcher_->setLocationCollectionEnabled(false, locationManager_->getAuthorizationStatus());
  isCollecting_ = false;
}

// --- delegate -------------------------------------------------------------------------------------------

void LocationProvider::onLocationChange(const platform::xpc::Value& locations) {
  callbackReceived_.store(true);
  std::vector<PlatformLocation> fixes = locationsFromXpcValue(locations);
  onMain([fixes = std::move(fixes)](LocationProvider& self) {
    ++self.locStats_.callbacks;
    for (const PlatformLocation& fix : fixes) self.processLocation(fix);
  });
}

void LocationProvider::onPermissionChange(int32_t status) {
  applicationAnswered_.store(true);
  Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_AUTH_CHANGE, status, authorizationStatusName(status),
                authorizationStatusText(status));
  onMain([status](LocationProvider& self) {
    self.lastAuthorizationStatus_ = status;
    if (status == 3) {
      if (self.isStarted_ && !self.isCollecting_) self.startCollecting();
    } else if (self.isStarted_) {
      self.stopCollecting(Localizations::LocationDisallowed());
    }
  });
}

void LocationProvider::onError(const platform::xpc::Value& value) {
  const LocationError error = locationErrorFromXpcValue(value);
  Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_ERROR, error.description);
  if (error.domain == kLocationErrorDomain && error.code == 0) eventDispatcher_->setLocationUnknown();
}

// --- filtering ------------------------------------------------------------------------------------------

void LocationProvider::processLocation(const PlatformLocation& location) {
  ++locStats_.events;
  const Date now = Date::now();
  if (now >= nextLocationLogStatsTimestamp_) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_STATS, locStats_.events, locStats_.callbacks, locStats_.reported,
                  locStats_.discardedInaccurate, locStats_.discardedStale);
    locStats_ = LocationStats{};
    KRVDatapipeSettings::setLocationLastUpdate(wholeSeconds(now));
    nextLocationLogStatsTimestamp_ = plusSeconds(now, kStatsIntervalSeconds);
  }
  const char* outcome = "reported";
  const double age = secondsBetween(now, location.timestamp);
  if (!(std::fabs(age) <= kFreshnessSeconds)) {
    ++locStats_.discardedStale;
    outcome = "stale";
  } else {
    const double accuracy = support::decimalRound(location.horizontalAccuracy, 2);
    const bool inaccurate = accuracy < 0 || accuracy > static_cast<double>(accuracyThreshold_) ||
                            location.longitude == 0 || location.latitude == 0;
    if (inaccurate) {
      if (secondsBetween(now, lastReportedLocationTimestamp_) > kUnknownAfterSeconds) {
        eventDispatcher_->setLocationUnknown();
      }
      ++locStats_.discardedInaccurate;
      outcome = "inaccurate";
    } else if (lastReportedLoc_ && lastReportedLoc_->longitude == location.longitude &&
               lastReportedLoc_->latitude == location.latitude) {
      ++locStats_.discardedStale;
      lastReportedLoc_.reset();
      outcome = "stale";
    } else {
      eventDispatcher_->setLocation(location);
      lastReportedLocationTimestamp_ = location.timestamp;
      ++locStats_.reported;
      lastReportedLoc_ = location;
    }
  }
  if (now >= nextLocationLogVerboseTimestamp_) {
    Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_SAMPLE, outcome, location.timestamp,
                  location.horizontalAccuracy);
    nextLocationLogVerboseTimestamp_ = plusSeconds(now, kSampleLogIntervalSeconds);
  }
}

// --- watchdog --------------------------------------------------------------------------------------------

void LocationProvider::statusTick(Date startTime) {
  // The facade waits for the application (bounded): asked here, on the
  // timer's queue, and the verdict taken on the main queue.
  const int32_t status = locationManager_->getAuthorizationStatus();
  if (status != 0) applicationAnswered_.store(true);
  std::optional<PlatformLocation> lastCached = locationManager_->getLastLocation();
  onMain([status, lastCached, startTime](LocationProvider& self) {
    if (!self.isStarted_) return;
    self.logStatus(status, lastCached);
    if (!self.callbackReceived_.load() &&
        Date::now() >= plusSeconds(startTime, kCallbackWatchdogSeconds)) {
      Logger::debug(ErrorMessage::EV_DATAPIPE_LOCATION_CALLBACKS_NOT_RECEIVED);
      self.restartLocationUpdates();
    }
  });
}

void LocationProvider::logStatus(int32_t status, const std::optional<PlatformLocation>& lastCached) {
  Logger::debug("Location status: Permissions [Tessaru: " + authorizationStatusName(status) +
                ", Global: " + (applicationAnswered_.load() ? "Allowed" : "Off") + "], lastCached " +
                (lastCached ? support::describing(lastCached->timestamp) : std::string("nil")) + ", lastReported " +
                support::describing(lastReportedLocationTimestamp_));
}

void LocationProvider::restartLocationUpdates() {
  if (!isStarted_) return;
  locationManager_->stopUpdatingLocation();
  locationManager_->startUpdatingLocation();
  dispatch::QueuePtr main = mainQueue();
  if (!main) return;
  std::weak_ptr<LocationProvider> weak = weak_from_this();
  (void)main->after(kRestartLookDelayMs, [weak] {
    std::shared_ptr<LocationProvider> self = weak.lock();
    if (!self || !self->isStarted_) return;
    if (std::optional<PlatformLocation> last = self->locationManager_->getLastLocation()) {
      self->processLocation(*last);
    }
  });
}

}  // namespace krv::reporting
