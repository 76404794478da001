#include "app/location/location_provider.h"

#include "app/xpc/xpc_client.h"
#include "platform/dispatch/dispatch.h"

namespace krv::app {

namespace {

struct ProviderFactory {
  std::mutex mu;
  LocationSourceFactory factory;
};

ProviderFactory& providerFactory() {
  static ProviderFactory slot;
  return slot;
}

void postToMain(std::function<void()> work) {
  if (dispatch::Dispatcher* dispatcher = dispatch::processDispatcher()) (void)dispatcher->mainQueue()->async(std::move(work));
}

}  // namespace

void KRVMacLocationProvider::setSourceFactory(LocationSourceFactory factory) {
  std::lock_guard<std::mutex> g(providerFactory().mu);
  providerFactory().factory = std::move(factory);
}

std::shared_ptr<KRVMacLocationProvider> KRVMacLocationProvider::sharedInstance() {
  static const std::shared_ptr<KRVMacLocationProvider> provider = [] {
    LocationSourceFactory factory;
    {
      std::lock_guard<std::mutex> g(providerFactory().mu);
      factory = providerFactory().factory;
    }
    return create(std::move(factory));
  }();
  return provider;
}

std::shared_ptr<KRVMacLocationProvider> KRVMacLocationProvider::create(LocationSourceFactory factory) {
  auto provider = std::make_shared<KRVMacLocationProvider>();
  std::weak_ptr<KRVMacLocationProvider> weak = provider;
  postToMain([weak, factory = std::move(factory)] {
    const auto self = weak.lock();
    if (!self || !factory) return;
    std::shared_ptr<LocationSource> source = factory();
    if (!source) return;
    source->setDelegate(self.get());
    const int32_t status = source->authorizationStatus();
    const auto fix = source->location();
    std::lock_guard<std::mutex> g(self->mu_);
    self->source_ = std::move(source);
    self->status_ = status;
    self->last_ = fix;
  });
  return provider;
}

std::shared_ptr<LocationSource> KRVMacLocationProvider::locationManager() {
  std::lock_guard<std::mutex> g(mu_);
  return source_;
}

void KRVMacLocationProvider::onMain(std::function<void(LocationSource&)> work) {
  std::weak_ptr<KRVMacLocationProvider> weak = weak_from_this();
  postToMain([weak, work = std::move(work)] {
    const auto self = weak.lock();
    if (!self) return;
    if (const auto source = self->locationManager()) work(*source);
  });
}

void KRVMacLocationProvider::setDistanceFilter(double metres) {
  onMain([metres](LocationSource& source) { source.setDistanceFilter(metres); });
}

int32_t KRVMacLocationProvider::getAuthorizationStatus() {
  std::lock_guard<std::mutex> g(mu_);
  return status_;
}

void KRVMacLocationProvider::requestAuthorization() {
  onMain([](LocationSource& source) { source.requestAlwaysAuthorization(); });
}

void KRVMacLocationProvider::startUpdatingLocation() {
  onMain([](LocationSource& source) { source.startUpdatingLocation(); });
}

void KRVMacLocationProvider::stopUpdatingLocation() {
  onMain([](LocationSource& source) { source.stopUpdatingLocation(); });
}

std::optional<XpcLocation> KRVMacLocationProvider::getLastLocation() {
  std::lock_guard<std::mutex> g(mu_);
  return last_;
}

void KRVMacLocationProvider::didUpdateLocations(const std::vector<XpcLocation>& locations) {
  if (locations.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    last_ = locations.back();
  }
  if (const auto remote = KRVXPCClient::sharedInstance().getRemoteClient())
    remote->OnLocationUpdate(locationsToXpcValue(locations));
}

void KRVMacLocationProvider::didChangeAuthorization() {
  const auto source = locationManager();
  const int32_t status = source ? source->authorizationStatus() : kLocationNotDetermined;
  {
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
  }
  if (const auto remote = KRVXPCClient::sharedInstance().getRemoteClient()) remote->OnAuthorizationStatusChange(status);
}

void KRVMacLocationProvider::didFailWithError(const std::string& domain, int64_t code, const std::string& description) {
  if (const auto remote = KRVXPCClient::sharedInstance().getRemoteClient())
    remote->OnLocationError(locationErrorToXpcValue(domain, code, description));
}

}  // namespace krv::app
