// The location provider on a fake facade, a manual main queue and virtual
// time: the filter of each fix (freshness, rounded accuracy, zero
// coordinates, duplicates), the unknown location after 61 s, the
// authorization rules, and the watchdog that restarts the updates when no
// call-back comes for 60 s. Also the reading of the application's location
// records.
#include <gtest/gtest.h>

#include "extension/xpc/interface/xpc_values.h"
#include "localization/localizations.h"
#include "reporting/collect/location_provider.h"
#include "shared/settings/datapipe_settings.h"
#include "support/logging/error_message.h"
#include "tests/reporting/collect/collection_fixture.h"

namespace krv::reporting {
namespace {

using support::Date;
using support::ErrorMessage;

platform::xpc::Value record(double latitude, double longitude, double accuracy, Date time) {
  return locationToXpcValue(XpcLocation{latitude, longitude, 400, accuracy, 10, time.timeIntervalSinceReferenceDate});
}

class LocationProviderTest : public testing_support::CollectionFixture {
 protected:
  LocationProviderTest() { provider_ = LocationProvider::create(dispatcher_, facade_); }
  ~LocationProviderTest() override {
    provider_->stop();
    queues_.pump();
    provider_.reset();
    dispatcher_.reset();
    queues_.pump();
  }
  Date now() { return Date::now(); }
  void advance(uint64_t ms) { queues_.advanceAndPump(clock_.clock(), ms, 500); }
  void deliver(const platform::xpc::Value& locations) {
    provider_->onLocationChange(locations);
    queues_.pump();
  }
  size_t unknownCalls() {
    size_t n = 0;
    for (const auto& call : recorder_->callsOf("location")) n += call.location->locationIsCurrent ? 0 : 1;
    return n;
  }

  std::shared_ptr<LocationProvider> provider_;
};

TEST_F(LocationProviderTest, EachFixIsFilteredOnce) {
  const struct {
    const char* name;
    double ageSeconds;
    double latitude;
    double longitude;
    double accuracy;
    const char* outcome;
  } cases[] = {
      {"11 s old", 11, 47.5, 8.5, 10, "stale"},
      {"11 s ahead", -11, 47.5, 8.5, 10, "stale"},
      {"9 s old", 9, 47.5, 8.5, 10, "reported"},
      {"100.004 m rounds to 100.00", 0, 47.5, 8.5, 100.004, "reported"},
      {"100.006 m rounds to 100.01", 0, 47.5, 8.5, 100.006, "inaccurate"},
      {"negative accuracy", 0, 47.5, 8.5, -1, "inaccurate"},
      {"latitude 0", 0, 0, 8.5, 10, "inaccurate"},
      {"longitude 0", 0, 47.5, 0, 10, "inaccurate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = LocationProvider::create(dispatcher_, facade_);
    provider->onLocationChange(platform::xpc::Value::array(
        {record(c.latitude, c.longitude, c.accuracy, Date{now().timeIntervalSinceReferenceDate - c.ageSeconds})}));
    queues_.pump();
    // The fix that logs the statistics counts in the new period.
    const LocationProvider::LocationStats& stats = provider->stats();
    EXPECT_EQ(stats.events, 0);
    EXPECT_EQ(stats.reported, std::string(c.outcome) == "reported" ? 1 : 0);
    EXPECT_EQ(stats.discardedStale, std::string(c.outcome) == "stale" ? 1 : 0);
    EXPECT_EQ(stats.discardedInaccurate, std::string(c.outcome) == "inaccurate" ? 1 : 0);
    const auto sample = log_.identifiers().back();
    EXPECT_EQ(sample.number, static_cast<int32_t>(ErrorMessage::EV_DATAPIPE_LOCATION_SAMPLE));
    ASSERT_FALSE(sample.arguments.empty());
    EXPECT_EQ(sample.arguments[0], c.outcome);
  }
  EXPECT_TRUE(KRVDatapipeSettings::locationLastUpdate());
}

TEST_F(LocationProviderTest, DuplicatesAlternateAndAnOldFixMakesTheLocationUnknown) {
  dispatcher_->setLocationCollectionEnabled(true, 3);
  deliver(platform::xpc::Value::array({record(47.5, 8.5, 10, now())}));
  deliver(platform::xpc::Value::array({record(47.5, 8.5, 10, now())}));
  deliver(platform::xpc::Value::array({record(47.5, 8.5, 10, now())}));
  EXPECT_EQ(provider_->stats().reported, 2);
  EXPECT_EQ(provider_->stats().discardedStale, 1);
  EXPECT_EQ(provider_->stats().callbacks, 2);  // the first fix opened a new statistics period
  const size_t before = unknownCalls();
  advance(30000);
  deliver(platform::xpc::Value::array({record(47.5, 8.5, 500, now())}));
  EXPECT_EQ(unknownCalls(), before);
  advance(31000);
  deliver(platform::xpc::Value::array({record(47.5, 8.5, 500, now())}));
  EXPECT_EQ(unknownCalls(), before + 1);
  // Damaged records are skipped; the call-back still counts.
  deliver(platform::xpc::Value::array({platform::xpc::Value::object(), "text", record(47.6, 8.5, 10, now())}));
  EXPECT_EQ(provider_->stats().reported, 1);  // in the period the 61 s fix opened
  EXPECT_EQ(provider_->stats().discardedInaccurate, 1);
  EXPECT_EQ(provider_->stats().events, 1);
}

TEST_F(LocationProviderTest, AuthorizationDecidesCollection) {
  EXPECT_EQ(LocationProvider::authorizationStatusName(4), "4");
  EXPECT_EQ(LocationProvider::authorizationStatusText(4), "4");
  EXPECT_EQ(LocationProvider::authorizationStatusName(3), "authorizedAlways");

  provider_->stop();  // without a start: nothing
  queues_.pump();
  EXPECT_TRUE(facade_->requests().empty());

  facade_->setStatus(4);
  provider_->start();
  provider_->start();
  queues_.pump();
  EXPECT_TRUE(provider_->isStarted());
  EXPECT_FALSE(provider_->isCollecting());
  EXPECT_EQ(facade_->count("delegate"), 1u);
  EXPECT_EQ(facade_->count("distance 2"), 1u);
  EXPECT_EQ(KRVDatapipeSettings::localizedLocationStatus(), "4");

  provider_->onPermissionChange(3);
  queues_.pump();
  EXPECT_TRUE(provider_->isCollecting());
  EXPECT_EQ(facade_->count("start"), 1u);
  EXPECT_EQ(KRVDatapipeSettings::localizedLocationStatus(), Localizations::LocationEnabled());

  provider_->onPermissionChange(2);
  queues_.pump();
  EXPECT_FALSE(provider_->isCollecting());
  EXPECT_EQ(KRVDatapipeSettings::localizedLocationStatus(), Localizations::LocationDisallowed());

  provider_->stop();
  queues_.pump();
  EXPECT_FALSE(provider_->isStarted());
  EXPECT_EQ(KRVDatapipeSettings::localizedLocationStatus(), Localizations::LocationDisabled());
  dispatcher_->syncOnQueue([] {});
}

TEST_F(LocationProviderTest, AnEarlierAuthorizationStartsCollectionAtStart) {
  facade_->setStatus(3);
  provider_->start();
  queues_.pump();
  EXPECT_TRUE(provider_->isCollecting());
  EXPECT_EQ(provider_->lastAuthorizationStatus(), 3);
  provider_->stop();
  queues_.pump();
  facade_->setStatus(4);  // the application now says otherwise; 3 was seen first
  provider_->start();
  queues_.pump();
  EXPECT_TRUE(provider_->isCollecting());
}

TEST_F(LocationProviderTest, WithoutCallBacksTheUpdatesRestartEveryMinute) {
  facade_->setStatus(3);
  provider_->start();
  queues_.pump();
  facade_->clear();
  facade_->setLast(PlatformLocation{47.5, 8.5, 10, now()});
  advance(59000);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_LOCATION_CALLBACKS_NOT_RECEIVED), 0u);
  advance(1000);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_LOCATION_CALLBACKS_NOT_RECEIVED), 1u);
  EXPECT_EQ(facade_->count("stop"), 1u);
  EXPECT_EQ(facade_->count("start"), 1u);
  facade_->setLast(PlatformLocation{47.5, 8.5, 10, now()});
  advance(2000);  // the look at the last known location
  EXPECT_EQ(provider_->stats().reported, 1);
  advance(60000);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_LOCATION_CALLBACKS_NOT_RECEIVED), 2u);
  // The first call-back ends the restarts.
  provider_->onLocationChange(platform::xpc::Value::array());
  advance(60000);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_LOCATION_CALLBACKS_NOT_RECEIVED), 2u);
  const std::vector<std::string> texts = log_.texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
    return text.rfind("Location status: Permissions [Tessaru: authorizedAlways, Global: Allowed]", 0) == 0;
  }));
}

