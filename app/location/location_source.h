// LocationSource: what the location provider needs of the system's location
// service (a location manager): authorization, a distance filter, updates and
// the last fix. Its delegate calls arrive on the main queue. The real one is
// Qt Positioning's GeoClue2 source (qtpositioning/); tests use their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/xpc/interface/xpc_values.h"

namespace krv::app {

// Authorization status numbers as the extension reads them.
enum LocationAuthorizationStatus : int32_t {
  kLocationNotDetermined = 0,
  kLocationRestricted = 1,
  kLocationDenied = 2,
  kLocationAuthorizedAlways = 3,
};

class LocationSourceDelegate {
 public:
  virtual ~LocationSourceDelegate() = default;
  virtual void didUpdateLocations(const std::vector<XpcLocation>& locations) = 0;
  virtual void didChangeAuthorization() = 0;
  virtual void didFailWithError(const std::string& domain, int64_t code, const std::string& description) = 0;
};

class LocationSource {
 public:
  virtual ~LocationSource() = default;
  // The delegate outlives the source.
  virtual void setDelegate(LocationSourceDelegate* delegate) = 0;
  virtual void setDistanceFilter(double metres) = 0;
  virtual int32_t authorizationStatus() = 0;
  virtual void requestAlwaysAuthorization() = 0;
  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
  virtual std::optional<XpcLocation> location() = 0;
};

// Makes the process's source on the main queue; installed at start-up.
using LocationSourceFactory = std::function<std::shared_ptr<LocationSource>()>;

}  // namespace krv::app
