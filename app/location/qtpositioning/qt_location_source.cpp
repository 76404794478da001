#include "app/location/qtpositioning/qt_location_source.h"

#include <QDateTime>
#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QObject>

namespace krv::app {

namespace {

// Seconds from 1970-01-01 to 2001-01-01 UTC.
constexpr double kSecondsTo2001 = 978307200.0;

XpcLocation locationOf(const QGeoPositionInfo& info) {
  XpcLocation fix;
  const QGeoCoordinate coordinate = info.coordinate();
  fix.latitude = coordinate.latitude();
  fix.longitude = coordinate.longitude();
  fix.altitude = coordinate.type() == QGeoCoordinate::Coordinate3D ? coordinate.altitude() : 0;
  fix.horizontalAccuracy = info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
                               ? info.attribute(QGeoPositionInfo::HorizontalAccuracy)
                               : -1;
  fix.verticalAccuracy =
      info.hasAttribute(QGeoPositionInfo::VerticalAccuracy) ? info.attribute(QGeoPositionInfo::VerticalAccuracy) : -1;
  fix.timestamp = static_cast<double>(info.timestamp().toMSecsSinceEpoch()) / 1000.0 - kSecondsTo2001;
  return fix;
}

class QtLocationSource final : public LocationSource {
 public:
  explicit QtLocationSource(const std::string& pluginName)
      : source_(QGeoPositionInfoSource::createSource(QString::fromStdString(pluginName), nullptr)) {
    if (!source_) return;
    QObject::connect(source_.get(), &QGeoPositionInfoSource::positionUpdated, source_.get(),
                     [this](const QGeoPositionInfo& info) {
                       if (!info.isValid()) return;
                       last_ = locationOf(info);
                       if (delegate_) delegate_->didUpdateLocations({*last_});
                     });
    QObject::connect(source_.get(), &QGeoPositionInfoSource::errorOccurred, source_.get(),
                     [this](QGeoPositionInfoSource::Error error) { onError(error); });
  }

  void setDelegate(LocationSourceDelegate* delegate) override { delegate_ = delegate; }

  void setDistanceFilter(double) override {
    // Qt's sources filter by interval, not distance: every fix is passed on
    // and the extension applies its own filter.
  }

  int32_t authorizationStatus() override { return status_; }

  void requestAlwaysAuthorization() override {
    if (!source_ || status_ != kLocationNotDetermined) return;
    // The desktop's location service asks its own agent when the first update
    // starts; a refusal comes back as an access error.
    setStatus(kLocationAuthorizedAlways);
  }

  void startUpdatingLocation() override {
    if (source_) source_->startUpdates();
  }

  void stopUpdatingLocation() override {
    if (source_) source_->stopUpdates();
  }

  std::optional<XpcLocation> location() override {
    if (last_ || !source_) return last_;
    const QGeoPositionInfo known = source_->lastKnownPosition();
    if (known.isValid()) return locationOf(known);
    return std::nullopt;
  }

 private:
  void setStatus(int32_t status) {
    if (status_ == status) return;
    status_ = status;
    if (delegate_) delegate_->didChangeAuthorization();
  }

  void onError(QGeoPositionInfoSource::Error error) {
    if (error == QGeoPositionInfoSource::NoError) return;
    // Without the service nothing is reported: the status says restricted.
    if (error == QGeoPositionInfoSource::ClosedError || error == QGeoPositionInfoSource::UnknownSourceError) {
      setStatus(kLocationRestricted);
      return;
    }
    if (error == QGeoPositionInfoSource::AccessError) {
      setStatus(kLocationDenied);
      return;
    }
    if (delegate_) {
      delegate_->didFailWithError("com.korvalis.Tessaru.ErrorDomain", static_cast<int64_t>(error), "The location is not available.");
    }
  }

  std::unique_ptr<QGeoPositionInfoSource> source_;
  LocationSourceDelegate* delegate_ = nullptr;
  int32_t status_ = source_ ? kLocationNotDetermined : kLocationRestricted;
  std::optional<XpcLocation> last_;
};

}  // namespace

std::shared_ptr<LocationSource> makeQtLocationSource(const std::string& pluginName) {
  return std::make_shared<QtLocationSource>(pluginName);
}

}  // namespace krv::app
