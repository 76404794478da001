// The one test double of the application's location source: it records the
// provider's requests and lets the test play the source's delegate calls.
// Header only.
#pragma once

#include <mutex>
#include <vector>

#include "client/qz/osx/TessaruClient/location/location_source.h"

namespace krv::testing {

class FakeLocationSource final : public app::LocationSource {
 public:
  void setDelegate(app::LocationSourceDelegate* d) override { delegate = d; }
  void setDistanceFilter(double metres) override { record("distance " + std::to_string(metres)); }
  int32_t authorizationStatus() override { return status; }
  void requestAlwaysAuthorization() override { record("authorize"); }
  void startUpdatingLocation() override { record("start"); }
  void stopUpdatingLocation() override { record("stop"); }
  std::optional<XpcLocation> location() override { return last; }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu);
    return log;
  }

  app::LocationSourceDelegate* delegate = nullptr;
  int32_t status = app::kLocationNotDetermined;
  std::optional<XpcLocation> last;

 private:
  void record(std::string what) {
    std::lock_guard<std::mutex> g(mu);
    log.push_back(std::move(what));
  }
  std::mutex mu;
  std::vector<std::string> log;
};

}  // namespace krv::testing
