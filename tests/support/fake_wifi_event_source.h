// The one test double of the Wi-Fi client of the application's Wi-Fi
// monitor: interfaces are records the test sets, event registration can be
// made to fail at one type, and the test plays events. Header only.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "client/qz/osx/TessaruClient/wifi/wifi_event_source.h"

namespace krv::testing {

class FakeWifiEventSource final : public app::WifiEventSource {
 public:
  std::shared_ptr<KRVWifiInfo> interfaceWithName(const std::string& name) override {
    std::lock_guard<std::mutex> g(mu);
    ++lookups[name];
    const auto it = interfaces.find(name);
    return it == interfaces.end() ? nullptr : it->second->copy();
  }
  app::WifiEventDelegate* delegate() override {
    std::lock_guard<std::mutex> g(mu);
    return current;
  }
  void setDelegate(app::WifiEventDelegate* d) override {
    std::lock_guard<std::mutex> g(mu);
    current = d;
  }
  bool startMonitoringEvent(app::WifiEventType type) override {
    std::lock_guard<std::mutex> g(mu);
    started.push_back(type);
    return type != failAt;
  }
  void stopMonitoringAllEvents() override {
    std::lock_guard<std::mutex> g(mu);
    ++stops;
  }
  // Plays an event to the current delegate.
  void play(app::WifiEventType type, const std::string& name) {
    if (auto* d = delegate()) d->wifiEvent(type, name);
  }
  void set(const std::string& name, std::shared_ptr<KRVWifiInfo> info) {
    std::lock_guard<std::mutex> g(mu);
    interfaces[name] = std::move(info);
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<KRVWifiInfo>> interfaces;
  std::map<std::string, int> lookups;
  app::WifiEventDelegate* current = nullptr;
  std::vector<app::WifiEventType> started;
  app::WifiEventType failAt = static_cast<app::WifiEventType>(0);
  int stops = 0;
};

}  // namespace krv::testing
