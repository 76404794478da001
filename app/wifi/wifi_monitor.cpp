#include "app/wifi/wifi_monitor.h"

namespace krv::app {

KRVWifiMonitor& KRVWifiMonitor::sharedInstance() {
  static KRVWifiMonitor* const monitor = new KRVWifiMonitor(nl80211WifiEventSource());
  return *monitor;
}

KRVWifiMonitor::KRVWifiMonitor(std::shared_ptr<WifiEventSource> source) : source_(std::move(source)) {}

KRVWifiMonitor::~KRVWifiMonitor() {
  std::lock_guard<std::mutex> g(monitorMu_);
  if (source_->delegate() == this) {
    source_->stopMonitoringAllEvents();
    source_->setDelegate(nullptr);
  }
}

std::shared_ptr<KRVWifiInfo> KRVWifiMonitor::cachedCopy(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  const auto it = wifiInfo_.find(name);
  return it == wifiInfo_.end() ? nullptr : it->second->copy();
}

std::shared_ptr<KRVWifiInfo> KRVWifiMonitor::wifiInfoForInterfaceName(const std::string& name) {
  auto copy = cachedCopy(name);
  if (copy && copy->transmitRate() != 0) return copy;
  updateInterface(name);
  return cachedCopy(name);
}

void KRVWifiMonitor::updateInterface(const std::string& name) {
  std::shared_ptr<KRVWifiInfo> fresh = source_->interfaceWithName(name);
  if (!fresh) return;
  std::lock_guard<std::mutex> g(mu_);
  wifiInfo_[name] = std::move(fresh);
}

void KRVWifiMonitor::startMonitoring() {
  bool failed = false;
  {
    std::lock_guard<std::mutex> g(monitorMu_);
    if (source_->delegate() != nullptr) return;
    source_->setDelegate(this);
    for (const WifiEventType type : {kWifiEventPower, kWifiEventSsid, kWifiEventBssid, kWifiEventLink,
                                     kWifiEventLinkQuality, kWifiEventMode, kWifiEventCountryCode}) {
      if (!source_->startMonitoringEvent(type)) {
        failed = true;
        break;
      }
    }
  }
  if (failed) stopMonitoring();
}

void KRVWifiMonitor::stopMonitoring() {
  std::lock_guard<std::mutex> g(monitorMu_);
  source_->stopMonitoringAllEvents();
  source_->setDelegate(nullptr);
}

void KRVWifiMonitor::wifiEvent(WifiEventType, const std::string& interfaceName) { updateInterface(interfaceName); }

}  // namespace krv::app