TEST_F(LocationProviderTest, OnlyTheUnknownLocationErrorChangesTheState) {
  dispatcher_->setLocationCollectionEnabled(true, 3);
  queues_.pump();
  const size_t before = unknownCalls();
  provider_->onError(locationErrorToXpcValue("com.korvalis.Tessaru.ErrorDomain", 4, "The location is not available."));
  queues_.pump();
  EXPECT_EQ(unknownCalls(), before);
  provider_->onError(locationErrorToXpcValue(kLocationErrorDomain, 0, "unknown"));
  queues_.pump();
  EXPECT_EQ(unknownCalls(), before + 1);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_LOCATION_ERROR), 2u);
}

TEST(LocationRecordsTest, OnlyCompleteFiniteRecordsAreRead) {
  const XpcLocation fix{47.5, 8.5, 400, 12.5, 3, 800000000};
  const auto read = locationsFromXpcValue(locationsToXpcValue({fix, fix}));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].latitude, 47.5);
  EXPECT_EQ(read[0].horizontalAccuracy, 12.5);
  EXPECT_EQ(read[0].timestamp.timeIntervalSinceReferenceDate, 800000000);
  platform::xpc::Value partial = locationToXpcValue(fix);
  partial.erase("timestamp");
  platform::xpc::Value text = locationToXpcValue(fix);
  text["latitude"] = "47.5";
  EXPECT_TRUE(locationsFromXpcValue(platform::xpc::Value::array({partial, text, 5})).empty());
  EXPECT_TRUE(locationsFromXpcValue(locationToXpcValue(fix)).empty());  // not an array
  const LocationError error = locationErrorFromXpcValue(platform::xpc::Value::array({1}));
  EXPECT_EQ(error.code, -1);
  EXPECT_TRUE(error.domain.empty());
}

}  // namespace
}  // namespace krv::reporting
