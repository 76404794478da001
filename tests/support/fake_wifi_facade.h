// The one test double of the extension's Wi-Fi facade: the Wi-Fi records the
// test sets per interface name (what wifiInfoForInterface answers) and the
// starts and stops of the monitor. Installs itself as the Wi-Fi source and
// the monitor control for its lifetime. Safe for concurrent use. Header only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/extension/wifi_monitor.h"
#include "shared/wifi_info.h"

namespace krv::testing {

class FakeWifiFacade final : public WifiInfoSource, public WifiMonitorControl {
 public:
  FakeWifiFacade() {
    setWifiInfoSource(std::shared_ptr<WifiInfoSource>(std::shared_ptr<void>(), this));
    setWifiMonitorControl(this);
  }
  ~FakeWifiFacade() override {
    setWifiMonitorControl(nullptr);
    setWifiInfoSource(nullptr);
  }
  FakeWifiFacade(const FakeWifiFacade&) = delete;
  FakeWifiFacade& operator=(const FakeWifiFacade&) = delete;

  // The record of an interface (replaces an earlier one).
  void set(const std::string& name, std::optional<std::string> ssid, std::optional<std::string> bssid,
           int64_t transmitRate = 0, bool securityEnabled = false) {
    auto info = std::make_shared<KRVWifiInfo>();
    info->setSsid(std::move(ssid));
    info->setBssid(std::move(bssid));
    info->setTransmitRate(transmitRate);
    info->setSecurityEnabled(securityEnabled);
    std::lock_guard<std::mutex> g(mu_);
    records_[name] = std::move(info);
  }
  // A record the test filled itself.
  void setInfo(const std::string& name, std::shared_ptr<KRVWifiInfo> info) {
    std::lock_guard<std::mutex> g(mu_);
    records_[name] = std::move(info);
  }
  void remove(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    records_.erase(name);
  }

  std::shared_ptr<KRVWifiInfo> getWifiInfoForInterfaceName(const std::string& name) override {
    ++asked;
    std::lock_guard<std::mutex> g(mu_);
    auto it = records_.find(name);
    return it == records_.end() ? nullptr : it->second;
  }
  void start() override { ++starts; }
  void stop() override { ++stops; }

  std::atomic<int> asked{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<KRVWifiInfo>> records_;
};

}  // namespace krv::testing
