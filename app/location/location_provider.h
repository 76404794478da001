// KRVMacLocationProvider: the application's one location manager, which the
// extension drives through the application's service (authorization, the
// distance filter, updates, the status and the last fix) and to which it
// reports every update, authorization change and error through the
// extension's methods (synchronous proxy; no reply, so no wait; dropped
// without a line when the extension cannot be reached).
//
// The source is created on the main queue shortly after the provider; until
// then the status is 0, there is no last fix and requests do nothing.
// Requests arrive on the connection's queue: those that act on the source
// move to the main queue first; the status and the last fix are answered
// from what the main queue last learnt, so the connection's queue never
// waits for the main thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/location/location_source.h"

namespace krv::app {

class KRVMacLocationProvider final : public LocationSourceDelegate,
                                     public std::enable_shared_from_this<KRVMacLocationProvider> {
 public:
  // The process's provider, created on the first call with the installed factory.
  static std::shared_ptr<KRVMacLocationProvider> sharedInstance();
  // Installs the factory sharedInstance uses (before its first call).
  static void setSourceFactory(LocationSourceFactory factory);

  // A provider whose source `factory` makes on the main queue (no source: none).
  static std::shared_ptr<KRVMacLocationProvider> create(LocationSourceFactory factory);

  void setDistanceFilter(double metres);
  int32_t getAuthorizationStatus();
  void requestAuthorization();
  void startUpdatingLocation();
  void stopUpdatingLocation();
  std::optional<XpcLocation> getLastLocation();

  std::shared_ptr<LocationSource> locationManager();

  // Delegate operations of the source (main queue).
  void didUpdateLocations(const std::vector<XpcLocation>& locations) override;
  void didChangeAuthorization() override;
  void didFailWithError(const std::string& domain, int64_t code, const std::string& description) override;

  KRVMacLocationProvider() = default;

 private:
  void onMain(std::function<void(LocationSource&)> work);

  std::mutex mu_;
  std::shared_ptr<LocationSource> source_;  // under mu_; touched on the main queue only
  int32_t status_ = kLocationNotDetermined;  // under mu_
  std::optional<XpcLocation> last_;          // under mu_
};

}  // namespace krv::app
