// KRVWifiMonitor: answers the extension's questions for the Wi-Fi details of
// an interface from a cache per interface name, refreshed when an entry is
// missing or has no transmit rate, and on every Wi-Fi event while monitoring
// (the extension starts and stops monitoring). Entries are never removed; a
// query returns an independent copy.
//
// Lock rules: one mutex guards the cache, another the whole start and stop
// sequences (stopping waits for an event being delivered, whose refresh takes
// the cache's mutex, so the two are apart). The lookup of a refresh runs
// outside both, so two refreshes of one interface may run at once and the
// later store wins.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/wifi/wifi_event_source.h"

namespace krv::app {

class KRVWifiMonitor final : public WifiEventDelegate {
 public:
  // The process's monitor, over the kernel's source.
  static KRVWifiMonitor& sharedInstance();
  static std::shared_ptr<KRVWifiInfo> getWifiInfoForInterfaceName(const std::string& name) {
    return sharedInstance().wifiInfoForInterfaceName(name);
  }
  static void start() { sharedInstance().startMonitoring(); }
  static void stop() { sharedInstance().stopMonitoring(); }

  explicit KRVWifiMonitor(std::shared_ptr<WifiEventSource> source);
  ~KRVWifiMonitor() override;

  std::shared_ptr<KRVWifiInfo> wifiInfoForInterfaceName(const std::string& name);
  // Nothing when the source already has a delegate; stops again when an event
  // type cannot be watched.
  void startMonitoring();
  void stopMonitoring();
  void updateInterface(const std::string& name);

  // The seven event operations each refresh the named interface.
  void wifiEvent(WifiEventType type, const std::string& interfaceName) override;

 private:
  std::shared_ptr<KRVWifiInfo> cachedCopy(const std::string& name);

  std::shared_ptr<WifiEventSource> source_;
  std::mutex monitorMu_;  // start and stop sequences
  std::mutex mu_;         // the cache
  std::map<std::string, std::shared_ptr<KRVWifiInfo>> wifiInfo_;  // under mu_
};

}  // namespace krv::app
