// Qt Positioning's source without a location service: an unknown plugin
// gives the restricted status and nothing is reported.
#include "app/location/qtpositioning/qt_location_source.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace qt_location_source_test {

class RecordingDelegate final : public krv::app::LocationSourceDelegate {
 public:
  void didUpdateLocations(const std::vector<krv::XpcLocation>& l) override { updates += static_cast<int>(l.size()); }
  void didChangeAuthorization() override { ++changes; }
  void didFailWithError(const std::string&, int64_t, const std::string&) override { ++errors; }
  int updates = 0, changes = 0, errors = 0;
};

TEST(QtLocationSourceTest, WithoutItsPluginTheStatusIsRestrictedAndNothingIsReported) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  RecordingDelegate delegate;
  const auto source = krv::app::makeQtLocationSource("krv-no-such-positioning-plugin");
  source->setDelegate(&delegate);
  EXPECT_EQ(source->authorizationStatus(), krv::app::kLocationRestricted);
  source->requestAlwaysAuthorization();
  source->setDistanceFilter(10);
  source->startUpdatingLocation();
  QCoreApplication::processEvents();
  source->stopUpdatingLocation();
  EXPECT_EQ(source->authorizationStatus(), krv::app::kLocationRestricted);
  EXPECT_EQ(source->location(), std::nullopt);
  EXPECT_EQ(delegate.updates + delegate.changes + delegate.errors, 0);
}

}  // namespace qt_location_source_test
