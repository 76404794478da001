// The one test double of reporting's location facade (LocationManagerFacade):
// it records the provider's requests, answers a status and a last location
// the test sets, and keeps the delegate the provider registers so the test
// can play the application's call-backs. Header only.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reporting/collect/location_provider.h"

namespace krv::testing {

class FakeLocationManager final : public reporting::LocationManagerFacade {
 public:
  void setDelegate(std::weak_ptr<XpcLocationDelegate> d) override {
    std::lock_guard g(mu_);
    delegate_ = std::move(d);
    log_.push_back("delegate");
  }
  void setDistanceFilter(double metres) override { record("distance " + std::to_string(static_cast<int>(metres))); }
  void requestAuthorization() override { record("authorize"); }
  int32_t getAuthorizationStatus() override {
    std::lock_guard g(mu_);
    return status_;
  }
  void startUpdatingLocation() override { record("start"); }
  void stopUpdatingLocation() override { record("stop"); }
  std::optional<reporting::PlatformLocation> getLastLocation() override {
    std::lock_guard g(mu_);
    log_.push_back("last");
    return last_;
  }

  void setStatus(int32_t status) {
    std::lock_guard g(mu_);
    status_ = status;
  }
  void setLast(std::optional<reporting::PlatformLocation> location) {
    std::lock_guard g(mu_);
    last_ = location;
  }
  std::shared_ptr<XpcLocationDelegate> delegate() {
    std::lock_guard g(mu_);
    return delegate_.lock();
  }
  std::vector<std::string> requests() {
    std::lock_guard g(mu_);
    return log_;
  }
  size_t count(const std::string& request) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const std::string& entry : log_) n += entry == request ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard g(mu_);
    log_.clear();
  }

 private:
  void record(std::string entry) {
    std::lock_guard g(mu_);
    log_.push_back(std::move(entry));
  }
  std::mutex mu_;
  std::weak_ptr<XpcLocationDelegate> delegate_;
  int32_t status_ = 0;
  std::optional<reporting::PlatformLocation> last_;
  std::vector<std::string> log_;
};

}  // namespace krv::testing
